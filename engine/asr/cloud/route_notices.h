#pragma once
// Notices of the cloud recognition route to the host: its state changes and
// the system notifications about them. The callers decide when; these build
// the payloads and emit them through the event sink (an emit failure is logged
// there). The GPU warm-up events are in engine/inference/gpu/warmup_notices.h;
// the session-phase event lives with session control (engine/session/start_task.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kavrel::host {
class EventSink;
}

namespace kavrel::asr::notices {

enum class CloudAsrNotification { reconnecting, local_fallback, restored };
// "system-notification" for the kind, stamped with `now_ms` (milliseconds since 1970).
void emit_cloud_asr_notification(host::EventSink& sink, CloudAsrNotification kind, std::uint64_t now_ms);
// The same, stamped with the wall clock.
void emit_cloud_asr_notification(host::EventSink& sink, CloudAsrNotification kind);

namespace route {
struct Decided {
  bool cloud = false;  // else local
  std::string reason;
  bool notify = false;
};
struct CloudFailed {
  std::string message;
};
struct Unavailable {
  std::string reason;
  std::uint64_t retry_secs = 0;
  bool cpu_only = false;
};
struct Restored {};
struct NoticeRequest {};
struct AudioOffer {
  std::string reason;
  bool before_start = false;
};
}  // namespace route

using RouteChange = std::variant<route::Decided, route::CloudFailed, route::Unavailable, route::Restored,
                                 route::NoticeRequest, route::AudioOffer>;

// Whether the cloud-assist notice has been shown (kept by the cloud recognition route's notice file).
class NoticeState {
 public:
  virtual ~NoticeState() = default;
  virtual bool shown() = 0;
  virtual void mark_shown() = 0;
};

// Emits the change's events in order: "asr-cloud-route", then "asr-cloud-notice"
// once per notice (for a decision with the notify flag, or a notice request);
// "asr-cloud-unavailable", "asr-cloud-restored", "asr-cloud-audio-offer".
void emit_cloud_route_events(host::EventSink& sink, const RouteChange& change, NoticeState& notice);

}  // namespace kavrel::asr::notices
