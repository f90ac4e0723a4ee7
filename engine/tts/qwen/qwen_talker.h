#pragma once
// The Qwen3-TTS talker: the second local synthesis engine. The talker model
// runs on llama.cpp and its codec on the multimodal library (libmtmd), both
// opened at run time from the speech-synthesis runtime folder. A text, its
// language and an optional speaker recording become mono f32 samples at the
// codec's sample rate.
//
// The talker is used by one thread at a time (the synthesis worker; loading by
// the loader) and holds no locks. It never logs the text it speaks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/inference/llama/llama_error.h"
#include "engine/inference/llama/llama_runtime.h"
#include "engine/inference/llama/mtmd_gen.h"
#include "engine/tts/cosy/cosy_errors.h"
#include "engine/tts/synthesis/synth_stats.h"
#include "engine/tts/synthesis/synthesis_pacer.h"
#include "engine/tts/synthesis/voice_sampling.h"

namespace kavrel::tts::cosy {

using inference::llama::LlamaError;
using inference::llama::LlamaResult;

// The loaded llama.cpp and multimodal libraries of one runtime folder, shared
// by every talker made from them.
struct TalkerRuntime {
  inference::llama::LlamaRuntime llama;
  inference::llama::mtmd_gen::MtmdLibrary mtmd;

  // Opens the ggml, llama and mtmd libraries of `folder` under `trust`.
  static LlamaResult<TalkerRuntime> open(const std::filesystem::path& folder,
                                         const inference::llama::RuntimeTrust& trust);
};

// One text to speak.
struct TalkerText {
  std::string_view text;
  std::string_view language;
  VoiceSampling sampling;  // the seed of this attempt included
  std::uint32_t max_frames = 0;
  std::optional<std::filesystem::path> speaker;  // the speaker recording, already resolved
};

struct TalkerOutput {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint32_t frames = 0;  // codec frames generated
  bool cancelled = false;    // the frame loop stopped on cancellation
  SynthStats stats;
};

class QwenTalker {
 public:
  // Loads the talker model and its codec projector. `n_ctx` is also the
  // batch size; the codec uses the GPU when `codec_gpu`.
  static LlamaResult<QwenTalker> load(const TalkerRuntime& runtime, const std::filesystem::path& talker_model,
                                      const std::filesystem::path& mmproj, std::uint32_t n_ctx,
                                      std::int32_t gpu_layers, bool codec_gpu, const VoiceSampling& sampling);

  // A sampler chain: top-k, top-p (keeping at least one), temperature, then
  // the seeded draw.
  static LlamaResult<void*> sampler_chain(const TalkerRuntime& runtime, const VoiceSampling& sampling);

  // Releases the handles present, in the order sampler, gen-audio, codec
  // context, llama context, model; a missing release symbol is skipped.
  static void free_parts(const TalkerRuntime& runtime, void* sampler, void* gen_audio, void* mtmd_context,
                         void* llama_context, void* model) noexcept;

  QwenTalker(QwenTalker&& other) noexcept;
  QwenTalker& operator=(QwenTalker&& other) noexcept;
  QwenTalker(const QwenTalker&) = delete;
  QwenTalker& operator=(const QwenTalker&) = delete;
  ~QwenTalker();

  // Clears the codec's generation state, the sampler and the KV memory before
  // a new text.
  LlamaResult<void> reset();

  // Speaks one text. With `deliver` set (the streaming form of the request
  // run) the samples are also handed to it as soon as they are read.
  // Generation stops after max_frames frames, at the codec's end of speech,
  // or at the frame where the thread's cancellation is seen.
  LlamaResult<TalkerOutput> generate(const TalkerText& request, const AudioDelivery& deliver = {});

  [[nodiscard]] std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  // How long the pacer slept during the last generation (0 after loading).
  [[nodiscard]] std::uint64_t last_paced_ms() const noexcept { return last_paced_ms_; }
  void set_last_paced_ms(std::uint64_t ms) noexcept { last_paced_ms_ = ms; }
  [[nodiscard]] const TalkerRuntime& runtime() const noexcept { return runtime_; }
  [[nodiscard]] void* gen_audio_handle() const noexcept { return gen_audio_; }

 private:
  explicit QwenTalker(TalkerRuntime runtime) : runtime_(std::move(runtime)) {}
  void release() noexcept;

  TalkerRuntime runtime_;
  void* model_ = nullptr;
  void* context_ = nullptr;
  void* mtmd_context_ = nullptr;
  void* gen_audio_ = nullptr;
  void* sampler_ = nullptr;
  std::uint64_t last_paced_ms_ = 0;
  std::uint32_t sample_rate_ = 0;
};

namespace talker {

// The codec's thread count on the CPU: half the cores, at most 4, and 1 when
// at most one core is available (0: unknown).
std::uint32_t codec_threads(unsigned cores) noexcept;

// The generated PCM, first pass: hands the samples to `deliver` and returns
// their count (emit_output), or only counts them (output_len); 0 when the
// codec answers with an error or a malformed buffer. Both then close `pacer`
// and store its slept time as the talker's last paced time.
std::size_t emit_output(QwenTalker& talker, Pacer& pacer, const AudioDelivery& deliver);
std::size_t output_len(QwenTalker& talker, Pacer& pacer);

// Checks one answer of the codec's output call: rc 0, and a buffer of whole
// f32 samples (an empty buffer is no samples, whatever its pointer). The
// samples read, or the error.
LlamaResult<std::span<const float>> pcm_view(std::int32_t rc, const char* data, std::size_t bytes);

}  // namespace talker

namespace synth {
// The part of a language tag before the first "_" or "-" (the whole tag when
// it has neither).
std::string_view base_language(std::string_view tag) noexcept;
// True when the tag's base language is one the talker speaks (two lower-case
// letters, compared exactly): zh, en, de, it, pt, es, ja, ko, fr, ru.
bool is_valid_preset_name(std::string_view tag) noexcept;
}  // namespace synth

namespace voiceprint {
// An array-shape failure of the voiceprint stage as its error:
// "ShapeError/<kind>: <description>" in the message variant.
VoiceprintError from_shape_error(std::string_view kind, std::string_view description);
}  // namespace voiceprint

}  // namespace kavrel::tts::cosy
