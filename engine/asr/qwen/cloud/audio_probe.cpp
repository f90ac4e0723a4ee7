/*
 * Retries the audio gateway from a detached thread until a session connects or probing is no
 * longer wanted. `spawn_probe` takes the probe claim and starts the thread. `probe_audio_gateway`
 * then alternates between `keep_probing`, which reads the shared route state, and `attempt`, which
 * makes one timed connection. Each failed round writes the failure hold again, and that hold is
 * also one of the conditions for going on.
 */
#include "engine/asr/qwen/cloud/audio_probe.h"

#include <string>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/decode.h"
#include "engine/asr/qwen/cloud/messages.h"
#include "engine/asr/qwen/cloud/session.h"

namespace kavrel::asr::qwen::cloud {

namespace audio = asr::cloud::audio;

namespace {

bool keep_probing() {
  const bool wanted = audio::developer_override() || audio::consent_choice() == audio::CloudAudioChoice::Cloud;
  // The hold doubles as a stop signal: once other code clears it, the loop ends at its next check,
  // which comes after the current pause.
  return wanted && tier_hook::query_state() && audio::failure_hold().has_value() && !audio::unsupported();
}

// One attempt: none when the session connected, else the failure's reason.
std::optional<std::string> attempt(const ProbeTiming& timing) {
  const auto url = asr::cloud::audio_gateway_url();
  if (!url) return std::string("network");
  SessionHandle session = session_for(*url, false, kAudioProtocol);
  const auto started = std::chrono::steady_clock::now();
  session.send(command::Connect{});
  for (;;) {
    if (session.status().connected.load()) return std::nullopt;
    const auto failure = session.failure();
    const bool waited = std::chrono::steady_clock::now() - started >= timing.answer;
    // A "network" failure does not end the attempt, since a later Connect may still succeed. With
    // the defaults, one at 200 ms is retried when due and reported only after 3000 ms.
    if (failure && failure->reason != "network") return failure->reason;
    if (waited) return failure ? std::string("network") : std::string("timeout");
    const auto retry_at = session.status().retry_at_ms.load();
    if (retry_at != 0 && now_ms() >= retry_at) session.send(command::Connect{});
    std::this_thread::sleep_for(timing.poll);
  }
}

}  // namespace

std::string_view probe_end_name(ProbeEnd end) noexcept { return end == ProbeEnd::Back ? "Back" : "Stopped"; }

ProbeEnd probe_audio_gateway(const ProbeTiming& timing) {
  while (keep_probing()) {
    const auto failure = attempt(timing);
    if (!failure) {
      audio::clear_failure_hold();
      return ProbeEnd::Back;
    }
    if (*failure == "unsupported") audio::mark_unsupported();
    audio::set_failure_hold(*failure);
    if (*failure == "unsupported") return ProbeEnd::Stopped;
    // A "timeout" counts as other, so by default it pauses 60 s, against 15 s for "network".
    std::this_thread::sleep_for(*failure == "network" ? timing.network_pause : timing.other_pause);
  }
  return ProbeEnd::Stopped;
}

bool spawn_probe(const ProbeTiming& timing) {
  if (!audio::claim_probe()) return false;
  try {
    std::thread([timing] {
      kavrel::runtime::set_current_thread_name("cloud-audio-probe");
      const ProbeEnd end = probe_audio_gateway(timing);
      log::info("[ASR] cloud audio probe: {}", probe_end_name(end));
      // Released before the notify, so a decision woken by it finds the claim free.
      audio::release_probe();
      if (end == ProbeEnd::Back) tier_hook::notify();
    }).detach();
  } catch (const std::system_error&) {
    // The thread never ran, so its own release never happens; without this one the claim would
    // stay taken.
    audio::release_probe();
    return false;
  }
  return true;
}

}  // namespace kavrel::asr::qwen::cloud
