#pragma once
// The Qwen3-ASR loader as the session layer calls it: `load_qwen` chooses,
// builds, warms and publishes the backend of the selected model (the llama.cpp
// backend, else the sherpa-onnx one for the 0.6B model), `load_for_tier` is the
// tier decision's load request, and `local_qwen_available` says whether local
// Qwen3-ASR can serve a language on this machine.
//
// The cloud-audio route is installed by the cloud link at start-up (until then
// its starter answers NotReady and the load goes on locally). A llama.cpp
// backend is published in the routed wrapper when a speech gateway is
// configured; the cloud encoder route runs the encoder here and the decoder in
// the cloud.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/asr/qwen/errors.h"
#include "engine/asr/qwen/runtime_location.h"
#include "engine/asr/qwen/vulkan_backend.h"

namespace kavrel::resources {
class ResourceManager;
}  // namespace kavrel::resources

namespace kavrel::asr::qwen {
class QwenRuntimeState;
class SharedEncoder;

namespace loader {

inline constexpr std::string_view kLocalDecoderNotAvailable =
    "the local Qwen3-ASR decoder is not available in this engine";
inline constexpr std::string_view kCloudAudioNotAvailable = "the cloud-audio route is not available in this engine";

// libllama is a regular file in llama_runtime_dir() (runtime_location.h).
bool llama_runtime_present();
// (0, none) when the llama.cpp runtime is present, (2, 2) when it is missing.
std::pair<std::uint8_t, std::optional<std::uint8_t>> local_runtime_status();

// Installs on the runtime the decoder fetcher (decoder_download.h) over weak references to the
// runtime and the resource manager; it replaces the fetcher installed before.
void install_decoder_fetcher(const std::shared_ptr<QwenRuntimeState>& runtime,
                             const std::shared_ptr<resources::ResourceManager>& manager);

// Blocking, may take many seconds: serves the selected model. The 1.7B model is built from its
// two slots and, when it cannot be used for this start, the selection is demoted and the 0.6B
// model loads in the same call (unless `handover`). The 0.6B model is built on llama.cpp when its
// files and the runtime are there, else on sherpa-onnx. Publication is the last step and only
// happens while `generation` is current; a superseded load publishes nothing and succeeds.
// `retained_encoder`: an encoder an earlier backend lends; `allow_cloud`: the cloud-audio route and
// the bridge may be considered; `handover`: the backend takes over from a cloud route that keeps
// serving (strict warm-up, no fallback from the large model).
std::expected<void, QwenError> load_qwen(QwenRuntimeState& state, std::string_view biasing_text,
                                         std::uint64_t generation, std::shared_ptr<SharedEncoder> retained_encoder,
                                         bool allow_cloud, bool handover);

// The speech-synthesis side's GPU pause while it lives (when its hooks are set and it paused).
struct VoicePause {
  bool paused = false;
  VoicePause();
  ~VoicePause();
  VoicePause(const VoicePause&) = delete;
  VoicePause& operator=(const VoicePause&) = delete;
};
// Asks the other registered GPU users to give their memory back before `what` is built.
void release_gpu_holders(std::string_view what);

// `load_qwen` holding the GPU lane for "speech", with the speech-synthesis side paused and the
// other GPU users asked to release their memory meanwhile.
std::expected<void, QwenError> load_on_speech_lane(QwenRuntimeState& state, std::string_view biasing_text,
                                                   std::uint64_t generation,
                                                   std::shared_ptr<SharedEncoder> retained_encoder, bool allow_cloud,
                                                   bool handover);

// Blocking: the tier decision's load request. Success at once when `generation` moved on, another
// switch holds `swap_in_progress` (held here for the whole call), a backend is already published,
// or cloud assist applies and no cloud serves this hardware; otherwise the local load on the GPU
// lane ("speech") and its result.
std::expected<void, QwenError> load_for_tier(QwenRuntimeState& runtime, std::string_view biasing_text,
                                             std::uint64_t generation);

// The local load `load_for_tier` runs; tests script it. It loads the published choice's backend,
// publishes it on the runtime and answers none, or answers an error text. None restores
// `load_qwen`.
using BackendLoader = std::function<std::optional<std::string>(QwenRuntimeState&, std::string_view biasing_text)>;
void set_backend_loader(BackendLoader loader);

// The llama.cpp runtimes the loader opens: those of this process's install, its verified store
// copies, and the llama.cpp folder the build records for a development run. Tests install their
// own; none restores the process's.
void set_runtime_factory(std::optional<DecoderRuntimeFactory> factory);
DecoderRuntimeFactory runtime_factory();

// The cloud-audio route, as the cloud link installs it at start-up: `start` opens the route and
// publishes its backend while `generation` is current; `hand_back` takes recognition off the route
// the backend `identity` serves (true: done or no longer applies; false: retry later).
struct CloudAudioRoute {
  std::function<std::expected<void, QwenError>(QwenRuntimeState&, std::string_view biasing_text,
                                               std::uint64_t generation)>
      start;
  std::function<bool(QwenRuntimeState&, std::string_view reason, const QwenBackend* identity)> hand_back;
};
// Replaces the installed route; an empty one restores "not available".
void install_cloud_audio_route(CloudAudioRoute route);
// The installed start, or NotReady with kCloudAudioNotAvailable; the load then takes its local path.
std::expected<void, QwenError> start_cloud_audio(QwenRuntimeState& state, std::string_view biasing_text,
                                                 std::uint64_t generation);
// Moves recognition onto the cloud-audio route when it is wanted and another backend serves now;
// answers whether this call moved it. Blocking (the route start waits for the gateway); plain
// threads only. `reason` names the trigger in the log ("choice", "dev_override", ...).
bool maybe_move_to_cloud_audio(const std::shared_ptr<QwenRuntimeState>& runtime, std::string_view reason);
// The body of the thread "asr.set_cloud_audio" starts when the player chose cloud audio.
void move_on_choice_thread(std::shared_ptr<QwenRuntimeState> runtime);
enum class CloudRouteMode : std::uint8_t { Bridge, CloudFirst };
std::string_view mode_name(CloudRouteMode mode) noexcept;  // "bridge", "cloud-first"
struct LargeModelFiles {
  std::filesystem::path encoder_dir;
  std::filesystem::path mmproj;
  std::filesystem::path vocab;
  std::optional<std::filesystem::path> decoder;  // when the decoder slot is installed and verified
};
// The cloud-only route ("qwen3-asr-cloud-only"): the encoder of `dir` (the large model's files
// when given) probed on 1.5 s of faint noise (24.5 s for a cloud-first mtmd encoder on the GPU),
// on the kept session of the last cloud check or the gateway's shared one, published while
// `generation` is current (a superseded one succeeds unpublished). The large model needs 1 GiB of
// free video memory; the standard one runs on the processor without it.
std::expected<void, QwenError> build_cloud_encoder_route(QwenRuntimeState& state, const std::filesystem::path& dir,
                                                         std::string_view provider, std::string_view biasing_text,
                                                         std::uint64_t generation, CloudRouteMode mode,
                                                         const std::optional<LargeModelFiles>& large);
// The bridge decision: "bridge" when cloud assist is off, the start preference is "local", or
// (preference "default") the encoder GPU is capable; "cloud-first" otherwise.
CloudRouteMode bridge_decision();
// A cloud route may be tried: the cloud recognizer is configured and its cached verdict says up.
bool cloud_check();
// The 1.7B files when its encoder slot is installed and verified; none otherwise.
std::optional<LargeModelFiles> large_model_files();

// Local Qwen3-ASR can serve `language` on this machine: it is wanted, the decoder knows the
// language, the cloud does not serve this hardware instead, and the selected model's decoder
// serves (or, with the cloud configured, the encoder is installed for the split route).
bool local_qwen_available(bool wanted, std::string_view language);

// The 0.6B model: `folder` is its base model directory (the first of the resolved combined
// package, the application's copy and the package's install path that holds the model's files;
// else the install path, or the encoder slot when that is valid), `encoder` the encoder slot,
// `decoder` its decoder file (the folder's own, else the verified decoder slot's; else the
// folder's path, absent), `projector` the audio projector's path (it may not exist). None
// before start-up installed the storage folders.
struct SmallModelPaths {
  std::filesystem::path folder;
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path projector;
};
std::optional<SmallModelPaths> small_model_paths();
std::optional<std::filesystem::path> small_mmproj_file();
// Brings recognition back from the cloud-only route to a local decoder for `reason`, when the
// cloud-only backend `identity` is still the published one. On the way the missing base decoder may
// be downloaded, the return deferred with a logged reason, or (once session control installed its
// hook) the choice handed back to the tier decision. True: the return is finished or no longer
// applies; false: deferred, ask again later. Blocking (download and load).
bool promote_to_local_decoder(QwenRuntimeState& state, std::string_view reason, const void* identity);
// No backend is published, or another object than `identity` is.
bool backend_replaced(const void* identity, const QwenRuntimeState& state);
// The same through a weak handle: true once the runtime is gone.
bool promote_to_local_decoder_weak(const std::weak_ptr<QwenRuntimeState>& state, std::string_view reason,
                                   const void* identity);
// Hands recognition back from the cloud-audio route served by `identity` (nothing to do, true,
// while another backend is published). False: another route switch runs; try again later.
bool cloud_audio_hand_back(QwenRuntimeState& runtime, std::string_view reason, const QwenBackend* identity);
// The same for whatever cloud-audio backend is published now (the consent and override handlers).
bool cloud_audio_hand_back(QwenRuntimeState& runtime, std::string_view reason);
// The backend's own form: true once the runtime is gone.
bool cloud_audio_hand_back_weak(const std::weak_ptr<QwenRuntimeState>& runtime, std::string_view reason,
                                const QwenBackend* identity);

}  // namespace loader
}  // namespace kavrel::asr::qwen
