#pragma once
// Where the application keeps its data and finds its installed files.
//
//   data folder      $XDG_DATA_HOME/kavrel, else $HOME/.local/share/kavrel
//                    (HOME from the environment, else the user database);
//                    an empty or relative XDG_DATA_HOME is ignored, as the XDG
//                    base-directory rules require.
//   logs folder      <data folder>/logs
//   updater folder   <data folder>/updater  (install record, update state, telemetry queues)
//   resources        <prefix>/share/kavrel          (prefix = the folder above bin/)
//   runtime          <prefix>/lib/kavrel/runtime    (the engine library and its runtimes)
//   from the build tree: resources = the source tree, runtime = the engine's build folder.
//
// Nothing here reads process state behind the caller's back: resolve_paths
// works only from the PathEnv it is given, and PathEnv::from_process() is the
// one place that looks at the real environment.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::platform {

struct PathEnv {
  // Reads an environment variable (nothing when unset).
  std::function<std::optional<std::string>(std::string_view)> getenv;
  // The home folder from the user database (nothing when there is no entry).
  std::function<std::optional<std::string>()> passwd_home;
  // The running executable; empty when unknown.
  std::filesystem::path executable;
  // The build tree this binary was built in, and its sources; empty outside a
  // development build.
  std::filesystem::path build_dir;
  std::filesystem::path source_dir;
  std::filesystem::path engine_build_dir;

  // The real environment, /proc/self/exe, getpwuid and the build folders
  // recorded at compile time.
  static PathEnv from_process();
};

struct Paths {
  std::filesystem::path data_dir;       // "…/kavrel"
  std::filesystem::path logs_dir;       // "…/kavrel/logs"
  std::filesystem::path updater_dir;    // "…/kavrel/updater"
  std::filesystem::path resources_dir;  // may be empty when the executable is unknown
  std::filesystem::path runtime_dir;    // may be empty when the executable is unknown
  bool from_build_tree = false;
};

enum class PathsErrc { no_home };

struct PathsError {
  PathsErrc code;
  std::string message() const;
};

std::expected<Paths, PathsError> resolve_paths(const PathEnv& env);

// `path` as a person reads it on screen: a path inside the home folder (HOME,
// else the user database) starts with "~" in its place ("~/.local/share/kavrel/
// models/..."); any other path as it is. Logs keep the whole path.
std::string shown_path(const std::filesystem::path& path, const PathEnv& env);

}  // namespace kavrel::platform
