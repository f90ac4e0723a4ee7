// The RNNLM selections over a real model folder: which layer wins with gaming
// mode off, on, and with a game; which events change which languages; the
// format warning; refused game ids; the folder's place.

#include "engine/asr/rnnlm/lifecycle.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::rnnlm {
namespace {

using kavrel::testing::CapturedLog;
using kavrel::testing::TempDir;
using kavrel::testing::write_file;
using Strings = std::vector<std::string>;

// Gives a test its own empty model folder. The folder is held in an optional because creating it
// can fail, and that failure has to be reported from SetUp, where assertions work.
class RnnlmLifecycleTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so root() is not reached while dir_
  // is still empty.
  void SetUp() override {
    auto made = TempDir::create("kavrel-rnnlm-");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
  }
  std::filesystem::path root() const { return dir_->path(); }
  std::string at(const std::string& relative) const { return (root() / relative).string(); }
  // Only a path is passed, so these tests rest on file names and places, not on what a model file
  // contains.
  void put(const std::string& relative) const { write_file(root() / relative); }

  // What a selection should be: its file below the root, its LODR file, game and layer.
  struct Expected {
    std::string model;
    std::optional<std::string> lodr;
    std::optional<std::string> game;
    RnnlmSource source;
  };
  // Compares one language's selection with the wanted one, where an empty want means that no
  // selection may exist. The language and the step name go into the messages because the callers
  // run this in a loop.
  void expect(const RnnlmLifecycle& lifecycle, const std::string& language, const std::optional<Expected>& want,
              const std::string& when) const {
    auto got = lifecycle.selection_for_language(language);
    if (!want) {
      EXPECT_FALSE(got.has_value()) << language << " " << when << ": " << (got ? got->model_path : "");
      return;
    }
    // A fatal assertion leaves only this helper. It protects the dereferences below, while the
    // calling test goes on with its next check.
    ASSERT_TRUE(got.has_value()) << language << " " << when;
    EXPECT_EQ(got->model_path, at(want->model)) << language << " " << when;
    // Both sides are optionals, so a missing LODR file has to come back as no value, and an empty
    // path would fail.
    EXPECT_EQ(got->lodr_fst_path, want->lodr ? std::optional(at(*want->lodr)) : std::nullopt) << language << " " << when;
    EXPECT_EQ(got->game, want->game) << language << " " << when;
    EXPECT_EQ(got->source, want->source) << language << " " << when;
    // The two scales are the same for every layer, which is why Expected has no fields for them.
    EXPECT_FLOAT_EQ(got->scale, 0.1F);
    EXPECT_FLOAT_EQ(got->lodr_scale, -0.25F);
  }

  std::optional<TempDir> dir_;
};

