// The automatic run's notices: the popup's stop, the error notice, replaced
// results, the language-mismatch prompt, the recent game windows, the stop for
// the spent daily allowance and the result of a frame shown untranslated.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/ocr/auto/notices.h"
#include "engine/ocr/auto/publishing.h"
#include "tests/engine/ocr/auto_recording_host.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::auto_ocr {
namespace {

using testing::EventRecorder;
using testing::RecordingOcrHost;

// Needed only by the daily allowance test, whose function is awaited; the other notices are plain
// calls. The static is built on first use, and a failed creation throws.
runtime::Runtime& notices_runtime() {
  static const std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions options;
    options.name = "auto-ocr-notices-test";
    options.worker_threads = 2;
    auto created = runtime::Runtime::create(std::move(options));
    if (!created) throw std::runtime_error("cannot create the test runtime");
    return std::move(*created);
  }();
  return *rt;
}

class AutoOcrNotices : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so versions and run ids don't carry over. The
  // sink is attached before any run starts, so every later event reaches the recorder.
  void SetUp() override {
    shared_->state = std::make_shared<AutoOcrState>();
    shared_->state->sink().set(sink_);
  }
  AutoOcrState& state() { return *shared_->state; }
  // Starts a run with `output` and publishes `texts` as its results 1, 2, ...
  std::string start(ops::AutoOcrOutput output, std::initializer_list<const char*> texts = {}) {
    ops::AutoOcrConfig config;
    config.output = output;
    config.target_language = "en";
    auto [id, token] = state().start_run(config);
    // Publishing is refused for a run that isn't the current one, so a false here means the setup
    // itself went wrong.
    for (const char* text : texts) EXPECT_TRUE(publish_result(state(), id, result(text)));
    // Drops the events of starting and publishing, so that a test counts only what its own calls
    // emit.
    sink_->clear();
    return id;
  }
  // A single recognised line with no box, no speaker and no translation. The target is "en", the
  // same as in start().
  static PipelineResult result(std::string text) {
    ops::AutoOcrConfig config;
    config.target_language = "en";
    return frame_result(config, {ocr::OcrLine{text, std::nullopt, 0.9F}}, text, std::nullopt, "paddle", "v", 5);
  }
  // Counts since the last clear of the sink, not since the test began.
  std::size_t updates() const { return sink_->named("auto-ocr-update").size(); }

  std::shared_ptr<FrameShared> shared_ = std::make_shared<FrameShared>();
  std::shared_ptr<EventRecorder> sink_ = std::make_shared<EventRecorder>();
};

TEST_F(AutoOcrNotices, AClosedPopupStopsOnlyARunThatShowsThePopup) {
  const std::string app = start(ops::AutoOcrOutput::App, {"hello"});
  // The popup is closed while the results go to the application: the run goes on under the same
  // id, and no event is sent because nothing changed.
  const Status kept = close_popup(state());
  EXPECT_TRUE(kept.running);
  EXPECT_EQ(kept.session_id, app);
  EXPECT_EQ(updates(), 0u);

  // Started while the application run is still active; the status then belongs to the new run,
  // which is the one that closing the popup stops.
  const std::string popup = start(ops::AutoOcrOutput::Popup, {"hello"});
  const Status stopped = close_popup(state());
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.phase, "idle");
  ASSERT_EQ(updates(), 1u);
  EXPECT_EQ(sink_->named("auto-ocr-update")[0].at("running"), false);
  // Recorded as a plain stop.
  EXPECT_EQ(state().take_stop_reason(popup), "stopped");
}

TEST_F(AutoOcrNotices, AnErrorNoticeRaisesTheVersionByOneAndKeepsThePhase) {
  start(ops::AutoOcrOutput::App, {"hello"});
  const Status before = state().snapshot();
  set_error(state(), "the display went away");
  const Status after = state().snapshot();
  // Exactly one step, so the notice is one change of the status and not several.
  EXPECT_EQ(after.version, before.version + 1);
  EXPECT_EQ(after.phase, before.phase);
  // An error is only shown; the run itself isn't ended by it.
  EXPECT_TRUE(after.running);
  EXPECT_EQ(after.error, "the display went away");
  ASSERT_EQ(updates(), 1u);
  EXPECT_EQ(sink_->named("auto-ocr-update")[0].at("error"), "the display went away");
}

