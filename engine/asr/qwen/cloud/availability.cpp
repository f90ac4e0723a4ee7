/*
 * Asks the stream gateway whether it can decode and feeds the answer to the tier decision. The
 * installed starter runs `cloud_first_check` on a detached thread, which probes one or two URLs,
 * stores the verdict and wakes the tier task. A generation number ties each check to the verdict
 * state it started from, and an outdated check leaves without storing its result. A connected
 * session is kept with the verdict, and `take_live_session` later hands it to a route.
 */
#include "engine/asr/qwen/cloud/availability.h"

#include <memory>
#include <system_error>
#include <thread>

#include "core/endpoints/endpoints.h"
#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/cloud/recheck.h"
#include "engine/asr/qwen/cloud/decode.h"
#include "engine/asr/qwen/cloud/messages.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/slots.h"

namespace kavrel::asr::qwen::cloud {

namespace {

namespace av = asr::cloud::availability;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLargeStreamPath = "/v1/stream-17b";

// Reasons tied to the account rather than to a route: another path is not tried for them, and
// repeated ones do not start further re-checks.
bool account_reason(std::string_view reason) {
  return reason == "no_token" || reason == "quota" || reason == "auth";
}

bool generation_current(std::uint64_t generation) { return av::verdict_generation() == generation; }

void connect_when_due(const SessionHandle& handle) {
  const SessionStatus& status = handle.status();
  // A retry time of 0 counts as due, so an unconnected session without a set time is sent Connect
  // at once.
  if (!status.connected.load(std::memory_order_acquire) &&
      now_ms() >= status.retry_at_ms.load(std::memory_order_acquire))
    (void)handle.send(command::Connect{});
}

av::KeptSession keep(std::optional<SessionHandle> handle) {
  if (!handle) return nullptr;
  return std::make_shared<SessionHandle>(std::move(*handle));
}

}  // namespace

ProbeOutcome probe_stream_gateway(bool cpu_only, std::chrono::milliseconds timeout, std::uint64_t generation,
                                  std::string_view url, std::chrono::milliseconds poll) {
  SessionHandle handle = session_for(url, cpu_only, kStreamProtocol);
  connect_when_due(handle);
  const Clock::time_point start = Clock::now();
  for (;;) {
    // Checked first in every round, so an outdated check gives up within about one `poll`, even if
    // its session has just connected.
    if (!generation_current(generation)) return {};
    if (handle.status().connected.load(std::memory_order_acquire)) return {std::nullopt, std::move(handle)};
    const bool timed_out = Clock::now() - start >= timeout;
    // A failure with an empty reason is passed over; if nothing else happens, the attempt ends as
    // "timeout".
    if (const auto failure = handle.failure(); failure && !failure->reason.empty()) {
      if (failure->reason != "network") return {failure->reason, std::move(handle)};
      if (timed_out) return {std::string("network"), std::move(handle)};
      connect_when_due(handle);
    }
    if (timed_out) return {std::string("timeout"), std::move(handle)};
    std::this_thread::sleep_for(poll);
  }
}

void cloud_first_check(const av::CheckRequest& request) {
  // Counts this check as pending tier work. Each way out must lower the count once, or
  // `hand_back`, which waits for zero, would run to its 20 s limit.
  asr::tier_hook::add_tier_work(1);
  const Clock::time_point started = Clock::now();
  const std::chrono::milliseconds timeout = std::chrono::seconds(request.timeout_s);

  const std::string base_url = host::endpoints().asr_gateway;
  const bool large = is_large(model_select::current_model());
  const std::string url = large ? endpoint::gateway_path_url(base_url, kLargeStreamPath) : base_url;
  bool large_without_fallback = false;

  ProbeOutcome outcome;
  if (url.empty()) {
    outcome = {std::string("unconfigured"), std::nullopt};
  } else {
    outcome = probe_stream_gateway(request.cpu_only, timeout, request.generation, url);
    // With a URL given, a missing handle can only mean an outdated generation. The "unconfigured"
    // case also has none, but it must go on and be stored as a failure.
    if (!outcome.handle) {
      asr::tier_hook::add_tier_work(-1);
      return;
    }
  }
  if (large && outcome.handle) {
    av::record_route_verdict(av::stream_route(), kLargeStreamPath,
                             outcome.reason ? std::optional<std::string_view>(*outcome.reason) : std::nullopt);
    if (outcome.reason) {
      // A local choice is left as it is: no demotion and no base probe, only a flag that holds
      // back the notice and possibly the re-check.
      if (model_select::current_choice().route == model_select::AsrRoute::Local) {
        large_without_fallback = true;
      } else {
        (void)model_select::demote_large(model_select::LargeNotChosen::CloudUnavailable, "cloud_unavailable");
        // "quota" or "network" would hold for the base stream too, so that failure stands. After
        // "timeout" the base URL gets its own full timeout: with `timeout_s` at 5, the check can
        // take about 10 s.
        if (!account_reason(*outcome.reason) && *outcome.reason != "network") {
          // Dropped before the second probe, so the failed session is not held while the base one
          // is opened.
          outcome.handle.reset();
          outcome = probe_stream_gateway(request.cpu_only, timeout, request.generation, base_url);
          if (!outcome.handle) {
            asr::tier_hook::add_tier_work(-1);
            return;
          }
        }
      }
    }
  }

  // Copied out because `outcome.handle` is moved from next, while the reason is still needed to
  // the end.
  const std::optional<std::string> reason = outcome.reason;
  // A false result means the verdict was not accepted, so no log, re-check or notice follows. Only
  // a successful check passes its session on.
  if (!av::store_check_result(request.generation, reason, reason ? nullptr : keep(std::move(outcome.handle)))) {
    asr::tier_hook::add_tier_work(-1);
    return;
  }
  if (!reason) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // "loading the encoder only" is said where there is an encoder to load: a session that runs
    // another recognizer hears only what the cloud can do.
    if (model_select::any_encoder_installed()) {
      log::info("[ASR] cloud-first: the cloud can decode for this machine ({} ms); loading the encoder only", ms);
    } else {
      log::info("[ASR] the cloud can decode for this machine ({} ms)", ms);
    }
    // Cleared on success, so the next account failure counts as the first again.
    av::account_failure().store(false, std::memory_order_release);
  } else {
    log::info("[ASR] cloud-first: cloud unavailable ({}); local resources decide", *reason);
    const bool account = account_reason(*reason);
    // The first "quota" finds the flag false, sets it and lets the re-check start; a second finds
    // it true and starts none. For "timeout" the flag is not touched, so each one may start a
    // re-check.
    const bool flag_was_set = account && av::account_failure().exchange(true, std::memory_order_acq_rel);
    const bool running = asr::tier_hook::query_state();
    const bool large_refused_for_good =
        large_without_fallback && av::large_route_refusal() == std::optional<std::string>("unsupported");
    if (running && !flag_was_set && !large_refused_for_good) (void)av::spawn_recheck();
    // The exchange stands last, so the notice is marked as shown only when all other conditions
    // hold; while the value stays 2, no second one is sent.
    if (request.notice && !account && !large_without_fallback && running &&
        asr::cloud::notice::shown_notice().exchange(2, std::memory_order_acq_rel) != 2)
      asr::cloud::notice::emit_cloud_notice(asr::cloud::CloudNoticeKind::LocalFallback);
  }
  // The follow-up: the tier task decides again with the stored verdict.
  asr::tier_hook::notify();
  // Lowered after the notify, so a waiter does not see this check's work vanish before the tier
  // task has been woken.
  asr::tier_hook::add_tier_work(-1);
}

