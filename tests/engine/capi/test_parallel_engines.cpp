// Engines created and destroyed on many threads at once give back what they
// took. The first round may leave what the library keeps once per process
// (its task runtime, whose I/O reactor opens an epoll, an eventfd and a
// timerfd the first time a timer is armed on it); later rounds leave the
// count of open descriptors where the first one left it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

constexpr int kThreads = 16;
constexpr int kEnginesPerRound = 160;

// "3 -> anon_inode:[eventpoll]" for each open descriptor but the listing's own.
std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (target.starts_with("/proc/")) continue;  // the folder being listed
    out.insert(it->path().filename().string() + " -> " + target);
  }
  return out;
}

std::string listed(const std::set<std::string>& fds) {
  std::string out;
  for (const auto& fd : fds) out += fd + "\n";
  return out;
}

// kEnginesPerRound engines, each created and destroyed by one of kThreads threads running at once.
void parallel_round(const SdkApi* sdk) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < kEnginesPerRound) {
        TestHost host(sdk);
        if (host.create() != KAVREL_SDK_OK) failed.fetch_add(1);
        host.destroy();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST(ParallelEngines, RoundsOfEnginesCreatedAndDestroyedAtOnceLeaveTheDescriptorCountBounded) {
  const SdkApi* sdk = real_sdk();
  ASSERT_TRUE(sdk);
  const auto before = open_descriptors();
  std::string figures = "before " + std::to_string(before.size());
  for (int round = 1; round <= 10; ++round) {
    parallel_round(sdk);
    const auto now = open_descriptors();
    figures += ", after round " + std::to_string(round) + " " + std::to_string(now.size());
    // Whichever round first arms a timer on the runtime adds its reactor's three; nothing else
    // stays, and nothing more with later rounds.
    std::set<std::string> kinds;
    for (const auto& fd : now) {
      if (before.contains(fd)) continue;
      const auto kind = fd.substr(fd.find(" -> ") + 4);
      EXPECT_TRUE(kind == "anon_inode:[eventpoll]" || kind == "anon_inode:[eventfd]" || kind == "anon_inode:[timerfd]")
          << "round " << round << " left " << fd;
      EXPECT_TRUE(kinds.insert(kind).second) << "round " << round << " left a second " << kind << "\n" << listed(now);
    }
  }
  std::fprintf(stderr, "open descriptors: %s\n", figures.c_str());
}

// What the library keeps once per process is made before its first engine is handed out: after
// that engine, engines created and destroyed one after another, and then many at once, leave
// exactly the descriptors it left (nothing made later by work an engine left running).
TEST(ParallelEngines, AfterTheFirstEngineNoEngineOneAfterAnotherOrAtOnceLeavesADescriptor) {
  const SdkApi* sdk = real_sdk();
  ASSERT_TRUE(sdk);
  {
    TestHost first(sdk);
    ASSERT_EQ(first.create(), KAVREL_SDK_OK);
    first.destroy();
  }
  const auto kept = open_descriptors();
  for (int i = 0; i < 180; ++i) {
    TestHost host(sdk);
    ASSERT_EQ(host.create(), KAVREL_SDK_OK);
    host.destroy();
  }
  EXPECT_EQ(open_descriptors(), kept) << "after 180 engines one after another; the first left:\n" << listed(kept);
  parallel_round(sdk);
  EXPECT_EQ(open_descriptors(), kept) << "after " << kEnginesPerRound << " engines on " << kThreads
                                      << " threads at once; the first left:\n" << listed(kept);
}

}  // namespace
}  // namespace kavrel::testing
