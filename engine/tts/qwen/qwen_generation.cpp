/*
 * Runs one clip on the talker in the engine's slot and records its speaker and timings on the
 * engine. The worker's delivery is wrapped so that a cancelled clip is still returned but not
 * passed on to playback. The overload for sinks adds no generation of its own: it turns the chunk
 * delivery into a callback and calls the general form.
 */
#include "engine/tts/qwen/qwen_generation.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "engine/tts/qwen/qwen_talker.h"
#include "engine/tts/synthesis/synthesis_cancel.h"

namespace kavrel::tts::service {

using inference::llama::LlamaError;
using inference::llama::LlamaResult;

LlamaResult<QwenClip> generate_qwen(LocalEngine& engine, const VoiceSources& sources, std::string_view text,
                                    std::string_view language, const std::optional<std::filesystem::path>& voice_file,
                                    const cosy::VoiceSampling& sampling, std::uint32_t frame_budget,
                                    const cosy::AudioDelivery& deliver) {
  const auto began = std::chrono::steady_clock::now();
  // The slot is a variant: get_if gives null when it holds another engine, and the pointer inside
  // may itself be empty.
  auto* held = std::get_if<std::unique_ptr<cosy::QwenTalker>>(&engine.engine);
  if (held == nullptr || !*held) return std::unexpected(LlamaError::call_failed("no Qwen3-TTS engine is loaded"));

  std::optional<std::filesystem::path> speaker = resolve_preset(sources, voice_file);
  // Written before generation, so it changes even when the clip then fails, and before speaker is
  // moved into the request below.
  engine.last_speaker_path = speaker ? std::optional{speaker->string()} : std::nullopt;

  // A clip cancelled while it was generated is collected, never played.
  cosy::AudioDelivery play;
  // An unset deliver leaves play empty, which the talker takes as nothing to deliver.
  if (deliver) {
    play = [&deliver](std::span<const float> pcm) {
      if (!cosy::cancel::is_cancelled()) deliver(pcm);
    };
  }
  // The frame limit is the smaller of budget and cap: a budget of 2000 becomes 900 frames, 72 s at
  // 80 ms each.
  auto output = (*held)->generate(cosy::TalkerText{.text = text,
                                                   .language = language,
                                                   .sampling = sampling,
                                                   .max_frames = std::min(frame_budget, kMaxQwenFrames),
                                                   .speaker = std::move(speaker)},
                                  play);
  if (!output) return std::unexpected(std::move(output.error()));

  QwenClip clip{.samples = std::move(output->samples),
                .stats = {},
                .frames = output->frames,
                .cancelled = output->cancelled};
  const std::uint32_t rate = output->sample_rate;
  // 36000 samples at 24000 Hz give 1500 ms; a rate of 0 gives 0 instead of a division by zero.
  clip.stats.audio_ms = rate == 0 ? 0 : clip.samples.size() * 1000 / rate;
  // Counts from entry, so resolving the speaker and the delivery itself are included.
  clip.stats.synthesis_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  // Reached on success alone; a failed clip leaves the previous figures.
  engine.last_stats = clip.stats;
  return clip;
}

LlamaResult<QwenClip> generate_qwen(LocalEngine& engine, const VoiceSources& sources, std::string_view text,
                                    std::string_view language, const std::optional<std::filesystem::path>& voice_file,
                                    const cosy::VoiceSampling& sampling, std::uint32_t frame_budget,
                                    voice_out::ChunkDelivery& delivery) {
  // The lambda holds delivery by reference, which is enough because the talker calls it before
  // generate returns.
  return generate_qwen(engine, sources, text, language, voice_file, sampling, frame_budget,
                       [&delivery](std::span<const float> pcm) { voice_out::deliver_chunk(delivery, pcm); });
}

}  // namespace kavrel::tts::service
