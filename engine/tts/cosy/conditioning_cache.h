#pragma once
// The speaker conditionings a loaded CosyVoice2 engine has enrolled, by voice
// file path, each with the file's modification time when it was enrolled: a
// recording replaced in place is enrolled again. Used only by the thread that
// owns the engine; no lock.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/tts/cosy/speaker_conditioning.h"

namespace kavrel::tts {

struct ConditioningCache {
  struct Entry {
    // None when the file's status could not be read.
    std::optional<std::filesystem::file_time_type> modified;
    cosy::SpeakerConditioning conditioning;
  };
  std::unordered_map<std::string, Entry> entries;
};

}  // namespace kavrel::tts
