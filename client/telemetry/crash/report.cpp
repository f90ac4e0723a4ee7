/*
 * Turns a raw message, stack and breadcrumbs into a finished report and writes it as JSON.
 * CrashReport::build scrubs the texts first, computes the stack hash from the scrubbed result and
 * then adds the identity, configuration and platform fields. The hash is what the queue uses to
 * recognise repeats, and the report id names the file there. The optional fields that build does
 * not set are left to its caller, and to_json writes them only when they hold a value.
 */
#include "client/telemetry/crash/report.h"

#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "client/telemetry/crash/scrub.h"
#include "core/crypto/sha256.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "core/text/utc_time.h"
#include "core/text/utf8.h"
#include "core/text/uuid.h"
#include "core/text/white_space.h"

namespace kavrel::client::crash {

namespace {

using Json = nlohmann::ordered_json;

// Frames beyond the sixth do not affect the hash, so crashes that differ only deeper in the stack
// count as one.
constexpr std::size_t kHashedFrames = 6;

std::string new_report_id() {
  if (auto id = text::random_uuid_v4()) return std::move(*id);
  // Without the system's random source no identifier can be made unique; the
  // report still must not be lost (the queue names its file by this id).
  KLOG_ERROR("[CRASH] the system's random source failed; the report id is derived from the time");
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  std::array<unsigned char, 16> b{};
  // The time fills the first eight bytes, lowest byte first (0x0102 gives 02, 01), and the other
  // eight stay zero.
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(now) >> (8 * i));
  return text::uuid_v4_text(b);
}

// The first line (up to a line feed, without a carriage return before it).
std::string_view first_line(std::string_view s) {
  const auto nl = s.find('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The first VERSION_ID line decides: VERSION_ID="24.04" gives 24.04. A file that cannot be read, a
// missing line or an empty value gives "unknown".
std::string os_version() {
  auto text = fs::read_file("/etc/os-release", 64 * 1024);
  if (!text) return "unknown";
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=".
    line.remove_prefix(11);
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    if (line.empty() || !text::is_valid_utf8(line)) return "unknown";
    return std::string(line);
  }
  return "unknown";
}

Json breadcrumb_json(const Breadcrumb& b) {
  Json j = Json::object();
  j["at"] = b.at;
  j["category"] = b.category;
  j["level"] = b.level;
  j["message"] = b.message;
  if (!b.metadata.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : b.metadata) m[k] = v;  // std::map: key order
    j["metadata"] = std::move(m);
  }
  return j;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Breadcrumb Breadcrumb::make(std::string category, std::string message) {
  return Breadcrumb{text::rfc3339_utc_now(), std::move(category), "info", std::move(message), {}};
}

// Callable only on a temporary or a moved breadcrumb, so calls chain as
// make(...).with(...).with(...). A repeated key keeps the last value.
Breadcrumb Breadcrumb::with(std::string key, std::string value) && {
  metadata.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

std::string_view report_type_text(ReportType type) noexcept {
  switch (type) {
    case ReportType::Panic: return "panic";
    case ReportType::Rust: return "rust";
    case ReportType::Js: return "js";
    case ReportType::Hang: return "hang";
    case ReportType::Native: return "native";
    case ReportType::Exit: return "exit";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new type lacks its case.
  return "panic";
}

// Message "boom\nmore" with stack "a\n\n b\n" is hashed as "boom\n--\na\nb\n". Changing the
// trimming, the separator or the frame count changes every hash, so repeats of crashes already
// recorded in the queue's state would no longer be recognised.
std::string stack_hash(std::string_view message, std::optional<std::string_view> stack) {
  std::string input(text::trim_white_space(first_line(message)));
  // Added even without a stack, so the message part always ends in the same way.
  input += "\n--\n";
  if (stack) {
    std::size_t taken = 0;
    std::string_view rest = *stack;
    while (taken < kHashedFrames && !rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      line = text::trim_white_space(line);
      // Blank lines are skipped before the count, so they do not use up one of the six frames.
      if (line.empty()) continue;
      input += line;
      input += '\n';
      ++taken;
    }
  }
  return crypto::sha256_hex(input);
}

CrashPlatform current_platform() {
#if defined(__x86_64__)
  constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "aarch64";
#else
  constexpr const char* kArch = "unknown";
#endif
  return CrashPlatform{"linux", os_version(), kArch};
}

std::string utc_now_rfc3339() { return text::rfc3339_utc_now(); }

CrashReport CrashReport::build(ReportType type, std::string_view message, std::optional<std::string_view> stack,
                               const CrashConfig& config, std::vector<Breadcrumb> breadcrumbs) {
  CrashReport r;
  r.message = scrub::scrub(std::string(message));
  if (stack) r.stack_trace = scrub::scrub(std::string(*stack));
  // Scrubbed in place, so this has to come before the vector is moved into the report.
  for (auto& b : breadcrumbs) {
    b.message = scrub::scrub(std::move(b.message));
    for (auto& [key, value] : b.metadata) value = scrub::scrub(std::move(value));
  }
  r.breadcrumbs = std::move(breadcrumbs);
  // Taken from the scrubbed texts, so details that scrubbing replaces do not split one crash into
  // several hashes. The crash:: prefix is needed because the plain name finds the member string
  // here.
  r.stack_hash = crash::stack_hash(r.message, r.stack_trace ? std::optional<std::string_view>(*r.stack_trace) : std::nullopt);
  r.report_id = new_report_id();
  r.install_id_hash = config.install_id_hash;
  r.app_version = config.app_version;
  r.channel = config.channel;
  r.distribution = config.distribution;
  r.platform = current_platform();
  // The time of this call, which is later than the crash itself when a report is built afterwards.
  r.occurred_at = utc_now_rfc3339();
  r.report_type = type;
  return r;
}

std::string CrashReport::to_json() const {
  // The ordered type keeps keys in the order they are assigned below.
  Json j = Json::object();
  j["schema_version"] = schema_version;
  j["report_id"] = report_id;
  j["install_id_hash"] = install_id_hash;
  j["app_version"] = app_version;
  j["channel"] = channel;
  j["distribution"] = distribution;
  j["platform"] = Json{{"os", platform.os}, {"os_version", platform.os_version}, {"arch", platform.arch}};
  j["occurred_at"] = occurred_at;
  j["report_type"] = report_type_text(report_type);
  j["stack_hash"] = stack_hash;
  j["message"] = message;
  // A missing stack is written as null, unlike the optional fields further down, whose keys are
  // left out altogether.
  j["stack_trace"] = optional_text(stack_trace);
  Json crumbs = Json::array();
  for (const auto& b : breadcrumbs) crumbs.push_back(breadcrumb_json(b));
  j["breadcrumbs"] = std::move(crumbs);
  j["scrubbed"] = scrubbed;
  if (startup) j["startup"] = *startup;
  if (uptime_ms) j["uptime_ms"] = *uptime_ms;
  if (exit_code) j["exit_code"] = *exit_code;
  if (phase) j["phase"] = *phase;
  // Once there is an exception, all five of its keys are written, with null for an unknown module,
  // version or offset.
  if (exception) {
    j["exception"] = Json{{"code", exception->code},
                          {"name", exception->name},
                          {"module", optional_text(exception->module)},
                          {"module_version", optional_text(exception->module_version)},
                          {"module_offset", exception->module_offset ? Json(*exception->module_offset) : Json(nullptr)}};
  }
  if (log_tail) j["log_tail"] = *log_tail;
  if (minidump_gz_b64) j["minidump_gz_b64"] = *minidump_gz_b64;
  // Invalid UTF-8 (a stack from odd bytes) is written with replacement characters, never refused.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kavrel::client::crash
