/*
 * Opens a cloud audio session, publishes its bridge as the recognizer backend and takes that
 * backend off again when the route ends. `start_route` picks between two gateway paths and, during
 * a recognition session, waits for the answer before publishing. The bridge gets a hook that leads
 * back through the loader, and `hand_back` either restarts on the base path or clears the backend
 * and lets the tier decision choose. Route verdicts and the failure hold are shared state that
 * steers the next start, so they are written before anything is restarted or woken.
 */
#include "engine/asr/qwen/cloud/audio_route.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/recheck.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/audio_bridge.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"

namespace kavrel::asr::qwen::cloud::cloud_audio {

namespace {

using namespace std::chrono_literals;
namespace ac = asr::cloud;
namespace av = asr::cloud::availability;

constexpr std::string_view kAudioPath = "/v1/audio";
constexpr std::string_view kLargeAudioPath = "/v1/audio-17b";
constexpr auto kLargeWait = 1500ms;
constexpr auto kStartBudget = 3000ms;
constexpr auto kLeastBaseWait = 1500ms;
constexpr auto kReevaluationWait = 20s;

// `lock` guards `hand_back`, which is written at the end of a hand-back and copied out by
// `last_hand_back`.
struct Records {
  std::mutex lock;
  std::optional<std::pair<std::string, std::string>> hand_back;
};
Records& records() {
  static Records r;
  return r;
}

bool any_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The audio route's address with its path replaced by `path`; empty without a gateway.
std::string audio_url(std::string_view path) {
  auto base = ac::audio_gateway_url();
  if (!base || !base->ends_with(kAudioPath)) return {};
  // Swaps the path at the end: an address ending in "/v1/audio" loses those 9 characters and gains
  // "/v1/audio-17b". An address with another ending gives an empty string, as there is nothing
  // known to replace.
  return base->substr(0, base->size() - kAudioPath.size()) + std::string(path);
}

// Turns a gateway refusal into the error `start_route` returns, leaving the failure hold behind.
std::expected<void, QwenError> refused(std::string_view reason) {
  if (reason == "unsupported") ac::audio::mark_unsupported();
  ac::audio::set_failure_hold(std::string(reason));
  return std::unexpected(QwenError::not_ready("cloud audio refused (" + std::string(reason) + ")"));
}

std::shared_ptr<const HandBackHook> hook_for(QwenRuntimeState& state) {
  // Held weakly because the state publishes the bridge that receives this hook; a strong pointer
  // could make the two keep each other alive. The state must be owned by a `shared_ptr`, or the
  // weak pointer is empty from the start.
  std::weak_ptr<QwenRuntimeState> weak = state.weak_from_this();
  return std::make_shared<const HandBackHook>(
      [weak](std::string_view reason, const std::shared_ptr<CloudAudioBridge>& bridge) {
        return loader::cloud_audio_hand_back_weak(weak, reason, bridge.get());
      });
}

void send_unavailable(std::string_view reason) {
  const auto hook = router::route_hook();
  if (!hook || !*hook) return;
  router::RouteEvent event;
  event.kind = router::RouteEvent::Kind::CloudUnavailable;
  event.cpu_only = false;
  event.retry_s = hand_back_hold_s();
  event.text = std::string(reason);
  (*hook)(event);
}

}  // namespace

std::expected<void, QwenError> start_route(QwenRuntimeState& state, std::string_view biasing_text,
                                           std::uint64_t generation, const std::shared_ptr<CloudAudioEnvironment>& env) {
  // The streaming route a check kept is not what this route speaks: it is released.
  (void)av::take_kept_session();
  // Read once, so that waiting, clearing the hold and recording availability all follow the same
  // answer even if the session ends meanwhile.
  const bool running = asr::tier_hook::query_state();
  const std::string url_large = audio_url(kLargeAudioPath);
  const std::string url_base = audio_url(kAudioPath);
  if (url_base.empty()) return std::unexpected(QwenError::not_ready("cloud audio: no speech gateway"));
  const auto large_verdict = av::audio_route_verdict();
  // With a session running, an unknown verdict is enough to try the large route, because the wait
  // below finds out. Without one nothing waits, so only a verdict of Available will do.
  const bool use_large = !url_large.empty() &&
                         model_select::preference_state().preference != model_select::Preference::Base &&
                         (running ? large_verdict != av::VerdictState::Unavailable
                                  : large_verdict == av::VerdictState::Available);
  const auto t0 = SteadyClock::now();
  const auto hook = hook_for(state);

  std::shared_ptr<CloudAudioBridge> bridge;
  if (use_large) {
    bridge = spawn_audio_watch(url_large, env, hook);
    if (running) {
      if (auto reason = wait_session_ready(*bridge, kLargeWait)) {
        // These reasons concern the account and not the model, so the base route is not asked. Any
        // other reason is recorded against the large route alone, and the empty `bridge` leads on
        // to the base route.
        if (any_of(*reason, {"no_token", "quota", "auth"})) return refused(*reason);
        av::record_route_verdict(av::audio_route(), kLargeAudioPath, *reason);
        log::info("[ASR] cloud audio: the large model's route did not take the session ({}); asking the base route",
                  *reason);
        if (bridge->session().status().connected.load()) (void)bridge->session().send(command::Close{});
        bridge.reset();
      } else {
        av::record_route_verdict(av::audio_route(), kLargeAudioPath, std::nullopt);
      }
    }
  }
  if (!bridge) {
    bridge = spawn_audio_watch(url_base, env, hook);
    if (running) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0);
      // If the large route used 200 ms, the base route gets 2800 ms; if it used 1800 ms, the
      // remaining 1200 ms is raised to 1500 ms, so the total can exceed the budget.
      const auto wait = std::max(kStartBudget - spent, std::chrono::milliseconds(kLeastBaseWait));
      if (auto reason = wait_session_ready(*bridge, wait)) return refused(*reason);
    }
  }

  // Only a session that was waited for proves the gateway answers; without one the hold stays as
  // it was.
  if (running) ac::audio::clear_failure_hold();
  (void)bridge->set_biasing_terms(biasing_text);
  state.cpu_decoder.store(false);
  if (!state.publish_loaded(generation, bridge)) return {};
  if (running) av::record_available(ac::Clock::now());
  log::info("[ASR] Qwen3-ASR cloud audio: no local encoder or decoder ({} ms)", whole_ms_since(t0));
  router::request_cloud_notice();
  return {};
}

