#pragma once
// One text spoken by the voice synthesis engine: the voice's conditioning, the
// language's built-in prompt, the text cut into sentence pieces, and per piece
// a speech-token draw of the language model followed by the acoustic stage.
// The run guards against runaway draws: a piece whose draw is over the
// speech-token budget is spoken in two halves (at most 8 per text), and a draw
// that ran away is drawn again up to twice, keeping the best. Each rendered
// piece is handed to the caller's delivery as soon as it exists, or collected
// into one buffer.
//
// The run reaches the engine through CosyRunParts: the loaded engine supplies
// its language-model route, acoustic sessions, random generator and voices.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tts/cosy/acoustic.h"
#include "engine/tts/cosy/chacha_rng.h"
#include "engine/tts/cosy/cosy_errors.h"
#include "engine/tts/cosy/speaker_conditioning.h"
#include "engine/tts/synthesis/synth_stats.h"
#include "engine/tts/cosy/voice_lm.h"
#include "engine/tts/cosy/voice_prompt.h"
#include "engine/tts/synthesis/voice_sampling.h"

namespace kavrel::tts::cosy {

namespace lm {
// The token callback of a run's draws: the run reads the draw's tokens when it ends.
void ignore_token(std::uint32_t token);
}  // namespace lm

// What a run uses of the loaded engine. Every call comes from the run's thread.
class CosyRunParts {
 public:
  virtual ~CosyRunParts() = default;
  // The conditioning of a voice recording (kept per recording by the synthesis service).
  virtual std::expected<SpeakerConditioning, CosyError> load_voice(const std::filesystem::path& recording) = 0;
  // The installed recording of a voice preset (the file need not exist).
  virtual std::filesystem::path preset_recording(std::string_view name) = 0;
  // Makes sure the language-model route is loaded (a dropped one is reloaded) and returns it.
  virtual std::expected<VoiceLm*, CosyError> ensure_lm() = 0;
  virtual AcousticSessions& acoustic_sessions() = 0;
  // The engine's random generator, reseeded at the start of every run.
  virtual ChaChaRng& rng() = 0;
};

struct CosyRunCounters {
  std::uint32_t redraws = 0;   // further draws made
  std::uint32_t capped = 0;    // accepted draws that still reached the runaway ratio
  std::uint32_t split = 0;     // pieces spoken in two halves
  std::uint32_t anchored = 0;  // draws made with a prompt installed
  std::uint32_t pieces = 0;    // pieces that reached the acoustic stage
};

struct CosyRunReport {
  // The whole audio when no delivery was given; empty otherwise.
  std::vector<float> samples;
  std::uint64_t sample_count = 0;  // samples rendered in all
  bool cancelled = false;          // the run stopped early on the thread's cancellation
  std::filesystem::path speaker;   // the voice recording used
  CosyRunCounters counters;
  SynthStats stats;
};

namespace run {

inline constexpr std::size_t kPromptBudgetBase = 384;
inline constexpr std::size_t kRunawayRatio = 20;
inline constexpr std::size_t kBudgetRatio = 8;
inline constexpr std::uint32_t kMaxHalvings = 8;
inline constexpr int kMaxRedraws = 2;
inline constexpr std::int32_t kOutputRate = 24000;
inline constexpr std::string_view kDefaultPreset = "serena";

// The speech-token budget of a piece for a voice with `prompt_tokens` tokens.
constexpr std::size_t budget(std::size_t prompt_tokens) {
  return prompt_tokens >= kPromptBudgetBase ? 0 : kPromptBudgetBase - prompt_tokens;
}
// A draw of `speech` tokens for `text` tokens ran away or is over a budget that had room for it.
constexpr bool bad_draw(std::size_t speech, std::size_t text, std::size_t budget) {
  return speech >= kRunawayRatio * text || (speech > budget && budget >= kBudgetRatio * text);
}

}  // namespace run

// Speaks `text` in `language` with the voice `voice` (the preset "serena" when none is given).
// With a delivery, each piece's samples go to it at once and the report's samples stay empty.
// Cancellation ends the run early without an error, keeping what was rendered.
std::expected<CosyRunReport, CosyError> speak_text(CosyRunParts& engine, std::string_view text,
                                                   std::string_view language, const VoiceSampling& sampling,
                                                   const std::optional<std::filesystem::path>& voice,
                                                   const AudioDelivery& deliver = {});

}  // namespace kavrel::tts::cosy
