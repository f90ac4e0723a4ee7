// The sealed OCR sample buffer on a real folder: gates, sealing and binding,
// the daily allowance, the size cap, the uploader's listing, claims and
// progress marks, removal and purge.

#include "client/screen_capture/ocr_sample_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/json/io.h"
#include "tests/client/screen_capture/sample_buffer_fixture.h"
#include "tests/support/common/temp_dir.h"
#include "tests/client/updater/file_size_limit.h"

namespace fsys = std::filesystem;
using namespace kavrel::client;
using namespace kavrel::client::screen_capture;
namespace json = kavrel::json;

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNoon = 20000 * kDay + 43200;

std::string id_n(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

OcrImageSample sample(const std::string& id) {
  OcrImageSample s;
  s.sample_id = id;
  s.ocr_session_id = "run-1";
  s.kind = "region";
  s.trigger = "random";
  s.captured_at = "2026-12-20T16:00:00Z";
  s.image_format = "png";
  s.width = 4;
  s.height = 2;
  s.source_width = 1920;
  s.source_height = 1080;
  s.display = {1920, 1080, 1.0};
  s.region_in_monitor = {0.1, 0.6, 0.2, 0.2};
  s.ocr_engine = "local";
  s.model_version = "1";
  s.lines = {SampleLine{"Alice: secret words", 0.9F, std::nullopt, true, std::nullopt, true}};
  return s;
}

const std::vector<std::uint8_t> kImage = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8};

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> names_in(const fsys::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

struct BufferTest : ::testing::Test {
  kavrel::testing::SampleBufferFixture store;
  std::int64_t now = kNoon;
  std::shared_ptr<OcrSampleBuffer> buffer = store.open([this] { return now; });
  fsys::path dir = buffer->dir();

  void sign_in(std::string user = "user-1") {
    buffer->set_owner_provider([user] { return std::optional(user); });
  }
  void put(const std::string& id) {
    auto stored = buffer->enqueue(sample(id), kImage);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(*stored);
  }
};

}  // namespace

TEST_F(BufferTest, NothingIsWrittenWithoutAnAccountOrWhileSwitchedOff) {
  auto stored = buffer->enqueue(sample(id_n(1)), kImage);  // the provider installed at start answers none
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  sign_in();
  store.enabled->store(false);
  ASSERT_TRUE(buffer->try_reserve_daily());
  stored = buffer->enqueue(sample(id_n(1)), kImage);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  EXPECT_TRUE(names_in(dir).empty());  // not even "daily.json"
  EXPECT_FALSE(buffer->under_daily_cap());
}

TEST_F(BufferTest, SamplesAreSealedBoundToTheirIdAndRoleAndReadBack) {
  sign_in();
  const std::string a = id_n(1), b = id_n(2);
  put(a);
  put(b);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{a + ".img", a + ".meta", b + ".img", b + ".meta", "index.json",
                                                  "daily.json"}));
  EXPECT_EQ(fsys::status(dir).permissions() & fsys::perms::all, fsys::perms::owner_all);
  // Nothing of the text or the image is in the clear.
  EXPECT_EQ(slurp(dir / (a + ".meta")).find("secret words"), std::string::npos);
  EXPECT_EQ(slurp(dir / (a + ".img")).find("PNG"), std::string::npos);

  EXPECT_EQ(*buffer->read_image(a), kImage);
  EXPECT_EQ(*buffer->read_metadata(a), sample(a));
  const auto index = buffer->index();
  ASSERT_EQ(index.size(), 2U);
  EXPECT_EQ(index[0].sample_id, a);
  EXPECT_EQ(index[0].created_at, static_cast<std::uint64_t>(kNoon));
  EXPECT_EQ(index[0].image_bytes, kImage.size());
  EXPECT_EQ(index[0].disk_bytes, fsys::file_size(dir / (a + ".img")) + fsys::file_size(dir / (a + ".meta")));
  EXPECT_EQ(index[0].owner, "user-1");

  // Another sample's file under this name, or the image read as metadata: refused.
  fsys::copy_file(dir / (b + ".meta"), dir / (a + ".meta"), fsys::copy_options::overwrite_existing);
  auto moved = buffer->read_metadata(a);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, OcrBufferError::Kind::Cipher);
  EXPECT_EQ(moved.error().message(), "ocr sample buffer encryption/decryption failed");
  fsys::copy_file(dir / (b + ".img"), dir / (b + ".meta"), fsys::copy_options::overwrite_existing);
  EXPECT_EQ(buffer->read_metadata(b).error().kind, OcrBufferError::Kind::Cipher);

  // The same id stored again replaces its entry.
  put(a);
  const auto again = buffer->index();
  EXPECT_EQ(std::ranges::count(again, a, &BufferedSample::sample_id), 1);
}

