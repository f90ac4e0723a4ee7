/*
 * Turns a Draft into the complete UpdateEvent and describes that event to the JSON layer.
 * Draft::build takes what the draft states, fills gaps from the configuration, the clock and the
 * crash reporter's view of the platform, and shortens or scrubs the free text on the way. The
 * Describe tables then fix the keys and words under which the queue writes the result. build
 * leaves the draft unchanged, and each call makes a new id.
 */
#include "client/telemetry/update_events/event.h"

#include <chrono>

#include "client/telemetry/crash/report.h"
#include "client/telemetry/update_events/classify.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/text/utc_time.h"
#include "core/text/uuid.h"

namespace ue = kavrel::client::update_events;

// These words repeat the table behind text(UpdateEventType) in draft.cpp. The queue's throttle key
// uses that table and the event file uses this one, so a new or renamed type has to be changed in
// both.
template <>
struct kavrel::json::Describe<ue::UpdateEventType> {
  using E = ue::UpdateEventType;
  static constexpr std::string_view name = "UpdateEventType";
  static constexpr std::array words = {
      word("check_failed", E::CheckFailed),       word("rejected", E::Rejected),
      word("download_failed", E::DownloadFailed), word("install_started", E::InstallStarted),
      word("install_failed", E::InstallFailed),   word("install_timeout", E::InstallTimeout),
      word("install_succeeded", E::InstallSucceeded), word("not_applied", E::NotApplied),
      word("rollback", E::Rollback)};
};
KAVREL_JSON_DEFINE(ue::UpdateEventType);

template <>
struct kavrel::json::Describe<ue::UpdateStage> {
  using E = ue::UpdateStage;
  static constexpr std::string_view name = "UpdateStage";
  static constexpr std::array words = {word("check", E::Check),     word("download", E::Download),
                                       word("stage", E::Stage),     word("spawn", E::Spawn),
                                       word("install", E::Install), word("verify", E::Verify),
                                       word("post_launch", E::PostLaunch)};
};
KAVREL_JSON_DEFINE(ue::UpdateStage);

template <>
struct kavrel::json::Describe<ue::PackageKind> {
  using E = ue::PackageKind;
  static constexpr std::string_view name = "PackageKind";
  static constexpr std::array words = {word("fat", E::Fat), word("slim", E::Slim)};
};
KAVREL_JSON_DEFINE(ue::PackageKind);

// Ties each JSON key to its member; a member left out here would be filled by build but never
// reach the file.
template <>
struct kavrel::json::Describe<ue::UpdateEvent> {
  using T = ue::UpdateEvent;
  static constexpr std::string_view name = "UpdateEvent";
  static constexpr auto fields = std::tuple{
      field("event_id", &T::event_id),         field("event_type", &T::event_type),
      field("occurred_at", &T::occurred_at),   field("from_version", &T::from_version),
      field("to_version", &T::to_version),     field("channel", &T::channel),
      field("distribution", &T::distribution), field("os", &T::os),
      field("os_version", &T::os_version),     field("arch", &T::arch),
      field("package_kind", &T::package_kind), field("stage", &T::stage),
      field("error_code", &T::error_code),     field("error_message", &T::error_message),
      field("attempt", &T::attempt),           field("duration_ms", &T::duration_ms)};
};
KAVREL_JSON_DEFINE(ue::UpdateEvent);

namespace kavrel::client::update_events {

namespace {

// Limits in Unicode scalar values, not bytes: 32 two-byte letters pass whole and take 64 bytes.
constexpr std::size_t kContextChars = 32;
constexpr std::size_t kOsVersionChars = 64;
constexpr std::size_t kErrorCodeChars = 64;

std::string new_event_id() {
  if (auto id = text::random_uuid_v4()) return std::move(*id);
  // The event must not be lost for want of randomness (its file is named by the id).
  KLOG_WARN("[UPDATE-EVENTS] the system's random source failed; the event id is derived from the time");
  // The clock's tick count fills bytes 0 to 7, lowest byte first, and bytes 8 to 15 stay zero: a
  // count of 0x0102 gives b[0] = 0x02 and b[1] = 0x01.
  const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(now >> (8 * i));
  return text::uuid_v4_text(b);
}

}  // namespace

std::string utc_now_millis() { return text::rfc3339_utc_millis(std::chrono::system_clock::now()); }

UpdateEvent Draft::build(const UpdateEventsConfig& context) const {
  UpdateEvent e;
  e.event_id = new_event_id();
  // A time set by the caller is taken as it stands, without a check of its format.
  e.occurred_at = occurred_at ? *occurred_at : utc_now_millis();
  // Only an unset version falls back to the running one; a version set to an empty string stays
  // empty. to_version has no fallback and may stay null.
  e.from_version = from_version ? *from_version : context.client_version;
  e.to_version = to_version;
  e.channel = scrub::truncate_chars(context.channel, kContextChars);
  e.distribution = scrub::truncate_chars(context.distribution, kContextChars);
  const crash::CrashPlatform platform = crash::current_platform();
  e.os = platform.os;
  // The crash platform answers "unknown" for a version it could not read.
  if (platform.os_version != "unknown") e.os_version = scrub::truncate_chars(platform.os_version, kOsVersionChars);
  if (platform.arch != "unknown") e.arch = platform.arch;
  // Cut but not scrubbed, unlike the message below; an unset code stays null.
  if (error_code) e.error_code = scrub::truncate_chars(*error_code, kErrorCodeChars);
  if (error_message) {
    // Scrubbing works on a copy and can leave nothing, in which case the message stays null
    // instead of becoming an empty string.
    std::string scrubbed = scrub::scrub_message(*error_message);
    if (!scrubbed.empty()) e.error_message = std::move(scrubbed);
  }
  e.attempt = attempt;
  e.duration_ms = duration_ms;
  e.package_kind = package_kind;
  e.stage = stage;
  e.event_type = event_type;
  return e;
}

}  // namespace kavrel::client::update_events