bool start_cloud_first_check(const av::CheckRequest& request) {
  try {
    // The request is captured by value, since the detached thread can outlive the caller's
    // reference.
    std::thread([request] {
      runtime::set_current_thread_name("qwen-cloud-check");
      cloud_first_check(request);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::warn("[ASR] cloud-first check did not start: {}", e.what());
    return false;
  }
}

void install_cloud_checks() {
  av::set_check_starter(start_cloud_first_check);
  asr::cloud::set_recognizer_present(true);
}

std::optional<SessionHandle> take_live_session() {
  const av::KeptSession kept = av::take_kept_session();
  if (!kept) return std::nullopt;
  // The cast relies on `keep` having stored a `SessionHandle`; storing another type there would
  // make it undefined.
  return *std::static_pointer_cast<SessionHandle>(kept);
}

std::shared_ptr<CloudRoute> connect_route(std::shared_ptr<SharedEncoder> encoder, std::string_view url, bool cpu_only) {
  // `session_for` is asked for the same protocol as in the probe, so the route speaks what the
  // check tested.
  return std::make_shared<CloudRoute>(session_for(url, cpu_only, kStreamProtocol), std::move(encoder));
}

std::shared_ptr<CloudRoute> route_with_session(std::shared_ptr<SharedEncoder> encoder, SessionHandle session) {
  return std::make_shared<CloudRoute>(std::move(session), std::move(encoder));
}

void request_close(const CloudRoute& route) {
  if (route.session().status().connected.load(std::memory_order_acquire)) (void)route.session().send(command::Close{});
}

}  // namespace kavrel::asr::qwen::cloud