TEST_F(AutoOcrNotices, AReplacedResultChangesItsOwnEntryAndTheLatestOnlyWhileItIsTheLatest) {
  // The two texts become result versions 1 and 2, found at batches[0] and batches[1].
  const std::string id = start(ops::AutoOcrOutput::App, {"one", "two"});
  PipelineResult translated = result("one");
  translated.translated_text = "eins";
  translated.translation_status = "ok";

  // An earlier result: its history entry only.
  const std::uint64_t before = state().snapshot().version;
  // Version 1 is in the history but 2 is the latest, so batches[0] turns to "eins" while the
  // status's own result still reads "two".
  const auto first = update_tracked_line(state(), id, 1, translated);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, before + 1);
  EXPECT_EQ(first->batches[0].result.at("translatedText"), "eins");
  EXPECT_EQ(first->result->at("ocrText"), "two");

  // The latest: both.
  translated.ocr_text = "two";
  // Version 2 is both the last history entry and the latest result, so the new translation status
  // must appear in both places.
  const auto second = update_tracked_line(state(), id, 2, translated);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->batches[1].result.at("translationStatus"), "ok");
  EXPECT_EQ(second->result->at("translationStatus"), "ok");

  // Unknown versions and other runs change nothing; the caller emits, so nothing is emitted here.
  const Status held = state().snapshot();
  struct Case {
    const char* name;
    std::string session;
    std::uint64_t version;
  };
  // The history holds versions 1 and 2. So 3 lies past its end, 0 lies before its start, and the
  // last case has a valid version under the wrong run id.
  for (const Case& c : {Case{"unknown version", id, 3}, Case{"version 0", id, 0}, Case{"another run", "run-0", 2}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(update_tracked_line(state(), c.session, c.version, translated));
    // The status version must stand still as well: a refused update may not look like a change to
    // whoever compares versions.
    EXPECT_EQ(state().snapshot().version, held.version);
  }
  // Once the run has stopped, even the right id and a version that was valid before are refused.
  state().stop("stopped");
  EXPECT_FALSE(update_tracked_line(state(), id, 2, translated));
  // Covers the whole test, the two successful updates included: they hand back the new status and
  // leave sending it to the caller.
  EXPECT_EQ(updates(), 0u);
}

TEST_F(AutoOcrNotices, TheScreenIsSaidToBeInTheUsersLanguageOnceARun) {
  kavrel::testing::CapturedLog log(log::Level::info);
  arm_language_check(*shared_, "run-1", "en", std::string("de"));
  // If this line were counted, the fifth one of the loop below would be the sixth in all and the
  // prompt would come too early.
  prompt_language_mismatch(*shared_, "run-0", "same_language", "en");  // another run's line: not counted
  for (int i = 0; i < 5; ++i) prompt_language_mismatch(*shared_, "run-1", "same_language", "en");
  EXPECT_TRUE(sink_->named("system-notification").empty());
  // The sixth counted line brings the prompt. The three after it add nothing, because a run is
  // told only once.
  prompt_language_mismatch(*shared_, "run-1", "same_language", "en");
  for (int i = 0; i < 3; ++i) prompt_language_mismatch(*shared_, "run-1", "same_language", "en");

  const auto prompts = sink_->named("system-notification");
  ASSERT_EQ(prompts.size(), 1u);
  const nlohmann::json& p = prompts[0];
  EXPECT_EQ(p.at("id"), "lang-mismatch-suspected");
  EXPECT_EQ(p.at("notificationType"), "warning");
  EXPECT_EQ(p.at("message"), "language_mismatch_suspected");
  EXPECT_EQ(p.at("detail"), "language_mismatch_overlay_detail");
  EXPECT_EQ(p.at("autoDismiss"), true);
  EXPECT_EQ(p.at("dismissAfterMs"), 12000);
  // The lower bound fits a time in milliseconds; one given in seconds would be about a thousand
  // times too small and fail.
  EXPECT_GT(p.at("timestamp").get<std::uint64_t>(), 1'600'000'000'000u);
  // Both counts are 6, the state at the moment of the prompt, although nine lines of the run were
  // passed in by then.
  EXPECT_EQ(p.at("mismatch"), (nlohmann::json{{"kind", "already_target"},
                                               {"desktopLanguage", "de"},
                                               {"nativeLanguage", "en"},
                                               {"detectedLanguage", "en"},
                                               {"rule", "s1"},
                                               {"source", "screen"},
                                               {"observed", 6},
                                               {"sameLanguage", 6}}));
  EXPECT_TRUE(log.contains("[LANG-MISMATCH] screen prompt: rule=s1 native=en theirs=de observed=6 same_language=6"));

  // A new run watches afresh; a blank language of the other players means none is known, and
  // then nothing is ever said.
  arm_language_check(*shared_, "run-2", "en", std::string("  "));
  // Twelve lines are twice what a prompt takes, so the silence comes from the blank language and
  // not from too few lines.
  for (int i = 0; i < 12; ++i) prompt_language_mismatch(*shared_, "run-2", "same_language", "en");
  arm_language_check(*shared_, "run-3", "en", std::string("de"));
  for (int i = 0; i < 6; ++i) prompt_language_mismatch(*shared_, "run-3", "same_language", "en");
  // One from run-1 and one from run-3. The second shows that arming again resets both the count
  // and the mark that the run was already told.
  EXPECT_EQ(sink_->named("system-notification").size(), 2u);
}

