#pragma once
// The options document of engine creation, read strictly: unknown and
// repeated members are refused, "or null" members take null as absent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/enums.h"
#include "core/json/io.h"
#include "core/records/settings.h"

namespace kavrel::capi {

enum class OutputSide { Engine, Host };

struct CreateConfig {
  // Checked after reading: "standalone", "steam" or "steam-sideloaded".
  std::optional<std::string> distribution;
  // Read by the settings record's own rules: wrong kinds and repeated keys are refused.
  std::optional<records::EngineSettings> settings;
  bool persist_audio_mute = false;
  // Absent or null: no slots.
  std::optional<std::vector<ops::OwnedSlot>> owned_slots;
  std::optional<bool> desktop_exclude_host;
  // Absent or null: off. Nothing records a session unless the host asks.
  std::optional<records::DevRecordingMode> dev_recording;
  std::optional<OutputSide> voice_output;
  std::optional<OutputSide> frame_source;
};

}  // namespace kavrel::capi

KAVREL_JSON_DECLARE(kavrel::capi::OutputSide);
KAVREL_JSON_DECLARE(kavrel::capi::CreateConfig);
