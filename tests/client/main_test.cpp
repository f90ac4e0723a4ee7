// Runs the built kavrel-client in a private data folder.
#include <optional>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/common/temp_dir.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

class ClientMain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("kavrel-client-");
    ASSERT_TRUE(created) << created.error();
    tmp_.emplace(std::move(*created));
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }

  // Runs the client with exactly these environment entries; returns its exit
  // code (or -1 when it did not exit normally). Its error stream goes to a file.
  int run_at(const stdfs::path& bin, std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> argv_s{bin.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("PATH=/usr/bin:/bin");
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -2;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string slurp(const stdfs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xffffu;
  }
  stdfs::path dir_;
  std::optional<kavrel::testing::TempDir> tmp_;
};

// A copy of the executable in a folder of its own, with `library` (if any)
// beside it as the engine library.
stdfs::path lone_copy(const stdfs::path& dir, const char* library) {
  stdfs::create_directories(dir);
  stdfs::copy_file(KAVREL_CLIENT_BIN, dir / "kavrel-client");
  if (library) stdfs::copy_file(library, dir / "libkavrel_sdk.so");
  return dir / "kavrel-client";
}

TEST_F(ClientMain, LaunchesThatEndBeforeAnyWindow) {
  struct Case {
    std::string_view name;
    const char* library;  // the engine library beside the copy; nullptr: none
    std::vector<std::string> args;
    int status;
    std::string stderr_has;  // empty: nothing on the error stream
  } cases[] = {
      {"crash monitor", nullptr, {"--crash-monitor"}, 0, ""},
      {"crash monitor before debug", nullptr, {"--crash-monitor", "--debug"}, 0, ""},
      {"no engine library", nullptr, {}, 1, "[PREFLIGHT] kavrel_sdk.dll unusable: Kavrel SDK library not found at "},
      {"engine of another ABI", FAKE_ENGINE_ABI2, {}, 1,
       "[PREFLIGHT] kavrel_sdk.dll unusable: library ABI 2 does not match this wrapper's ABI 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bin = lone_copy(dir_ / ("bin" + std::to_string(n++)), c.library);
    ASSERT_EQ(run_at(bin, c.args, {"HOME=" + dir_.string(), "XDG_STATE_HOME=" + (dir_ / "state").string()}),
              c.status);
    std::string err = slurp(dir_ / "stderr.txt");
    if (c.stderr_has.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr(c.stderr_has));
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // one line
    }
    EXPECT_FALSE(stdfs::exists(dir_ / "state" / "kavrel")) << "nothing is logged before the engine is usable";
  }
}

}  // namespace
