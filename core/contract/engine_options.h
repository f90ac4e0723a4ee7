#pragma once
// What a host chooses when it creates an engine, and the creation document
// that carries part of it across the C boundary.
//
// EngineOptions is the host's side: the three texts of the host record
// (absent ones go as null pointers) and what goes into the creation document
// (create_document). CreateConfig is the document as the engine reads it,
// strictly: unknown and repeated members are refused, "or null" members take
// null as absent.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/enums.h"
#include "core/json/io.h"
#include "core/json/value_fwd.h"
#include "core/records/settings.h"

namespace kavrel::ops {

struct EngineOptions {
  std::optional<std::string> api_base;
  std::optional<std::string> client_version;
  std::optional<std::string> install_id;
  std::optional<std::string> distribution;      // "standalone", "steam", "steam-sideloaded"
  std::shared_ptr<const json::Value> settings;  // null: no settings
  std::shared_ptr<const json::Value> extra;     // further creation keys; null: none
  bool persist_audio_mute = false;

  // The creation document: `extra`, then "distribution", "settings" and
  // "persist_audio_mute" (only when true) over it; nothing when empty.
  std::optional<json::Value> create_document() const;
};

// Which side plays synthesized speech or captures the frames of screen OCR.
enum class OutputSide { Engine, Host };

struct CreateConfig {
  // Checked after reading: "standalone", "steam" or "steam-sideloaded".
  std::optional<std::string> distribution;
  // Read by the settings record's own rules: wrong kinds and repeated keys are refused.
  std::optional<::kavrel::records::EngineSettings> settings;
  bool persist_audio_mute = false;
  // Absent or null: no slots.
  std::optional<std::vector<OwnedSlot>> owned_slots;
  std::optional<bool> desktop_exclude_host;
  // Absent or null: off. Nothing records a session unless the host asks.
  std::optional<::kavrel::records::DevRecordingMode> dev_recording;
  std::optional<OutputSide> voice_output;
  std::optional<OutputSide> frame_source;
};

}  // namespace kavrel::ops

KAVREL_JSON_DECLARE(kavrel::ops::OutputSide);
KAVREL_JSON_DECLARE(kavrel::ops::CreateConfig);
