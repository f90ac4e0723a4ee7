// What is said while a lane's recognizer is being built again is heard, on the real
// openai/whisper-tiny (installed where the resource manager puts "asr/whisper-tiny") and the real
// Silero model, espeak-ng speech fed to the desktop stream in the router's 32 ms chunks, the
// engine building on its task runtime as a running session's does. The test holds the build permit
// to keep the new recognizer loading for as long as it needs:
// - the lane's language changes (English to German): a German sentence said while the German
//   recognizer loads is not heard by the English one; its final waits for the German one and
//   comes once it is in, in German;
// - the lane's recognizer is built again for its own language (a dictionary reload): the sentence
//   said meanwhile is heard by the recognizer in memory at once;
// - the new recognizer comes in while the sentence is said (fed at the pace of speech, so that
//   interims come due before it is in): the sentence is heard whole by it, as the same sentence
//   said with no change is;
// - the chosen model of the new language is not installed (its download under way) and
//   whisper-tiny stands in: the sentence's final waits for the chosen model and is decoded by it
//   once it lands (whisper-base's files, which the test links into the data folder), or, where it
//   does not come, by the stand-in once the wait ran out.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/runtime.h"
#include "core/text/edit_distance.h"
#include "engine/models/model_locations.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/runtimes/whisper_engine.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 512;  // the router's 32 ms
constexpr std::uint32_t kDesktop = 1;
constexpr const char* kGerman = "Wir brauchen mehr Munition.";
constexpr const char* kEnglish = "We need backup at the north tower.";
constexpr const char* kLongGerman = "Der Gegner kommt von links und wir brauchen sofort mehr Munition.";

std::string dump(const testing::CapturedLog& log) {
  std::string out;
  for (const auto& line : log.snapshot()) out += line + "\n";
  return out;
}

class SwapHearingReal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = test::data_folder_with_whisper_tiny("kavrel-swap-hearing-");
    ASSERT_TRUE(dir) << dir.error();
    data_.emplace(std::move(*dir));

    auto tasks = runtime::Runtime::create();
    ASSERT_TRUE(tasks) << "no task runtime";
    tasks_ = std::move(*tasks);
    selector_ = std::shared_ptr<stream::ModelSelector>(make_model_selector());
    selector_->set_stream_language("en", "en", "en");
    auto config = test::engine_config(places(), selector_);
    config.tasks = tasks_.get();
    // whisper-base is on its way for the German lane while downloading_, until fetch() links its
    // files into the data folder.
    config.models.coming = [this](std::string_view) -> std::optional<std::string> {
      if (!downloading_.load() || fetched_.load()) return std::nullopt;
      return "whisper_base_de";
    };
    engine_ = std::make_unique<engine::PipelineAsrEngine>(std::move(config));
    // As the session's audio start does: model switches swap in the background from now on.
    engine_->spawn_keepalive(true);
    ASSERT_EQ(engine_->model_for_stream(kDesktop), "whisper_tiny_en");
    // The lane's first recognizer is built in the background, while quiet comes.
    ASSERT_TRUE(feed_until([&] { return engine_->has_recognizer(kDesktop); })) << "whisper-tiny never came";
    ASSERT_EQ(running(), "whisper_tiny_en");
  }
  void TearDown() override {
    if (engine_) engine_->wait_for_builds();
    engine_.reset();
  }
  models::ModelPlaces places() const { return models::data_folder_places(data_->path()); }

  // espeak-ng speech of `text` in `voice`, then two seconds of quiet.
  std::vector<float> spoken(const std::string& text, const std::string& voice) {
    const fs::path dir = data_->path() / ("speech-" + std::to_string(made_++));
    fs::create_directories(dir);
    auto wav = test::write_speech_wav(text, dir, voice);
    EXPECT_TRUE(wav) << wav.error();
    if (!wav) return {};
    auto read = test::read_wav(*wav);
    EXPECT_TRUE(read) << read.error();
    if (!read) return {};
    std::vector<float> audio = std::move(read->samples);
    audio.resize(audio.size() + 2 * 16000, 0.0F);
    return audio;
  }
  // Feeds `audio` to the desktop stream, chunk by chunk, keeping its finals.
  void feed(const std::vector<float>& audio) {
    for (std::size_t at = 0; at + kChunk <= audio.size(); at += kChunk) take(std::span<const float>{audio}.subspan(at, kChunk));
  }
  // Feeds the chunks of `audio` from sample `from` to `to` as a capture brings them, one every 32 ms.
  void feed_paced(const std::vector<float>& audio, std::size_t from, std::size_t to) {
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = from; at + kChunk <= std::min(to, audio.size()); at += kChunk) {
      take(std::span<const float>{audio}.subspan(at, kChunk));
      next += 32ms;
      std::this_thread::sleep_until(next);
    }
  }
  // The model being downloaded lands: whisper-base's files, in the data folder.
  void fetch() {
    const fs::path base = test::deps_path("real-models/whisper-base");
    const fs::path asr = models::installed_asr_root(places());
    if (!fs::exists(asr / "whisper-base")) fs::create_directory_symlink(fs::canonical(base), asr / "whisper-base");
    fetched_ = true;
  }
  // The final of `audio` said with no change, on the lane's recognizer as it is now.
  std::string heard_without_change(const std::vector<float>& audio) {
    const std::size_t before = finals_.size();
    feed(audio);
    EXPECT_TRUE(feed_until([&] { return finals_.size() > before; }));
    return finals_.size() > before ? finals_.back().text : std::string{};
  }
  // Feeds quiet until `done` holds (the engine's builds and decodes run meanwhile), for at most
  // three minutes of audio; whether it held.
  bool feed_until(const std::function<bool()>& done) {
    const std::vector<float> quiet(kChunk, 0.0F);
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      take(quiet);
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  // The model of the desktop stream's recognizer, as its label names it.
  std::string running() const {
    const std::string label = engine_->recognizer_label(kDesktop).value_or("");
    return label.substr(0, label.find(' '));
  }
  void take(std::span<const float> chunk) {
    if (auto r = engine_->process_chunk(kDesktop, chunk); r && r->is_final) finals_.push_back(std::move(*r));
  }

  std::optional<testing::TempDir> data_;
  std::unique_ptr<runtime::Runtime> tasks_;
  std::shared_ptr<stream::ModelSelector> selector_;
  std::unique_ptr<engine::PipelineAsrEngine> engine_;
  std::vector<engine::StreamResult> finals_;
  int made_ = 0;
  std::atomic<bool> downloading_{false};
  std::atomic<bool> fetched_{false};
};

