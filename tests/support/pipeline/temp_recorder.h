#pragma once
// A developer recording started under `data_home` (as its XDG data folder),
// for tests that read back the event lines the pipeline sends.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pipeline/collect/dev_recorder.h"
#include "platform/paths/paths.h"

namespace kavrel::test {

inline std::expected<std::unique_ptr<audio::DevRecorder>, std::string> start_recorder_in(
    const std::filesystem::path& data_home, std::string session_id = "rec") {
  platform::PathEnv env;
  env.getenv = [home = data_home.string()](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return home;
    return std::nullopt;
  };
  env.passwd_home = [] { return std::optional<std::string>(); };
  audio::DevSessionMeta meta;
  meta.session_id = std::move(session_id);
  return audio::DevRecorder::start(meta, {env, {}});
}

}  // namespace kavrel::test
