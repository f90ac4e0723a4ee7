/*
 * Builds two PowerShell scripts as text and puts them into a data folder, or deletes them there.
 * configure() stores the run's values once behind a lock; write_current() copies them, joins them
 * with the install record and hands the result to write(). With kScriptsKept false,
 * write_current() stops at the deletion. The builders only return strings; the quote check on the
 * survey address is made in write().
 */
#include "client/updater/uninstall_ping.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/updater/distribution.h"
#include "client/updater/install_id.h"
#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"

namespace kavrel::client::uninstall_ping {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kEol = "\r\n";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank is "+".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // A plain char may be negative; the unsigned value keeps the hex lookups within the table.
    // "1.0+b 2" becomes "1.0%2Bb+2".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The last part gets a line end too. Parts are only viewed, so temporaries passed in must live
// until the call ends.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto p : parts) {
    out.append(p);
    out.append(kEol);
  }
  return out;
}

}  // namespace

std::string notice_body(const PingValues& v) {
  nlohmann::ordered_json j;
  j["schema_version"] = 1;
  j["install_id_hash"] = v.install_id_hash;
  j["app_version"] = v.app_version;
  j["channel"] = v.channel;
  j["distribution"] = v.distribution;
  // No indentation keeps the JSON on one line, which ping_script() relies on; invalid UTF-8 is
  // replaced instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string survey_url(std::string_view survey_base, std::string_view install_id_hash, std::string_view app_version,
                       const std::optional<std::string>& ui_language) {
  const std::string language = ui_language && !ui_language->empty() ? *ui_language : std::string("en");
  return std::string(survey_base) + "?i=" + form_encode(install_id_hash) + "&v=" + form_encode(app_version) +
         "&l=" + form_encode(language);
}

std::string ping_script(const PingValues& v) {
  const std::string invoke = "Invoke-RestMethod -Uri \"" + v.notice_url +
                             "?silent=$Silent\" -Method Post -Body $body -ContentType \"application/json\" "
                             "-TimeoutSec 5 -UserAgent \"Kavrel-Uninstall/" +
                             v.app_version + "\" | Out-Null";
  // The single-quoted here-string takes the JSON as it is, with no variable expansion. PowerShell
  // wants "@'" to end its line and "'@" to start one, so these stay separate parts.
  return lines({"param([string]$Silent = \"false\")", "try {", "$body = @'", notice_body(v), "'@", invoke,
                "} catch {}"});
}

// `url` goes between single quotes and is not checked here; write() refuses one with a quote
// beforehand. With the default arguments the page is not opened.
std::string survey_script(std::string_view url) {
  const std::string start = "try { Start-Process '" + std::string(url) + "' } catch {}";
  return lines({"param([string]$Silent = \"true\", [string]$Survey = \"false\")",
                "if ($Survey -eq \"true\" -and $Silent -eq \"false\") {", start, "}"});
}

std::expected<void, std::string> write_script_file(const stdfs::path& path, std::string_view text) {
  stdfs::path tmp = path;
  // Replaces the last extension, so "uninstall_ping.ps1" becomes "uninstall_ping.ps1.tmp" in the
  // same folder, and the final name does not show a half-written script.
  tmp.replace_extension("ps1.tmp");
  if (auto ok = fs::write_whole_file(tmp, text, true, 0600); !ok) return std::unexpected("writing " + tmp.string() + ": " + errno_text(ok.error()));
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected("renaming " + tmp.string() + " -> " + path.string() + ": " + errno_text(errno));
  return {};
}

std::expected<void, std::string> write(const stdfs::path& data_dir, const PingValues& values) {
  const std::string ping = ping_script(values);
  const std::string url = survey_url(values.survey_base, values.install_id_hash, values.app_version, values.ui_language);
  // form_encode() turns a quote into %27, so only `survey_base` can bring one in. Tested before
  // the folder is created.
  if (url.find('\'') != std::string::npos) return std::unexpected(std::string("survey url would break the PowerShell literal"));
  if (auto made = fs::create_dirs_private(data_dir); !made) return std::unexpected(made.error().message());
  if (auto written = write_script_file(data_dir / kPingFile, ping); !written) return written;
  return write_script_file(data_dir / kSurveyFile, survey_script(url));
}

namespace {
std::mutex& run_lock() {
  static std::mutex m;
  return m;
}
std::optional<RunValues>& run_values() {
  static std::optional<RunValues> v;
  return v;
}
}  // namespace

void configure(RunValues values) {
  std::lock_guard held(run_lock());
  if (!run_values()) run_values() = std::move(values);
}

std::expected<void, std::string> write_current() {
  std::optional<RunValues> run;
  {
    // Copied under the lock, so the file work below runs without holding it.
    std::lock_guard held(run_lock());
    run = run_values();
  }
  // Comes before the deletion, so without configure() old scripts stay too.
  if (!run) return std::unexpected(std::string("the uninstall scripts are not configured in this run"));
  auto dir = install_id::default_data_dir();
  if (!dir) return std::unexpected(dir.error().text());
  if (!kScriptsKept) {
    // Qualified because for a path argument a plain remove() would also find
    // std::filesystem::remove. Returning here leaves the install record unread and uncreated.
    uninstall_ping::remove(*dir);
    return {};
  }
  auto record = install_id::load_or_create(*dir);
  if (!record) return std::unexpected(record.error().text());
  PingValues values;
  values.install_id_hash = install_id::hashed_id_for_network(record->install_id, record->channel);
  values.app_version = run->app_version;
  values.channel = record->channel == UpdateChannel::Beta ? "beta" : "stable";
  values.distribution = std::string(http::distribution_text(updater::distribution()));
  values.notice_url = run->notice_url;
  values.survey_base = run->survey_base;
  values.ui_language = record->ui_language;
  return write(*dir, values);
}

// Looks for the notice script alone; write() makes it first, so true does not prove that the
// survey script is there.
bool exists(const stdfs::path& data_dir) {
  std::error_code ec;
  return stdfs::exists(data_dir / kPingFile, ec);
}

void remove(const stdfs::path& data_dir) {
  std::error_code ec;
  stdfs::remove(data_dir / kPingFile, ec);
  stdfs::remove(data_dir / kSurveyFile, ec);
}

}  // namespace kavrel::client::uninstall_ping
