/*
 * Checks how a language's RNNLM selection is stored and how running recognizers are made to pick
 * up a new one. The registry test registers, replaces and clears selections, and compares return
 * values and log lines. The invalidation test runs invalidate_rnnlm against a scripted engine,
 * which lists the streams with their models, answers which model is selected now, and records each
 * requested build. The two halves share no state.
 */
#include "engine/asr/rnnlm/rnnlm_registry.h"

#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/common/captured_log.h"

namespace {

using kavrel::asr::RnnlmRegistry;
using kavrel::asr::RnnlmSelection;
using kavrel::testing::CapturedLog;

TEST(RnnlmRegistry, RegisterReportsModelChangesAndAlwaysReplaces) {
  CapturedLog log(kavrel::log::Level::info);
  RnnlmRegistry r;
  EXPECT_TRUE(r.register_rnnlm("en", {"/m/en.onnx", std::nullopt, 0.5F, 0.0F}));
  // Same model path with a new LODR file and new scales: the result is false and nothing is
  // logged, yet the next line shows that the new values were stored.
  EXPECT_FALSE(r.register_rnnlm("en", {"/m/en.onnx", "/m/en.fst", 0.3F, -0.1F}));
  EXPECT_EQ(r.selection_for("en"), (RnnlmSelection{"/m/en.onnx", "/m/en.fst", 0.3F, -0.1F}));
  EXPECT_TRUE(r.register_rnnlm("en", {"/m/en2.onnx", "/m/en2.fst", 0.3F, -0.1F}));
  EXPECT_TRUE(r.register_rnnlm("ja", {"/m/ja.onnx", std::nullopt, 0.5F, 0.0F}));
  r.clear_rnnlm("en");
  r.clear_rnnlm("ko");  // nothing to clear: still logged
  EXPECT_EQ(r.selection_for("en"), std::nullopt);
  EXPECT_TRUE(r.selection_for("ja").has_value());
  const std::vector<std::string> expected = {
      "[RNNLM] Registered RNNLM for en (lodr=none): /m/en.onnx",
      "[RNNLM] Registered RNNLM for en (lodr=/m/en2.fst): /m/en2.onnx",
      "[RNNLM] Registered RNNLM for ja (lodr=none): /m/ja.onnx",
      "[RNNLM] Cleared RNNLM for en",
      "[RNNLM] Cleared RNNLM for ko",
  };
  EXPECT_EQ(log.snapshot(), expected);
}

// The engine's recognizer table and selector, scripted.
class ScriptedEngine : public kavrel::asr::RnnlmRebuildPorts {
 public:
  std::vector<std::pair<std::uint32_t, std::string>> table;
  // Kept apart from table so that a stream's selected model can differ from the one it runs. A
  // stream missing here makes model_for_stream throw, because it uses at().
  std::map<std::uint32_t, std::string> selected;
  std::vector<std::tuple<std::uint32_t, std::string, bool>> builds;

  void for_each_recognizer(const std::function<void(std::uint32_t, const std::string&)>& visit) override {
    for (const auto& [stream, model] : table) visit(stream, model);
  }
  std::string model_for_stream(std::uint32_t stream) override { return selected.at(stream); }
  // The language is the text before the first dash: "en-zipformer" gives "en", and "plain" has no
  // dash and so no language.
  std::optional<std::string> language_of_model(std::string_view model) override {
    const auto dash = model.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return std::string(model.substr(0, dash));
  }
  // Only records the request. The table stays as it was, so a second invalidation would see the
  // same streams.
  void ensure_recognizer(std::uint32_t stream, const std::string& model, bool quiet) override {
    builds.emplace_back(stream, model, quiet);
  }
};

TEST(InvalidateRnnlm, RebuildsStreamsOfTheLanguage) {
  CapturedLog log(kavrel::log::Level::info);
  ScriptedEngine e;
  e.table = {{1, "en-zipformer"}, {2, "ja-ctc"}, {3, "en-zipformer"}, {4, "plain"}};
  e.selected = {{1, "en-zipformer"}, {2, "ja-ctc"}, {3, "ko-zipformer"}, {4, "plain"}};

  // Streams 1 and 3 both run an "en" model, which gives 2. The streams of "ja" and of no language
  // are left out.
  EXPECT_EQ(kavrel::asr::invalidate_rnnlm(e, "en"), 2U);
  // Stream 3's selected model has moved to another language: counted, not rebuilt.
  const std::vector<std::tuple<std::uint32_t, std::string, bool>> builds = {{1, "en-zipformer", true}};
  EXPECT_EQ(e.builds, builds);

  EXPECT_EQ(kavrel::asr::invalidate_rnnlm(e, "fr"), 0U);  // no stream: no build, no line
  EXPECT_EQ(e.builds.size(), 1U);
  const std::vector<std::string> expected = {
      "[RNNLM] Invalidated 2 recognizer(s) for language 'en' (background swap)"};
  EXPECT_EQ(log.snapshot(), expected);
}

}  // namespace