// Walks one lifecycle through a chain of events and checks the full state after each. The steps
// build on one another, so moving or removing one changes what the later ones should expect.
TEST_F(RnnlmLifecycleTest, SelectionsFollowGamingModeAndTheGameLayerByLayer) {
  // "ja" is served by an offline recognizer (rescore model), "en" by a streaming one.
  put("games/valorant/ja/rescore.int8.onnx");
  put("games/valorant/en/with-state.int8.onnx");
  put("games/valorant/en/rescore.int8.onnx");  // the wrong format for "en": never chosen
  put("gaming/ja/rescore.int8.onnx");
  // The gaming layer is the only one with a LODR file for "ja". The "ja" selections of the base
  // and per-game layers therefore expect none, which shows that the file is taken from the chosen
  // model's own folder and not borrowed from another layer.
  put("gaming/ja/2gram.fst");
  put("base/ja/rescore.int8.onnx");
  put("base/en/with-state.int8.onnx");
  put("base/en/2gram.fst");
  put("base/de/with-state.int8.onnx");  // "de" needs the rescore model: none

  const Expected ja_base{"base/ja/rescore.int8.onnx", std::nullopt, std::nullopt, RnnlmSource::Base};
  const Expected ja_gaming{"gaming/ja/rescore.int8.onnx", "gaming/ja/2gram.fst", std::nullopt, RnnlmSource::Gaming};
  const Expected ja_game{"games/valorant/ja/rescore.int8.onnx", std::nullopt, "valorant", RnnlmSource::PerGame};
  const Expected en_base{"base/en/with-state.int8.onnx", "base/en/2gram.fst", std::nullopt, RnnlmSource::Base};
  // The same rule for "en": base/en has a 2gram.fst, but the per-game selection has no LODR file
  // because games/valorant/en has none.
  const Expected en_game{"games/valorant/en/with-state.int8.onnx", std::nullopt, "valorant", RnnlmSource::PerGame};

  RnnlmLifecycle lifecycle(root());
  struct Step {
    const char* what;
    std::function<Strings()> event;
    // The languages whose selection the event changed, in the order returned: "en" comes before
    // "ja".
    Strings changed;
    std::optional<Expected> ja, en;
    bool gaming;
    std::optional<std::string> game;
  };
  // "gaming on" changes only "ja", because there is no gaming/en folder and "en" stays on base.
  // Closing the game leaves gaming mode on, so "ja" falls back to the gaming layer and not to
  // base. "gaming off" while a game runs also forgets the game, so both languages return to base.
  // Repeating an init or a close reports no change.
  const std::vector<Step> steps = {
      {"first init", [&] { return lifecycle.init_all_languages(); }, {"en", "ja"}, ja_base, en_base, false, {}},
      {"second init", [&] { return lifecycle.init_all_languages(); }, {}, ja_base, en_base, false, {}},
      {"gaming on", [&] { return lifecycle.on_gaming_mode_changed(true); }, {"ja"}, ja_gaming, en_base, true, {}},
      {"game detected", [&] { return lifecycle.on_game_detected("valorant"); }, {"en", "ja"}, ja_game, en_game, true,
       "valorant"},
      {"game closed", [&] { return lifecycle.on_game_closed(); }, {"en", "ja"}, ja_gaming, en_base, true, {}},
      {"closed again", [&] { return lifecycle.on_game_closed(); }, {}, ja_gaming, en_base, true, {}},
      {"game again", [&] { return lifecycle.on_game_detected("valorant"); }, {"en", "ja"}, ja_game, en_game, true,
       "valorant"},
      {"gaming off", [&] { return lifecycle.on_gaming_mode_changed(false); }, {"en", "ja"}, ja_base, en_base, false,
       {}},
  };
  for (const Step& step : steps) {
    // This call is what moves the lifecycle on, so it has to come before the state checks below.
    EXPECT_EQ(step.event(), step.changed) << step.what;
    expect(lifecycle, "ja", step.ja, step.what);
    expect(lifecycle, "en", step.en, step.what);
    // "de" has a model file in the base layer, but of the format its recognizer can't use, so it
    // must stay without a selection through all the steps.
    expect(lifecycle, "de", std::nullopt, step.what);
    EXPECT_EQ(lifecycle.gaming(), step.gaming) << step.what;
    EXPECT_EQ(lifecycle.current_game(), step.game) << step.what;
  }
}

// Checks the exact log lines, then two edge cases of what counts as a change: a LODR file that
// appears, and a model that goes away.
TEST_F(RnnlmLifecycleTest, EventsLogWhatChangedAndALodrFileAloneIsNoChange) {
  put("base/ja/rescore.int8.onnx");
  put("base/en/with-state.int8.onnx");
  put("games/valorant/ja/rescore.int8.onnx");
  RnnlmLifecycle lifecycle(root());
  {
    // Each block has its own capture, so a snapshot holds only the lines of the calls in that
    // block.
    CapturedLog log(log::Level::info);
    EXPECT_EQ(lifecycle.init_all_languages(), (Strings{"en", "ja"}));
    EXPECT_EQ(lifecycle.init_all_languages(), Strings{});
    // The first init logs one line per changed language and then a summary. The second changes
    // nothing, so only its heading is added.
    EXPECT_EQ(log.snapshot(), (Strings{
                                  "[RNNLM] Initializing selections for all supported languages",
                                  "RNNLM for en: base (game=None, gaming_mode=false)",
                                  "RNNLM for ja: base (game=None, gaming_mode=false)",
                                  "RNNLM selections changed for: [\"en\", \"ja\"]",
                                  "[RNNLM] Initializing selections for all supported languages",
                              }));
  }
  {
    // Detecting a game turns gaming mode on by itself: the lines show gaming_mode=true although no
    // call switched it on. The second close finds no game and logs nothing. Switching gaming off
    // logs its heading alone, because "ja" was already back on base.
    CapturedLog log(log::Level::info);
    lifecycle.on_game_detected("valorant");
    lifecycle.on_game_closed();
    lifecycle.on_game_closed();
    lifecycle.on_gaming_mode_changed(false);
    EXPECT_EQ(log.snapshot(), (Strings{
                                  "RNNLM: game detected: valorant",
                                  "RNNLM for ja: per-game (game=Some(\"valorant\"), gaming_mode=true)",
                                  "RNNLM selections changed for: [\"ja\"]",
                                  "RNNLM: game closed: valorant",
                                  "RNNLM for ja: base (game=None, gaming_mode=true)",
                                  "RNNLM selections changed for: [\"ja\"]",
                                  "RNNLM: gaming mode changed to false",
                              }));
  }
  // A LODR file that appears beside the same model is taken at the next
  // decision without counting as a change.
  put("base/ja/2gram.fst");
  EXPECT_EQ(lifecycle.init_all_languages(), Strings{});
  // Stops the test here if there is no selection, since the next line dereferences it.
  ASSERT_TRUE(lifecycle.selection_for_language("ja"));
  EXPECT_EQ(lifecycle.selection_for_language("ja")->lodr_fst_path, at("base/ja/2gram.fst"));
  // A model that disappears is a change to none.
  std::filesystem::remove(root() / "base/en/with-state.int8.onnx");
  EXPECT_EQ(lifecycle.init_all_languages(), Strings{"en"});
  EXPECT_FALSE(lifecycle.selection_for_language("en"));
}

