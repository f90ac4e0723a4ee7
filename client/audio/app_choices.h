#pragma once
// The desktop applications the user turned off for desktop-audio capture,
// kept in desktop_apps.json in the application's data folder. Read once at
// start-up (their names go into the capture source policy); when the file does
// not exist yet, the list older versions kept in config.json is moved into it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/audio/source_policy.h"

namespace kavrel::client::audio::app_choices {

inline constexpr std::string_view kFileName = "desktop_apps.json";
inline constexpr std::string_view kLegacyFileName = "config.json";

struct TurnedOff {
  std::string exe;                  // normalised executable name
  std::optional<std::string> path;  // the executable's path as last seen

  friend bool operator==(const TurnedOff&, const TurnedOff&) = default;
};

struct Choices {
  std::vector<TurnedOff> turned_off;
  // Every other top-level member of the file, written back unchanged:
  // member name -> the member's value as compact JSON text.
  std::map<std::string, std::string> extra;
  std::uint32_t version = 0;

  // The executable name of every entry, in list order.
  std::vector<std::string> exes() const;
};

// The application's data folder (platform/paths), or nothing without a home.
std::optional<std::filesystem::path> dir();

// Cleans the entries: names normalised (unusable ones and the application's
// own family dropped), one entry per name (an earlier entry without a path
// takes a later one's), blank paths dropped, sorted by name.
Choices normalized(Choices choices);

// The file's text as written: "version" (at least 1), "turned_off", then the
// other members in byte order of their names, two-space indented.
std::expected<std::string, std::string> serialize(const Choices& choices);
// Reads the file's text; the error says what is wrong with it.
std::expected<Choices, std::string> parse(std::string_view text);

// Reads desktop_apps.json in `folder`, migrating from config.json when it does
// not exist. Never fails: problems are logged and give empty choices; a file
// that is not UTF-8 or does not parse is set aside as
// "desktop_apps.json.corrupt-<time>" (core/fs/set_aside.h).
Choices load_from(const std::filesystem::path& folder);

// Writes a normalised copy to desktop_apps.json in `folder`, replacing the
// file in one rename. Saves never interleave. The error is the I/O error's text.
std::expected<void, std::string> save_to(const std::filesystem::path& folder, const Choices& choices);

// Start-up, once the engine exists: loads the choices from dir() (none
// without a home folder) and sends their names as the source policy.
void send_policy_at_engine_create(const source_policy::BlockingInvoke& invoke);

}  // namespace kavrel::client::audio::app_choices
