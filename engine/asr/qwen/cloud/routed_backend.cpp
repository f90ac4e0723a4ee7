/*
 * Sends each recognition request to the cloud or the local decoder and falls back to local when
 * the cloud fails. decode_with leads to cloud_fallback_decode, which picks a route at the start of
 * an utterance, keeps to it for the following decodes, and records the latencies, failures and
 * audio that later choices and the route watch use. Several small mutexes guard separate parts of
 * the state; events go out with none of them held. The rest of the code reports: route events to a
 * hook, and a status snapshot as text or JSON for the currently published backend.
 */
#include "engine/asr/qwen/cloud/routed_backend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <fmt/format.h>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/asr/cloud/recognition_observer.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/session.h"

namespace kavrel::asr::qwen::cloud::router {

namespace {

using namespace std::chrono_literals;
namespace rg = asr::cloud::return_gate;
using asr::cloud::RouteOverride;

constexpr auto kUtteranceRechoose = 60s;
constexpr auto kNoticeEvery = 600s;
// Compared with the millisecond clock now_ms, unlike the two durations above.
constexpr std::uint64_t kDenialFresh = 300'000;  // ms

std::mutex& hook_lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const RouteHook>& hook_slot() {
  static std::shared_ptr<const RouteHook> h;
  return h;
}

// A stream word packs the stream number in bits 0-31 and the final flag in bits 32-39: 0x100000007
// is stream 7, final. cloud_fallback_decode builds the same layout again, so all three places must
// agree.
std::uint32_t stream_of(std::uint64_t word) { return static_cast<std::uint32_t>(word & 0xFFFF'FFFFULL); }
bool final_of(std::uint64_t word) { return ((word >> 32) & 0xFFULL) != 0; }

}  // namespace

std::string_view route_name(QwenRoute route) noexcept { return route == QwenRoute::Cloud ? "Cloud" : "Local"; }

// CloudBack leaves the switch and shares the closing return, which also covers a kind outside the
// list.
asr::notices::RouteChange route_change_of(const RouteEvent& event) {
  namespace route = asr::notices::route;
  switch (event.kind) {
    case RouteEvent::Kind::Changed:
      // The first move to the cloud also asks for the cloud-assist notice.
      return route::Decided{event.to_cloud, event.text, event.to_cloud && event.first_time};
    case RouteEvent::Kind::CloudFailed: return route::CloudFailed{event.text};
    case RouteEvent::Kind::CloudUnavailable: return route::Unavailable{event.text, event.retry_s, event.cpu_only};
    case RouteEvent::Kind::Notice: return route::NoticeRequest{};
    case RouteEvent::Kind::CloudBack: break;
  }
  return route::Restored{};
}

void install_route_hook(std::shared_ptr<const RouteHook> hook) {
  std::lock_guard lock(hook_lock());
  hook_slot() = std::move(hook);
}

// Returns a copy of the pointer, so the hook runs outside the lock and may itself install another
// hook; one replaced meanwhile lives until its call ends.
std::shared_ptr<const RouteHook> route_hook() {
  std::lock_guard lock(hook_lock());
  return hook_slot();
}

void request_cloud_notice() {
  const auto hook = route_hook();
  if (!hook || !*hook) return;
  RouteEvent event;
  event.kind = RouteEvent::Kind::Notice;
  (*hook)(event);
}

// The default cloud decode captures the member cloud_, because the parameter has been moved from
// by then. Members are initialised in declaration order, so cloud_ must stay declared before
// cloud_decode_. local, cloud and env must not be null: they are used unchecked.
RoutedBackend::RoutedBackend(std::shared_ptr<QwenBackend> local, std::shared_ptr<CloudRoute> cloud,
                             std::shared_ptr<RouteEnv> env, bool cpu_only, std::shared_ptr<const RouteHook> hook,
                             CloudDecode cloud_decode)
    : local_(std::move(local)),
      cloud_(std::move(cloud)),
      env_(std::move(env)),
      cpu_only_(cpu_only),
      hook_(std::move(hook)),
      cloud_decode_(cloud_decode ? std::move(cloud_decode)
                                 : CloudDecode([route = cloud_](std::span<const float> samples,
                                                                std::span<const std::string> hints,
                                                                std::uint32_t stream, bool is_final) {
                                     return decode_samples(*route, samples, hints, stream, is_final);
                                   })) {}

void RoutedBackend::emit(RouteEvent event) const {
  if (hook_ && *hook_) (*hook_)(event);
}

bool RoutedBackend::cloud_connected() const { return cloud_->session().status().connected.load(); }

std::optional<float> RoutedBackend::cloud_rtt_ms() const {
  const std::uint64_t tenths = cloud_->session().status().overhead_tenths_ms.load();
  if (tenths == 0) return std::nullopt;
  return static_cast<float>(tenths) / 10.0F;
}

QwenRoute RoutedBackend::route() const {
  std::lock_guard lock(route_lock_);
  return route_;
}

// This and the next two calls go straight to the local decoder, whatever the route, and leave the
// counters and the latency record untouched. The watch relies on a plain local decode for its
// probe.
DecodeResult RoutedBackend::decode(std::span<const float> samples, std::uint32_t sample_rate,
                                   std::optional<std::string_view> context) {
  return local_->decode(samples, sample_rate, context);
}

DecodeResult RoutedBackend::decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                                   std::optional<std::string_view> context,
                                                   std::span<const std::string> candidates) {
  return local_->decode_with_candidates(samples, sample_rate, context, candidates);
}

DecodeResult RoutedBackend::decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                                std::optional<std::string_view> context,
                                                std::span<const std::string> candidates) {
  return local_->decode_with_context(samples, sample_rate, context, candidates);
}

// Both decoders get the text, so a route change in mid-session does not lose it. The result is
// true whatever the local decoder answers; the language candidates below work the same way.
bool RoutedBackend::set_biasing(std::string_view biasing_text) {
  local_->set_biasing(biasing_text);
  cloud_->set_biasing_text(biasing_text);
  return true;
}

bool RoutedBackend::set_language_candidates(std::span<const std::string> codes) {
  local_->set_language_candidates(codes);
  cloud_->set_default_hint_codes(std::vector<std::string>(codes.begin(), codes.end()));
  return true;
}

DecodeResult RoutedBackend::decode_with(std::span<const float> samples, std::uint32_t sample_rate,
                                        std::optional<std::string_view> context,
                                        std::span<const std::string> candidates, std::uint64_t stream_word) {
  return cloud_fallback_decode(samples, sample_rate, context, candidates, stream_of(stream_word),
                               final_of(stream_word));
}

void RoutedBackend::record_local_latency(std::uint64_t ms) {
  std::lock_guard lock(latency_lock_);
  latency_.record(ms);
}

std::optional<float> RoutedBackend::local_p95_ms() const {
  std::lock_guard lock(latency_lock_);
  return latency_.p95();
}

bool RoutedBackend::local_bad_now() { return local_is_bad(local_p95_ms(), env_->free_vram_mb()); }

// Marks the start of an outage; further reports are ignored until a cloud choice clears
// outage_at_. The user is told at most once in 600 s. An announced outage has outage_at_ equal to
// last_notice_at_, and cloud_fallback_decode uses that to decide whether the recovery is
// announced: after a notice at 0 s, an outage at 300 s stays silent at both ends.
void RoutedBackend::note_cloud_unavailable(std::string_view reason, std::uint64_t retry_s) {
  const auto now = Clock::now();
  bool notify = false;
  {
    std::lock_guard lock(outage_lock_);
    if (outage_at_) return;
    outage_at_ = now;
    if (!last_notice_at_ || now - *last_notice_at_ >= kNoticeEvery) {
      last_notice_at_ = now;
      notify = true;
    }
  }
  if (!notify) return;
  log::warn("[ASR] cloud unavailable ({}, retry {} s); decoding locally until it recovers", reason, retry_s);
  emit(RouteEvent{.kind = RouteEvent::Kind::CloudUnavailable, .cpu_only = cpu_only_, .retry_s = retry_s,
                  .text = std::string(reason)});
}

// Asks for a connection when there is none and the retry time has passed, then reports a recorded
// failure of the last 300 s as an outage. A record stamped later than now, as after a clock
// change, counts as recent.
void RoutedBackend::kick_cloud() {
  const SessionHandle& session = cloud_->session();
  if (!session.status().connected.load() && now_ms() >= session.status().retry_at_ms.load())
    session.send(command::Connect{});
  if (const auto record = session.failure()) {
    const std::uint64_t now = now_ms();
    if (now < record->at_ms || now - record->at_ms < kDenialFresh) note_cloud_unavailable(record->reason, record->hold_s);
  }
}

// Besides the samples this drops the slow-probe count and the next probe time, so the backoff
// starts again at 60 s.
void RoutedBackend::clear_probes() {
  std::lock_guard lock(probe_lock_);
  probes_ = {};
}

void RoutedBackend::push_probe(std::uint32_t ms, Clock::time_point now) {
  std::lock_guard lock(probe_lock_);
  record_probe(probes_, ms, now);
}

void RoutedBackend::push_gate_sample(Clock::time_point now, std::optional<float> gpu_load,
                                     std::optional<std::uint64_t> free_vram_mb) {
  std::lock_guard lock(probe_lock_);
  rg::push_sample(probes_.gate_window, now, gpu_load, free_vram_mb);
}

// The local path of routed decodes. A failed decode still counts as an utterance, but only a
// successful one adds to the latencies from which local_p95_ms judges the local decoder.
DecodeResult RoutedBackend::local_decode(std::span<const float> samples, std::uint32_t sample_rate,
                                         std::optional<std::string_view> context, std::span<const std::string> hints,
                                         std::uint64_t stream_word) {
  DecodeResult out = local_->decode_with(samples, sample_rate, context, hints, stream_word);
  local_utts_.fetch_add(1);
  if (out) record_local_latency(out->total_ms);
  return out;
}

DecodeResult RoutedBackend::run_cloud(std::span<const float> samples, std::span<const std::string> hints,
                                      std::uint32_t stream, bool is_final) {
  return cloud_decode_(samples, hints, stream, is_final);
}

// Runs in three stages: pick or keep the route, try the cloud with one bounded retry, then decode
// locally if that is the decision or the fallback. decide_route changes hysteresis_, while route_
// is what the other decodes and the watch see, so the code below has to bring the two back in
// step.
DecodeResult RoutedBackend::cloud_fallback_decode(std::span<const float> samples, std::uint32_t sample_rate,
                                                  std::optional<std::string_view> context,
                                                  std::span<const std::string> hints, std::uint32_t stream,
                                                  bool is_final) {
  const std::uint64_t stream_word = static_cast<std::uint64_t>(stream) | (is_final ? (1ULL << 32) : 0ULL);
  const auto now = Clock::now();

  // 1. The route is chosen at an utterance's first decode (and again after 60 s without a final).
  bool fresh = false;
  {
    std::lock_guard lock(starts_lock_);
    const auto it = utterance_starts_.find(stream);
    // An entry means the utterance is under way. A final erases it, so the stream's next decode
    // chooses again, and a final without earlier interims still gets its own choice.
    if (it == utterance_starts_.end() || (now >= it->second && now - it->second >= kUtteranceRechoose)) {
      utterance_starts_[stream] = now;
      fresh = true;
    }
    if (is_final) utterance_starts_.erase(stream);
  }

  RouteDecision decision;
  if (!fresh) {
    // Later decodes follow route_ instead of the first decision, so a cloud failure that set it to
    // Local also moves the rest of the utterance.
    decision.to_cloud = route() == QwenRoute::Cloud;
  } else {
    // 3. The inputs.
    RouteInputs in;
    in.local_p95_ms = local_p95_ms();
    in.free_vram_mb = env_->free_vram_mb();
    in.cpu_only = cpu_only_;
    in.cloud_ready = cloud_connected();
    in.cloud_rtt_ms = cloud_rtt_ms();
    in.cloud_enabled = env_->cloud_enabled();
    {
      std::lock_guard lock(probe_lock_);
      const auto gate = rg::window_verdict(probes_.gate_window, now, rg::kRouteVramThresholdMb, rg::strict_load());
      // An open gate and three fast probes are the evidence that local is usable again; the reason
      // text is compared again below when the return is recorded.
      if (!gate && probes_.fast_probes.size() > 2) in.recovery = "local_recovered_probe";
    }
    const bool bad = local_is_bad(in.local_p95_ms, in.free_vram_mb);
    const RouteOverride override = asr::cloud::route_override_or_auto();

    // Forced local also clears on_cloud, so that decide_route does not later start from a cloud
    // state that no longer holds.
    if (override == RouteOverride::Local) {
      decision = {false, "dev_force_local"};
      forced_.store(false);
      std::lock_guard lock(hysteresis_lock_);
      hysteresis_.on_cloud = false;
    } else {
      bool kicked = false;
      // The connection is sought when the cloud could be needed: on a CPU-only machine, or when
      // local decoding is doing badly.
      if (!in.cloud_ready && in.cloud_enabled && (in.cpu_only || bad)) {
        kick_cloud();
        kicked = true;
      }
      if (override == RouteOverride::Cloud) {
        if (!in.cloud_enabled) {
          decision = {false, "cloud_unavailable"};
        } else if (in.cloud_ready) {
          decision = {true, "dev_force_cloud"};
        } else {
          // Forced cloud cannot wait for a connection, so this utterance is decoded locally while
          // the session is asked to connect.
          kick_cloud();
          (void)kicked;
          decision = {false, "cloud_unavailable"};
        }
        // While forced_ is set the watch neither probes nor settles; it stays false if the forced
        // cloud could not be used.
        forced_.store(decision.to_cloud);
        std::lock_guard lock(hysteresis_lock_);
        hysteresis_.on_cloud = decision.to_cloud;
      } else {
        std::lock_guard lock(hysteresis_lock_);
        // First choice after a forced cloud: the hysteresis and probes describe a route nobody
        // measured, so both start over. clear_probes takes probe_lock_ while hysteresis_lock_ is
        // held, so no code may take the two in the opposite order.
        if (forced_.exchange(false)) {
          hysteresis_ = Hysteresis{};
          clear_probes();
          decision = decide_route(hysteresis_, in, now);
          if (!decision.to_cloud) decision.reason = "dev_auto";
        } else {
          decision = decide_route(hysteresis_, in, now);
        }
      }
    }
  }

  if (decision.to_cloud) {
    if (fresh) {
      bool back = false;
      {
        std::lock_guard lock(outage_lock_);
        const auto was = std::exchange(outage_at_, std::nullopt);
        // True only if this same outage was announced; a silent one ends silently.
        back = was && was == last_notice_at_;
      }
      if (back) {
        log::info("[ASR] cloud available again; captions back on the cloud decoder");
        emit(RouteEvent{.kind = RouteEvent::Kind::CloudBack, .text = {}});
      }
      bool change = false;
      {
        std::lock_guard lock(route_lock_);
        change = route_ != QwenRoute::Cloud;
      }
      if (change) {
        bool first = false;
        {
          std::lock_guard lock(ever_lock_);
          // The exchange makes exactly one move to the cloud the first in this backend's life.
          first = !std::exchange(ever_on_cloud_, true);
        }
        switches_.fetch_add(1);
        log::info("[ASR] Qwen route -> {} ({})", route_name(QwenRoute::Cloud), decision.reason);
        emit(RouteEvent{.kind = RouteEvent::Kind::Changed, .to_cloud = true, .first_time = first,
                        .text = decision.reason});
        // From here the state of the new cloud period is prepared: probes, gate verdict, start
        // time, counters and hold. route_ is set last, because the watch acts once it reads Cloud
        // and could otherwise settle on the figures of the previous period.
        clear_probes();
        {
          std::lock_guard lock(gate_lock_);
          last_gate_.reset();
        }
        {
          std::lock_guard lock(period_lock_);
          on_cloud_since_ = now;
        }
        cloud_ok_since_switch_.store(0);
        cloud_fail_since_switch_.store(0);
        // Forced and CPU-only moves are left out, since they say nothing about how the local
        // decoder performed.
        if (!cpu_only_ && !forced_.load()) rg::note_cloud_only_entry(decision.reason == "local_slow", now);
        const std::uint32_t returns = rg::return_history().recent_returns;
        {
          std::lock_guard lock(hysteresis_lock_);
          // Each recent return to local doubles the time before probing starts: 0 returns give 60
          // s, 1 gives 120 s, 4 give 960 s, and 5 or more give 1800 s. This damps flipping between
          // the routes.
          hysteresis_.hold = returns > 4 ? std::chrono::seconds(1800) : std::chrono::seconds(60LL << returns);
        }
        std::lock_guard lock(route_lock_);
        route_ = QwenRoute::Cloud;
      }
    }

    // The cloud decode.
    DecodeResult out = run_cloud(samples, hints, stream, is_final);
    // Shared by the first try and the retry, so both count and store audio alike.
    const auto succeed = [&](DecodeResult& ok) -> DecodeResult {
      cloud_utts_.fetch_add(1);
      cloud_ok_since_switch_.fetch_add(1);
      // Reports finals of at least one second: at 16000 Hz that is 16000 samples, and 24000
      // samples are reported as 1500 ms. The sample rate test also guards the division.
      if (is_final && sample_rate != 0 && samples.size() * 1000 >= sample_rate) {
        const std::uint64_t audio_ms = static_cast<std::uint64_t>(samples.size()) * 1000 / sample_rate;
        asr::cloud::notify_cloud_decode(
            static_cast<std::uint32_t>(std::min<std::uint64_t>(audio_ms, std::numeric_limits<std::uint32_t>::max())),
            ok->total_ms);
      }
      if (is_final && sample_rate != 0 && !samples.empty()) {
        // Keeps at most the last 5 s for the watch's local probe: at 16000 Hz a 10 s final leaves
        // its last 80000 samples. Interims do not replace the stored audio.
        const std::size_t keep = std::min<std::size_t>(samples.size(), static_cast<std::size_t>(sample_rate) * 5);
        std::lock_guard lock(audio_lock_);
        probe_audio_ = ProbeAudio{std::vector<float>(samples.end() - static_cast<std::ptrdiff_t>(keep), samples.end()),
                                  sample_rate, Clock::now()};
      }
      return std::move(ok);
    };
    if (out) return succeed(out);
    // A fault on this side is not held against the cloud: no failure is counted and the route
    // stays.
    if (out.error().kind() == QwenError::Kind::LocalSide) return local_decode(samples, sample_rate, context, hints, stream_word);

    QwenError error = out.error();
    // Timeouts are recognised by the words "timed out" in the message, so rewording that message
    // changes the retry behaviour.
    const bool timed_out =
        error.kind() == QwenError::Kind::Runtime && error.message().find("timed out") != std::string::npos;
    // A GPU machine goes straight to local after a timeout, having already lost that time; a
    // CPU-only one still tries the cloud again because its local decode is the costlier way out.
    if (!(timed_out && !cpu_only_)) {
      // Wait a bounded time for the session to come back, then decode on the cloud once more.
      const auto deadline = Clock::now() + (is_final ? 1200ms : 300ms);
      const SessionStatus& status = cloud_->session().status();
      if (!status.connected.load() && now_ms() >= status.retry_at_ms.load())
        cloud_->session().send(command::Connect{});
      while (true) {
        if (status.connected.load()) {
          DecodeResult again = run_cloud(samples, hints, stream, is_final);
          if (again) return succeed(again);
          if (again.error().kind() == QwenError::Kind::LocalSide)
            return local_decode(samples, sample_rate, context, hints, stream_word);
          error = again.error();
          break;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(50ms);
      }
    }

    // Failure handling.
    cloud_fail_since_switch_.fetch_add(1);
    if (cpu_only_) {
      cloud_failures_.fetch_add(1);
      // An interim is not worth a slow decode on the processor; a final is never lost to a cloud failure.
      if (is_final) {
        log::warn("[ASR] cloud decode failed (CPU-only machine), decoding the final locally: {}", error.fmt());
      } else {
        log::warn("[ASR] cloud decode failed (CPU-only machine, no local decode): {}", error.fmt());
      }
      // NotReady is not announced as an outage. The route itself stays on the cloud on a CPU-only
      // machine, so the next decode tries it again.
      if (error.kind() != QwenError::Kind::NotReady) note_cloud_unavailable("decode_failed", 30);
      if (is_final) return local_decode(samples, sample_rate, context, hints, stream_word);
      // The caller gets the error for an interim and has to cope with a missing partial result.
      return std::unexpected(std::move(error));
    }
    // A real failure gives up the cloud until retry_at. NotReady skips this block: this one decode
    // is local, but route_ stays Cloud and the utterance's next decode tries the cloud again.
    if (error.kind() != QwenError::Kind::NotReady) {
      cloud_failures_.fetch_add(1);
      log::warn("[ASR] cloud decode failed, decoding locally: {}", error.fmt());
      const auto at = Clock::now();
      {
        std::lock_guard lock(hysteresis_lock_);
        hysteresis_.retry_at = at + hysteresis_.retry_delay;
        // on_cloud and route_ must leave the cloud together, or the next choice would start from a
        // state that contradicts the route.
        hysteresis_.on_cloud = false;
        hysteresis_.strikes = 0;
        hysteresis_.since = at;
      }
      {
        std::lock_guard lock(route_lock_);
        route_ = QwenRoute::Local;
      }
      emit(RouteEvent{.kind = RouteEvent::Kind::CloudFailed, .text = error.fmt()});
      // The outage notice is kept for when the local decoder is struggling too; otherwise the
      // fallback costs the user little.
      if (local_bad_now()) note_cloud_unavailable("decode_failed", 30);
    }
    return local_decode(samples, sample_rate, context, hints, stream_word);
  }

  // The decision is local.
  if (fresh) {
    bool change = false;
    {
      std::lock_guard lock(route_lock_);
      // After a cloud failure route_ is already Local, so the next local choice is no change: no
      // event, and the latencies are kept.
      change = route_ != QwenRoute::Local;
    }
    if (change) {
      switches_.fetch_add(1);
      log::info("[ASR] Qwen route -> {} ({})", route_name(QwenRoute::Local), decision.reason);
      emit(RouteEvent{.kind = RouteEvent::Kind::Changed, .text = decision.reason});
      // Only returns earned by probes are recorded, not forced ones or those caused by an unusable
      // cloud.
      if (decision.reason == "local_recovered_probe") rg::note_return(now);
      std::deque<std::uint32_t> probes;
      {
        std::lock_guard lock(probe_lock_);
        // Copied under one lock and used under the next, so probe_lock_ and latency_lock_ are not
        // nested.
        probes = probes_.fast_probes;
      }
      {
        std::lock_guard lock(latency_lock_);
        // The stored latencies date from before the cloud period and may be the slow ones that
        // caused the move. The probe times take their place, so local_p95_ms does not send the
        // next utterance straight back.
        latency_.replace(probes);
      }
      std::lock_guard lock(route_lock_);
      route_ = QwenRoute::Local;
    }
  }
  return local_decode(samples, sample_rate, context, hints, stream_word);
}

std::string RoutedBackend::status_line() const {
  const auto rtt = cloud_rtt_ms();
  return fmt::format("route={} local={} cloud={} fail={} sw={} rtt={} model={}",
                     route() == QwenRoute::Cloud ? "cloud" : "local", local_utts_.load(), cloud_utts_.load(),
                     cloud_failures_.load(), switches_.load(),
                     rtt ? fmt::format("{:.0f}", *rtt) : std::string("-"), local_->model_name().value_or(""));
}

// Reads each group of figures under its own lock, so the snapshot can mix values from slightly
// different moments; it is meant for display, not for decisions.
CloudRouteStatus RoutedBackend::status_snapshot() const {
  CloudRouteStatus s;
  const RouteOverride override = asr::cloud::route_override_or_auto();
  s.route_override = override == RouteOverride::Cloud ? "cloud" : override == RouteOverride::Local ? "local" : "auto";
  const QwenRoute r = route();
  s.route = r == QwenRoute::Cloud ? "cloud" : "local";
  s.cpu_only = cpu_only_;
  s.cloud_allowed = env_->cloud_enabled();
  s.free_vram_mb = env_->free_vram_mb();
  s.gpu_util_pct = env_->gpu_load_pct();
  // An unknown load or free memory gives false here, so false can also mean not measured; the
  // optional fields beside it tell the two apart.
  s.gpu_busy = s.gpu_util_pct && *s.gpu_util_pct > 70.0F;
  s.vram_constrained = s.free_vram_mb && *s.free_vram_mb < 2048;
  s.local_p95_ms = local_p95_ms();
  {
    std::lock_guard lock(probe_lock_);
    s.probes_ms.assign(probes_.fast_probes.begin(), probes_.fast_probes.end());
    // The gate matters only while on the cloud, so elsewhere the field stays empty. No verdict
    // means the gate is open and is shown as "open".
    if (r == QwenRoute::Cloud)
      s.return_gate = rg::window_verdict(probes_.gate_window, Clock::now(), rg::kRouteVramThresholdMb, rg::strict_load())
                          .value_or("open");
  }
  const SessionHandle& session = cloud_->session();
  const std::uint64_t wall = now_ms();
  s.cloud_connected = session.status().connected.load();
  s.cloud_in_backoff = wall < session.status().retry_at_ms.load();
  s.node = session.node_name();
  s.rtt_ms = cloud_rtt_ms();
  s.local_utts = local_utts_.load();
  s.cloud_utts = cloud_utts_.load();
  s.cloud_failures = cloud_failures_.load();
  s.switches = switches_.load();
  {
    std::lock_guard lock(outage_lock_);
    s.in_outage = outage_at_.has_value();
  }
  if (const auto record = session.failure())
    s.last_denial = LastDenial{record->reason, wall > record->at_ms ? (wall - record->at_ms) / 1000 : 0, record->hold_s};
  return s;
}

namespace {
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}
}  // namespace

// Each key is present in each report: an unknown figure is written as null, so a reader need not
// test for missing keys.
std::string status_json(const CloudRouteStatus& s) {
  nlohmann::json j = nlohmann::json::object();
  j["route_override"] = s.route_override;
  j["route"] = s.route;
  j["cpu_only"] = s.cpu_only;
  j["cloud_allowed"] = s.cloud_allowed;
  j["gpu_busy"] = s.gpu_busy;
  j["vram_constrained"] = s.vram_constrained;
  j["free_vram_mb"] = or_null(s.free_vram_mb);
  j["gpu_util_pct"] = or_null(s.gpu_util_pct);
  j["local_p95_ms"] = or_null(s.local_p95_ms);
  j["probes_ms"] = s.probes_ms;
  j["return_gate"] = or_null(s.return_gate);
  j["cloud_connected"] = s.cloud_connected;
  j["cloud_in_backoff"] = s.cloud_in_backoff;
  j["node"] = or_null(s.node);
  j["rtt_ms"] = or_null(s.rtt_ms);
  j["local_utts"] = s.local_utts;
  j["cloud_utts"] = s.cloud_utts;
  j["cloud_failures"] = s.cloud_failures;
  j["switches"] = s.switches;
  j["in_outage"] = s.in_outage;
  j["last_denial"] = s.last_denial ? nlohmann::json{{"reason", s.last_denial->reason},
                                                    {"age_s", s.last_denial->age_s},
                                                    {"retry_s", s.last_denial->retry_s}}
                                   : nlohmann::json();
  return j.dump();
}

namespace {
// Holds the backend weakly, so publishing it does not prolong its life.
struct PublishedRouted {
  std::mutex lock;
  std::weak_ptr<RoutedBackend> backend;
};
PublishedRouted& published() {
  static PublishedRouted p;
  return p;
}
}  // namespace

// Null when nothing was published or the published backend has gone; the caller's copy keeps it
// alive during use.
std::shared_ptr<RoutedBackend> published_routed() {
  std::lock_guard lock(published().lock);
  return published().backend.lock();
}

// Null withdraws both the backend and its status report. The report is set after the lock is
// released and keeps a weak pointer of its own, so it answers with nothing once the backend has
// gone, even if nobody withdrew it.
void publish_routed(const std::shared_ptr<RoutedBackend>& backend) {
  {
    std::lock_guard lock(published().lock);
    published().backend = backend;
  }
  if (!backend) {
    asr::cloud::cloud_runtime::set_route_report({});
    return;
  }
  asr::cloud::cloud_runtime::set_route_report(
      [weak = std::weak_ptr<RoutedBackend>(backend)]() -> std::optional<std::string> {
        const auto b = weak.lock();
        if (!b) return std::nullopt;
        return status_json(b->status_snapshot());
      });
}

}  // namespace kavrel::asr::qwen::cloud::router
