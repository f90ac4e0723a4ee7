#pragma once
// asr_mode.json in the data folder: the speech-recognition mode and backend
// kept across launches, and the engine's answer whether the standard mode is
// available. This build selects one mode, "standard", with "sherpa-local".
//
//   {
//     "schema_version": 2,
//     "mode": "standard",
//     "backend": "sherpa-local"
//   }

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/files.h"
#include "core/json/value_fwd.h"

namespace kavrel::ops {
class OpError;
}

namespace kavrel::config {

struct Config;

inline constexpr std::string_view kSelectableAsrMode = "standard";
inline constexpr std::string_view kSelectableAsrBackend = "sherpa-local";

struct AsrModePair {
  std::string mode;
  std::string backend;
  friend bool operator==(const AsrModePair&, const AsrModePair&) = default;
};

namespace asr_mode_persist {

// The file as stored; nothing when there is no data folder or file, or it
// does not parse (logged "asr_mode.json: failed to parse, ignoring" and kept aside).
std::optional<AsrModePair> read();
std::optional<AsrModePair> read(const std::filesystem::path& data_dir);

// The stored pair brought into the selectable form; the file is rewritten
// when that changed anything (a failed rewrite is logged, the pair still returned).
std::optional<AsrModePair> read_migrated();
std::optional<AsrModePair> read_migrated(const std::filesystem::path& data_dir);

// Persists the pair atomically with "schema_version" 2.
std::expected<void, StepError> write(std::string_view mode, std::string_view backend);
std::expected<void, StepError> write(const std::filesystem::path& data_dir, std::string_view mode,
                                     std::string_view backend);

}  // namespace asr_mode_persist

// One blocking engine call: the operation name and its arguments in, the
// reply or the engine's error out (the engine client's invoke_blocking).
using EngineCall = std::function<std::expected<json::Value, ops::OpError>(std::string_view op, json::Value args)>;

// Asks the engine ("asr.standard_enabled" with {"settings": the settings
// snapshot of `config`}) and waits. True only for a reply object whose
// "enabled" is the boolean true; any failure or other reply is false.
bool standard_mode_enabled(const EngineCall& call, const Config& config);

}  // namespace kavrel::config
