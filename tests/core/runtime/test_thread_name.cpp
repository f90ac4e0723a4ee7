/*
 * Checks how thread names are cut and that the cut name reaches the operating system. A table of
 * inputs goes through the pure cutting function and then through a real thread, whose name is read
 * back both directly from pthread and through the helper. A second test reads the names from
 * inside tasks on a runtime's worker and blocking threads.
 */
#include "core/runtime/thread_name.h"

#include "support.h"

#include <pthread.h>

#include <set>
#include <string>
#include <thread>

namespace kavrel::runtime {
namespace {

using namespace testing;

std::string os_thread_name() {
  char buf[64] = {};
  EXPECT_EQ(::pthread_getname_np(::pthread_self(), buf, sizeof buf), 0);
  return buf;
}

struct NameCase {
  const char* label;
  std::string input;
  std::string expected;
};

TEST(ThreadName, IsCutToFifteenBytesOnACharacterBoundary) {
  // The limit counts bytes, not characters: 14 letters plus a 2-byte character make 16, and a cut
  // at 15 would split that character, so only the 14 letters remain.
  const NameCase cases[] = {
      {"short", "kavrel-sdk", "kavrel-sdk"},
      {"exactly 15", "abcdefghijklmno", "abcdefghijklmno"},
      {"16 ascii", "abcdefghijklmnop", "abcdefghijklmno"},
      {"long ascii", "voice-out-playback", "voice-out-playb"},
      {"2-byte char ends at 15", "abcdefghijklm\xC3\xA9", "abcdefghijklm\xC3\xA9"},
      {"2-byte char straddles 15", "abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},
      {"3-byte char straddles 15", "abcdefghijklm\xE6\x97\xA5x", "abcdefghijklm"},
      {"4-byte char straddles 15", "abcdefghijkl\xF0\x9F\x8E\xAEzz", "abcdefghijkl"},
      {"all multibyte", "\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5",
       "\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5"},
      {"embedded NUL", std::string("ab\0cd", 5), "ab"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fit_thread_name(c.input), c.expected);
    EXPECT_LE(fit_thread_name(c.input).size(), kMaxThreadNameBytes);
    // The kernel really carries the cut name.
    std::string applied, seen_by_os, seen_by_helper;
    // A fresh thread per case keeps the test thread's own name unchanged.
    std::thread([&] {
      applied = set_current_thread_name(c.input);
      seen_by_os = os_thread_name();
      seen_by_helper = current_thread_name();
    }).join();
    EXPECT_EQ(applied, c.expected);
    EXPECT_EQ(seen_by_os, c.expected);
    EXPECT_EQ(seen_by_helper, c.expected);
  }
}

TEST(ThreadName, RuntimeThreadsCarryTheirNames) {
  auto rt = make_runtime([](RuntimeOptions& o) { o.name = "kavrel-sdk"; o.worker_threads = 4; o.blocking_name = "kavrel-blocking-io"; });
  ASSERT_TRUE(rt);
  // Enough concurrent tasks to meet every worker: each waits until all four are running.
  std::atomic<int> arrived{0};
  std::vector<JoinHandle<std::string>> handles;
  for (int i = 0; i < 4; ++i) {
    handles.push_back(rt->spawn([&]() -> std::string {
      // A spinning task keeps its worker busy, so four tasks running together occupy four
      // different workers; the deadline keeps a missing worker from hanging the test.
      ++arrived;
      auto until = std::chrono::steady_clock::now() + kHangGuard;
      while (arrived.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      // The suffix makes the name comparison below fail for a task run off a worker.
      return os_thread_name() + (rt->is_worker_thread() ? "" : " (not a worker)");
    }));
  }
  for (auto& h : handles) {
    auto name = finish(h);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "kavrel-sdk");
  }
  auto blocking = finish(rt->spawn_blocking([&] { return std::pair(os_thread_name(), rt->is_worker_thread()); }));
  ASSERT_TRUE(blocking);
  // The configured name has 18 bytes; the first 15 are kept, which drops "-io".
  EXPECT_EQ(blocking->first, "kavrel-blocking");
  EXPECT_FALSE(blocking->second);
  EXPECT_FALSE(rt->is_worker_thread());
}

}  // namespace
}  // namespace kavrel::runtime
