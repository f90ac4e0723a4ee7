// The acquisition queue's files and bounds: names that sort oldest first,
// 300 pending files of at most 30 days, 50 failed ones, and a purge that takes
// everything but the folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "client/telemetry/acquisition/queue.h"
#include "client/telemetry/update_events/queue.h"
#include "tests/support/common/temp_dir.h"

namespace acq = kavrel::client::acquisition;
namespace acq_q = kavrel::client::acquisition::queue;
namespace stdfs = std::filesystem;
using kavrel::client::update_events::queue::list_queue_dir;

namespace {

// All but the id is fixed, so the stored text can be written out in full. The download id is left
// unset and is expected as null.
acq::Event acq_event_named(std::string id) {
  acq::Event e;
  e.event_id = std::move(id);
  e.event_name = "auth_viewed";
  e.event_timestamp = "2026-01-01T00:00:00.000Z";
  e.install_id = std::string(64, 'a');
  e.app_version = "0.19.2";
  e.properties = kavrel::json::Value::object();
  return e;
}

// Sets the access and modification times together; a negative age puts them in the future. The
// ASSERT leaves this helper alone, so the calling test goes on after a failure.
void acq_age_file(const stdfs::path& p, std::int64_t seconds_ago) {
  const auto now = ::time(nullptr);
  struct timespec times[2] = {{now - seconds_ago, 0}, {now - seconds_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Each test gets a fresh temporary folder. The queue folder inside it is not created here, so the
// first write has to make it.
class AcquisitionQueue : public ::testing::Test {
 protected:
  stdfs::path dir() const { return tmp_.path() / "acquisition"; }
  kavrel::testing::TempDir tmp_ = kavrel::testing::TempDir::create("acq-queue-").value();
};

}  // namespace

TEST_F(AcquisitionQueue, WritesOneCompactPrivateFilePerEvent) {
  // 13 digits of milliseconds, padded to 15 in the file name, so that sorting by name is sorting
  // by time.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1738311302123));
  ASSERT_TRUE(acq_q::enqueue_at(dir(), acq_event_named("id-1"), at));
  const auto files = list_queue_dir(dir() / "pending");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "001738311302123-id-1.json");
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            R"({"event_id":"id-1","event_name":"auth_viewed","event_timestamp":"2026-01-01T00:00:00.000Z",)"
            R"("install_id":")" + std::string(64, 'a') +
                R"(","download_id":null,"app_version":"0.19.2","properties":{}})");
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "pending").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Before 1970: the name starts with fifteen zeros.
  ASSERT_TRUE(acq_q::enqueue_at(dir(), acq_event_named("id-0"), std::chrono::system_clock::time_point(std::chrono::seconds(-5))));
  // Five seconds before 1970 is held at zero instead of giving a minus sign, so this file sorts
  // first and is found at index 0.
  EXPECT_EQ(list_queue_dir(dir() / "pending")[0].filename(), "000000000000000-id-0.json");
}

TEST_F(AcquisitionQueue, PendingKeeps300FilesOfAtMost30Days) {
  for (int i = 0; i < 300; ++i) {
    // n0 is the oldest at 1000 seconds, n299 the newest at 701. All are far below 30 days, so what
    // goes next goes because of the count.
    const auto at = std::chrono::system_clock::now() - std::chrono::seconds(1000 - i);
    ASSERT_TRUE(acq_q::enqueue_at(dir(), acq_event_named("n" + std::to_string(i)), at));
  }
  EXPECT_EQ(list_queue_dir(dir() / "pending").size(), 300u);
  ASSERT_TRUE(acq_q::enqueue(dir(), acq_event_named("last")));
  const auto files = list_queue_dir(dir() / "pending");
  ASSERT_EQ(files.size(), 300u);
  EXPECT_NE(files.front().filename().string().find("-n1.json"), std::string::npos) << "the oldest went";

  // Ages: exactly 30 days stays (a second of slack for the clock), a day more goes, the future stays.
  acq_age_file(files[0], 2592000 - 1);
  acq_age_file(files[1], 2592000 + 86400);
  acq_age_file(files[2], -86400);
  std::ofstream(dir() / "pending" / "000000000000001-x.json.tmp") << "{";
  acq_q::enforce_bounds(dir());
  const auto after = list_queue_dir(dir() / "pending");
  // One of the 300 was too old; the count alone was within its limit.
  EXPECT_EQ(after.size(), 299u);
  EXPECT_EQ(after[0], files[0]);
  EXPECT_EQ(after[1], files[2]);
  EXPECT_TRUE(stdfs::exists(dir() / "pending" / "000000000000001-x.json.tmp")) << "never listed, never bounded";
}

TEST_F(AcquisitionQueue, FailedKeepsThe50NewestAndPurgeTakesBothFolders) {
  // The files are written by hand here, without enqueue, so the folder has to be made first.
  stdfs::create_directories(dir() / "pending");
  // One more than the limit, numbered 0 to 50. Number 0 is dropped when the last is marked, which
  // leaves 1 as the oldest.
  for (int i = 0; i < 51; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%015d-f.json", i);
    std::ofstream(dir() / "pending" / name) << "{}";
    // Moves the file out of the pending folder, which is empty after the loop, and keeps its name.
    acq_q::mark_failed(dir(), dir() / "pending" / name);
  }
  const auto failed = list_queue_dir(dir() / "failed");
  ASSERT_EQ(failed.size(), 50u);
  EXPECT_EQ(failed.front().filename(), "000000000000001-f.json");
  EXPECT_TRUE(list_queue_dir(dir() / "pending").empty());

  acq_q::purge(dir());
  EXPECT_FALSE(stdfs::exists(dir() / "pending"));
  EXPECT_FALSE(stdfs::exists(dir() / "failed"));
  EXPECT_TRUE(stdfs::exists(dir()));
  acq_q::purge(tmp_.path() / "never-made");  // silently nothing
}
