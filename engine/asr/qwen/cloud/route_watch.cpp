// The route watch of the routed recognizer and its cloud-only switch.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/cloud/watch_sleep.h"

namespace kavrel::asr::qwen::cloud {

namespace {
// One lock and condition for the whole process: a wake reaches each sleeping watch, and those
// whose backend still lives go back to waiting.
struct WatchWake {
  std::mutex lock;
  std::condition_variable cv;
};
// Never destroyed: a watch thread may still wait on it while the process exits.
WatchWake& watch_wake() {
  static WatchWake* const w = new WatchWake;
  return *w;
}
}  // namespace

// Returns the last answer of `gone`: true once the watched object has gone, false when the period
// ran out first. `gone` runs with the wake lock held, so it must stay short and must not lead to
// wake_watches, which takes the same lock.
bool watch_sleep(std::chrono::steady_clock::duration period, const std::function<bool()>& gone) {
  WatchWake& w = watch_wake();
  std::unique_lock lock(w.lock);
  return w.cv.wait_until(lock, std::chrono::steady_clock::now() + period, gone);
}

// Taking and dropping the lock before the notify closes a gap: a watch that has just found `gone`
// false keeps the lock until it blocks, so the notify cannot fall between its check and its wait.
void wake_watches() {
  WatchWake& w = watch_wake();
  { std::lock_guard lock(w.lock); }
  w.cv.notify_all();
}

}  // namespace kavrel::asr::qwen::cloud

