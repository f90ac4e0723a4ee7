#include "client/audio/audio_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/fs/read_file.h"
#include "tests/client/audio/support.h"
#include "tests/client/updater/file_size_limit.h"

namespace kavrel::client::audio {
namespace {

namespace stdfs = std::filesystem;
using testing::BufferFixture;
using testing::wav_bytes;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const stdfs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> files_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AudioBuffer, ClipsAreSealedOnDiskAndReadBack) {
  BufferFixture f;
  const auto wav = wav_bytes(5000, 'Q');
  ASSERT_TRUE(f.buffer->enqueue_for("USER-1 ", "clip-1", wav, "de", 0.9F));
  const std::string plain(wav.begin(), wav.end());
  for (const auto& name : files_in(f.buffer_dir())) {
    const std::string content = slurp(f.buffer_dir() / name);
    EXPECT_EQ(content.find("RIFF"), std::string::npos) << name;
    EXPECT_EQ(content.find(plain.substr(100, 64)), std::string::npos) << name;
  }
  EXPECT_EQ(stdfs::file_size(f.buffer_dir() / "clip-1.bin"), wav.size() + 28);
  // The player's recordings: a folder and files of this user's only.
  EXPECT_EQ(stdfs::status(f.buffer_dir()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status(f.buffer_dir() / "clip-1.bin").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(slurp(f.buffer_dir() / "index.json"),
            R"([{"sample_ref":"clip-1","language":"de","confidence":0.9,"created_at":1700000000,"bytes":5000,)"
            R"("completed":false,"link_attempts":0,"owner":"user-1"}])");
  auto pending = f.buffer->pending();
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(f.buffer->read_clip(pending[0]), wav);
  // The file is bound to its name: moved under another reference it does not open.
  stdfs::copy_file(f.buffer_dir() / "clip-1.bin", f.buffer_dir() / "clip-2.bin");
  BufferedClip other = pending[0];
  other.sample_ref = "clip-2";
  EXPECT_EQ(f.buffer->read_clip(other).error().message(), "audio buffer encryption/decryption failed");
}

TEST(AudioBuffer, ClipsThatMayNotBeKeptAreDroppedQuietly) {
  struct Row {
    const char* name;
    std::optional<std::string> account;
    std::optional<std::string> owner;
    bool consent;
    bool stored;
  };
  const Row rows[] = {
      {"nobody signed in", std::nullopt, "user-1", true, false},
      {"another account's clip", "user-1", "user-2", true, false},
      {"consent off", "user-1", "user-1", false, false},
      {"owner differs in case and spaces only", "user-1", "  User-1\t", true, true},
      {"no owner recorded", "user-1", std::nullopt, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BufferFixture f;
    f.account = row.account;
    f.signals->consent = row.consent;
    ASSERT_TRUE(f.buffer->enqueue_for(row.owner, "c1", wav_bytes(10), "en", 0.5F));
    EXPECT_EQ(stdfs::exists(f.buffer_dir() / "c1.bin"), row.stored);
    EXPECT_EQ(f.pending_refs().size(), row.stored ? 1U : 0U);
  }
}

TEST(AudioBuffer, ReferencesThatCouldLeaveTheFolderAreRefused) {
  BufferFixture f;
  for (const char* ref : {"../escape", "a/b", "..", ".hidden", "", "a\\b", "x..y"}) {
    auto r = f.buffer->enqueue_for(std::nullopt, ref, wav_bytes(10), "en", 0.5F);
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().message(), "audio buffer io error: invalid clip reference");
  }
  EXPECT_FALSE(stdfs::exists(f.dir.path() / "escape.bin"));
  EXPECT_EQ(files_in(f.buffer_dir()), std::vector<std::string>{});
}

TEST(AudioBuffer, TheSameReferenceTwiceKeepsTheNewerClip) {
  BufferFixture f;
  f.add("c1", 10);
  f.add("c1", 20);
  auto pending = f.buffer->pending();
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(pending[0].bytes, 20U);
  EXPECT_EQ(f.buffer->read_clip(pending[0])->size(), 20U);
  EXPECT_EQ(files_in(f.buffer_dir()), (std::vector<std::string>{"c1.bin", "index.json"}));
}

TEST(AudioBuffer, AnUnreadableIndexIsKeptAsideNotOverwritten) {
  for (std::string_view bad : {std::string_view("{not json"),
                               std::string_view(R"([{"sample_ref":"old","language":"en","created_at":1,"bytes":3}])"),
                               std::string_view(R"([] trailing)")}) {
    SCOPED_TRACE(bad);
    BufferFixture f;
    write(f.buffer_dir() / "index.json", bad);
    EXPECT_TRUE(f.buffer->pending().empty());
    const auto aside = f.buffer_dir() / "index.json.unreadable-1700000000";
    ASSERT_TRUE(stdfs::exists(aside));
    EXPECT_EQ(slurp(aside), bad);
    f.clock += 5;
    f.add("new", 10);
    EXPECT_EQ(f.pending_refs(), std::vector<std::string>{"new"});
    EXPECT_EQ(slurp(aside), bad);
  }
}

TEST(AudioBuffer, ProgressIsRecordedAndReadBack) {
  BufferFixture f;
  f.add("c1", 10);
  ASSERT_TRUE(f.buffer->mark_bytes_uploaded("c1", "up-1", "etag-1"));
  ASSERT_TRUE(f.buffer->mark_completed("c1"));
  EXPECT_EQ(f.buffer->bump_link_attempts("c1"), 1U);
  auto c = f.buffer->pending().at(0);
  EXPECT_EQ(c.upload_id, "up-1");
  EXPECT_EQ(c.etag, "etag-1");
  EXPECT_TRUE(c.completed);
  EXPECT_EQ(c.link_attempts, 1U);
  ASSERT_TRUE(f.buffer->mark_bytes_uploaded("c1", "up-2", std::nullopt));
  EXPECT_EQ(f.buffer->pending().at(0).etag, std::nullopt);
  EXPECT_EQ(slurp(f.buffer_dir() / "index.json").find("\"etag\""), std::string::npos);

  const std::string before = slurp(f.buffer_dir() / "index.json");
  EXPECT_EQ(f.buffer->bump_link_attempts("unknown"), 4294967295U);
  EXPECT_TRUE(f.buffer->mark_completed("unknown"));
  EXPECT_EQ(slurp(f.buffer_dir() / "index.json"), before);
}

TEST(AudioBuffer, PendingOrdersByFailedLinksThenAgeAndSkipsClaimedAndMissingClips) {
  BufferFixture f;
  f.add("old-linked-once", 10);
  f.add("a", 10);
  f.add("b", 10);
  f.add("gone", 10);
  f.add("c", 10);
  f.buffer->bump_link_attempts("old-linked-once");
  stdfs::remove(f.buffer_dir() / "gone.bin");
  auto claim = f.buffer->claim("b");
  ASSERT_TRUE(claim);
  EXPECT_FALSE(f.buffer->claim("b"));
  EXPECT_EQ(f.pending_refs(), (std::vector<std::string>{"a", "c", "old-linked-once"}));
  claim.reset();
  EXPECT_TRUE(f.buffer->claim("b"));
  EXPECT_EQ(f.pending_refs(), (std::vector<std::string>{"a", "b", "c", "old-linked-once"}));
}

TEST(AudioBuffer, TheByteCapEvictsOldestUnstartedClipsFirst) {
  struct Row {
    const char* name;
    std::uint64_t cap;
    std::vector<std::string> uploaded;  // clips with an upload id
    std::optional<std::string> claimed;
    std::vector<std::string> left;      // after adding "new" (40 bytes)
  };
  // a, b, c of 10 bytes each, oldest first; then "new" of 40.
  const Row rows[] = {
      {"exactly at the cap", 70, {}, std::nullopt, {"a", "b", "c", "new"}},
      {"one over", 69, {}, std::nullopt, {"b", "c", "new"}},
      {"uploaded clips go last", 69, {"a"}, std::nullopt, {"a", "c", "new"}},
      {"a clip in upload is kept", 69, {}, "a", {"a", "c", "new"}},
      {"the clip just added is kept", 45, {"a", "b", "c"}, std::nullopt, {"new"}},
      {"everything else started or claimed", 45, {"a", "b"}, "c", {"c", "new"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BufferFixture f(row.cap);
    for (const char* ref : {"a", "b", "c"}) f.add(ref, 10);
    for (const auto& ref : row.uploaded) ASSERT_TRUE(f.buffer->mark_bytes_uploaded(ref, "up-" + ref, std::nullopt));
    std::optional<ClipClaim> claim;
    if (row.claimed) claim = f.buffer->claim(*row.claimed);
    f.add("new", 40);
    claim.reset();
    auto left = f.pending_refs();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, row.left);
    for (const char* ref : {"a", "b", "c"})
      EXPECT_EQ(stdfs::exists(f.buffer_dir() / (std::string(ref) + ".bin")),
                std::find(row.left.begin(), row.left.end(), ref) != row.left.end())
          << ref;
  }
}

TEST(AudioBuffer, RemoveAndPurge) {
  BufferFixture f;
  f.add("a", 10);
  f.add("b", 10);
  ASSERT_TRUE(f.buffer->remove("a"));
  ASSERT_TRUE(f.buffer->remove("never-there"));
  EXPECT_EQ(f.pending_refs(), std::vector<std::string>{"b"});
  write(f.buffer_dir() / "index.json.tmp", "x");
  write(f.buffer_dir() / "notes.txt", "x");
  write(f.buffer_dir() / "index.json.unreadable-5", "x");
  ASSERT_TRUE(f.buffer->purge_all());
  EXPECT_EQ(files_in(f.buffer_dir()), (std::vector<std::string>{"index.json.tmp", "notes.txt"}));
  EXPECT_TRUE(f.buffer->pending().empty());
}

TEST(AudioBuffer, ADiskFullWhileSealingKeepsWhatWasStored) {
  BufferFixture f;
  f.add("kept", 1000);
  const auto index_before = slurp(f.buffer_dir() / "index.json");
  struct Row {
    const char* name;
    std::size_t clip_bytes;
    rlim_t room;  // bytes a file may hold
  };
  const Row rows[] = {
      {"the clip does not fit", 40 * 1024, 8 * 1024},
      {"the clip fits, the index does not", 100, static_cast<rlim_t>(index_before.size() + 20)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      kavrel::testing::FileSizeLimit full(row.room);
      ASSERT_TRUE(full.ok());
      auto r = f.buffer->enqueue_for("user-1", "late", wav_bytes(row.clip_bytes), "en", 0.9F);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("audio buffer io error: ")) << r.error().message();
    }
    // Nothing half-written: no temporary file, the index as it was, the stored clip still opens.
    for (const auto& name : files_in(f.buffer_dir())) EXPECT_TRUE(name == "index.json" || name.ends_with(".bin")) << name;
    EXPECT_EQ(slurp(f.buffer_dir() / "index.json"), index_before);
    auto pending = f.buffer->pending();
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(f.buffer->read_clip(pending[0]), wav_bytes(1000));
  }
  // With room again the next clip is stored as usual.
  f.add("next", 100);
  EXPECT_EQ(f.pending_refs(), (std::vector<std::string>{"kept", "next"}));
}

TEST(AudioBuffer, CreationFailsWithoutAUsableKey) {
  auto dir = *kavrel::testing::TempDir::create();
  auto consent = std::make_shared<std::atomic<bool>>(true);
  auto kc = std::make_shared<platform::keychain::MemoryKeychain>();
  ASSERT_TRUE(kc->set("kavrel-cloud", "audio_buffer_key", "AAAAAAAAAAAAAAAAAAAAAA=="));
  AudioBuffer::Options options;
  options.keychain = kc;
  auto made = AudioBuffer::create(dir.path() / "b", consent, options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "audio buffer key has unexpected length");
  kc->fail_with({platform::keychain::Error::Kind::NoService, "no keychain service"});
  made = AudioBuffer::create(dir.path() / "b", consent, options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "audio buffer keyring error: no keychain service");
}

}  // namespace
}  // namespace kavrel::client::audio