TEST_F(AutoOcrNotices, ACheckedScreenLineIsAppliedAndCountedOnlyWhileItBelongsToTheRun) {
  const std::string id = start(ops::AutoOcrOutput::App, {"hallo"});
  arm_language_check(*shared_, id, "en", std::string("de"));
  PipelineResult same = result("hallo");
  same.translation_status = "same_language";
  same.detected_language = "en";
  // Result version 1 exists in this run, so each of the six calls is applied and counted, and the
  // sixth brings the prompt.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(lang_mismatch::check_screen_line(*shared_, id, 1, same));
  EXPECT_EQ(sink_->named("system-notification").size(), 1u);
  // A line of an earlier result version that left the run is neither applied nor counted.
  arm_language_check(*shared_, id, "en", std::string("de"));
  // The run was armed again just before, so six counted lines would bring a second prompt. Version
  // 9 isn't in the history, so the lines are refused and the total stays at one.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(lang_mismatch::check_screen_line(*shared_, id, 9, same));
  EXPECT_EQ(sink_->named("system-notification").size(), 1u);
}

TEST_F(AutoOcrNotices, RecentGameWindowsKeepTheLatest16GamesOldestFirst) {
  auto t = Clock::now();
  // The clock reads `t` by reference, so adding to `t` moves the time the code sees. It must not
  // be called after the test body ends, when `t` is gone.
  shared_->now = [&t] { return t; };
  const records::ScreenRect window{0, 0, 800, 600};
  // Fills the list to its limit with game_0 to game_15, one second apart.
  for (int i = 0; i < 16; ++i) {
    remember_game_window(*shared_, "game_" + std::to_string(i), window);
    t += std::chrono::seconds(1);
  }
  // Seen again: moves to the end with a fresh time.
  remember_game_window(*shared_, "game_0", records::ScreenRect{10, 10, 100, 100});
  const auto& seen = shared_->foreground.sightings();
  // Still sixteen: a game seen again replaces its own entry instead of adding one.
  ASSERT_EQ(seen.size(), 16u);
  EXPECT_EQ(seen.front().name, "game_1");
  EXPECT_EQ(seen.back().name, "game_0");
  // `t` has moved sixteen seconds since game_0 was first seen, so an entry that kept its old time
  // would fail here.
  EXPECT_EQ(seen.back().seen_at, t);
  EXPECT_EQ(seen.back().rect.width, 100u);
  // A seventeenth distinct game drops the oldest.
  remember_game_window(*shared_, "game_16", window);
  EXPECT_EQ(shared_->foreground.sightings().size(), 16u);
  // game_1 was the oldest and is gone. game_0 was recorded before it but survives, because being
  // seen again moved it to the end.
  EXPECT_EQ(shared_->foreground.sightings().front().name, "game_2");
}

// A captured application is remembered under the known game whose process it is, else under its
// name when that is a valid game id, else under the name unchanged.
TEST_F(AutoOcrNotices, ACapturedApplicationIsRememberedUnderItsGame) {
  const struct {
    const char* name;
    std::optional<std::string> id;
    std::string remembered;
  } cases[] = {
      {"cs2.exe", "cs2", "cs2"},
      {"valorant", "valorant", "valorant"},  // not a known process, but a valid id
      {"Notes App.exe", std::nullopt, "Notes App.exe"},
  };
  // Knows one process only. For any other name it answers none, which leaves the decision to the
  // check for a valid game id.
  shared_->game_of_app = [](std::string_view exe) -> std::optional<std::string> {
    if (exe == "cs2.exe") return "cs2";
    return std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id alone may be missing, as for "Notes App.exe"; remembering the window still works then
    // and falls back to the plain name, checked below.
    EXPECT_EQ(game_id_of(*shared_, c.name), c.id);
    remember_game_window(*shared_, c.name, records::ScreenRect{0, 0, 800, 600});
    EXPECT_EQ(shared_->foreground.sightings().back().name, c.remembered);
  }
}

