#pragma once
// A developer recording started under `data_home` (as its XDG data folder),
// for tests that read back the event lines the pipeline sends, and the
// environment that names such a folder.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pipeline/collect/dev_recorder.h"
#include "platform/paths/paths.h"

namespace kavrel::test {

// An environment whose only variable is XDG_DATA_HOME=`data_home` (none: no variable at all)
// and whose user has no home folder.
inline platform::PathEnv data_home_env(std::optional<std::string> data_home) {
  platform::PathEnv env;
  env.getenv = [home = std::move(data_home)](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return home;
    return std::nullopt;
  };
  env.passwd_home = [] { return std::optional<std::string>(); };
  return env;
}

inline std::expected<std::unique_ptr<audio::DevRecorder>, std::string> start_recorder_in(
    const std::filesystem::path& data_home, std::string session_id = "rec") {
  audio::DevSessionMeta meta;
  meta.session_id = std::move(session_id);
  return audio::DevRecorder::start(meta, {data_home_env(data_home.string()), {}});
}

}  // namespace kavrel::test
