/*
 * Decides when a recognizer that runs on the cloud alone gets its local decoder back, and carries
 * out the reload. A detached thread ticks every 2 s and hands the watch to evaluate, which picks a
 * reason; bring_local_back then calls the reload target on a second detached thread. Decode
 * reports and ticks meet in the failure counters under the watch lock. The promoting flag, the
 * earliest retry time and the failed reload count have shared pointers of their own, so a
 * promotion can finish after its watch is gone.
 */
#include "engine/asr/qwen/cloud/cloud_only.h"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/cloud/gpu_memory_tight.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/watch_sleep.h"

namespace kavrel::asr::qwen::cloud::cloud_only {

namespace {

using namespace std::chrono_literals;
namespace rg = asr::cloud::return_gate;

constexpr auto kTick = 2s;
constexpr auto kNeedAfter = 4s;
constexpr auto kOutageAfter = 5s;
constexpr std::uint32_t kOutageFailures = 3;
constexpr std::uint64_t kMinNeedMb = 300;
constexpr std::uint64_t kHeadroomMb = 2'560;

// Counts watch and promotion threads together. It is raised before a thread starts and lowered
// again if the start throws, so a thread about to run is counted already.
std::atomic<std::size_t>& thread_count() {
  static std::atomic<std::size_t> n{0};
  return n;
}

std::string optional_mb(const std::optional<std::uint64_t>& mb) {
  return mb ? fmt::format("Some({})", *mb) : std::string("None");
}

// 180 s x 2^returns for up to three recent returns, 1800 s for more.
Clock::duration headroom_hold(std::uint32_t recent_returns) {
  // The test also bounds the shift. With 2 recent returns the hold is 180 << 2 = 720 s, with 3 it
  // is 1440 s.
  return recent_returns > 3 ? std::chrono::seconds(1800) : std::chrono::seconds(180LL << recent_returns);
}

// 30 s x 2^n after the n-th earlier failure, up to 240 s, then 300 s.
std::chrono::seconds reload_backoff(std::uint32_t earlier_failures) {
  return earlier_failures > 3 ? std::chrono::seconds(300) : std::chrono::seconds(30LL << earlier_failures);
}

// The caller holds w.lock. Count and age must both hold: three failures within one second are no
// outage yet, nor is a single failure from ten seconds ago. The now >= test covers a failure
// recorded after the tick had read its clock.
bool outage(const CloudOnlyWatch& w, Clock::time_point now) {
  return w.consecutive_failures >= kOutageFailures && w.failing_since && now >= *w.failing_since &&
         now - *w.failing_since >= kOutageAfter;
}

}  // namespace

// The returned model view points at a literal, so it stays valid after the argument is gone.
VariantFigures variant_figures(std::string_view model) {
  if (model == "qwen3-asr-1.7b") return {"qwen3-asr-1.7b", 1'500, 2'500, 4'096};
  return {"qwen3-asr-0.6b", 700, 1'500, 3'072};
}

// decoder_missing reads the member env because env_in has been moved from by then, so env must
// stay declared before it. It is true only for a period that is no bridge and began without an
// installed decoder; evaluate uses it to tell a landed decoder from recovered headroom.
CloudOnlyWatch::CloudOnlyWatch(VariantFigures figures_in, std::shared_ptr<router::RouteEnv> env_in,
                               std::optional<std::uint64_t> baseline, std::shared_ptr<const ReloadTarget> reload_in,
                               bool bridge_in, Clock::time_point started_at)
    : figures(figures_in),
      env(std::move(env_in)),
      baseline_free_vram_mb(baseline),
      started(started_at),
      reload(std::move(reload_in)),
      decoder_missing(!bridge_in && env && !env->decoder_installed()),
      bridge(bridge_in) {
  asr::cloud::cloud_runtime::add_cloud_only_watches(1);
}

// The strong count is already zero while this runs, so a sleeper that checks its weak pointer
// after the wake finds it expired and ends.
CloudOnlyWatch::~CloudOnlyWatch() {
  asr::cloud::cloud_runtime::add_cloud_only_watches(-1);
  wake_watches();
}

std::size_t live_watches() { return asr::cloud::cloud_runtime::cloud_only_watches(); }
std::size_t live_watch_threads() { return thread_count().load(); }

std::shared_ptr<CloudOnlyWatch> spawn_watch(const CloudRoute& route, std::shared_ptr<router::RouteEnv> env,
                                            std::optional<std::uint64_t> baseline_free_vram_mb,
                                            std::shared_ptr<const ReloadTarget> reload, bool bridge) {
  auto watch = std::make_shared<CloudOnlyWatch>(variant_figures(cloud_model_name(route)), std::move(env),
                                                baseline_free_vram_mb, std::move(reload), bridge);
  thread_count().fetch_add(1);
  try {
    // Only a weak pointer goes into the thread, so dropping the returned state ends the loop. The
    // strong pointer lives for one tick; if the owner lets go meanwhile, the destructor runs on
    // this thread. When the thread can't start, the watch is still returned, without ticks.
    std::thread([weak = std::weak_ptr<CloudOnlyWatch>(watch)] {
      runtime::set_current_thread_name("qwen-cloud-only-watch");
      while (!watch_sleep(kTick, [&] { return weak.expired(); })) {
        const auto strong = weak.lock();
        if (!strong) break;
        rg::evaluate(strong, Clock::now());
      }
      thread_count().fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    thread_count().fetch_sub(1);
    log::warn("[ASR] cloud-only watch thread did not start: {}", e.what());
  }
  return watch;
}

void note_decode_ok(CloudOnlyWatch& watch) {
  {
    std::lock_guard lock(watch.lock);
    watch.failing_since.reset();
    watch.reported_failures = 0;
    watch.consecutive_failures = 0;
  }
  watch.cloud_successes.fetch_add(1);
}

// Only the first failure of a run sets failing_since; later ones raise the count and leave the
// start alone, so the outage age is measured from the first. One success clears both.
void note_decode_failed(CloudOnlyWatch& watch, Clock::time_point now) {
  std::lock_guard lock(watch.lock);
  if (!watch.failing_since) watch.failing_since = now;
  ++watch.consecutive_failures;
}

void report_decode_failure(CloudOnlyWatch& watch, std::string_view error) {
  watch.cloud_failures.fetch_add(1);
  std::uint32_t in_a_row = 0;
  {
    std::lock_guard lock(watch.lock);
    in_a_row = ++watch.reported_failures;
  }
  log::warn("[ASR] cloud-only decode failed after retries ({} in a row): {}", in_a_row, error);
}

// False means no reload is running for this call: the wait after a failed one isn't over, there is
// no target, or the thread did not start. The caller then carries on as if nothing had been asked.
bool bring_local_back(const std::shared_ptr<CloudOnlyWatch>& watch, std::string_view reason) {
  {
    std::lock_guard lock(watch->not_before->lock);
    if (watch->not_before->at && Clock::now() < *watch->not_before->at) return false;
  }
  if (!watch->reload || !*watch->reload) return false;
  // The exchange lets one caller through when a tick and a refused decode ask at the same time;
  // the other gets true without a second thread.
  if (watch->promoting->exchange(true)) return true;
  log::info("[ASR] cloud-only: bringing the local decoder back ({})", reason);
  thread_count().fetch_add(1);
  try {
    // The thread owns copies of the shared pieces and a weak pointer to the watch, so a long
    // reload doesn't keep the period alive. The reason is copied because the caller's view may end
    // first.
    std::thread([reload = watch->reload, reason = std::string(reason), weak = std::weak_ptr<CloudOnlyWatch>(watch),
                 not_before = watch->not_before, failed = watch->failed_reloads,
                 promoting = watch->promoting]() mutable {
      runtime::set_current_thread_name("qwen-promote");
      await_local_return(std::move(reload), std::move(reason), std::move(weak), std::move(not_before),
                         std::move(failed), std::move(promoting));
      thread_count().fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    thread_count().fetch_sub(1);
    log::warn("[ASR] could not start the local decoder reload: {}", e.what());
    // Left set, the flag would make each later tick return at once and no reload could start
    // again.
    watch->promoting->store(false);
    return false;
  }
  return true;
}

void await_local_return(std::shared_ptr<const ReloadTarget> reload, std::string reason,
                        std::weak_ptr<CloudOnlyWatch> /*watch*/, std::shared_ptr<NotBefore> not_before,
                        std::shared_ptr<std::atomic<std::uint32_t>> failed_reloads,
                        std::shared_ptr<std::atomic<bool>> promoting) {
  if ((*reload)(reason)) {
    if (reason == "cloud_lost" || reason == "cloud_outage") {
      // The shown notice goes from 0 (none) to 1 (reconnecting) to 2 (local fallback), and the
      // exchange emits the last one once. When query_state is false the value isn't touched.
      if (asr::tier_hook::query_state() && asr::cloud::notice::shown_notice().exchange(2) != 2)
        asr::cloud::notice::emit_cloud_notice(asr::cloud::CloudNoticeKind::LocalFallback);
    } else if (reason == "decoder_landed" || reason == "headroom_recovered") {
      rg::note_return(Clock::now());
    }
    // Promoting stays set: the watch idles until the loader drops its state.
    return;
  }
  // fetch_add yields the count before this failure: the first failure waits 30 s, the second 60 s,
  // the fifth and later ones 300 s.
  const std::uint32_t earlier = failed_reloads->fetch_add(1);
  const auto backoff = reload_backoff(earlier);
  log::warn("[ASR] cloud-only: the local decoder did not come back ({}); retrying in {} s", reason, backoff.count());
  {
    std::lock_guard lock(not_before->lock);
    not_before->at = Clock::now() + backoff;
  }
  // Cleared after the retry time is stored; the other way round, a tick in between could start a
  // reload without the wait.
  promoting->store(false);
}

}  // namespace kavrel::asr::qwen::cloud::cloud_only

namespace kavrel::asr::cloud::return_gate {

// The checks run in order of precedence and the first reason wins: cloud disabled, local forced,
// bridge ready, outage, then the headroom gate. Without an active session none applies and the
// sample window is emptied, so the gate has to be earned again from fresh samples.
void evaluate(const std::shared_ptr<qwen::cloud::cloud_only::CloudOnlyWatch>& watch, Clock::time_point now) {
  using namespace qwen::cloud::cloud_only;
  CloudOnlyWatch& w = *watch;
  if (w.promoting->load()) return;
  qwen::cloud::router::RouteEnv& env = *w.env;
  const VariantFigures& fig = w.figures;

  std::optional<std::string> reason;
  std::optional<std::string> open_log;
  if (!env.session_active()) {
    std::lock_guard lock(w.lock);
    w.window = {};
  } else if (!env.cloud_enabled()) {
    reason = "cloud_disabled";
  } else if (route_override_or_auto() == RouteOverride::Local) {
    reason = "dev_force_local";
  } else {
    const std::optional<std::uint64_t> vram = env.free_vram_mb();
    // A bridge gets its shortcut until the first tick that finds memory or decoder wanting; from
    // then on the period follows the ordinary gate.
    if (w.bridge.load()) {
      const bool ready = env.local_decoder_ready();
      if (ready && vram && *vram >= fig.bridge_free_mb) {
        reason = "bridge_ready";
      } else {
        w.bridge.store(false);
        log::info("[ASR] cloud bridge stays on the cloud (free VRAM {} MB, decoder usable {}); the decoder returns "
                  "with headroom",
                  optional_mb(vram), ready);
      }
    }
    if (!reason) {
      const std::optional<float> load = env.gpu_load_pct();
      std::lock_guard lock(w.lock);
      // Measured once, 4 s into the period: the rise in free memory since the release is taken as
      // the decoder's need. For the 0.6b figures, 2000 MB before and 3100 MB now give 1100 MB; a
      // rise of 100 MB is lifted to 300. No rise or no reading leaves the default.
      if (!w.need_mb && now - w.started >= kNeedAfter) {
        w.need_mb = fig.default_need_mb;
        if (vram && w.baseline_free_vram_mb && *vram > *w.baseline_free_vram_mb)
          w.need_mb = std::clamp(*vram - *w.baseline_free_vram_mb, kMinNeedMb, fig.largest_need_mb);
      }
      push_sample(w.window, now, load, vram);
      if (outage(w, now)) {
        // Both reasons start a reload; cloud_outage says that memory and decoder are ready for it,
        // cloud_lost that one of them isn't or can't be measured.
        reason = vram && *vram >= fig.bridge_free_mb && env.local_decoder_ready() ? "cloud_outage" : "cloud_lost";
      } else {
        const bool ready = env.local_decoder_ready();
        // A decoder that isn't ready holds the gate shut, except when it isn't installed and
        // auto_download() is on.
        const bool waits_for_decoder = !ready && (env.decoder_installed() || !auto_download());
        if (!waits_for_decoder && !env.cloud_preferred()) {
          // With a need of 1100 MB the 0.6b threshold is max(3072, 1100 + 2560) = 3660 MB.
          const std::uint64_t threshold =
              std::max(fig.bridge_free_mb, w.need_mb.value_or(fig.default_need_mb) + kHeadroomMb);
          const std::optional<std::string> verdict = window_verdict(w.window, now, threshold, strict_load());
          const std::string text = verdict.value_or("open");
          // Ticks repeat the same verdict, so a line is logged only when the gate turns open. Its
          // text is built here, while the lock guards the window, and logged after the release.
          if (w.last_gate != text) {
            w.last_gate = text;
            if (!verdict)
              open_log = fmt::format("[ASR] cloud-only: return gate open (GPU load {}, {} MB free held)",
                                     load_text(load_summary(w.window)), threshold);
          }
          if (!verdict) {
            // A decoder that has just landed skips the hold; otherwise the period must have
            // lasted, for example, 360 s after one recent return.
            if (w.decoder_missing && ready) {
              reason = "decoder_landed";
            } else if (now - w.started >= headroom_hold(return_history().recent_returns)) {
              reason = "headroom_recovered";
            }
          }
        }
      }
    }
  }
  if (open_log) log::info("{}", *open_log);

  // A refused request falls through, so the user can still be told about the outage while the
  // reload waits.
  if (reason && bring_local_back(watch, *reason)) return;

  bool failing = false;
  {
    std::lock_guard lock(w.lock);
    // Tested again because the lock was released in between and a decode may have succeeded. The
    // exchange below goes from 0 to 1 only, so it never replaces a local fallback notice.
    failing = outage(w, now);
  }
  if (failing && asr::tier_hook::query_state()) {
    std::uint8_t none = 0;
    if (notice::shown_notice().compare_exchange_strong(none, 1))
      notice::emit_cloud_notice(CloudNoticeKind::Reconnecting);
  }
}

}  // namespace kavrel::asr::cloud::return_gate
