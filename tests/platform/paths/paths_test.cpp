/*
 * Checks how the data, resource and runtime folders are derived from the environment, the user
 * database and the executable's place, and how a path is shortened for display. The lookups go
 * through a PathEnv whose functions the tests replace, so results do not depend on the machine's
 * own variables. Tables of cases feed `env_of`, and its result goes to `resolve_paths` or
 * `shown_path`. The last test starts from the real process instead and replaces the variable
 * lookup alone.
 */
#include "platform/paths/paths.h"

#include <map>

#include <gtest/gtest.h>

namespace kavrel::platform {
namespace {

using Vars = std::map<std::string, std::string>;

// The variables move into the lambda, so the PathEnv owns them and can outlive the caller's map.
// Without a second argument the user database has no home to offer.
PathEnv env_of(Vars vars, std::optional<std::string> passwd_home = std::nullopt) {
  PathEnv env;
  env.getenv = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    // An unset variable gives nullopt, while one set to "" gives an empty string; the cases below
    // need both.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.passwd_home = [passwd_home] { return passwd_home; };
  return env;
}

TEST(Paths, DataFolderFromTheEnvironment) {
  struct Case {
    std::string_view name;
    Vars vars;
    std::optional<std::string> passwd_home;
    std::string data_dir;
  };
  // The order is XDG_DATA_HOME, HOME, user database, and an empty or relative value is passed
  // over. With XDG_DATA_HOME "data" and HOME "/home/u" the result is /home/u/.local/share/kavrel.
  // The "/pw" entries are decoys: they would show in the result if the user database were asked
  // too early.
  const Case cases[] = {
      {"XDG set", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/pw", "/x/data/kavrel"},
      {"XDG with trailing slash", {{"XDG_DATA_HOME", "/x/data/"}}, std::nullopt, "/x/data/kavrel"},
      {"XDG empty", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/pw", "/home/u/.local/share/kavrel"},
      {"XDG relative", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}}, "/pw", "/home/u/.local/share/kavrel"},
      {"HOME only", {{"HOME", "/home/u/"}}, "/pw", "/home/u/.local/share/kavrel"},
      {"HOME empty", {{"HOME", ""}}, "/var/lib/u", "/var/lib/u/.local/share/kavrel"},
      {"HOME relative", {{"HOME", "u"}}, "/var/lib/u", "/var/lib/u/.local/share/kavrel"},
      {"nothing but the user database", {}, "/var/lib/u", "/var/lib/u/.local/share/kavrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = resolve_paths(env_of(c.vars, c.passwd_home));
    // Fatal, because the lines below read through the result; the cases after a failing one are
    // then not run.
    ASSERT_TRUE(paths.has_value()) << paths.error().message();
    EXPECT_EQ(paths->data_dir, c.data_dir);
    EXPECT_EQ(paths->logs_dir, c.data_dir + "/logs");
    EXPECT_EQ(paths->updater_dir, c.data_dir + "/updater");
  }
}

// A folder shown to the player: the home folder written "~", never a neighbour's folder whose name
// starts the same; paths elsewhere as they are.
TEST(Paths, AShownPathWritesTheHomeFolderAsATilde) {
  struct Case {
    std::string_view name;
    Vars vars;
    std::optional<std::string> passwd_home;
    std::string path;
    std::string shown;
  } const cases[] = {
      {"inside HOME", {{"HOME", "/home/u"}}, "/pw", "/home/u/.local/share/kavrel/models/asr/whisper-tiny",
       "~/.local/share/kavrel/models/asr/whisper-tiny"},
      {"HOME with a trailing slash", {{"HOME", "/home/u/"}}, std::nullopt, "/home/u/a", "~/a"},
      {"the home folder itself", {{"HOME", "/home/u"}}, std::nullopt, "/home/u", "~"},
      {"a neighbour's folder", {{"HOME", "/home/u"}}, std::nullopt, "/home/user2/a", "/home/user2/a"},
      {"outside the home folder", {{"HOME", "/home/u"}}, std::nullopt, "/opt/kavrel/models", "/opt/kavrel/models"},
      {"no HOME: the user database", {}, "/var/lib/u", "/var/lib/u/x", "~/x"},
      {"a relative HOME: the user database", {{"HOME", "rel"}}, "/var/lib/u", "/var/lib/u/x", "~/x"},
      {"no home anywhere", {}, std::nullopt, "/home/u/x", "/home/u/x"},
      {"HOME is the root", {{"HOME", "/"}}, std::nullopt, "/data/x", "/data/x"},
      {"a relative path", {{"HOME", "/home/u"}}, std::nullopt, "models/x", "models/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home folder must match whole path components: "/home/user2/a" begins with the text
    // "/home/u" but is not inside it. A home of "/" shortens nothing, so "/data/x" stays as it is.
    EXPECT_EQ(shown_path(c.path, env_of(c.vars, c.passwd_home)), c.shown);
  }
}

TEST(Paths, NoHomeAnywhereIsAnError) {
  // The three ways the user database can fail to help: no entry, an empty one and a relative one.
  // HOME is unset and XDG_DATA_HOME is relative, so no source is left.
  for (const auto& passwd : {std::optional<std::string>(), std::optional<std::string>(""),
                             std::optional<std::string>("relative")}) {
    auto paths = resolve_paths(env_of({{"XDG_DATA_HOME", "rel"}}, passwd));
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error().code, PathsErrc::no_home);
  }
  // The lookups themselves are unset here, and resolve_paths has to return an error rather than
  // call them.
  PathEnv empty;  // no functions at all
  EXPECT_FALSE(resolve_paths(empty).has_value());
}

TEST(Paths, ResourcesAndRuntimeFollowTheExecutable) {
  struct Case {
    std::string_view name;
    std::string executable;
    std::string resources, runtime;
    bool build_tree;
  };
  // An installed program's prefix is the folder above its bin: /opt/kv/bin gives /opt/kv/share and
  // /opt/kv/lib. "/src/build-other" shares its first letters with the build folder and must still
  // count as installed. An unknown executable leaves both folders empty without failing the call.
  const Case cases[] = {
      {"installed", "/opt/kv/bin/kavrel-client", "/opt/kv/share/kavrel", "/opt/kv/lib/kavrel/runtime", false},
      {"build tree", "/src/build/client/kavrel-client", "/src", "/src/build/engine", true},
      {"next to the build tree", "/src/build-other/bin/kavrel-client", "/src/build-other/share/kavrel",
       "/src/build-other/lib/kavrel/runtime", false},
      {"unknown", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A home is needed even though no data folder is checked, or resolve_paths would fail with
    // `no_home`.
    PathEnv env = env_of({{"HOME", "/home/u"}});
    env.executable = c.executable;
    // The trailing slash is part of the test: the executable under /src/build must still be
    // recognised.
    env.build_dir = "/src/build/";
    env.source_dir = "/src";
    env.engine_build_dir = "/src/build/engine";
    auto paths = resolve_paths(env);
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->resources_dir, c.resources);
    EXPECT_EQ(paths->runtime_dir, c.runtime);
    EXPECT_EQ(paths->from_build_tree, c.build_tree);
  }
}

TEST(Paths, RealProcessRunsFromTheBuildTree) {
  PathEnv env = PathEnv::from_process();
  ASSERT_TRUE(env.getenv);
  // Hides the variables of whoever runs the test; the executable, the build folder and the user
  // database stay those of the real process.
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return "/tmp/xdg";
    return std::nullopt;
  };
  auto paths = resolve_paths(env);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->data_dir, "/tmp/xdg/kavrel");
  EXPECT_TRUE(paths->from_build_tree) << env.executable << " not in " << env.build_dir;
  EXPECT_EQ(paths->resources_dir, std::filesystem::path(KAVREL_SOURCE_DIR).lexically_normal());
  EXPECT_TRUE(env.passwd_home().has_value());  // the test user has an entry
}

}  // namespace
}  // namespace kavrel::platform
