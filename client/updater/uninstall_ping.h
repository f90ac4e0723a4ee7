#pragma once
// The uninstall scripts: on a platform whose uninstaller runs them (kScriptsKept),
// while session telemetry is on, two small PowerShell scripts lie ready in the
// updater data folder for the uninstaller to run.
// "uninstall_ping.ps1" posts one anonymous notice (the hashed identity, the
// version, channel and distribution) to the telemetry service;
// "uninstall_survey.ps1" opens the uninstall survey page when the uninstaller
// asks for it. Nothing in the application runs them. UTF-8 without a byte-order
// mark, every line ended by CR LF; each written through "<name>.ps1.tmp" and a
// rename.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::client::uninstall_ping {

inline constexpr const char* kPingFile = "uninstall_ping.ps1";
inline constexpr const char* kSurveyFile = "uninstall_survey.ps1";
// Whether the application keeps the scripts ready. No uninstaller of this platform runs
// PowerShell scripts: the application writes none, and removes those an earlier build left.
inline constexpr bool kScriptsKept = false;

struct PingValues {
  std::string install_id_hash;  // the hashed network identity
  std::string app_version;
  std::string channel;       // "stable" / "beta"
  std::string distribution;  // "standalone", "steam-sideloaded", "steam"
  std::string notice_url;    // API base + "/api/v1/telemetry/uninstall"
  std::string survey_base;   // the survey page, ending in "/uninstall/"
  std::optional<std::string> ui_language;
};

// The notice body: {"schema_version":1,"install_id_hash":…,"app_version":…,"channel":…,"distribution":…}.
std::string notice_body(const PingValues& values);
// "<survey base>?i=<identity>&v=<version>&l=<language or en>", form-encoded.
std::string survey_url(std::string_view survey_base, std::string_view install_id_hash, std::string_view app_version,
                       const std::optional<std::string>& ui_language);
std::string ping_script(const PingValues& values);
std::string survey_script(std::string_view survey_url);

// Writes both scripts into `data_dir` (created when missing). A survey address
// with a single quote is refused ("survey url would break the PowerShell
// literal") and nothing is written; a failed notice script leaves the survey
// script unwritten.
std::expected<void, std::string> write(const std::filesystem::path& data_dir, const PingValues& values);
// Writes `text` to "<path minus .ps1>.ps1.tmp" and renames it over `path`.
std::expected<void, std::string> write_script_file(const std::filesystem::path& path, std::string_view text);
bool exists(const std::filesystem::path& data_dir);

// What the scripts of this run carry beside the install record: set once at
// start-up (later calls are ignored).
struct RunValues {
  std::string app_version;
  std::string notice_url;
  std::string survey_base;
};
void configure(RunValues values);
// Both scripts for the current installation: install.json of the updater data
// folder (created when missing), its hashed identity, channel and language, the
// process's distribution and the configured values. Without kScriptsKept it
// removes any instead and writes nothing.
std::expected<void, std::string> write_current();
// Deletes both scripts; never fails.
void remove(const std::filesystem::path& data_dir);

}  // namespace kavrel::client::uninstall_ping
