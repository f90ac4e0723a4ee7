// What this processor measured of each Whisper model: the figures kept in the data folder's file,
// per processor and count of cores, and the measurement an installed model gets the first time
// the catalogue considers it, on the real whisper-tiny (scripts/bootstrap's link) installed as
// a larger model's folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/recognizers/whisper_pace.h"
#include "engine/models/model_locations.h"
#include "engine/models/pace_store.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path tiny_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "whisper-tiny"; }

nlohmann::json read_json(const fs::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in, nullptr, false);
}

// The figures outlive the process in the file, for this processor and this count of cores only;
// a figure of another processor in the file is kept when this one records; a damaged file counts
// as empty and is written anew.
TEST(WhisperPace, TheFiguresAreKeptPerProcessorAndCoresAndADamagedFileIsWrittenAnew) {
  auto dir = testing::TempDir::create("kavrel-whisper-pace-");
  ASSERT_TRUE(dir) << dir.error();
  const fs::path file = models::pace_store::file_in(dir->path());
  const models::WhisperModel& small = models::whisper_model_of_size("small");
  const models::WhisperModel& turbo = models::whisper_model_of_size("large-v3-turbo");
  {
    std::ofstream out(file);
    out << R"({"measured": [{"processor": "Another Processor [avx2] x8", "model": "small", "decode_s": 0.7}]})";
  }
  models::pace_store::forget_all();
  models::pace_store::use_file(file);
  EXPECT_EQ(models::pace_store::measured(small, 8), std::nullopt) << "another processor's figure is not this one's";
  ASSERT_TRUE(models::pace_store::record(small, 8, 0.41));
  ASSERT_TRUE(models::pace_store::record(turbo, 8, 0.63));
  ASSERT_TRUE(models::pace_store::record(small, 4, 0.44));

  models::pace_store::forget_all();  // as a new process
  models::pace_store::use_file(file);
  EXPECT_FLOAT_EQ(models::pace_store::measured(small, 8).value_or(0), 0.41F);
  EXPECT_FLOAT_EQ(models::pace_store::measured(turbo, 8).value_or(0), 0.63F);
  EXPECT_FLOAT_EQ(models::pace_store::measured(small, 4).value_or(0), 0.44F);
  EXPECT_EQ(models::pace_store::measured(turbo, 4), std::nullopt);
  const auto doc = read_json(file);
  ASSERT_TRUE(doc.is_object()) << "the file is JSON";
  EXPECT_EQ(doc["measured"].size(), 4U);
  EXPECT_NE(doc.dump().find("Another Processor [avx2] x8"), std::string::npos) << doc.dump();

  {
    std::ofstream out(file);
    out << R"({"measured": [{"processor": )";
  }
  models::pace_store::forget_all();
  models::pace_store::use_file(file);
  EXPECT_EQ(models::pace_store::measured(small, 8), std::nullopt);
  ASSERT_TRUE(models::pace_store::record(small, 8, 0.4));
  EXPECT_TRUE(read_json(file).is_object()) << "written anew";
  models::pace_store::forget_all();
}

// The fixed decode runs on the real model and takes time; a folder without its decoder is refused
// in words that name it.
TEST(WhisperPace, TheFixedDecodeRunsOnTheModelAndABrokenFolderIsRefused) {
  test::use_bundled_onnxruntime();
  const fs::path tiny = tiny_dir();
  auto seconds = whisper_pace::measure({tiny, tiny / "encoder.onnx", tiny / "decoder.onnx", tiny / "tokens.txt"}, 2);
  ASSERT_TRUE(seconds) << seconds.error();
  EXPECT_GT(*seconds, 0.0);
  auto broken = whisper_pace::measure({tiny, tiny / "encoder.onnx", tiny / "missing.onnx", tiny / "tokens.txt"}, 2);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("missing.onnx"), std::string::npos) << broken.error();
}

// A larger model than the defaults, installed and not measured on this processor: the first look
// of the catalogue at the language measures it in the background, and the figure is kept in the
// data folder's file and counts from then on. (Whisper tiny's files stand in as small's.)
TEST(WhisperPace, AnInstalledLargerModelIsMeasuredTheFirstTimeItIsConsideredAndTheFigureKept) {
  test::use_bundled_onnxruntime();
  auto dir = testing::TempDir::create("kavrel-whisper-pace-");
  ASSERT_TRUE(dir) << dir.error();
  const models::ModelPlaces places = models::data_folder_places(dir->path());
  const fs::path small = models::installed_asr_root(places) / "whisper-small";
  fs::create_directories(small);
  for (const char* file : {"encoder.onnx", "decoder.onnx", "tokens.txt"}) fs::copy_file(tiny_dir() / file, small / file);
  models::pace_store::forget_all();
  const models::WhisperModel& model = models::whisper_model_of_size("small");
  ASSERT_EQ(models::this_computer().decode_s[models::whisper_index(model)], 0.0F);

  (void)sherpa_config::catalogue_entry(places, "de");
  const fs::path file = models::pace_store::file_in(places.data_dir);
  bool kept = false;
  for (auto end = std::chrono::steady_clock::now() + 120s; !kept && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    kept = models::this_computer().decode_s[models::whisper_index(model)] > 0.0F;
  }
  ASSERT_TRUE(kept) << "small was not measured";
  const auto doc = read_json(file);
  ASSERT_TRUE(doc.is_object()) << file;
  ASSERT_EQ(doc["measured"].size(), 1U) << doc.dump();
  EXPECT_EQ(doc["measured"][0]["model"], "small");
  EXPECT_EQ(doc["measured"][0]["processor"], models::pace_store::processor_key(models::this_computer().cores));
  models::pace_store::forget_all();
}

}  // namespace
}  // namespace kavrel::asr
