#include "platform/paths/paths.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace kavrel::platform {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kFolder = "kavrel";

// An absolute, non-empty value, or nothing.
std::optional<stdfs::path> absolute_or_nothing(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  stdfs::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

stdfs::path normal(const stdfs::path& p) {
  stdfs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

bool is_within(const stdfs::path& inner, const stdfs::path& dir) {
  stdfs::path a = normal(inner), d = normal(dir);
  auto [di, ai] = std::mismatch(d.begin(), d.end(), a.begin(), a.end());
  return di == d.end();
}

}  // namespace

PathEnv PathEnv::from_process() {
  PathEnv env;
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.passwd_home = []() -> std::optional<std::string> {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
      return std::nullopt;
    return std::string(found->pw_dir);
  };
  std::error_code ec;
  env.executable = stdfs::read_symlink("/proc/self/exe", ec);
#if defined(KAVREL_PATHS_BUILD_DIR)
  env.build_dir = stdfs::weakly_canonical(KAVREL_PATHS_BUILD_DIR, ec);
  if (ec) env.build_dir = KAVREL_PATHS_BUILD_DIR;
  env.source_dir = KAVREL_PATHS_SOURCE_DIR;
  env.engine_build_dir = KAVREL_PATHS_ENGINE_BUILD_DIR;
#endif
  return env;
}

std::string PathsError::message() const {
  switch (code) {
    case PathsErrc::no_home:
      return "cannot find the data folder: XDG_DATA_HOME and HOME are unset or not absolute, and the user "
             "database has no home folder";
  }
  return "paths error";
}

std::expected<Paths, PathsError> resolve_paths(const PathEnv& env) {
  auto var = [&](std::string_view name) -> std::optional<std::string> {
    return env.getenv ? env.getenv(name) : std::nullopt;
  };

  std::optional<stdfs::path> data_home = absolute_or_nothing(var("XDG_DATA_HOME"));
  if (!data_home) {
    std::optional<stdfs::path> home = absolute_or_nothing(var("HOME"));
    if (!home && env.passwd_home) home = absolute_or_nothing(env.passwd_home());
    if (!home) return std::unexpected(PathsError{PathsErrc::no_home});
    data_home = *home / ".local" / "share";
  }

  Paths paths;
  paths.data_dir = normal(*data_home / kFolder);
  paths.logs_dir = paths.data_dir / "logs";
  paths.updater_dir = paths.data_dir / "updater";

  if (!env.build_dir.empty() && !env.executable.empty() && is_within(env.executable, env.build_dir)) {
    paths.from_build_tree = true;
    paths.resources_dir = normal(env.source_dir);
    paths.runtime_dir = normal(env.engine_build_dir.empty() ? env.build_dir / "engine" : env.engine_build_dir);
  } else if (!env.executable.empty()) {
    stdfs::path prefix = normal(env.executable).parent_path().parent_path();
    paths.resources_dir = prefix / "share" / kFolder;
    paths.runtime_dir = prefix / "lib" / kFolder / "runtime";
  }
  return paths;
}

std::string shown_path(const stdfs::path& path, const PathEnv& env) {
  std::optional<stdfs::path> home = absolute_or_nothing(env.getenv ? env.getenv("HOME") : std::nullopt);
  if (!home && env.passwd_home) home = absolute_or_nothing(env.passwd_home());
  const stdfs::path whole = normal(path);
  if (!home || !whole.is_absolute()) return path.string();
  const stdfs::path at = normal(*home);
  if (at == at.root_path() || !is_within(whole, at)) return path.string();
  const stdfs::path rest = whole.lexically_relative(at);
  return rest.empty() || rest == "." ? std::string("~") : (stdfs::path("~") / rest).string();
}

}  // namespace kavrel::platform
