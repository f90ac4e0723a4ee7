// The machine's process list as a test program sees it: itself and what it starts, never the
// processes of a test running beside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/shell/process/running.h"

extern char** environ;

namespace kavrel::platform::shell {
namespace {

bool listed(const std::vector<ProcessSample>& all, pid_t pid) {
  return std::ranges::any_of(all, [&](const ProcessSample& s) { return s.pid == static_cast<std::uint32_t>(pid); });
}

TEST(RunningScope, ATestSeesItselfAndItsChildrenButNotItsParent) {
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  const auto all = sample_processes("/proc");
  const auto names = running_process_names("/proc");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(listed(all, ::getpid()));
  EXPECT_TRUE(listed(all, child));
  EXPECT_FALSE(listed(all, ::getppid()));
  EXPECT_FALSE(listed(all, 1));
  EXPECT_EQ(names.size(), all.size());
}

const ProcessSample* find(const std::vector<ProcessSample>& all, pid_t pid) {
  const auto it = std::ranges::find(all, static_cast<std::uint32_t>(pid), &ProcessSample::pid);
  return it == all.end() ? nullptr : &*it;
}

// A sampling with a name cache keeps each process's stat file open and reads it again in place:
// a process that runs another program is named by the new one, and one that has ended is gone
// from the list and from the cache.
TEST(RunningScope, KeptStatFilesFollowAProcessThroughAnotherProgramAndItsEnd) {
  char arg0[] = "sh";
  char arg1[] = "-c";
  // Runs another program once the file it waits for is there.
  const std::string flag = "/tmp/kavrel-running-flag-" + std::to_string(::getpid());
  std::string script = "while [ ! -e " + flag + " ]; do sleep 0.02; done; exec sleep 30";
  char* argv[] = {arg0, arg1, script.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);

  ProgramNameCache cache;
  auto all = sample_processes("/proc", &cache);
  ASSERT_NE(find(all, child), nullptr);
  EXPECT_EQ(find(all, child)->name, "sh");
  ASSERT_TRUE(cache.entries.contains(static_cast<std::uint32_t>(child)));
  EXPECT_TRUE(cache.entries.at(static_cast<std::uint32_t>(child)).stat);  // kept open on a real /proc

  { std::ofstream(flag) << "go"; }
  std::string name = "sh";
  for (int i = 0; i < 2000 && name != "sleep"; ++i) {  // until the new program runs
    all = sample_processes("/proc", &cache);
    const ProcessSample* s = find(all, child);
    ASSERT_NE(s, nullptr);
    name = s->name;
    if (name != "sleep") ::usleep(5000);
  }
  std::filesystem::remove(flag);
  EXPECT_EQ(name, "sleep");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  all = sample_processes("/proc", &cache);
  EXPECT_EQ(find(all, child), nullptr);
  EXPECT_FALSE(cache.entries.contains(static_cast<std::uint32_t>(child)));
  EXPECT_TRUE(cache.entries.contains(static_cast<std::uint32_t>(::getpid())));
  // A kernel thread has no command line and never runs another program: its name is kept too
  // (where the machine shows its kernel threads at all).
  if (std::ifstream comm("/proc/2/comm"); comm) {
    std::string kthread;
    std::getline(comm, kthread);
    if (kthread == "kthreadd") {
      ASSERT_TRUE(cache.entries.contains(2U));
      EXPECT_EQ(cache.entries.at(2U).name, "kthreadd");
    }
  }
}

// The stat files kept open by all caches together stay within a quarter of the descriptors the
// process may have.
TEST(RunningScope, KeptStatFilesStayWithinAQuarterOfTheDescriptors) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::size_t kept = 0;
  std::size_t sampled = 0;
  {
    ProgramNameCache first;
    ProgramNameCache second;
    sampled = sample_processes("/proc", &first).size();
    sample_processes("/proc", &second);
    for (const auto* cache : {&first, &second}) {
      for (const auto& [pid, e] : cache->entries) kept += e.stat ? 1 : 0;
    }
    EXPECT_EQ(HeldFile::open_count(), kept);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GT(sampled, 0U);
  EXPECT_GT(kept, 0U);
  EXPECT_LE(kept, 16U);
  EXPECT_EQ(HeldFile::open_count(), 0U);  // closed with the caches
}

}  // namespace
}  // namespace kavrel::platform::shell