TEST_F(BufferTest, ADiskFullWhileSealingKeepsTheStoredSamples) {
  sign_in();
  const std::string a = id_n(1), b = id_n(2);
  put(a);
  const std::vector<std::uint8_t> big(64 * 1024, 0x5A);
  {
    kavrel::testing::FileSizeLimit full(16 * 1024);
    ASSERT_TRUE(full.ok());
    auto stored = buffer->enqueue(sample(b), big);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, OcrBufferError::Kind::Io) << stored.error().message();
  }
  // The index still lists only what was stored whole, which reads back; no temporary file is left.
  const auto index = buffer->index();
  ASSERT_EQ(index.size(), 1U);
  EXPECT_EQ(index[0].sample_id, a);
  EXPECT_EQ(*buffer->read_image(a), kImage);
  for (const auto& name : names_in(dir))
    EXPECT_TRUE(name == "index.json" || name == "daily.json" || name.starts_with(a)) << name;
  // With room again the next sample is stored as usual.
  put(b);
  EXPECT_EQ(buffer->index().size(), 2U);
}

TEST_F(BufferTest, IdsThatAreNotSampleIdsNeverBecomeFileNames) {
  sign_in();
  for (const std::string& bad : std::vector<std::string>{"../index", "", "00000000-0000-4000-8000-00000000000A", id_n(1) + "/x"}) {
    SCOPED_TRACE(bad);
    auto stored = buffer->enqueue(sample(bad), kImage);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, OcrBufferError::Kind::Encoding);
    EXPECT_FALSE(buffer->read_image(bad));
    EXPECT_FALSE(buffer->remove(bad));
  }
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(BufferTest, SixtySamplesADayAndTheCountSurvivesARestart) {
  sign_in();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(buffer->try_reserve_daily(now)) << i;
  EXPECT_FALSE(buffer->under_daily_cap());
  EXPECT_FALSE(buffer->try_reserve_daily(now));
  put(id_n(1));  // writes the counter
  EXPECT_EQ(*json::from_text<ocr_buffer::DailyBudget>(slurp(dir / "daily.json")),
            (ocr_buffer::DailyBudget{20000, 60}));
  auto reopened = *OcrSampleBuffer::open(dir, store.enabled, store.keychain, [this] { return now; });
  EXPECT_FALSE(reopened->try_reserve_daily(now));
  EXPECT_TRUE(reopened->try_reserve_daily(now + kDay / 2));  // the next UTC day
  EXPECT_TRUE(reopened->under_daily_cap());
}

TEST_F(BufferTest, TheSizeCapEvictsTheOldestSampleWhoseUploadHasNotBegun) {
  sign_in();
  // Two samples on file: an old one already uploading, a newer one not.
  put(id_n(1));
  put(id_n(2));
  ASSERT_TRUE(buffer->mark_bytes_uploaded(id_n(1), "up-1", std::nullopt));
  const std::uint64_t one = buffer->index()[0].disk_bytes;  // every sample here has the same size
  auto fill_to = [&](std::uint64_t total) {
    // Sizes as the index records them: the first two share what the third leaves.
    auto entries = buffer->index();
    entries[0].created_at = 10;
    entries[1].created_at = 20;
    entries[0].disk_bytes = (total - one) / 2;
    entries[1].disk_bytes = total - one - entries[0].disk_bytes;
    std::string text = "[" + *json::to_text(entries[0]) + "," + *json::to_text(entries[1]) + "]";
    std::ofstream(dir / "index.json", std::ios::trunc) << text;
  };
  fill_to(OcrSampleBuffer::kMaxDiskBytes);
  put(id_n(3));
  EXPECT_EQ(buffer->index().size(), 3U);  // exactly at the cap: all kept
  ASSERT_TRUE(buffer->remove(id_n(3)));

  fill_to(OcrSampleBuffer::kMaxDiskBytes + 1);
  put(id_n(3));
  const auto left = buffer->index();
  ASSERT_EQ(left.size(), 2U);
  EXPECT_EQ(left[0].sample_id, id_n(1));  // older, but its upload has begun
  EXPECT_EQ(left[1].sample_id, id_n(3));
  EXPECT_FALSE(fsys::exists(dir / (id_n(2) + ".img")));
  EXPECT_FALSE(fsys::exists(dir / (id_n(2) + ".meta")));
}

