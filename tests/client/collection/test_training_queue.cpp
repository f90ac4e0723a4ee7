// The training-sample queue file and the reader of the engine's samples.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/training_sample/outlet.h"
#include "client/training_sample/queue_file.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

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
  QueueFile file(dir.path() / kQueueFileName);
  EXPECT_TRUE(file.load().empty());
  ASSERT_TRUE(file.save({sample("s1", "u1"), sample("s2", std::nullopt)}));
  const auto text = slurp(file.path());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("attempts":0,"owner":"u1"},)"), std::string::npos) << text;
  const auto back = QueueFile(file.path()).load();
  ASSERT_EQ(back.size(), 2U);
  EXPECT_EQ(back[0].owner, "u1");
  EXPECT_FALSE(back[1].owner);
  EXPECT_EQ(back[1].queued_at, 17U);
  // Defaults of a file written without the counters.
  put(file.path(), kOne);
  const auto one = file.load();
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].attempts, 0U);
  EXPECT_EQ(one[0].queued_at, 0U);
}

TEST(TrainingQueueFile, AnUnreadableFileIsKeptAsideNotReplaced) {
  const std::string one(kOne);
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cut short", one.substr(0, one.size() - 9)},
      {"not an array", R"({"sample_id":"s1"})"},
      {"an element without a required text", R"([{"sample_id":"s1","source_text":"a"}])"},
      {"a repeated key", one.substr(0, 2) + R"("attempts":1,"attempts":2,)" + one.substr(2)},
      {"a wrong type", std::string(kOne).replace(one.find(R"("owner":"u1")"), 12, R"("attempts":"1")")},
      {"an out-of-range number", std::string(kOne).replace(one.find(R"("owner":"u1")"), 12, R"("attempts":-3)")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = kavrel::testing::TempDir::create().value();
    const fs::path path = dir.path() / kQueueFileName;
    put(path, c.text);
    kavrel::testing::CapturedLog log(log::Level::warn);
    QueueFile file(path);
    EXPECT_TRUE(file.load().empty());
    EXPECT_TRUE(log.contains("[TRAIN-SUB] unreadable training queue kept aside as "));
    ASSERT_TRUE(file.save({sample("s9", std::nullopt)}));
    const auto aside = kept_aside(dir.path());
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(slurp(aside[0]), c.text);  // the user's bytes, untouched
    ASSERT_EQ(QueueFile(path).load().size(), 1U);
  }
}

TEST(TrainingQueueFile, SavingIsRefusedWhileAnUnreadableFileCannotBeMoved) {
  auto dir = kavrel::testing::TempDir::create().value();
  const fs::path path = dir.path() / kQueueFileName;
  fs::create_directory(path);  // something that is not a file stands in the way
  put(path / "keep", "x");
  QueueFile file(path);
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
