#pragma once
// A crash report: the record the crash reporter makes for one failure, that
// the crash queue stores as one JSON file and the uploader posts unchanged.
// Every text that can hold personal data is scrubbed before it enters it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::client::crash {

// The reporter's configuration, built once at set-up and shared with the
// queue and the uploader.
struct CrashConfig {
  std::filesystem::path dir;    // the updater data folder + "crashes"
  std::string install_id_hash;  // the hashed network identity for the channel
  std::string app_version;
  std::string channel;       // "stable" / "beta"
  std::string distribution;  // "standalone", "steam", "steam-sideloaded"
  std::string endpoint;      // API base + "/api/v1/telemetry/crash"
  bool enabled = false;      // the crash-reporting switch at start
};

// One recent user-level action.
struct Breadcrumb {
  std::string at;  // RFC 3339 UTC, "+00:00", 0/3/6/9 fraction digits
  std::string category;
  std::string level;
  std::string message;
  std::map<std::string, std::string> metadata;

  // Now, the category and message, level "info", no metadata.
  static Breadcrumb make(std::string category, std::string message);
  // Sets one metadata entry (replacing an equal key).
  Breadcrumb with(std::string key, std::string value) &&;
};

enum class ReportType { Panic, Rust, Js, Hang, Native, Exit };
// "panic", "rust", "js", "hang", "native", "exit".
std::string_view report_type_text(ReportType type) noexcept;

struct CrashException {
  std::uint32_t code = 0;
  std::string name;
  std::optional<std::string> module;
  std::optional<std::string> module_version;
  std::optional<std::uint64_t> module_offset;
};

struct CrashPlatform {
  std::string os;
  std::string os_version;
  std::string arch;
};

struct CrashReport {
  std::uint32_t schema_version = 2;
  std::string report_id;
  std::string install_id_hash;
  std::string app_version;
  std::string channel;
  std::string distribution;
  CrashPlatform platform;
  std::string occurred_at;
  ReportType report_type = ReportType::Panic;
  std::string stack_hash;
  std::string message;
  std::optional<std::string> stack_trace;
  std::vector<Breadcrumb> breadcrumbs;
  bool scrubbed = true;
  // Written only when present; this application never fills them.
  std::optional<bool> startup;
  std::optional<std::uint64_t> uptime_ms;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> phase;
  std::optional<CrashException> exception;
  std::optional<std::string> log_tail;
  std::optional<std::string> minidump_gz_b64;

  // Scrubs the message, the stack and every breadcrumb message and metadata
  // value, hashes the scrubbed title and first six frames, and stamps a new
  // report id, the platform and the time.
  static CrashReport build(ReportType type, std::string_view message, std::optional<std::string_view> stack,
                           const CrashConfig& config, std::vector<Breadcrumb> breadcrumbs);

  // The compact JSON text, keys in record order.
  std::string to_json() const;
};

// SHA-256 (hexadecimal) of the title (first line of the message, trimmed),
// "\n--\n", then up to six non-empty trimmed stack lines each followed by "\n".
std::string stack_hash(std::string_view message, std::optional<std::string_view> stack);

// This machine: "linux", the distribution's version (VERSION_ID of
// /etc/os-release, "unknown" when unreadable), the build's processor.
CrashPlatform current_platform();

// The current UTC time in the report's form.
std::string utc_now_rfc3339();

}  // namespace kavrel::client::crash