TEST_F(SwapHearingReal, ASentenceSaidWhileTheNewLanguagesRecognizerLoadsIsHeardByIt) {
  const auto german = spoken(kGerman, "de");
  ASSERT_FALSE(german.empty());
  testing::CapturedLog log(log::Level::info);
  {
    // The German recognizer waits for the build permit while the sentence is said and ends.
    std::unique_lock permit(engine::recognizer_build_lock());
    engine_->update_model_selection("en", "en", "de");
    ASSERT_EQ(engine_->model_for_stream(kDesktop), "whisper_tiny_de");
    EXPECT_TRUE(log.contains("Scheduling background swap for model switch")) << dump(log);
    feed(german);
    ASSERT_TRUE(feed_until([&] {
      const auto status = engine_->stream_status(kDesktop);
      return !finals_.empty() || (status && status->holding);
    })) << dump(log);
    EXPECT_TRUE(finals_.empty()) << "heard by the English recognizer: " << finals_.front().text;
    EXPECT_TRUE(log.contains("the utterance waits for whisper_tiny_de, the recognizer of the lane's new language"))
        << dump(log);
    EXPECT_EQ(running(), "whisper_tiny_en") << "the lane keeps its recognizer meanwhile";
  }
  // Once the German recognizer is in, the sentence's final comes, heard in German.
  ASSERT_TRUE(feed_until([&] { return !finals_.empty(); })) << dump(log);
  EXPECT_EQ(running(), "whisper_tiny_de");
  ASSERT_EQ(finals_.size(), 1U) << "one final for the one sentence";
  EXPECT_FALSE(finals_[0].text.empty());
  EXPECT_EQ(finals_[0].recognizer_language, "de") << finals_[0].text;
  EXPECT_TRUE(log.contains("Background swap committed for stream 1 -> whisper_tiny_de")) << dump(log);
  EXPECT_FALSE(log.contains("no line is shown for it")) << dump(log);

  // The next sentence goes straight to the German recognizer.
  feed(german);
  ASSERT_TRUE(feed_until([&] { return finals_.size() >= 2; })) << dump(log);
  EXPECT_EQ(finals_.size(), 2U);
  EXPECT_EQ(finals_.back().recognizer_language, "de");
}

TEST_F(SwapHearingReal, ASentenceSaidWhileTheLanesRecognizerIsBuiltAgainIsHeardAtOnce) {
  const auto english = spoken(kEnglish, "en");
  ASSERT_FALSE(english.empty());
  testing::CapturedLog log(log::Level::info);
  {
    // A dictionary reload builds the lane's recognizer again for its own language; the build
    // waits for the permit while the sentence is said, and the recognizer in memory hears it.
    std::unique_lock permit(engine::recognizer_build_lock());
    engine_->ensure_recognizer(kDesktop, "whisper_tiny_en", true);
    feed(english);
    ASSERT_TRUE(feed_until([&] { return !finals_.empty(); })) << dump(log);
    ASSERT_EQ(finals_.size(), 1U);
    EXPECT_LE(2 * text::edit_distance(test::words_of(kEnglish), test::words_of(finals_[0].text)),
              test::words_of(kEnglish).size())
        << "heard: " << finals_[0].text;
    EXPECT_FALSE(log.contains("the utterance waits for")) << dump(log);
  }
  engine_->wait_for_builds();
  EXPECT_TRUE(log.contains("Background swap committed for stream 1 -> whisper_tiny_en")) << dump(log);
}