bool hand_back(QwenRuntimeState& state, std::string_view reason, const QwenBackend* identity) {
  const auto published = state.backend();
  // A bridge that is no longer the published backend has nothing to hand back, so a late call
  // reports success and leaves its successor alone.
  if (!published || published.get() != identity || published->engine_id() != kCloudAudioEngineId) return true;
  const bool large = published->model_id() == QWEN3_ASR_1_7B.id;
  const bool account_or_off =
      any_of(reason, {"no_token", "auth", "quota", "cloud_disabled", "dev_force_local", "consent_withdrawn"});
  const bool off = any_of(reason, {"cloud_disabled", "dev_force_local", "consent_withdrawn"});
  if (large && !account_or_off) {
    // Recorded before the restart because `start_route` reads this verdict when choosing between
    // the two routes.
    av::record_route_verdict(av::audio_route(), kLargeAudioPath, reason);
    const std::uint64_t generation = state.generation();
    // `exchange` returns the old value: true means another switch owns the flag, so it is left set
    // and the caller gets false.
    if (state.swap_in_progress.exchange(true)) return false;
    const std::string text = state.biasing_text();
    if (ac::audio::wants_cloud_audio() && loader::start_cloud_audio(state, text, generation)) {
      log::info("[ASR] cloud audio: {} on the large model's route; the base route serves", reason);
      state.swap_in_progress.store(false);
      return true;
    }
    // The base route did not take over: the flag is freed here and claimed again below for
    // clearing the backend.
    state.swap_in_progress.store(false);
  } else {
    // "unsupported" gets here only from the base route, since the large one takes the branch
    // above; a missing large model therefore does not mark all cloud audio as unsupported.
    if (reason == "unsupported") ac::audio::mark_unsupported();
    // Switching the cloud off or withdrawing consent is no failure of the route, so no hold is
    // set.
    if (!off) ac::audio::set_failure_hold(std::string(reason));
  }
  if (state.swap_in_progress.exchange(true)) return false;
  log::info("[ASR] cloud audio: {}; the tier decision picks", reason);
  state.clear_backend();
  // Freed before the wake-up, so the tier decision can claim the flag for its own switch.
  state.swap_in_progress.store(false);
  av::reset_and_wake();
  asr::tier_hook::notify();
  const auto asked = SteadyClock::now();
  if (!off) (void)av::spawn_recheck();
  // Waits for the tier work to drain, so that the landing read below reflects the new decision;
  // after 20 s it reads whatever is there.
  while (asr::tier_hook::tier_work() != 0 && SteadyClock::now() - asked < kReevaluationWait)
    std::this_thread::sleep_for(50ms);
  const auto now_serving = state.backend_model_id();
  // "local" covers every other outcome, including no backend at all.
  const std::string landing = now_serving && *now_serving == kCloudOnlyEngineId ? "cloud_only" : "local";
  log::info("[ASR] cloud audio hand-back ({}) landed on {}", reason, landing);
  {
    std::lock_guard lock(records().lock);
    records().hand_back.emplace(std::string(reason), landing);
  }
  ac::audio::record_fallback(std::string(reason), landing);
  // The event goes out only when an active session fell back to local because of a failure;
  // "consent_withdrawn", for example, sends none.
  if (landing == "local" && asr::tier_hook::query_state() && !off) send_unavailable(reason);
  return true;
}

std::optional<std::pair<std::string, std::string>> last_hand_back() {
  std::lock_guard lock(records().lock);
  return records().hand_back;
}

void install_audio_route() {
  loader::CloudAudioRoute route;
  route.start = [](QwenRuntimeState& state, std::string_view text, std::uint64_t generation) {
    return start_route(state, text, generation);
  };
  route.hand_back = [](QwenRuntimeState& state, std::string_view reason, const QwenBackend* identity) {
    return hand_back(state, reason, identity);
  };
  loader::install_cloud_audio_route(std::move(route));
  ac::audio::set_audio_mover([](const std::shared_ptr<QwenRuntimeState>& runtime, std::string_view trigger) {
    (void)loader::maybe_move_to_cloud_audio(runtime, trigger);
  });
}

}  // namespace kavrel::asr::qwen::cloud::cloud_audio
