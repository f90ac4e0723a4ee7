#pragma once
// Which Whisper model a session downloads for a language on this computer: the family table's
// default for the language (kWhisperDefaults, else kDefaultWhisperSize), or a larger model of
// kWhisperAfforded where the processors the engine may run on and the computer's memory afford
// it. The figures that fix the table's cores and memory are in its default_model_why (the
// README's table of Whisper models) and bench/whisper/README.md.

#include <cstdint>
#include <string_view>

#include "engine/models/model_families.h"

namespace kavrel::models {

// What the computer gives the engine: the processors in its affinity mask and the physical
// memory in MiB (0 where unknown).
struct Computer {
  unsigned cores = 0;
  std::uint64_t memory_mb = 0;
};

// This computer as the engine's process sees it now: its affinity (taskset, a container's CPU
// set), not the machine's count of processors.
Computer this_computer() noexcept;

// The Whisper model of the table whose size is `size`; the smallest for a size it does not hold.
constexpr const WhisperModel& whisper_model_of_size(std::string_view size) noexcept {
  for (const WhisperModel& m : kWhisperModels) {
    if (m.size == size) return m;
  }
  return kWhisperModels.back();
}

// The Whisper model a session downloads for `told`, the language Whisper is told ("" for Auto),
// on `computer`: the first of kWhisperAfforded whose cores and memory the computer has and whose
// exceptions do not name `told`; else the language's own default of kWhisperDefaults; else
// kDefaultWhisperSize.
constexpr const WhisperModel& whisper_default(std::string_view told, const Computer& computer) noexcept {
  for (const WhisperAfforded& a : kWhisperAfforded) {
    if (computer.cores < a.cores || computer.memory_mb < a.memory_mb) continue;
    bool kept = false;
    for (std::string_view code : a.except) kept = kept || code == told;
    if (!kept) return whisper_model_of_size(a.size);
  }
  std::string_view size = kDefaultWhisperSize;
  for (const WhisperDefault& d : kWhisperDefaults) {
    if (d.language == told) size = d.size;
  }
  return whisper_model_of_size(size);
}

// The largest model `computer` gives any language by default: the first of kWhisperAfforded it
// affords, else the largest of the table's plain defaults.
constexpr const WhisperModel& largest_whisper_default(const Computer& computer) noexcept {
  for (const WhisperAfforded& a : kWhisperAfforded) {
    if (computer.cores >= a.cores && computer.memory_mb >= a.memory_mb) return whisper_model_of_size(a.size);
  }
  for (const WhisperModel& m : kWhisperModels) {  // the larger first
    if (m.size == kDefaultWhisperSize) return m;
    for (const WhisperDefault& d : kWhisperDefaults) {
      if (d.size == m.size) return m;
    }
  }
  return kWhisperModels.back();
}

// The threads `model`'s recognizer decodes on, on `computer`: as many as the processors the engine
// may run on, from kWhisperThreads up to the model's own threads. (A model that gives none decodes
// on kWhisperThreads everywhere; one that gives more uses the processors a larger computer has.)
constexpr std::uint32_t whisper_threads(const WhisperModel& model, const Computer& computer) noexcept {
  const std::uint32_t most = model.threads > kWhisperThreads ? model.threads : kWhisperThreads;
  if (computer.cores <= kWhisperThreads) return kWhisperThreads;
  return computer.cores < most ? computer.cores : most;
}

}  // namespace kavrel::models
