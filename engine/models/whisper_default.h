#pragma once
// Which Whisper model a session downloads for a language on this computer: the family table's
// default for the language (kWhisperDefaults, else kDefaultWhisperSize), or a larger model of
// kWhisperAfforded where the processors the engine may run on and the computer's memory afford
// it and this processor decodes it in time for a line (whisper_pace: a fixed decode measured
// here, or foretold from a smaller model's). The figures behind the table's cores and memory and
// behind the line's times are in its default_model_why (the README's table of Whisper models)
// and bench/whisper/README.md.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/models/model_families.h"

namespace kavrel::models {

// What the computer gives the engine: the processors in its affinity mask, the physical memory in
// MiB (0 where unknown), and the seconds this processor took for each model's fixed decode (the
// work of a short line's final, whisper_pace.h), in kWhisperModels' order on the threads the model
// gets here; 0 where it was not measured.
struct Computer {
  unsigned cores = 0;
  std::uint64_t memory_mb = 0;
  std::array<float, kWhisperModels.size()> decode_s{};
};

// This computer as the engine's process sees it now: its affinity (taskset, a container's CPU
// set), not the machine's count of processors, and the fixed decodes this processor measured
// (pace_store.h).
Computer this_computer() noexcept;

// The Whisper model of the table whose size is `size`; the smallest for a size it does not hold.
constexpr const WhisperModel& whisper_model_of_size(std::string_view size) noexcept {
  for (const WhisperModel& m : kWhisperModels) {
    if (m.size == size) return m;
  }
  return kWhisperModels.back();
}

// Where `model` stands in kWhisperModels.
constexpr std::size_t whisper_index(const WhisperModel& model) noexcept {
  for (std::size_t i = 0; i < kWhisperModels.size(); ++i) {
    if (&kWhisperModels[i] == &model || kWhisperModels[i].size == model.size) return i;
  }
  return kWhisperModels.size() - 1;
}

// Whether a test build's played computer gives `model`'s fixed decode (so that it is not measured).
bool test_computer_names(const WhisperModel& model) noexcept;

// The times a line may take: its final after the end of speech within kIdleLineS with the
// engine's processors otherwise unused, within kLoadedLineS with every one of them kept busy by
// another program (a game).
inline constexpr double kIdleLineS = 1.5;
inline constexpr double kLoadedLineS = 3.0;
// How the road turns the fixed decode (a short line's work, whisper_pace) into a line's final
// (bench/whisper/README.md, "A line's times from the fixed decode"): a final's decode at the pause
// runs kRoadTimes as long as the fixed decode with the processors otherwise idle, and kLoadedTimes
// as long again with every one of them busy; the final comes kIdleAfterS after the end of speech
// plus that decode idle, kLoadedAfterS plus it busy, and never before the end of the line is
// decided, kEndDecidedS after the speech.
inline constexpr double kRoadTimes = 1.55;
inline constexpr double kLoadedTimes = 2.3;
inline constexpr double kIdleAfterS = 0.3;
inline constexpr double kLoadedAfterS = 0.45;
inline constexpr double kEndDecidedS = 0.95;

// The final of a line after the end of speech, for a fixed decode of `decode_s` seconds: with the
// processors otherwise idle, and with all of them busy.
constexpr double idle_final_s(double decode_s) noexcept {
  return std::max(kEndDecidedS, kIdleAfterS + kRoadTimes * decode_s);
}
constexpr double loaded_final_s(double decode_s) noexcept {
  return std::max(kEndDecidedS, kLoadedAfterS + kLoadedTimes * kRoadTimes * decode_s);
}
constexpr bool keeps_line_times(double decode_s) noexcept {
  return idle_final_s(decode_s) <= kIdleLineS && loaded_final_s(decode_s) <= kLoadedLineS;
}

// What this processor's figures say of `model`: it keeps a line's times, it misses them, or
// nothing is known yet.
enum class Pace : std::uint8_t { keeps, misses, unknown };
// The fixed decode of `model` on `computer`: measured there; else foretold from the measured
// decode of the model it is paced from (WhisperModel::paced_from) where the computer gives it all
// of its threads; 0 where neither is known.
constexpr double fixed_decode_s(const WhisperModel& model, const Computer& computer) noexcept {
  if (const float own = computer.decode_s[whisper_index(model)]; own > 0.0F) return own;
  // The figure foretells the model on all of its threads; on fewer cores it runs slower than that.
  if (model.paced_from.empty() || computer.cores < model.threads) return 0.0;
  const float from = computer.decode_s[whisper_index(whisper_model_of_size(model.paced_from))];
  return from > 0.0F ? static_cast<double>(from) * static_cast<double>(model.paced_times) : 0.0;
}
constexpr Pace whisper_pace(const WhisperModel& model, const Computer& computer) noexcept {
  const double decode = fixed_decode_s(model, computer);
  if (decode <= 0.0) return Pace::unknown;
  return keeps_line_times(decode) ? Pace::keeps : Pace::misses;
}
// Whether a session may take `model` on `computer` by its pace: it keeps a line's times, or
// nothing can tell before it is there (no model foretells it; its own decode is measured once it
// is installed, before a larger-than-default model serves). A model that a smaller one foretells
// waits for that one's measurement.
constexpr bool pace_allows(const WhisperModel& model, const Computer& computer) noexcept {
  const Pace pace = whisper_pace(model, computer);
  return pace == Pace::keeps || (pace == Pace::unknown && model.paced_from.empty());
}

// Whether the row of kWhisperAfforded that names `model` leaves `told` out (English keeps base).
constexpr bool afforded_row_excepts(const WhisperModel& model, std::string_view told) noexcept {
  for (const WhisperAfforded& a : kWhisperAfforded) {
    if (a.size != model.size) continue;
    for (std::string_view code : a.except) {
      if (code == told) return true;
    }
  }
  return false;
}

// The Whisper model a session downloads for `told`, the language Whisper is told ("" for Auto),
// on `computer`: the first of kWhisperAfforded whose cores and memory the computer has, whose
// exceptions do not name `told` and whose pace this processor allows (pace_allows); else the
// language's own default of kWhisperDefaults; else kDefaultWhisperSize.
constexpr const WhisperModel& whisper_default(std::string_view told, const Computer& computer) noexcept {
  for (const WhisperAfforded& a : kWhisperAfforded) {
    if (computer.cores < a.cores || computer.memory_mb < a.memory_mb) continue;
    const WhisperModel& model = whisper_model_of_size(a.size);
    if (!afforded_row_excepts(model, told) && pace_allows(model, computer)) return model;
  }
  std::string_view size = kDefaultWhisperSize;
  for (const WhisperDefault& d : kWhisperDefaults) {
    if (d.language == told) size = d.size;
  }
  return whisper_model_of_size(size);
}

// The threads `model`'s recognizer decodes on, on `computer`: as many as the processors the engine
// may run on, from kWhisperThreads up to the model's own threads. (A model that gives none decodes
// on kWhisperThreads everywhere; one that gives more uses the processors a larger computer has.)
constexpr std::uint32_t whisper_threads(const WhisperModel& model, const Computer& computer) noexcept {
  const std::uint32_t most = model.threads > kWhisperThreads ? model.threads : kWhisperThreads;
  if (computer.cores <= kWhisperThreads) return kWhisperThreads;
  return computer.cores < most ? computer.cores : most;
}

// The threads `model`'s lanes decode on here: whisper_threads on this computer, of no more cores
// than the process may run on (a test build's played computer may count more).
std::uint32_t whisper_threads_here(const WhisperModel& model) noexcept;

}  // namespace kavrel::models