TEST_F(AutoOcrNotices, TheSpentAllowanceStopsTheRunOnceAndTellsTheHost) {
  kavrel::testing::CapturedLog log(log::Level::info);
  RecordingOcrHost host;
  const std::string id = start(ops::AutoOcrOutput::App, {"hello"});
  notices_runtime().block_on(stop_for_daily_allowance(shared_, host, id));
  const Status after = state().snapshot();
  EXPECT_FALSE(after.running);
  // The reason differs from the plain "stopped" of a closed popup, so the two kinds of stop can be
  // told apart afterwards.
  EXPECT_EQ(state().take_stop_reason(id), "quota");
  ASSERT_EQ(updates(), 1u);
  EXPECT_EQ(sink_->named("auto-ocr-update")[0].at("running"), false);
  ASSERT_EQ(host.reports().size(), 1u);
  EXPECT_EQ(host.reports()[0].session_id, id);
  EXPECT_TRUE(std::holds_alternative<host::session_report::UsageRefreshDue>(host.reports()[0].kind));
  EXPECT_TRUE(log.contains("[Auto OCR] Screen translation stopped: the daily translation allowance is spent"));

  // Already stopped, or another run: nothing at all.
  kavrel::testing::CapturedLog later(log::Level::info);
  sink_->clear();
  // The run has already ended, so a repeated call must not send a second event or a second report.
  notices_runtime().block_on(stop_for_daily_allowance(shared_, host, id));
  const std::string next = start(ops::AutoOcrOutput::App);
  // The old id is passed while another run is active: the stop goes by id and must leave the new
  // run alone.
  notices_runtime().block_on(stop_for_daily_allowance(shared_, host, id));
  EXPECT_TRUE(state().snapshot().running);
  EXPECT_EQ(state().snapshot().session_id, next);
  EXPECT_EQ(updates(), 0u);
  // Still the one report of the first call.
  EXPECT_EQ(host.reports().size(), 1u);
  EXPECT_FALSE(later.contains("allowance"));
}

TEST_F(AutoOcrNotices, AnUntranslatedFrameKeepsItsLanguageOrTakesTheOneItsScriptSuggests) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> language;
    const char* detected;
    const char* status;
  };
  const Case cases[] = {
      {"own language", "bonjour", std::string("fr"), "fr", "disabled"},
      {"kana", "こんにちは", std::nullopt, "ja", "disabled"},
      {"hangul", "안녕하세요", std::string(), "ko", "disabled"},
      {"no text", "", std::nullopt, "en", "no_text"},
  };
  // "kana" passes no language and "hangul" an empty one; both count as unknown, so the script
  // decides. The empty text gives no hint and ends up as "en".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The corners start at the top right and go left first. The box therefore has to come from the
    // smallest and largest coordinates, 10 to 30 and 5 to 20; taking the first and third corners
    // would give a left edge of 30.
    const std::vector<ocr::OcrLine> lines = {
        ocr::OcrLine{c.text, ocr::Quad{{{30, 5}, {10, 5}, {10, 20}, {30, 20}}}, 0.5F}};
    const PipelineResult r = untranslated_result(lines, c.text, c.language, "de", "paddle", "v6", 7);
    EXPECT_EQ(r.detected_language, c.detected);
    // Goes by the text and not by the number of lines: the last case has one line, but its text is
    // empty and the status is "no_text".
    EXPECT_EQ(r.translation_status, c.status);
    EXPECT_EQ(r.target_language, "de");
    EXPECT_EQ(r.ocr_text, c.text);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].bbox, (std::array<float, 4>{10, 5, 30, 20}));
    EXPECT_EQ(r.ocr_latency_ms, 7u);
    EXPECT_EQ(r.engine, "paddle");
  }
}

}  // namespace
}  // namespace kavrel::auto_ocr
