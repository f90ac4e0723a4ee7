// Runs the built kavrel-client in a private data folder.
#include <optional>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
  int run(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> argv_s{KAVREL_CLIENT_BIN};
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

TEST_F(ClientMain, StartsLogsAndExits) {
  struct Case {
    std::string_view name;
    std::vector<std::string> env;
    stdfs::path data;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME", {"XDG_DATA_HOME=" + (dir_ / "xdg").string(), "HOME=/nonexistent"}, dir_ / "xdg" / "kavrel"},
      {"relative XDG_DATA_HOME is ignored", {"XDG_DATA_HOME=xdg", "HOME=" + dir_.string()},
       dir_ / ".local" / "share" / "kavrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run({}, c.env), 0) << slurp(dir_ / "stderr.txt");
    const auto log_file = c.data / "logs" / "kavrel.log";
    ASSERT_TRUE(stdfs::exists(log_file));
    std::string log = slurp(log_file);
    EXPECT_THAT(log, HasSubstr("INFO "));
    EXPECT_THAT(log, HasSubstr("[APP] kavrel-client " KAVREL_VERSION " starting\n"));
    EXPECT_THAT(log, HasSubstr("[APP] data folder: \"" + c.data.string() + "\"\n"));
    EXPECT_EQ(mode_of(c.data), 0700u);
    EXPECT_EQ(mode_of(c.data / "logs"), 0700u);
    EXPECT_EQ(mode_of(log_file), 0600u);
    EXPECT_THAT(slurp(dir_ / "stderr.txt"), HasSubstr("[APP] kavrel-client " KAVREL_VERSION " starting"));
  }
}

TEST_F(ClientMain, InvalidFilterFallsBackWithAWarning) {
  ASSERT_EQ(run({}, {"XDG_DATA_HOME=" + dir_.string(), "KAVREL_LOG=chatty", "NO_COLOR=1"}), 0);
  std::string log = slurp(dir_ / "kavrel" / "logs" / "kavrel.log");
  EXPECT_THAT(log, HasSubstr(" WARN "));
  EXPECT_THAT(log, HasSubstr("ignoring KAVREL_LOG=\"chatty\""));
  EXPECT_THAT(log, HasSubstr("[APP] kavrel-client " KAVREL_VERSION " starting"));
  EXPECT_EQ(slurp(dir_ / "stderr.txt").find("\x1b["), std::string::npos);
}

TEST_F(ClientMain, CrashMonitorExitsAtOnce) {
  ASSERT_EQ(run({"--crash-monitor"}, {"XDG_DATA_HOME=" + dir_.string()}), 0);
  EXPECT_FALSE(stdfs::exists(dir_ / "kavrel"));
  EXPECT_EQ(slurp(dir_ / "stderr.txt"), "");
}

TEST_F(ClientMain, UnusableDataFolderEndsWithAnError) {
  std::ofstream(dir_ / "kavrel") << "not a folder";
  EXPECT_EQ(run({}, {"XDG_DATA_HOME=" + dir_.string()}), 1);
  EXPECT_THAT(slurp(dir_ / "stderr.txt"), HasSubstr("not a folder: " + (dir_ / "kavrel").string()));
}

}  // namespace