// With gaming off, a model of the wrong format is passed over without a word. With gaming on, the
// same file causes one warning, and in both cases the language has no selection.
TEST_F(RnnlmLifecycleTest, AModelOfTheOtherFormatIsReportedOnlyWhileGaming) {
  put("base/ja/with-state.int8.onnx");
  const std::string warning =
      "RNNLM for ja present as Streaming (" + at("base/ja/with-state.int8.onnx") +
      ") but the recognizer needs Offline (rescore.int8.onnx). Re-export the model in the matching format. "
      "Acoustic-only decoding for now.";
  RnnlmLifecycle lifecycle(root());
  {
    CapturedLog log(log::Level::warn);
    EXPECT_EQ(lifecycle.init_all_languages(), Strings{});
    EXPECT_EQ(log.snapshot(), Strings{});
  }
  // Opened after the first capture has closed, so the exact comparison below shows that the
  // warning comes from the switch to gaming and appears once.
  CapturedLog log(log::Level::warn);
  // No language is reported as changed, because "ja" had no selection before the switch and has
  // none after it.
  EXPECT_EQ(lifecycle.on_gaming_mode_changed(true), Strings{});
  EXPECT_EQ(log.snapshot(), Strings{warning});
  EXPECT_FALSE(lifecycle.selection_for_language("ja"));
}

TEST_F(RnnlmLifecycleTest, OnlySupportedCodesAnswerAndARefusedGameIdNamesNoFolder) {
  // A usable file name in place for "ru" shows that a folder on disk is not enough to make a
  // language supported.
  put("base/ru/rescore.int8.onnx");
  put("base/en/with-state.int8.onnx");
  put("escape/ja/rescore.int8.onnx");  // what "games/../escape" would reach
  put("gaming/ja/rescore.int8.onnx");
  RnnlmLifecycle lifecycle(root());
  lifecycle.init_all_languages();
  // Codes have to match exactly: "EN" and "en-US" get no answer even though "en" has a selection.
  for (const char* code : {"ru", "ko", "EN", "en-US", ""}) EXPECT_FALSE(lifecycle.selection_for_language(code)) << code;
  EXPECT_TRUE(lifecycle.selection_for_language("en"));

  // A refused id still turns gaming mode on, but no game is recorded. "ja" then comes from the
  // gaming layer, not from the escape folder that the first id would lead to.
  for (const std::string game : {"../escape", "Valorant", ""}) {
    CapturedLog log(log::Level::info);
    lifecycle.on_game_detected(game);
    EXPECT_TRUE(lifecycle.gaming()) << game;
    EXPECT_EQ(lifecycle.current_game(), std::nullopt) << game;
    auto ja = lifecycle.selection_for_language("ja");
    ASSERT_TRUE(ja) << game;
    EXPECT_EQ(ja->source, RnnlmSource::Gaming) << game;
    // An empty string is found at position 0 of any line, so the search below would fail for it
    // whatever was logged.
    if (game.empty()) continue;
    // The refused id must not be repeated in the log.
    for (const std::string& line : log.snapshot()) EXPECT_EQ(line.find(game), std::string::npos) << line;
  }
}

TEST(RnnlmFolder, LivesUnderTheDataFolder) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    const char* expected;
  };
  // XDG_DATA_HOME takes the place of the .local/share folder under the home folder. With neither
  // variable set, the path starts at "." and so is relative to the working directory.
  const Case cases[] = {
      {std::nullopt, "/home/u", "/home/u/.local/share/kavrel/data/rnnlm"},
      {"/xdg", "/home/u", "/xdg/kavrel/data/rnnlm"},
      {std::nullopt, std::nullopt, "./.local/share/kavrel/data/rnnlm"},
  };
  for (const Case& c : cases) {
    platform::PathEnv env;
    env.getenv = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return c.xdg;
      if (name == "HOME") return c.home;
      return std::nullopt;
    };
    // The password database offers no home folder either, which lets the last case reach the "."
    // fallback whatever machine runs the test.
    env.passwd_home = [] { return std::optional<std::string>(); };
    EXPECT_EQ(root_dir(env).string(), c.expected);
  }
}

}  // namespace
}  // namespace kavrel::rnnlm