TEST_F(SwapHearingReal, ASentenceWhoseNewRecognizerComesInWhileItIsSaidIsHeardWholeByIt) {
  const auto german = spoken(kLongGerman, "de");
  ASSERT_FALSE(german.empty());
  testing::CapturedLog log(log::Level::info);
  {
    // The German recognizer waits for the build permit while the sentence's first half is said.
    std::unique_lock permit(engine::recognizer_build_lock());
    engine_->update_model_selection("en", "en", "de");
    ASSERT_EQ(engine_->model_for_stream(kDesktop), "whisper_tiny_de");
    feed_paced(german, 0, german.size() * 2 / 5);
  }
  // It comes in while the rest is said.
  engine_->wait_for_builds();
  feed_paced(german, german.size() * 2 / 5, german.size());
  ASSERT_TRUE(feed_until([&] { return !finals_.empty(); })) << dump(log);
  ASSERT_EQ(finals_.size(), 1U) << "one final for the one sentence";
  const std::string swapped = finals_[0].text;
  EXPECT_EQ(finals_[0].recognizer_language, "de") << swapped;
  EXPECT_EQ(running(), "whisper_tiny_de");

  // The same sentence said with no change: the swap's final has its beginning, its end and most of its words.
  const std::string plain = heard_without_change(german);
  ASSERT_FALSE(plain.empty()) << dump(log);
  EXPECT_EQ(test::words_missed(plain, swapped), "")
      << "with the change: " << swapped << "\nwithout: " << plain << "\n" << dump(log);
  EXPECT_FALSE(log.contains("no line is shown for it")) << dump(log);
}

// The German model the lane takes (whisper-base here) is being downloaded while whisper-tiny
// stands in: the sentence said after the pick waits for it and is decoded by it once it is in; a
// sentence whose model does not come is decoded by the stand-in once the wait has run out.
TEST_F(SwapHearingReal, ASentenceSaidWhileTheLanesModelDownloadsWaitsForIt) {
  const auto german = spoken(kLongGerman, "de");
  ASSERT_FALSE(german.empty());
  struct Case {
    const char* name;
    bool lands;  // the download ends a second and a half after the sentence
  };
  // The lane runs base on two cores, which it takes once installed without measuring it first.
  ::setenv("KAVREL_TEST_COMPUTER", "cores=2", 1);
  struct Unset {
    ~Unset() { ::unsetenv("KAVREL_TEST_COMPUTER"); }
  } unset;
  downloading_ = true;
  for (const Case c : {Case{"it does not come", false}, Case{"it lands", true}}) {
    SCOPED_TRACE(c.name);
    engine_->update_model_selection("en", "en", "en");
    ASSERT_TRUE(feed_until([&] { return running() == "whisper_tiny_en"; }));
    finals_.clear();
    testing::CapturedLog log(log::Level::info);
    engine_->update_model_selection("en", "en", "de");
    ASSERT_EQ(engine_->model_for_stream(kDesktop), "whisper_tiny_de");
    feed_paced(german, 0, german.size());
    feed_paced(std::vector<float>(24'000, 0.0F), 0, 24'000);
    EXPECT_TRUE(finals_.empty()) << "decoded by the stand-in: " << finals_.front().text << "\n" << dump(log);
    EXPECT_TRUE(log.contains("the utterance waits for whisper_base_de")) << dump(log);
    EXPECT_EQ(running(), "whisper_tiny_de") << "the stand-in is in meanwhile";
    if (c.lands) fetch();
    const auto waited = std::chrono::steady_clock::now();
    ASSERT_TRUE(feed_until([&] { return !finals_.empty(); })) << dump(log);
    ASSERT_EQ(finals_.size(), 1U);
    const std::string heard = finals_[0].text;
    EXPECT_EQ(finals_[0].recognizer_language, "de") << heard;
    if (c.lands) {
      EXPECT_EQ(running(), "whisper_base_de") << "decoded by the model that came";
      EXPECT_FALSE(log.contains("is still on its way")) << dump(log);
    } else {
      EXPECT_EQ(running(), "whisper_tiny_de");
      EXPECT_TRUE(log.contains("whisper_base_de is still on its way 8 s after the language change's first utterance"))
          << dump(log);
      EXPECT_GE(std::chrono::steady_clock::now() - waited, 5s) << "the stand-in decoded before the wait ran out";
    }
    const std::string plain = heard_without_change(german);
    ASSERT_FALSE(plain.empty()) << dump(log);
    EXPECT_EQ(test::words_missed(plain, heard), "")
        << "with the change: " << heard << "\nwithout: " << plain << "\n" << dump(log);
  }
}

}  // namespace
}  // namespace kavrel::asr
