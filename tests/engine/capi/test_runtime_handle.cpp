// Where the engine keeps its persisted mute state.

#include "engine/host/runtime_handle.h"

#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/common/temp_dir.h"

namespace kavrel::testing {
namespace {

// Checks the path and its failure against an environment built from a map, so the variables of the
// process running the test play no part. The map is moved into the lookup, which therefore stays
// valid after env_of returns. The passwd home is left empty on purpose: XDG_DATA_HOME or HOME must
// come from the map, or no home is found.
platform::PathEnv env_of(std::map<std::string, std::string> vars) {
  platform::PathEnv env;
  env.getenv = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.passwd_home = [] { return std::optional<std::string>(); };
  return env;
}

TEST(AudioMutePath, LiesInTheDataFolderWhichItCreatesPrivate) {
  auto tmp = TempDir::create();
  ASSERT_TRUE(tmp) << tmp.error();
  const auto data_home = tmp->path() / "data";
  auto path = runtime::audio_mute_path(env_of({{"XDG_DATA_HOME", data_home.string()}}));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, data_home / "kavrel" / "audio_mute.json");
  struct stat st {};
  ASSERT_EQ(::stat((data_home / "kavrel").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode; 0700 leaves access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AudioMutePath, FailsWithoutAHomeInsteadOfFallingBackToTheCurrentFolder) {
  // A relative XDG_DATA_HOME is ignored, so nothing names a home folder.
  for (const auto& vars : {std::map<std::string, std::string>{}, {{"XDG_DATA_HOME", "relative/data"}}}) {
    auto path = runtime::audio_mute_path(env_of(vars));
    // The path is read for the message only when the assertion fails, which is when it holds a
    // value.
    ASSERT_FALSE(path) << path->string();
    EXPECT_EQ(path.error().code, platform::PathsErrc::no_home);
  }
}

}  // namespace
}  // namespace kavrel::testing
