// The training-sample queue file and the reader of the engine's samples.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/training_sample/outlet.h"
#include "client/training_sample/queue_file.h"
#include "tests/client/collection/queue_seal_fixture.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/client/updater/file_size_limit.h"

namespace kavrel::client::training_sample {
namespace {

namespace fs = std::filesystem;
using json::Value;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// `text` as the queue seals it.
std::string sealed(const std::string& text) { return as_text(*kavrel::testing::queue_seal().seal(text)); }

// What the sealed file holds, opened.
std::string opened(const fs::path& p) {
  const std::string raw = slurp(p);
  auto text = kavrel::testing::queue_seal().open({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
  return text.value_or("<does not open>");
}

QueueFile queue_file(const fs::path& p) { return QueueFile(p, kavrel::testing::queue_seal()); }

std::vector<fs::path> kept_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("queue.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

QueuedSample sample(std::string id, std::optional<std::string> owner) {
  QueuedSample q;
  q.sample_id = std::move(id);
  q.source_text = "hola";
  q.translated_text = "hi";
  q.source_lang = "es";
  q.target_lang = "en";
  q.processing_mode = "cloud";
  q.queued_at = 17;
  q.owner = std::move(owner);
  return q;
}

constexpr const char* kOne =
    R"([{"sample_id":"s1","source_text":"a","translated_text":"b","source_lang":"es","target_lang":"en",)"
    R"("processing_mode":"cloud","owner":"u1"}])";

TEST(TrainingQueueFile, SavedSamplesLoadBackAndAMissingFileIsEmpty) {
  auto dir = kavrel::testing::TempDir::create().value();
  QueueFile file = queue_file(dir.path() / kQueueFileName);
  EXPECT_TRUE(file.load().empty());
  ASSERT_TRUE(file.save({sample("s1", "u1"), sample("s2", std::nullopt)}));
  // Nothing of the transcripts is on disk in the clear.
  EXPECT_EQ(slurp(file.path()).find("hola"), std::string::npos);
  const auto text = opened(file.path());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("attempts":0,"owner":"u1"},)"), std::string::npos) << text;
  const auto back = queue_file(file.path()).load();
  ASSERT_EQ(back.size(), 2U);
  EXPECT_EQ(back[0].owner, "u1");
  EXPECT_FALSE(back[1].owner);
  EXPECT_EQ(back[1].queued_at, 17U);
  // Defaults of a file written without the counters.
  put(file.path(), sealed(kOne));
  const auto one = file.load();
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].attempts, 0U);
  EXPECT_EQ(one[0].queued_at, 0U);
}

TEST(TrainingQueueFile, AnUnreadableFileIsKeptAsideNotReplaced) {
  const std::string one(kOne);
  std::string flipped = sealed(one);
  flipped[flipped.size() / 2] ^= 0x01;
  platform::keychain::MemoryKeychain other_keychain;
  auto other_key = collection::BlobCipher::from_keyring(other_keychain, collection::kTrainingQueueKeyAccount);
  ASSERT_TRUE(other_key);
  auto our_key = collection::BlobCipher::from_keyring(kavrel::testing::queue_keychain(), collection::kTrainingQueueKeyAccount);
  ASSERT_TRUE(our_key);
  struct Case {
    const char* name;
    std::string bytes;  // as they stand on disk
  };
  const std::vector<Case> cases = {
      {"cut short", sealed(one.substr(0, one.size() - 9))},
      {"not an array", sealed(R"({"sample_id":"s1"})")},
      {"an element without a required text", sealed(R"([{"sample_id":"s1","source_text":"a"}])")},
      {"a repeated key", sealed(one.substr(0, 2) + R"("attempts":1,"attempts":2,)" + one.substr(2))},
      {"a wrong type", sealed(std::string(kOne).replace(one.find(R"("owner":"u1")"), 12, R"("attempts":"1")"))},
      {"an out-of-range number", sealed(std::string(kOne).replace(one.find(R"("owner":"u1")"), 12, R"("attempts":-3)"))},
      {"empty", ""},
      {"a sealed file cut short", sealed(one).substr(0, 40)},
      {"one byte of the sealed file changed", flipped},
      {"sealed under another role", as_text(*our_key->encrypt_bound(collection::as_bytes(one), collection::as_bytes("audio:s1")))},
      {"sealed under another key", as_text(*collection::queue_seal(*other_key).seal(one))},
      {"in the clear but no queue", one.substr(0, one.size() - 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = kavrel::testing::TempDir::create().value();
    const fs::path path = dir.path() / kQueueFileName;
    put(path, c.bytes);
    kavrel::testing::CapturedLog log(log::Level::warn);
    QueueFile file = queue_file(path);
    EXPECT_TRUE(file.load().empty());
    EXPECT_TRUE(log.contains("[TRAIN-SUB] unreadable training queue kept aside as "));
    ASSERT_TRUE(file.save({sample("s9", std::nullopt)}));
    const auto aside = kept_aside(dir.path());
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(slurp(aside[0]), c.bytes);  // the user's bytes, untouched
    ASSERT_EQ(queue_file(path).load().size(), 1U);
  }
}

TEST(TrainingQueueFile, AQueueKeptInTheClearByAnEarlierVersionIsReadAndSealedInPlace) {
  auto dir = kavrel::testing::TempDir::create().value();
  const fs::path path = dir.path() / kQueueFileName;
  put(path, kOne);
  kavrel::testing::CapturedLog log(log::Level::info);
  QueueFile file = queue_file(path);
  const auto list = file.load();
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].sample_id, "s1");
  EXPECT_EQ(list[0].owner, "u1");
  EXPECT_TRUE(log.contains("[TRAIN-SUB] training queue of 1 sample(s) kept in the clear by an earlier version; sealing it"));
  EXPECT_EQ(slurp(path).find("sample_id"), std::string::npos);  // sealed at once, before any change
  EXPECT_NE(opened(path).find(R"("sample_id":"s1")"), std::string::npos);
  EXPECT_TRUE(kept_aside(dir.path()).empty());
  EXPECT_EQ(queue_file(path).load().size(), 1U);
}

TEST(TrainingQueueFile, RemovingAllTakesTheCopiesKeptAsideToo) {
  auto dir = kavrel::testing::TempDir::create().value();
  const fs::path path = dir.path() / kQueueFileName;
  put(path, "garbage");
  QueueFile file = queue_file(path);
  EXPECT_TRUE(file.load().empty());
  ASSERT_TRUE(file.save({sample("s1", "u1")}));
  ASSERT_EQ(kept_aside(dir.path()).size(), 1U);
  put(dir.path() / "other.json", "{}");
  ASSERT_TRUE(file.remove_all());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(kept_aside(dir.path()).empty());
  EXPECT_TRUE(fs::exists(dir.path() / "other.json"));  // only the queue's own files go
  EXPECT_TRUE(file.remove_all());                       // nothing left: still success
}

TEST(TrainingQueueFile, ADiskFullWhileSealingLeavesTheQueueAsItWas) {
  auto dir = kavrel::testing::TempDir::create().value();
  const fs::path path = dir.path() / kQueueFileName;
  QueueFile file = queue_file(path);
  ASSERT_TRUE(file.save({sample("s1", "u1"), sample("s2", "u1")}));
  const std::string before = slurp(path);
  std::vector<QueuedSample> more;
  for (int i = 0; i < 200; ++i) more.push_back(sample("n" + std::to_string(i), "u1"));
  {
    kavrel::testing::FileSizeLimit full(before.size() + 64);
    ASSERT_TRUE(full.ok());
    EXPECT_FALSE(file.save(more));
  }
  // The old queue still opens: not cut short, not set aside as unreadable, no temporary file left.
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(queue_file(path).load().size(), 2U);
  EXPECT_TRUE(kept_aside(dir.path()).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TrainingQueueFile, SavingIsRefusedWhileAnUnreadableFileCannotBeMoved) {
  auto dir = kavrel::testing::TempDir::create().value();
  const fs::path path = dir.path() / kQueueFileName;
  fs::create_directory(path);  // something that is not a file stands in the way
  put(path / "keep", "x");
  QueueFile file = queue_file(path);
  EXPECT_TRUE(file.load().empty());
  EXPECT_FALSE(file.save({sample("s1", std::nullopt)}));
  EXPECT_EQ(slurp(path / "keep"), "x");
}

TEST(EngineSampleReader, QueuesWhatReadsAndLogsWhatDoesNot) {
  std::vector<std::string> sent;
  Outlet outlet;
  outlet.send = [&sent](ops::records::PendingSample s) {
    sent.push_back(s.sample_id);
    return true;
  };
  const Value good = Value::parse(
      R"({"sample_id":"s1","source_text":"a","translated_text":"b","source_lang":"es","target_lang":"en",)"
      R"("processing_mode":"cloud","collection_metadata":{"asr_confidence":0.5,"segment_kind":"final"}})");
  EXPECT_TRUE(queue_engine_sample(&outlet, good));
  EXPECT_EQ(sent, std::vector<std::string>{"s1"});

  struct Case {
    Value payload;
    const char* logged;
  };
  Value no_mode = good;
  no_mode.erase("processing_mode");
  Value bad_metadata = good;
  bad_metadata["collection_metadata"]["asr_confidence"] = "high";
  const std::vector<Case> cases = {
      {no_mode, "[TRAIN-SUB] unreadable engine sample: missing field `processing_mode`"},
      {bad_metadata, "[TRAIN-SUB] unreadable engine sample: invalid type: string \"high\", expected f32"},
      {Value("s1"), "[TRAIN-SUB] unreadable engine sample: invalid type: string \"s1\", expected struct PendingSample"},
  };
  for (const auto& c : cases) {
    kavrel::testing::CapturedLog log(log::Level::warn);
    EXPECT_FALSE(queue_engine_sample(&outlet, c.payload));
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
  }
  EXPECT_EQ(sent.size(), 1U);
  // Without an outlet a readable sample is dropped quietly.
  EXPECT_FALSE(queue_engine_sample(nullptr, good));
}

}  // namespace
}  // namespace kavrel::client::training_sample
