#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/asr/stream/sentence_segmenter.h"
#include "loop_fixture.h"

namespace kavrel::pipeline::loop {
namespace {

class NoSplits final : public asr::stream::Segmenter {
 public:
  std::vector<asr::stream::SplitPoint> segment(std::string_view, std::optional<std::string_view>) override {
    return {};
  }
};

// Answers the two look-ups and the build as scripted.
class ScriptedSegmenters final : public SegmenterSource {
 public:
  bool present = true;
  bool complete = true;
  bool builds = true;
  // Calls in the order they arrive, with "-" for a look-up or build without a provider, so a test
  // compares order, count and arguments at once.
  std::vector<std::string> calls;

  std::optional<asr::stream::SegmenterConfig> find_config(std::optional<std::string> provider) override {
    calls.push_back("find " + provider.value_or("-"));
    // An incomplete model fails only the look-up that names a provider. With present true and
    // complete false, "find -" succeeds and "find cpu" finds nothing, which plays a model that
    // disappears between the two.
    if (!present || (provider && !complete)) return std::nullopt;
    asr::stream::SegmenterConfig c;
    c.model_path = "seg/model.onnx";
    c.provider = provider;
    return c;
  }
  std::expected<std::shared_ptr<asr::stream::Segmenter>, std::string> build(
      const asr::stream::SegmenterConfig& config) override {
    // The provider is noted from the config, so "build seg/model.onnx cpu" proves that the second
    // look-up's config is built; the first one's would end in "-".
    calls.push_back("build " + config.model_path.string() + " " + config.provider.value_or("-"));
    if (!builds) return std::unexpected(std::string("bad model"));
    return std::make_shared<NoSplits>();
  }
  std::filesystem::path segmenters_dir() override { return "seg"; }
};

class NotedInstall final : public SegmenterInstall {
 public:
  // Adds one entry per call, true for a real segmenter and false for null, so the length of the
  // list also shows how often the engine was told.
  void set_neural_segmenter(std::shared_ptr<asr::stream::Segmenter> s) override { installed.push_back(s != nullptr); }
  std::vector<bool> installed;
};

TEST(ResultLoopSetUp, NeuralSegmenterByWhatIsOnDisk) {
  struct Case {
    const char* name;
    bool present;
    bool complete;
    bool builds;
    bool with_engine;
    std::vector<std::string> calls;
    bool segmenter;
  };
  const std::vector<Case> cases = {
      {"no model", false, true, true, true, {"find -"}, false},
      {"gone at the second look-up", true, false, true, true, {"find -", "find cpu"}, false},
      {"build fails", true, true, false, true, {"find -", "find cpu", "build seg/model.onnx cpu"}, false},
      {"built", true, true, true, true, {"find -", "find cpu", "build seg/model.onnx cpu"}, true},
      {"built without an engine", true, true, true, false, {"find -", "find cpu", "build seg/model.onnx cpu"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedSegmenters>();
    source->present = c.present;
    source->complete = c.complete;
    source->builds = c.builds;
    auto engine = std::make_shared<NotedInstall>();
    LoopInputs in;
    in.segmenters = source;
    // The engine exists in every case but is handed over only here; without it the list must stay
    // empty while the loop still holds its segmenter.
    if (c.with_engine) in.engine = engine;
    ResultLoop loop(std::move(in));
    EXPECT_EQ(source->calls, c.calls);
    EXPECT_EQ(loop.segmenter() != nullptr, c.segmenter);
    // The engine is always told, an absent segmenter included.
    const std::vector<bool> expected =
        c.with_engine ? std::vector<bool>{c.segmenter} : std::vector<bool>{};
    EXPECT_EQ(engine->installed, expected);
  }
}

TEST(ResultLoopSetUp, RealSearchWithoutModelFilesFindsNothing) {
  const auto dir = std::filesystem::temp_directory_path() / "kavrel_loop_no_segmenters";
  std::filesystem::create_directories(dir);
  auto engine = std::make_shared<NotedInstall>();
  LoopInputs in;
  in.segmenters = sat_segmenters(dir);
  in.engine = engine;
  ResultLoop loop(std::move(in));
  EXPECT_EQ(loop.segmenter(), nullptr);
  // Exactly one false entry: the engine was told once, with null.
  EXPECT_EQ(engine->installed, std::vector<bool>{false});
  std::filesystem::remove_all(dir);
}

// Rewrites "teh" as "the".
class FixTeh final : public results::HotwordCorrector {
 public:
  std::shared_ptr<const void> snapshot() const override { return snap_; }
  void rebuild() override {}
  results::Corrected apply(std::string_view text, std::string_view) const override {
    std::string out(text);
    std::size_t n = 0;
    // The search resumes after the replaced word, and both words have three letters, so later
    // positions do not shift. "teh teh" is changed at 0 and 4, giving a count of 2.
    for (auto at = out.find("teh"); at != std::string::npos; at = out.find("teh", at + 3), ++n) out.replace(at, 3, "the");
    return {out, n};
  }

 private:
  std::shared_ptr<const void> snap_ = std::make_shared<int>(1);
};

TEST(ResultLoopSetUp, CorrectorFromTheHotwordsCleansResults) {
  LoopInputs in;
  auto sink = std::make_shared<testing::KeptEvents>();
  in.host = sink;
  int builds = 0;
  in.corrector = [&builds]() -> std::optional<CorrectorBuild> {
    ++builds;
    return CorrectorBuild{std::make_shared<FixTeh>(), 1};
  };
  ResultLoop loop(std::move(in));
  // Checked before any result is handled, so the one build must come from the constructor.
  EXPECT_EQ(builds, 1);
  loop.handle(testing::result(0, false, "teh flag"));
  EXPECT_EQ(sink->named("asr-result").at(0)["Partial"]["text"], "the flag");

  // A manager without content leaves the text as it is.
  LoopInputs none;
  auto sink2 = std::make_shared<testing::KeptEvents>();
  none.host = sink2;
  none.corrector = []() -> std::optional<CorrectorBuild> { return std::nullopt; };
  ResultLoop loop2(std::move(none));
  loop2.handle(testing::result(0, false, "teh flag"));
  EXPECT_EQ(sink2->named("asr-result").at(0)["Partial"]["text"], "teh flag");
}

TEST(ResultLoopSetUp, VoiceOutBindingOnlyWithAHost) {
  for (bool with_host : {true, false}) {
    SCOPED_TRACE(with_host);
    auto voice = std::make_shared<testing::NotedVoiceOut>();
    int starts = 0;
    LoopInputs in;
    if (with_host) in.host = std::make_shared<testing::KeptEvents>();
    in.start_voice_out = [&] {
      ++starts;
      return voice;
    };
    {
      // The inner scope destroys the loop before the counts are read, so the expected stop has to
      // happen by the end of its destruction.
      ResultLoop loop(std::move(in));
    }
    EXPECT_EQ(starts, with_host ? 1 : 0);
    EXPECT_EQ(voice->stops, with_host ? 1 : 0);
  }
}

}  // namespace
}  // namespace kavrel::pipeline::loop
