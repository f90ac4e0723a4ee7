#pragma once
// Speech generation through the multimodal library (libmtmd): the records its
// audio-generation calls take and return, as the bundled build lays them out
// (checked against that build's own headers by the binding's layout test),
// the typed entry points, and the shared handle of the opened library.
//
// The structures below are plain mirrors of the library's: same member types
// in the same order, so that passing them by value or by pointer follows the
// same calling convention as the library's own declarations.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "engine/inference/llama/llama_error.h"
#include "engine/inference/llama/llama_runtime.h"

namespace kavrel::inference::llama::mtmd_gen {

// What a projector generates (the library's pipeline kind); none means the
// projector cannot generate audio.
inline constexpr std::int32_t kGenAudioTypeNone = 0;
inline constexpr std::int32_t kGenAudioTypeQwen3Tts = 1;

// mtmd_gen_audio_get_info's answer.
struct GenAudioInfo {
  std::int32_t type;
  std::int32_t sample_rate;   // Hz
  const char* model_variant;  // may be null
  std::int32_t n_voices;
};

// Output kinds and modes of the generation input.
inline constexpr std::int32_t kOutTypePcm = 0;  // f32 samples
inline constexpr std::int32_t kOutModeAuto = 0;

// The generation input handed to mtmd_helper_gen_audio_set_input.
struct GenAudioInput {
  bool stream;  // false: every output call returns the whole generated audio
  std::int32_t seq_id;
  const char* prompt;  // the text to speak, NUL-terminated
  std::size_t prompt_len;
  std::int32_t n_past;    // 0: a new sequence
  std::int32_t out_mode;  // read only when n_past > 0
  void* speaker_ref;      // speaker bitmap, or null
  const char* lang;       // NUL-terminated, or null
  std::int32_t top_k;
  float top_p;
  std::uint32_t seed;  // all ones: random
  std::int32_t out_type;
};

// The options of the bitmap helpers (mtmd_helper_init_opt: only video
// settings, taken from the library's defaults and never changed here).
struct HelperInitOpt {
  float fps_target;
  const char* ffmpeg_bin_dir;
  std::int64_t timestamp_interval_ms;
  bool no_soundtrack;
};

// mtmd_helper_bitmap_init_from_file's answer: the bitmap, and a video reader
// that is set only for video files.
struct BitmapWrapper {
  void* bitmap;
  void* video;
};

using GetInfoFn = GenAudioInfo (*)(const void* mtmd_context);
using GenInitFn = void* (*)(void* llama_context, void* mtmd_context);
using GenHandleFn = void (*)(void* gen);
using SetInputFn = std::int32_t (*)(void* gen, const GenAudioInput* input);
using StepPromptFn = std::int32_t (*)(void* gen, std::int32_t n_batch);
using StepGenFn = std::int32_t (*)(void* gen, std::int32_t sampled, const float* h_state_in,
                                   const float** h_state_out, bool* out_stop);
using GetOutputFn = std::int32_t (*)(void* gen, std::int32_t* out_sample_rate, const char** out_data,
                                     std::size_t* out_data_len, std::int64_t* out_n_samples);
using InitOptDefaultFn = HelperInitOpt (*)();
using BitmapInitFromFileFn = BitmapWrapper (*)(const void* mtmd_context, const char* path, bool placeholder,
                                               HelperInitOpt opt);

// The entry point `name` of an open libmtmd; SymbolMissing "<name>: ..." when
// it is absent or null.
template <class FnPtr>
LlamaResult<FnPtr> bind(void* library, std::string_view name) {
  auto address = llama_ffi::bind_symbol(library, name);
  if (!address) return std::unexpected(std::move(address.error()));
  return reinterpret_cast<FnPtr>(*address);
}

// An opened libmtmd, shared by everything made from it; the last holder
// closes it.
using MtmdLibrary = std::shared_ptr<void>;

// Opens runtime_folder/libmtmd.so under the runtime's trust rule (lazy
// binding, local symbols). RuntimeNotFound when the file is missing, not
// trusted or does not load.
LlamaResult<MtmdLibrary> open_library(const std::filesystem::path& runtime_folder, const RuntimeTrust& trust);

}  // namespace kavrel::inference::llama::mtmd_gen
