#pragma once
// The probe of the cloud-audio route after a failure: the "cloud-audio-probe"
// thread opens a session on the speech gateway's audio stream ("/v1/audio",
// "kasr-audio/1") until it answers, keeping the route's failure hold while it
// does not, and wakes the tier decision once it is back.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kavrel::asr::qwen::cloud {

enum class ProbeEnd : std::uint8_t { Back, Stopped };
std::string_view probe_end_name(ProbeEnd end) noexcept;  // "Back", "Stopped"

struct ProbeTiming {
  std::chrono::milliseconds answer{3000};          // how long one attempt waits for the session
  std::chrono::milliseconds network_pause{15000};  // after a "network" failure
  std::chrono::milliseconds other_pause{60000};    // after any other failure
  std::chrono::milliseconds poll{100};
};

// The probe's body: repeats while the route is wanted (override on or choice "cloud"), a
// recognition session is active, a failure hold exists and the gateway never answered
// "unsupported". A connected session clears the hold (Back); "unsupported" marks the route so
// and stops.
ProbeEnd probe_audio_gateway(const ProbeTiming& timing = {});

// Starts the probe thread unless one runs; logs "[ASR] cloud audio probe: Back|Stopped" at its end
// and, after Back, asks the tier decision to plan again. Answers whether a thread started.
bool spawn_probe(const ProbeTiming& timing = {});

}  // namespace kavrel::asr::qwen::cloud
