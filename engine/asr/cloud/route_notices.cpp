#include "engine/asr/cloud/route_notices.h"

#include <chrono>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "engine/host/event_sink.h"

namespace kavrel::asr::notices {

using json::Value;

void emit_cloud_asr_notification(host::EventSink& sink, CloudAsrNotification kind, std::uint64_t now_ms) {
  struct Row {
    const char* code;
    const char* detail;
    const char* type;
    std::uint64_t dismiss_ms;
  };
  const Row row = [&]() -> Row {
    switch (kind) {
      case CloudAsrNotification::reconnecting:
        return {"cloud_asr_reconnecting", "cloud_asr_reconnecting_detail", "warning", 12000};
      case CloudAsrNotification::local_fallback:
        return {"cloud_asr_local_fallback", "cloud_asr_local_fallback_detail", "warning", 12000};
      case CloudAsrNotification::restored: break;
    }
    return {"cloud_asr_restored", nullptr, "info", 4000};
  }();
  Value payload = Value::object();
  payload["id"] = std::string("cloud-asr-") + row.code;
  payload["timestamp"] = now_ms;
  payload["notificationType"] = row.type;
  payload["message"] = row.code;
  payload["detail"] = row.detail ? Value(row.detail) : Value(nullptr);
  payload["autoDismiss"] = true;
  payload["dismissAfterMs"] = row.dismiss_ms;
  host::emit(sink, events::kSystemNotification, payload);
}

void emit_cloud_asr_notification(host::EventSink& sink, CloudAsrNotification kind) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  emit_cloud_asr_notification(sink, kind, static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())));
}

void emit_cloud_route_events(host::EventSink& sink, const RouteChange& change, NoticeState& notice) {
  std::vector<std::pair<const char*, Value>> events;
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
          p["reason"] = c.reason;
          p["beforeStart"] = c.before_start;
          events.emplace_back(events::kAsrCloudAudioOffer, std::move(p));
        }
      },
      change);
  for (const auto& [name, payload] : events) host::emit(sink, name, payload);
}

}  // namespace kavrel::asr::notices