namespace kavrel::asr::qwen::cloud::router {

namespace {

using namespace std::chrono_literals;
namespace rg = asr::cloud::return_gate;
using asr::cloud::RouteOverride;

constexpr auto kWatchPeriod = 2s;
constexpr auto kProbeSpacing = 5s;
constexpr auto kProbeAudioFresh = 180s;
constexpr auto kSettleTime = 60s;
constexpr std::uint32_t kFastProbeMs = 600;
// cloud_fallback_decode asks for more than two fast probes before it returns to local, so both
// numbers must change together.
constexpr std::size_t kProbesBeforeReturn = 3;

std::atomic<std::size_t>& watch_count() {
  static std::atomic<std::size_t> n{0};
  return n;
}

bool override_blocks_switch() {
  const RouteOverride o = asr::cloud::route_override_or_auto();
  return o == RouteOverride::Cloud || o == RouteOverride::Local;
}

}  // namespace

// A probe of up to 600 ms extends the fast streak. A slower one ends the streak, empties the load
// window and pushes the next probe back: 60, 120, 240 and 480 s for the first four slow probes,
// then 900 s. A fast probe does not reset slow_probes; clear_probes does. The caller holds
// probe_lock_.
void record_probe(ProbeState& probes, std::uint32_t ms, Clock::time_point now) {
  probes.last_probe_at = now;
  if (ms <= kFastProbeMs) {
    probes.fast_probes.push_back(ms);
    return;
  }
  probes.fast_probes.clear();
  const std::uint32_t k = probes.slow_probes++;
  probes.next_probe_at = now + (k > 3 ? std::chrono::seconds(900) : std::chrono::seconds(60LL << k));
  probes.gate_window = {};
}

// The strong count is already zero here, so a watch woken now finds its weak pointer expired and
// ends without waiting out its period.
RoutedBackend::~RoutedBackend() { wake_watches(); }

// The cloud period is restarted before the flag is cleared. In the other order a watch pass could
// see the old start time with no switch in flight and launch the next switch at once.
void RoutedBackend::switch_abandoned(Clock::time_point now) {
  {
    std::lock_guard lock(period_lock_);
    on_cloud_since_ = now;
  }
  switch_in_flight_.store(false);
}

std::shared_ptr<const CloudOnlySwitch> RoutedBackend::cloud_only_switch() const {
  std::lock_guard lock(switch_lock_);
  return cloud_only_switch_;
}

void set_cloud_only_switch(RoutedBackend& backend, std::shared_ptr<const CloudOnlySwitch> cloud_only_switch) {
  // The old switch is moved out and released after the lock, so destroying what it captured does
  // not run under switch_lock_.
  std::shared_ptr<const CloudOnlySwitch> previous;
  {
    std::lock_guard lock(backend.switch_lock_);
    previous = std::exchange(backend.cloud_only_switch_, std::move(cloud_only_switch));
  }
}

// Expects switch_in_flight_ to be claimed by the caller. The thread owns a strong reference, which
// keeps the backend alive while the switch runs. If the thread cannot start, the claim is given
// back here; once it runs, the flag stays set until switch_abandoned clears it.
void RoutedBackend::start_cloud_only_switch(std::shared_ptr<const CloudOnlySwitch> cloud_only_switch,
                                            std::string_view line) {
  log::info("{}", line);
  try {
    std::thread([self = shared_from_this(), run = std::move(cloud_only_switch)] {
      runtime::set_current_thread_name("qwen-cloud-only");
      (*run)(self);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("[ASR] cloud-only switch did not start: {}", e.what());
    switch_in_flight_.store(false);
  }
}

void spawn_cloud_only_switch(const std::shared_ptr<RoutedBackend>& backend) {
  if (!backend || !backend->cpu_only_) return;
  if (override_blocks_switch()) return;
  // The exchange is the claim: of several callers at once, one sees false and goes on. The exit
  // below has to give the claim back.
  if (backend->switch_in_flight_.exchange(true)) return;
  auto run = backend->cloud_only_switch();
  if (!run || !*run) {
    backend->switch_in_flight_.store(false);
    return;
  }
  backend->start_cloud_only_switch(std::move(run), "[ASR] cloud available again; releasing the CPU decoder");
}

void note_return_gate(RoutedBackend& backend, const std::optional<std::string>& verdict) {
  {
    std::lock_guard lock(backend.gate_lock_);
    // `last_gate_` holds the stored verdict: "" for open, else the reason; none before the first.
    const std::string text = verdict.value_or(std::string());
    // The watch reports a verdict on each pass, so an unchanged one stops here and the open gate
    // is logged once per opening.
    if (backend.last_gate_ && *backend.last_gate_ == text) return;
    backend.last_gate_ = text;
  }
  if (verdict) return;
  std::optional<rg::LoadSummary> summary;
  {
    std::lock_guard lock(backend.probe_lock_);
    summary = rg::load_summary(backend.probes_.gate_window);
  }
  log::info("[ASR] return gate open (GPU load {}, VRAM held); probing the local decoder", rg::load_text(summary));
}

// One pass has two independent halves: measure whether the local decoder could take over again,
// then check whether the cloud has run well enough to release it. Each lock is dropped before the
// next is taken, and the probe decode runs with none held, so captions are not blocked on these
// locks while it runs.
void route_watch_pass(const std::shared_ptr<RoutedBackend>& backend, Clock::time_point now) {
  RoutedBackend& b = *backend;
  const bool on_cloud = b.route() == QwenRoute::Cloud;

  // The return measurement and the local probes.
  if (on_cloud && !b.cpu_only_ && !b.forced_.load()) {
    const std::optional<float> load = b.env_->gpu_load_pct();
    const std::optional<std::uint64_t> vram = b.env_->free_vram_mb();
    const bool strict = rg::strict_load();
    std::optional<std::string> verdict;
    bool due = false;
    {
      std::lock_guard lock(b.probe_lock_);
      ProbeState& p = b.probes_;
      rg::push_sample(p.gate_window, now, load, vram);
      verdict = rg::window_verdict(p.gate_window, now, rg::kRouteVramThresholdMb, strict);
      // A verdict is the reason the gate is closed. It also voids the fast probes so far, since
      // they were measured under conditions that no longer hold.
      if (verdict) {
        p.fast_probes.clear();
      } else {
        // With a pass about every 2 s and 5 s of spacing, fast probes come roughly 6 s apart until
        // there are three.
        due = p.fast_probes.size() < kProbesBeforeReturn && (!p.next_probe_at || now >= *p.next_probe_at) &&
              (!p.last_probe_at || now - *p.last_probe_at >= kProbeSpacing);
      }
    }
    note_return_gate(b, verdict);

    if (due) {
      Clock::duration hold{};
      {
        std::lock_guard lock(b.hysteresis_lock_);
        hold = b.hysteresis_.hold;
      }
      std::optional<Clock::time_point> since;
      {
        std::lock_guard lock(b.period_lock_);
        since = b.on_cloud_since_;
      }
      std::optional<RoutedBackend::ProbeAudio> audio;
      // No probing before the hold time on the cloud has passed. A longer hold, set at the move to
      // the cloud, therefore delays the earliest return.
      if (!since || now - *since >= hold) {
        std::lock_guard lock(b.audio_lock_);
        audio = b.probe_audio_;
      }
      // The probe replays the tail of a recent final utterance; without one from the last 180 s
      // there is nothing to measure with.
      if (audio && !audio->samples.empty() && now - audio->at <= kProbeAudioFresh) {
        const auto t0 = Clock::now();
        const DecodeResult probe = b.local_->decode(audio->samples, audio->sample_rate, std::nullopt);
        const auto elapsed = Clock::now() - t0;
        // A failed decode records nothing, so last_probe_at stays put and a later pass may try
        // again.
        if (probe) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
          const auto clamped = static_cast<std::uint32_t>(
              std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
          if (clamped > kFastProbeMs)
            log::info("[ASR] local probe while on cloud: {} ms (slow); the round ends", clamped);
          std::lock_guard lock(b.probe_lock_);
          record_probe(b.probes_, clamped, now + elapsed);
        }
      }
    }
  }

  // Settling: the cloud has proved itself, the local decoder can go.
  if (b.route() != QwenRoute::Cloud) return;
  // The route was read afresh above because the probe may have taken long enough for a decode to
  // change it.
  if (override_blocks_switch() || b.forced_.load() || b.switch_in_flight_.load()) return;
  std::optional<Clock::time_point> since;
  {
    std::lock_guard lock(b.period_lock_);
    since = b.on_cloud_since_;
  }
  const auto on_cloud_for = since && now > *since ? now - *since : Clock::duration::zero();
  // Three good cloud decodes and no failed one since the move. A GPU machine also needs 60 s on
  // the cloud: 5 good decodes after 45 s settle a CPU-only machine but not a GPU one. One failure
  // blocks settling until the next move to the cloud zeroes the counters.
  const bool settled = b.cloud_ok_since_switch_.load() >= 3 && b.cloud_fail_since_switch_.load() == 0 &&
                       (b.cpu_only_ || on_cloud_for >= kSettleTime);
  if (!settled) return;
  auto run = b.cloud_only_switch();
  if (!run || !*run) return;
  // The earlier load is just a quick way out; this exchange decides who starts the switch.
  if (b.switch_in_flight_.exchange(true)) return;
  b.start_cloud_only_switch(std::move(run), "[ASR] cloud route settled; releasing the local decoder");
}

std::size_t live_route_watches() { return watch_count().load(); }

// The thread holds a weak pointer while it sleeps and a strong one during a pass, so it does not
// keep the backend alive between passes.
void spawn_route_watch(const std::shared_ptr<RoutedBackend>& backend) {
  if (!backend) return;
  std::weak_ptr<RoutedBackend> weak = backend;
  // Counted before the thread exists, so live_route_watches includes it on return; a failed start
  // takes the count back.
  watch_count().fetch_add(1);
  try {
    std::thread([weak] {
      runtime::set_current_thread_name("qwen-route-watch");
      while (true) {
        if (watch_sleep(kWatchPeriod, [&] { return weak.expired(); })) break;
        const auto strong = weak.lock();
        if (!strong) break;
        route_watch_pass(strong, Clock::now());
      }
      watch_count().fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    watch_count().fetch_sub(1);
    log::warn("[ASR] route watch thread did not start: {}", e.what());
  }
}

}  // namespace kavrel::asr::qwen::cloud::router
