/*
 * Turns changes of the cloud recognition route into host events with JSON payloads. One path looks
 * up the code, detail, type and dismissal time for a notification kind and sends them as a system
 * notice, stamped with a given time or the current one. The other visits the route change, builds
 * the payload for the alternative it holds, queues the events and emits them in queue order once
 * the visit is over.
 */
#include "engine/asr/cloud/route_notices.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "engine/host/event_sink.h"

namespace kavrel::asr::notices {

using json::Value;

void emit_cloud_asr_notification(host::EventSink& sink, CloudAsrNotification kind, std::uint64_t now_ms) {
  using system_notice::Type;
  struct Row {
    const char* code;
    const char* detail;
    Type type;
    std::uint64_t dismiss_ms;
  };
  const Row row = [&]() -> Row {
    switch (kind) {
      case CloudAsrNotification::reconnecting:
        return {"cloud_asr_reconnecting", "cloud_asr_reconnecting_detail", Type::Warning, 12000};
      case CloudAsrNotification::local_fallback:
        return {"cloud_asr_local_fallback", "cloud_asr_local_fallback_detail", Type::Warning, 12000};
      // Restored leaves the switch for the row below: Info, no detail, and gone after 4000 ms
      // where the two warnings stay for 12000.
      case CloudAsrNotification::restored: break;
    }
    return {"cloud_asr_restored", nullptr, Type::Info, 4000};
  }();
  // The id derives from the code, so repeated notices of one kind carry the same id, such as
  // "cloud-asr-cloud_asr_restored".
  system_notice::Notice notice{
      .id = std::string("cloud-asr-") + row.code,
      .timestamp = now_ms,
      .type = row.type,
      .message = row.code,
      .null_detail = true,  // the cloud route's notices always name their detail
      .dismiss_after_ms = row.dismiss_ms,
  };
  if (row.detail) notice.detail = row.detail;
  host::emit(sink, events::kSystemNotification, system_notice::payload(notice));
}

void emit_cloud_asr_notification(host::EventSink& sink, CloudAsrNotification kind) {
  emit_cloud_asr_notification(sink, kind, system_notice::now_ms());
}

void emit_cloud_route_events(host::EventSink& sink, const RouteChange& change, NoticeState& notice) {
  std::vector<std::pair<const char*, Value>> events;
  // The notice is marked when queued, before anything is emitted. With notify set, a decision
  // queues its route event first and the notice second; once shown() reports true, a later
  // decision queues the route event alone.
  auto queue_notice = [&] {
    if (notice.shown()) return;
    events.emplace_back(events::kAsrCloudNotice, Value::object());
    notice.mark_shown();
  };
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        Value p = Value::object();
        if constexpr (std::is_same_v<T, route::Decided>) {
          p["route"] = c.cloud ? "cloud" : "local";
          p["reason"] = c.reason;
          events.emplace_back(events::kAsrCloudRoute, std::move(p));
          if (c.notify) queue_notice();
        } else if constexpr (std::is_same_v<T, route::CloudFailed>) {
          p["route"] = "local";
          p["reason"] = "cloud_failed";
          p["message"] = c.message;
          events.emplace_back(events::kAsrCloudRoute, std::move(p));
        } else if constexpr (std::is_same_v<T, route::Unavailable>) {
          p["reason"] = c.reason;
          p["retrySecs"] = c.retry_secs;
          p["cpuOnly"] = c.cpu_only;
          events.emplace_back(events::kAsrCloudUnavailable, std::move(p));
        } else if constexpr (std::is_same_v<T, route::Restored>) {
          events.emplace_back(events::kAsrCloudRestored, std::move(p));
        } else if constexpr (std::is_same_v<T, route::NoticeRequest>) {
          queue_notice();
        } else {
          // AudioOffer is the alternative left for this branch. One added to the variant without
          // its own branch would land here too, and compile only if it has both fields.
          p["reason"] = c.reason;
          p["beforeStart"] = c.before_start;
          events.emplace_back(events::kAsrCloudAudioOffer, std::move(p));
        }
      },
      change);
  for (const auto& [name, payload] : events) host::emit(sink, name, payload);
}

}  // namespace kavrel::asr::notices
