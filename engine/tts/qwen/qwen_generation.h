#pragma once
// One clip of voice out spoken by the Qwen3-TTS talker held in the worker's
// engine slot: the clip's voice becomes the talker's speaker reference (an
// installed preset, else the preset "serena", else the talker's built-in
// voice; learned voices and other recordings never condition the talker), the
// talker generates frame by frame within the clip's budget, and the whole clip
// goes to the delivery once generated.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/inference/llama/llama_error.h"
#include "engine/tts/local/local_engine.h"
#include "engine/tts/synthesis/synth_stats.h"
#include "engine/tts/synthesis/voice_sampling.h"
#include "engine/tts/output/voice_out_sink.h"
#include "engine/tts/service/voice_sources.h"

namespace kavrel::tts::service {

// Frames of 80 ms beyond which a clip is never generated, whatever its budget.
inline constexpr std::uint32_t kMaxQwenFrames = 900;

struct QwenClip {
  std::vector<float> samples;  // mono f32 at the talker's sample rate
  // audio_ms from the samples (truncated), synthesis_ms since the generation began; no stage times.
  cosy::SynthStats stats;
  std::uint32_t frames = 0;  // frames generated
  bool cancelled = false;    // the clip's cancellation stopped the frames; the samples are those made so far
};

// Generates `text` in `language` with the talker of `engine`. The speaker reference comes from
// `voice_file` through resolve_preset over `sources` and is kept as the engine's last speaker
// (none for the built-in voice). The frames stop at the model's end of speech, at `frame_budget`
// (at most kMaxQwenFrames) or when the calling thread's clip is cancelled. `deliver` (when set)
// receives the whole clip once, before it is returned.
//
// Errors: RuntimeNotFound carrying the path of a speaker reference that does not exist (no
// generation call is made), SymbolMissing for a library function that cannot be found, and
// CallFailed for every refusal of the libraries (and when the slot holds no talker).
inference::llama::LlamaResult<QwenClip> generate_qwen(LocalEngine& engine, const VoiceSources& sources,
                                                      std::string_view text, std::string_view language,
                                                      const std::optional<std::filesystem::path>& voice_file,
                                                      const cosy::VoiceSampling& sampling,
                                                      std::uint32_t frame_budget, const cosy::AudioDelivery& deliver);
// The voice-out form: the clip goes to the sinks of `delivery` (voice_out::deliver_chunk), which
// stretches it to the speaking rate and counts what it plays.
inference::llama::LlamaResult<QwenClip> generate_qwen(LocalEngine& engine, const VoiceSources& sources,
                                                      std::string_view text, std::string_view language,
                                                      const std::optional<std::filesystem::path>& voice_file,
                                                      const cosy::VoiceSampling& sampling,
                                                      std::uint32_t frame_budget, voice_out::ChunkDelivery& delivery);

}  // namespace kavrel::tts::service