TEST_F(BufferTest, PendingClaimsAndProgressMarks) {
  sign_in();
  put(id_n(1));
  now += 5;
  put(id_n(2));
  now += 5;
  put(id_n(3));
  now += 5;
  put(id_n(4));
  EXPECT_EQ(buffer->bump_attempts(id_n(1)), 1U);
  fsys::remove(dir / (id_n(4) + ".meta"));  // a sample cut short is not listed, but stays indexed
  auto claim = buffer->claim(id_n(3));
  ASSERT_TRUE(claim);
  EXPECT_FALSE(buffer->claim(id_n(3)));

  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : buffer->pending()) out.push_back(e.sample_id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{id_n(2), id_n(1)}));  // untried first
  EXPECT_EQ(buffer->index().size(), 4U);
  claim.reset();
  EXPECT_TRUE(buffer->claim(id_n(3)));  // the claim ended with its holder (and the temporary above at once)
  EXPECT_EQ(ids(), (std::vector<std::string>{id_n(2), id_n(3), id_n(1)}));

  ASSERT_TRUE(buffer->mark_bytes_uploaded(id_n(2), "up-2", "etag-2"));
  ASSERT_TRUE(buffer->mark_metadata_posted(id_n(2)));
  const auto e = buffer->index()[1];
  EXPECT_EQ(e.sample_id, id_n(2));
  EXPECT_EQ(e.upload_id, "up-2");
  EXPECT_EQ(e.etag, "etag-2");
  EXPECT_TRUE(e.metadata_posted);

  // Unknown ids: nothing written; the attempt count tells the uploader to give up.
  fsys::remove(dir / "index.json");
  ASSERT_TRUE(buffer->mark_metadata_posted(id_n(9)));
  EXPECT_EQ(buffer->bump_attempts(id_n(9)), 4'294'967'295U);
  ASSERT_TRUE(buffer->remove(id_n(9)));
  EXPECT_FALSE(fsys::exists(dir / "index.json"));
}

TEST_F(BufferTest, AnUnreadableIndexReadsEmpty) {
  sign_in();
  put(id_n(1));
  for (const char* text : {"{}", "not json", R"([{"sample_id":"a","sample_id":"b","created_at":1,"disk_bytes":1,"image_bytes":1}])",
                           R"([{"sample_id":"a"}])"}) {
    SCOPED_TRACE(text);
    std::ofstream(dir / "index.json", std::ios::trunc) << text;
    EXPECT_TRUE(buffer->index().empty());
    EXPECT_TRUE(buffer->pending().empty());
  }
}

TEST_F(BufferTest, PurgeDeletesSamplesAndTheIndexButKeepsTheDayCounter) {
  sign_in();
  put(id_n(1));
  put(id_n(2));
  kavrel::testing::write_file(dir / "index.json.123.tmp");
  kavrel::testing::write_file(dir / "notes.txt");
  kavrel::testing::write_file(dir / ".img");
  ASSERT_TRUE(buffer->purge_all());
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"daily.json", "notes.txt", ".img"}));
  EXPECT_TRUE(buffer->pending().empty());
  put(id_n(3));  // still usable afterwards
  EXPECT_EQ(buffer->pending().size(), 1U);
}
