#pragma once
// The routed recognizer ("qwen3-asr-routed"): a local decoder and a cloud route behind one backend.
// Each utterance of each stream is routed once, at its first decode, by the hysteresis rule of
// router.h; its later interim decodes and its final follow that choice. A failed cloud decode falls
// back to the local decoder (never lost), keeps the cloud out for the retry delay and moves the
// route back to local. Counters, the window of local decode times, an outage notice at most every
// 10 minutes, a status line and the "asr.cloud_route" snapshot come with it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/cloud/return_gate.h"
#include "engine/asr/cloud/route_notices.h"
#include "engine/asr/qwen/backend.h"
#include "engine/asr/qwen/cloud/decode.h"
#include "engine/asr/qwen/cloud/router.h"

namespace kavrel::asr::qwen::cloud::router {

inline constexpr std::string_view kRoutedModelId = "qwen3-asr-routed";

enum class QwenRoute : std::uint8_t { Local, Cloud };
std::string_view route_name(QwenRoute route) noexcept;  // "Local", "Cloud"

// What the router hands to the host: a route change, a failed cloud decode, the cloud gone, the cloud
// back, and the cloud-assist notice a newly published cloud route asks for.
struct RouteEvent {
  enum class Kind : std::uint8_t { Changed = 0, CloudFailed = 1, CloudUnavailable = 2, CloudBack = 3, Notice = 4 };
  Kind kind = Kind::Changed;
  bool to_cloud = false;
  bool first_time = false;
  bool cpu_only = false;
  std::uint64_t retry_s = 0;
  std::string text;  // the reason, or the error's text
};
using RouteHook = std::function<void(const RouteEvent&)>;
// The host's form of a route event.
asr::notices::RouteChange route_change_of(const RouteEvent& event);
// The process-wide hook a new backend copies (none: events are dropped).
void install_route_hook(std::shared_ptr<const RouteHook> hook);
std::shared_ptr<const RouteHook> route_hook();
// Asks the host for the cloud-assist notice (shown once; the host keeps whether it was): a cloud
// route was just published. Nothing without an installed hook.
void request_cloud_notice();

// The machine figures the router reads.
class RouteEnv {
 public:
  virtual ~RouteEnv() = default;
  virtual std::optional<std::uint64_t> free_vram_mb() = 0;
  virtual std::optional<float> gpu_load_pct() = 0;
  virtual bool cloud_enabled() = 0;
  // Some engine of the process is busy with a session (`tier_hook::query_state`).
  virtual bool session_active() = 0;
  // The local decoder could serve now, and its files are installed.
  virtual bool local_decoder_ready() = 0;
  virtual bool decoder_installed() = 0;
  // Cloud assist is on and its start preference is "cloud", or "default" on a GPU whose encoder
  // class is not capable.
  virtual bool cloud_preferred() = 0;
};

// The cloud decode of one utterance (the cloud route's by default; tests script it).
using CloudDecode = std::function<DecodeResult(std::span<const float> samples, std::span<const std::string> hints,
                                               std::uint32_t stream, bool is_final)>;

struct LastDenial {
  std::string reason;
  std::uint64_t age_s = 0;
  std::uint64_t retry_s = 0;
};

struct CloudRouteStatus {
  std::string route_override;  // "auto", "cloud", "local"
  std::string route;           // "cloud", "local"
  bool cpu_only = false;
  bool cloud_allowed = false;
  bool gpu_busy = false;
  bool vram_constrained = false;
  std::optional<std::uint64_t> free_vram_mb;
  std::optional<float> gpu_util_pct;
  std::optional<float> local_p95_ms;
  std::vector<std::uint32_t> probes_ms;
  std::optional<std::string> return_gate;
  bool cloud_connected = false;
  bool cloud_in_backoff = false;
  std::optional<std::string> node;
  std::optional<float> rtt_ms;
  std::uint64_t local_utts = 0, cloud_utts = 0, cloud_failures = 0, switches = 0;
  bool in_outage = false;
  std::optional<LastDenial> last_denial;
};

// The snapshot as the "asr.cloud_route" reply's JSON text: every field, absent values as null.
std::string status_json(const CloudRouteStatus& status);

class RoutedBackend;
// What the loader runs to release the local decoder and serve recognition from the cloud-only route.
using CloudOnlySwitch = std::function<void(const std::shared_ptr<RoutedBackend>&)>;

// The local probes and return-gate window of one cloud period (under the backend's probe lock).
struct ProbeState {
  asr::cloud::return_gate::Window gate_window;
  std::deque<std::uint32_t> fast_probes;
  std::optional<Clock::time_point> last_probe_at, next_probe_at;
  std::uint32_t slow_probes = 0;
};
// A local probe of `ms` at `now`: up to 600 ms it counts as fast; a slower one empties the fast
// probes and the return-gate window and keeps the next probe away 60 s x 2^(slow probes - 1), at
// most 480 s, then 900 s.
void record_probe(ProbeState& probes, std::uint32_t ms, Clock::time_point now);

// The route watch ("qwen-route-watch"): every 2 s while the backend lives it samples the GPU into
// the return gate, times local probe decodes of the last cloud final and, once the cloud has
// settled, releases the local decoder through the installed cloud-only switch. It keeps only a
// weak reference; dropping the backend ends it.
void spawn_route_watch(const std::shared_ptr<RoutedBackend>& backend);
// One pass of the watch at `now` (the thread's loop body).
void route_watch_pass(const std::shared_ptr<RoutedBackend>& backend, Clock::time_point now);
// Route watch threads still running in this process.
std::size_t live_route_watches();
// Replaces the backend's cloud-only switch (none removes it).
void set_cloud_only_switch(RoutedBackend& backend, std::shared_ptr<const CloudOnlySwitch> cloud_only_switch);
// Session control's request to release the processor decoder of a CPU-only backend.
void spawn_cloud_only_switch(const std::shared_ptr<RoutedBackend>& backend);
// Stores the return gate's verdict (none: open); a change to open is logged.
void note_return_gate(RoutedBackend& backend, const std::optional<std::string>& verdict);

// The published routed recognizer (kept weakly) answers "asr.cloud_route"; none stops it.
void publish_routed(const std::shared_ptr<RoutedBackend>& backend);
// The published routed recognizer while it lives (session control asks it for the cloud-only switch).
std::shared_ptr<RoutedBackend> published_routed();

class RoutedBackend : public QwenBackend, public std::enable_shared_from_this<RoutedBackend> {
 public:
  RoutedBackend(std::shared_ptr<QwenBackend> local, std::shared_ptr<CloudRoute> cloud, std::shared_ptr<RouteEnv> env,
                bool cpu_only, std::shared_ptr<const RouteHook> hook = route_hook(), CloudDecode cloud_decode = {});

