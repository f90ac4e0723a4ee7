// A process killed in the middle of a download, and a new one that continues
// it from the last block the record vouches for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "engine/download/resume.h"
#include "tests/engine/download/download_fixture.h"

namespace kavrel::download::testing {
namespace {

using namespace std::chrono_literals;
using devcloud::downloads::Step;

TEST(DownloadRestartTest, KilledMidDownloadThenContinuedByTheNextProcess) {
  auto road = start_road();
  ASSERT_TRUE(road);
  constexpr std::size_t kSize = 1024 * 1024;
  constexpr std::size_t kStall = 256 * 1024;
  const std::string bytes = pattern_bytes(kSize, 21);
  road->files->put("model", bytes);
  // The 30 s stall outlasts the polling below, at most 2000 sleeps of 10 ms or about 20 s, so the
  // child cannot move past 256 KiB while it is being watched.
  road->files->push("model", Step{.stall_after = kStall, .stall_for = 30s});
  const DownloadTask task = road->task("asr/model", "model", bytes);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // execl returns only on failure. _exit then ends the child without running the exit handlers
  // inherited from the test process, and the polling loop reports the early end.
  if (child == 0) {
    const std::string dir = road->downloads_dir().string();
    const std::string size = std::to_string(kSize);
    const std::string ca = road->cloud.ca_cert()->string();
    ::execl(KAVREL_DOWNLOAD_CHILD, KAVREL_DOWNLOAD_CHILD, dir.c_str(), task.download_url.c_str(),
            task.resource_key.c_str(), task.expected_checksum.c_str(), size.c_str(), ca.c_str(), nullptr);
    ::_exit(127);
  }
  ResumeManager store(road->downloads_dir());
  // Mid-download: the bytes before the stall are on disk and the record vouches for them.
  bool mid = false;
  int early = 0;
  for (int i = 0; i < 2000 && !mid; ++i) {
    // WNOHANG yields 0 while the child runs. Getting its pid back means it has ended and is
    // already reaped, so the test returns without signalling that pid.
    if (::waitpid(child, &early, WNOHANG) == child) {
      ADD_FAILURE() << "the child ended early with status " << early;
      return;
    }
    // The partial file may not exist yet; with ec that counts as not there yet instead of
    // throwing.
    std::error_code ec;
    const auto on_disk = std::filesystem::file_size(store.partial_path(task.resource_key), ec);
    auto record = store.load_metadata(task.resource_key);
    // Both numbers must be 262144: the file size alone would not show that the record has caught
    // up with the bytes.
    mid = !ec && on_disk == kStall && record && *record && (*record)->bytes_downloaded == kStall;
    if (!mid) std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  // The blocking wait reaps the child, so it can no longer write to the folder when the record is
  // read again and the engine starts.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (!mid) {
    std::error_code ec;
    auto record = store.load_metadata(task.resource_key);
    ADD_FAILURE() << "the child never got to the middle of its download: partial "
                  << std::filesystem::file_size(store.partial_path(task.resource_key), ec) << " bytes, record "
                  << (record && *record ? std::to_string((*record)->bytes_downloaded) : std::string("none")) << ", "
                  << road->files->log().size() << " requests";
    return;
  }
  ASSERT_TRUE(WIFSIGNALED(status));
  auto record = store.load_metadata(task.resource_key);
  ASSERT_TRUE(record && *record);
  const std::uint64_t vouched = (*record)->bytes_downloaded;
  ASSERT_EQ(vouched, kStall);

  // Drops the child's request, so the single entry expected below belongs to the second download.
  road->files->clear_log();
  auto engine = road->engine();
  ASSERT_TRUE(engine);
  auto submitted = road->rt->block_on(engine->submit(task));
  ASSERT_TRUE(submitted && *submitted);
  auto end = road->handler->wait_end(task.resource_key);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->kind, "completed") << end->text;
  auto result = road->handler->result(task.resource_key);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->resumed);
  std::ifstream in(*result->path, std::ios::binary);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of bytes.
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), {}) == bytes) << "the file differs from the served bytes";
  const auto log = road->files->log();
  ASSERT_EQ(log.size(), 1u);
  // One partial reply starting at 262144 leaves 786432 bytes to fetch, and If-Match ties them to
  // the version already on disk.
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].offset, vouched);
  EXPECT_EQ(log[0].if_match, road->files->etag("model"));
}

}  // namespace
}  // namespace kavrel::download::testing
