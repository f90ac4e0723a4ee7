#pragma once
// The loader's side of the cloud-audio route: opening it (the large model's route "/v1/audio-17b"
// first when it may serve, then the base route "/v1/audio"), publishing the bridge as the engine's
// backend, and handing recognition back when the route ends (to the base route after the large
// one failed, else to whatever the tier decision picks). `install_audio_route` makes them the
// loader's (loader.h); start-up calls it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/asr/qwen/errors.h"

namespace kavrel::asr::qwen {
class QwenBackend;
class QwenRuntimeState;
}  // namespace kavrel::asr::qwen

namespace kavrel::asr::qwen::cloud::cloud_audio {

class CloudAudioEnvironment;

// Opens the route and publishes its bridge while `generation` is current (a stale generation
// publishes nothing and succeeds). While a session runs it waits for the gateway: up to 1.5 s on
// the large route, then max(3 s minus the time spent, 1.5 s) on the base route.
// The bridge's hand-back holds `state` weakly (`weak_from_this`).
std::expected<void, QwenError> start_route(QwenRuntimeState& state, std::string_view biasing_text,
                                           std::uint64_t generation,
                                           const std::shared_ptr<CloudAudioEnvironment>& env = nullptr);

// Takes recognition off the route the bridge `identity` serves; false while another switch holds
// `swap_in_progress`. Blocks up to 20 s for the tier decision's re-evaluation.
bool hand_back(QwenRuntimeState& state, std::string_view reason, const QwenBackend* identity);

// The loader's record of the last hand-back: (reason, landing "local" or "cloud_only").
std::optional<std::pair<std::string, std::string>> last_hand_back();

// Installs start_route and hand_back as the loader's cloud-audio route and the route's mover
// (the "qwen-cloud-audio-switch" thread then moves recognition for real).
void install_audio_route();

}  // namespace kavrel::asr::qwen::cloud::cloud_audio