  // The routed decode; `stream_word` holds the stream in its low 32 bits and the final flag above.
  DecodeResult decode_with(std::span<const float> samples, std::uint32_t sample_rate,
                           std::optional<std::string_view> context, std::span<const std::string> candidates,
                           std::uint64_t stream_word) override;
  DecodeResult cloud_fallback_decode(std::span<const float> samples, std::uint32_t sample_rate,
                                     std::optional<std::string_view> context, std::span<const std::string> hints,
                                     std::uint32_t stream, bool is_final);

  // The local decoder's.
  DecodeResult decode(std::span<const float> samples, std::uint32_t sample_rate,
                      std::optional<std::string_view> context) override;
  DecodeResult decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                      std::optional<std::string_view> context,
                                      std::span<const std::string> candidates) override;
  DecodeResult decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                   std::optional<std::string_view> context,
                                   std::span<const std::string> candidates) override;
  bool unavailable() const override { return local_->unavailable(); }
  std::string engine_id() const override { return local_->engine_id(); }
  std::optional<std::string> model_name() const override { return local_->model_name(); }
  std::string model_id() const override { return std::string(kRoutedModelId); }
  // The local decoder's, then the cloud's; true.
  bool set_biasing(std::string_view biasing_text) override;
  bool set_language_candidates(std::span<const std::string> codes) override;
  std::optional<std::string> status_text() const override { return status_line(); }

  void record_local_latency(std::uint64_t ms);
  std::optional<float> local_p95_ms() const;
  void note_cloud_unavailable(std::string_view reason, std::uint64_t retry_s);
  // "route=local local=0 cloud=0 fail=0 sw=0 rtt=- model=...".
  std::string status_line() const;
  CloudRouteStatus status_snapshot() const;

  QwenRoute route() const;
  bool forced() const { return forced_.load(); }
  // Local probes (the route watch's) and GPU samples for the return gate.
  void push_probe(std::uint32_t ms, Clock::time_point now = Clock::now());
  void push_gate_sample(Clock::time_point now, std::optional<float> gpu_load, std::optional<std::uint64_t> free_vram_mb);
  // Tests of the hold time set the hysteresis directly.
  template <class F>
  void with_hysteresis(F&& f) {
    std::lock_guard lock(hysteresis_lock_);
    f(hysteresis_);
  }

  std::atomic<bool>& switch_in_flight() { return switch_in_flight_; }
  // The cloud-only switch found its targets gone: the switch may be asked for again and the
  // settling time starts over.
  void switch_abandoned(Clock::time_point now = Clock::now());
  bool cpu_only() const { return cpu_only_; }
  // The local decoder and the cloud route behind this backend (the cloud-only switch takes them over).
  const std::shared_ptr<QwenBackend>& local() const { return local_; }
  const std::shared_ptr<CloudRoute>& cloud_route() const { return cloud_; }
  ~RoutedBackend() override;

 private:
  friend void route_watch_pass(const std::shared_ptr<RoutedBackend>& backend, Clock::time_point now);
  friend void set_cloud_only_switch(RoutedBackend& backend, std::shared_ptr<const CloudOnlySwitch> cloud_only_switch);
  friend void spawn_cloud_only_switch(const std::shared_ptr<RoutedBackend>& backend);
  friend void note_return_gate(RoutedBackend& backend, const std::optional<std::string>& verdict);
  void start_cloud_only_switch(std::shared_ptr<const CloudOnlySwitch> cloud_only_switch, std::string_view line);
  std::shared_ptr<const CloudOnlySwitch> cloud_only_switch() const;

  struct Inputs;
  DecodeResult local_decode(std::span<const float> samples, std::uint32_t sample_rate,
                            std::optional<std::string_view> context, std::span<const std::string> hints,
                            std::uint64_t stream_word);
  DecodeResult run_cloud(std::span<const float> samples, std::span<const std::string> hints, std::uint32_t stream,
                         bool is_final);
  bool local_bad_now();
  // Empties the probe state and the return-gate window.
  void clear_probes();
  void kick_cloud();
  void emit(RouteEvent event) const;
  bool cloud_connected() const;
  std::optional<float> cloud_rtt_ms() const;

  const std::shared_ptr<QwenBackend> local_;
  const std::shared_ptr<CloudRoute> cloud_;
  const std::shared_ptr<RouteEnv> env_;
  const bool cpu_only_;
  const std::shared_ptr<const RouteHook> hook_;
  const CloudDecode cloud_decode_;

  mutable std::mutex probe_lock_;
  ProbeState probes_;

  mutable std::mutex switch_lock_;
  std::shared_ptr<const CloudOnlySwitch> cloud_only_switch_;

  mutable std::mutex gate_lock_;
  std::optional<std::string> last_gate_;

  std::atomic<std::uint64_t> local_utts_{0}, cloud_utts_{0}, cloud_failures_{0}, switches_{0};

  mutable std::mutex latency_lock_;
  LatencyWindow latency_;

  std::mutex hysteresis_lock_;
  Hysteresis hysteresis_;

  std::mutex starts_lock_;
  std::map<std::uint32_t, Clock::time_point> utterance_starts_;

  struct ProbeAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    Clock::time_point at;
  };
  std::mutex audio_lock_;
  std::optional<ProbeAudio> probe_audio_;

  mutable std::mutex outage_lock_;
  std::optional<Clock::time_point> outage_at_, last_notice_at_;

  std::mutex period_lock_;
  std::optional<Clock::time_point> on_cloud_since_;

  std::atomic<std::uint64_t> cloud_ok_since_switch_{0}, cloud_fail_since_switch_{0};

  std::mutex ever_lock_;
  bool ever_on_cloud_ = false;

  mutable std::mutex route_lock_;
  QwenRoute route_ = QwenRoute::Local;

  std::atomic<bool> forced_{false};
  std::atomic<bool> switch_in_flight_{false};
};

}  // namespace kavrel::asr::qwen::cloud::router
