#pragma once
// Loading the local synthesis engine into the service's slot: the GPU lane is
// taken as "voice", the llama.cpp runtime for synthesis is opened and either
// CosyVoice2 or the Qwen3-TTS talker is loaded from its installed folder. A
// failed load leaves nothing loaded, records its text as the service's last
// error and, when the codec was to run on the GPU although everything it needs
// is installed, tells the host that voice out is degraded.
//
// Also here: the voice GPU tier (whether the audio codec can run on the GPU),
// the cache of enrolled voice conditionings and the reseeding of a loaded
// engine's random generator.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "engine/inference/gpu/gpu_probes.h"
#include "engine/inference/llama/llama_runtime.h"
#include "engine/tts/cosy/chacha_rng.h"
#include "engine/tts/cosy/conditioning_cache.h"
#include "engine/tts/local/local_engine.h"
#include "engine/tts/service/tts_shared_state.h"
#include "engine/tts/cosy/voice_lm_presence.h"
#include "engine/tts/synthesis/voice_sampling.h"
#include "engine/tts/voiceprint/voiceprint.h"

namespace kavrel::resources {
class ResourceManager;
}

namespace kavrel::tts {

// What the loader reads of the worker's configuration.
struct EngineLoadConfig {
  cosy::VoiceSampling sampling;  // its seed seeds a CosyVoice2 engine; the talker takes it whole
  std::int32_t gpu_layers = 99;
  bool codec_gpu = false;      // the codec runs on the GPU (large GPU)
  bool prefer_cosyvoice = true;
};

// Where a load reads from; `of_process()` gives the installed folders.
struct EnginePlaces {
  std::filesystem::path runtime_dir;  // the llama.cpp runtime for synthesis
  std::filesystem::path cosy_dir;
  std::filesystem::path qwen_dir;
  std::filesystem::path piper_dir;  // the Piper voice, loaded in CosyVoice2's place when its files are absent
  inference::llama::RuntimeTrust trust;
  cosy::VoiceLocations voices;
  cosy::LoadSteps cosy_steps = cosy::standard_steps();  // the CosyVoice2 stages' own loads
  static EnginePlaces of_process();
};

inline constexpr std::int32_t kCosyContext = 2048;
inline constexpr std::uint32_t kTalkerContext = 768;

namespace voice_out {
// "[TTS] voice-out degraded: GPU exhausted, skipping this clip" on every call; while `notified`
// is clear also emits "voice-out-degraded" {"reason": "gpu_exhausted"} and sets it.
void notice_gpu_exhausted(TtsSharedState& shared, bool& notified);
}  // namespace voice_out

namespace service {

// Loads the configured engine (see above). On success the service's engine kind is the loaded
// kind; on failure none is returned, last_error holds the error's text and
// "[TTS] engine load failed: {text}" is logged.
std::optional<LocalEngine> load_engine(const EngineLoadConfig& config, TtsSharedState& shared, bool& degraded_notified);
std::optional<LocalEngine> load_engine(const EngineLoadConfig& config, TtsSharedState& shared, bool& degraded_notified,
                                       const EnginePlaces& places);

// The engine choice and load of the service (ensure_engine) over these loads: a kind's resources
// are usable when the synthesis runtime holds the multimodal library and the kind's files are
// present in `places`; missing files are fetched through `manager` on `executor` (at most every
// 600 s); GPU memory is tight as the cloud route's check says; the free figure is the VRAM
// probe's. A failed load is the text it left in last_error. `degraded_notified` is the caller's
// degraded-notice flag and must outlive the result; `shared` too.
EngineLoading engine_loading(const EngineLoadConfig& config, TtsSharedState& shared, bool& degraded_notified,
                             EnginePlaces places, std::shared_ptr<::kavrel::resources::ResourceManager> manager,
                             boost::asio::any_io_executor executor);

// The conditioning of the voice file `path`: the cached one while the file's modification time is
// the one it was enrolled at, else enrolled now with `enroll` and cached. A failed enrolment is
// "{path}: {error}" and leaves the cache as it was.
using Enroll = std::function<std::expected<cosy::SpeakerConditioning, std::string>(const std::filesystem::path&)>;
std::expected<cosy::SpeakerConditioning, std::string> load_voice_cached(ConditioningCache& cache,
                                                                      const std::filesystem::path& path,
                                                                      const Enroll& enroll);
// The same through a loaded CosyVoice2 engine and its own cache; an error when the slot holds none.
std::expected<cosy::SpeakerConditioning, std::string> load_voice_cached(LocalEngine& engine,
                                                                      const std::filesystem::path& path);

// The voice GPU tier report.
struct VoiceGpuTier {
  std::optional<std::uint64_t> free_mib;
  std::optional<std::uint64_t> total_mib;
  std::uint64_t need_mib = 0;
  std::optional<std::string> reason;  // "no_gpu_codec", "unknown_vram", "low_vram"
  std::uint8_t tier = 2;              // 0 enough memory, 1 unknown or low, 2 no usable GPU

  friend bool operator==(const VoiceGpuTier&, const VoiceGpuTier&) = default;
};

inline constexpr std::uint64_t kCodecNeedMib = 1300;
inline constexpr std::uint64_t kCodecNeedWithoutLmMib = 1020;
inline constexpr std::uint64_t kCodecMinTotalMib = 5120;
inline constexpr std::uint64_t kCodecHeadroomMib = 512;

// The tier from the process's GPU figure (total MiB, none without a visible GPU), a memory probe
// asked only when that figure is large enough, and whether the CosyVoice2 engine holds no local
// language model.
VoiceGpuTier voice_gpu_tier(std::optional<std::uint64_t> snapshot_total_mib,
                            const std::function<std::optional<inference::runtime::GpuMemory>()>& probe,
                            bool no_local_lm);
// The same over the process's probes. Blocking: run it on a blocking task.
VoiceGpuTier voice_gpu_tier();

}  // namespace service

namespace cosy::sampler {
// Reseeds `rng` from the settings' seed (widened to a key as ChaChaRng::from_u64 does, block
// counter and stream 0, buffer emptied); a seed of -1 leaves the generator running on.
void seed_rng(ChaChaRng& rng, const VoiceSampling& sampling) noexcept;
}  // namespace cosy::sampler

}  // namespace kavrel::tts
