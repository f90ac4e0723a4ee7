// Frame chat processing: frame sequences through one run with a recording publisher: the line
// fates, the drop counters, de-duplication, the typing hold, the popup text and the slow-read
// notice.

#include "engine/ocr/frame/frame_chat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "engine/ocr/chat/lang_mismatch.h"
#include "tests/engine/ocr/quad_fixture.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::auto_ocr {
namespace {

using namespace std::chrono_literals;
using ocr::OcrLine;
using ocr::fates::LineFate;
using ocr::fates::TrackedLine;

// Confidences that are not finite. NaN compares false with every threshold and infinity lies above
// them all, so a plain "below the minimum" test would let both through.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A row on line `n` of a chat column, 20 pixels high, 22 apart.
OcrLine row(int n, std::string text, float confidence = 0.95F) {
  // Row n spans from 22n to 22n + 20, so row 2 covers 44 to 64 and two pixels separate
  // neighbouring rows.
  return OcrLine{std::move(text), ocr::fixtures::axis_quad(10, 22.0F * n, 400, 22.0F * n + 20), confidence};
}

struct Published {
  std::optional<std::string> sender;
  std::string delta;
  std::string text;
  std::size_t pieces = 0;
};

// Records what the frame processing hands out and does no further work. Nothing is reset between
// runs or frames, so a test that needs a fresh list clears published itself.
class Recorder final : public FramePublisher {
 public:
  std::vector<Published> published;
  bool refuse = false;
  std::vector<PipelineResult> popups;
  std::vector<runtime::CancellationToken> translations;
  int reports = 0;
  std::uint16_t flags = 0;
  std::optional<std::vector<TrackedLine>> fates;

  bool publish_frame_result(FrameRun&, FrameReading& observation, const ocr::ChatLine& line,
                            const std::optional<std::string>& sender, const std::string& delta, std::string_view,
                            std::string_view, std::uint64_t) override {
    // A refusal returns before anything is recorded or counted, so neither published nor messages
    // shows the refused line.
    if (refuse) return false;
    published.push_back({sender, delta, line.text, line.pieces.size()});
    // The message counter is raised by the publisher here, so the messages count in the tests
    // reflects accepted publications.
    ++observation.messages;
    return true;
  }
  PipelineResult popup_result(const FrameRead& read, std::string_view target, std::uint64_t elapsed_ms) override {
    PipelineResult r;
    r.ocr_text = read.text;
    r.detected_language = read.language.value_or("");
    r.target_language = std::string(target);
    r.ocr_latency_ms = elapsed_ms;
    popups.push_back(r);
    return r;
  }
  // Only the token is kept: no translation runs, but a test can see whether the run cancels it
  // later.
  void start_popup_translation(FrameRun&, PipelineResult, runtime::CancellationToken token) override {
    translations.push_back(std::move(token));
  }
  void attach_frame_extras(FrameRun&, FrameReading&, std::uint16_t f, std::optional<std::vector<TrackedLine>> t,
                           std::shared_ptr<const OfferedFrame>, bool, std::uint32_t) override {
    // The count lets a test prove that a stopped frame gave no report; flags and fates describe
    // the latest report only, and a report without fates clears the earlier ones.
    ++reports;
    flags = f;
    fates = std::move(t);
  }

  std::vector<std::string> deltas() const {
    std::vector<std::string> out;
    for (const auto& p : published) out.push_back(p.delta);
    return out;
  }
};

// The mutex guards seen for both emitting and reading, and named() returns copies so the caller
// can look at them without the lock.
class Events final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m);
    seen.emplace_back(std::string(name), payload);
  }
  std::vector<json::Value> named(std::string_view name) {
    std::lock_guard lock(m);
    std::vector<json::Value> out;
    for (const auto& [n, p] : seen)
      if (n == name) out.push_back(p);
    return out;
  }
  std::mutex m;
  std::vector<std::pair<std::string, json::Value>> seen;
};

// One frame's read: the recognised lines and the read's figures.
struct Frame {
  // The defaults describe a quick, ordinary read, so each test names just the figures it is about.
  std::vector<OcrLine> lines = {};
  std::uint64_t elapsed_ms = 100;
  std::uint64_t capture_ms = 10;
  std::uint64_t deferred = 0;
  bool warm_up = false;
  bool offered = false;
};

class FrameChat : public ::testing::Test {
 protected:
  // The clock handed to the run reads now_ through the fixture, so moving now_ moves the run's
  // time and no test has to sleep.
  void SetUp() override {
    shared_->state = std::make_shared<AutoOcrState>();
    shared_->state->sink().set(events_);
    shared_->now = [this] { return now_; };
  }

  // Begins a new run on the same shared state. The configuration is passed on here, so tests
  // change config_ before the call. The observation starts empty again, but the recorder and the
  // events keep what earlier runs left in them.
  void start(ops::AutoOcrMode mode, ops::AutoOcrOutput output, double area_share = 0.1) {
    config_.mode = mode;
    config_.output = output;
    auto [id, token] = shared_->state->start_run(config_);
    run_.emplace(start_frame_run(shared_, &recorder_, id, token, config_, area_share));
    observation_ = {};
  }

  // Builds the read and its record as one recognised frame would give them, then passes them
  // through the same entry point for every test. The text and the average confidence are worked
  // out from the lines, so a test supplies lines only.
  FrameStep feed(Frame f) {
    std::string text;
    float avg = 0;
    ocr::chat_language::refresh_text(f.lines, text, avg);
    std::optional<std::string> language;
    FrameRead read{.lines = f.lines,
                   .text = text,
                   .avg_confidence = avg,
                   .language = language,
                   .engine = "paddle",
                   .model_version = "PP-OCRv6_small",
                   .pixels_of = {},
                   .ink_of = {},
                   .elapsed_ms = f.elapsed_ms,
                   .deferred = f.deferred,
                   .image_width = 800.0F,
                   .warm_up = f.warm_up};
    OcrReadRecord record;
    record.capture_ms = f.capture_ms;
    record.frame_offered = f.offered;
    // Every frame comes exactly one second after the one before. The typing hold test counts on
    // this: four seconds of holding are four further frames.
    now_ += 1s;
    return handle_frame_read(*run_, observation_, std::move(record), std::move(read));
  }

  // One entry per tracked line, in order, where an empty entry means the line was not dropped. The
  // result is also an empty list when the last report carried no fates.
  std::vector<std::optional<LineFate>> fates() const {
    std::vector<std::optional<LineFate>> out;
    if (recorder_.fates)
      for (const TrackedLine& t : *recorder_.fates) out.push_back(t.fate);
    return out;
  }

  ops::AutoOcrConfig config_ = [] {
    ops::AutoOcrConfig c;
    // The warm-up rule is measured against this interval: a fifth of 1000 ms gives the 200 ms
    // limit used below.
    c.interval_ms = 1000;
    c.min_confidence = 0.5F;
    c.target_language = "en";
    return c;
  }();
  std::shared_ptr<FrameShared> shared_ = std::make_shared<FrameShared>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  Recorder recorder_;
  // Declared after shared_ and recorder_ and therefore destroyed before them, which matters
  // because the run was given a pointer to the recorder.
  std::optional<FrameRun> run_;
  FrameReading observation_;
  // Starts well past the clock's zero; the first frame fed is at 1001 s.
  Clock::time_point now_ = Clock::time_point{} + 1000s;
};

TEST_F(FrameChat, ACancelledRunStopsBeforeTouchingAnything) {
  start(ops::AutoOcrMode::Screen, ops::AutoOcrOutput::App);
  // Cancelled after the start but before the first frame, so the checks below compare against the
  // state of a fresh run.
  run_->token.cancel();
  EXPECT_TRUE(feed({.lines = {row(0, "hello")}, .offered = true}).stop);
  EXPECT_TRUE(observation_.confidences.empty());
  EXPECT_EQ(observation_.engine, "");
  EXPECT_FALSE(run_->frame_read);
  EXPECT_FALSE(run_->read_ms);
  // The frame was offered, which would otherwise lead to a report with line fates.
  EXPECT_EQ(recorder_.reports, 0);
}

TEST_F(FrameChat, ReadTimingsAreSmoothedAndWarmUpReadsCountOnlyWhenShort) {
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    std::optional<float> read_ms;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A sample is the read time plus the capture time. The first gives 90 + 10 = 100; the second is
  // 200 and moves the value to 100 + 0.3 * (200 - 100) = 130. Warm-up samples count up to 200 ms,
  // so 150 + 50 is taken and 151 + 50 is not. In the last case an unsaturated sum would wrap round
  // to 9.
  const Case cases[] = {
      {"the first read initialises", {{.elapsed_ms = 90, .capture_ms = 10}}, 100.0F},
      {"the second moves by 0.3", {{.elapsed_ms = 90, .capture_ms = 10}, {.elapsed_ms = 190, .capture_ms = 10}}, 130.0F},
      {"a warm-up read of a fifth of the interval counts",
       {{.elapsed_ms = 150, .capture_ms = 50, .warm_up = true}}, 200.0F},
      {"a longer warm-up read does not", {{.elapsed_ms = 151, .capture_ms = 50, .warm_up = true}}, std::nullopt},
      {"the sum saturates", {{.elapsed_ms = max, .capture_ms = 10}}, static_cast<float>(max)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own run, because the smoothed value is kept in the run and would
    // otherwise carry over.
    start(ops::AutoOcrMode::Screen, ops::AutoOcrOutput::App);
    for (const Frame& f : c.frames) ASSERT_FALSE(feed(f).stop);
    ASSERT_EQ(run_->read_ms.has_value(), c.read_ms.has_value());
    if (c.read_ms) {
      // The tolerance is relative, since the expected values range from 100 to about 1.8e19.
      EXPECT_NEAR(*run_->read_ms, *c.read_ms, std::abs(*c.read_ms) * 1e-6F);
      EXPECT_EQ(run_->sample_ms, run_->read_ms);
    }
    // A frame counts as read even when its warm-up timing was left out.
    EXPECT_TRUE(run_->frame_read);
  }
}

TEST_F(FrameChat, AFollowUpCountClearsTheFrameGateBaseline) {
  start(ops::AutoOcrMode::Screen, ops::AutoOcrOutput::App);
  // The gate is filled by hand so that clearing it can be observed: a frame with nothing deferred
  // leaves it alone, and one with three deferred empties both the baseline and the start of the
  // change.
  run_->gate.baseline.emplace();
  run_->gate.changing_since = now_;
  feed({.deferred = 0});
  EXPECT_TRUE(run_->gate.baseline);
  feed({.deferred = 3});
  EXPECT_EQ(run_->deferred, 3u);
  EXPECT_FALSE(run_->gate.baseline);
  EXPECT_FALSE(run_->gate.changing_since);
}

TEST_F(FrameChat, TheSlowReadNoticeIsSentOncePerRun) {
  testing::CapturedLog log(log::Level::info);
  start(ops::AutoOcrMode::Screen, ops::AutoOcrOutput::App, 0.5);
  // The detector ignores two reads and needs five slow ones, so the seventh frame gives the notice
  // and the eighth shows that no second one follows.
  for (int i = 0; i < 8; ++i) feed({.lines = {row(0, "secret chat words")}, .elapsed_ms = 2500});
  auto notices = events_->named(events::kSystemNotification);
  ASSERT_EQ(notices.size(), 1u);
  const json::Value& n = notices[0];
  EXPECT_EQ(n["id"], "ocr-slow-read");
  EXPECT_EQ(n["notificationType"], "info");
  EXPECT_EQ(n["message"], "ocr_slow_read");
  EXPECT_EQ(n["detail"], "ocr_slow_read_overlay_detail");
  EXPECT_EQ(n["autoDismiss"], true);
  EXPECT_EQ(n["dismissAfterMs"], 12000);
  EXPECT_TRUE(n["timestamp"].is_number_unsigned());
  EXPECT_TRUE(log.contains("[Auto OCR] slow reading; suggesting a smaller area"));
  // The text on the screen must not reach the log, even though the same frames caused a log entry.
  EXPECT_FALSE(log.contains("secret chat words"));

  // A detector of another session is left alone; warm-up reads are never given to it.
  start(ops::AutoOcrMode::Screen, ops::AutoOcrOutput::App, 0.5);
  // These reads are as slow as the ones above, so a detector that was given them would have
  // reached its seventh read.
  for (int i = 0; i < 8; ++i) feed({.elapsed_ms = 2500, .warm_up = true});
  {
    // The lock covers both the look at the detector and the change of its key; the braces release
    // it before more frames are fed.
    std::lock_guard lock(shared_->slow_m);
    EXPECT_EQ(shared_->slow_read->reads(), 0);
    shared_->slow_key = "another session";
  }
  for (int i = 0; i < 8; ++i) feed({.elapsed_ms = 2500});
  // The total is still the one notice of the first run, although eight slow reads over half the
  // area have gone by under the foreign key.
  EXPECT_EQ(events_->named(events::kSystemNotification).size(), 1u);
}

TEST_F(FrameChat, ScreenLinesNotWorthTranslatingAreDroppedWithTheirFate) {
  // With a minimum of zero no finite confidence here is too low, so the two low-confidence drops
  // come from NaN and infinity alone.
  config_.min_confidence = 0.0F;
  config_.translate_native_text = false;
  const std::vector<OcrLine> lines = {row(0, "Wo ist der Bahnhof bitte", 0.9F), row(1, "bad read", kNaN),
                                      row(2, "worse read", kInf), row(3, "this sentence is written in english", 0.9F)};
  config_.candidate_languages = {"de", "en"};
  // Both passes must drop the same lines; an offered frame differs only in having the fate of each
  // line reported.
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered);
    start(ops::AutoOcrMode::Screen, ops::AutoOcrOutput::Popup);
    ASSERT_FALSE(feed({.lines = lines, .offered = offered}).stop);
    EXPECT_EQ(observation_.low_confidence, 2u);
    EXPECT_EQ(observation_.target_language, 1u);
    // All four rows are counted here, the dropped ones included, unlike kept_lines further down.
    EXPECT_EQ(observation_.confidences.size(), 4u);
    // The recorder is not cleared between the passes, so the second one finds two popups.
    ASSERT_EQ(recorder_.popups.size(), offered ? 1u : 2u);
    EXPECT_EQ(recorder_.popups.back().ocr_text, "Wo ist der Bahnhof bitte");
    EXPECT_EQ(observation_.kept_lines.size(), 1u);
    if (offered) {
      EXPECT_EQ(fates(), (std::vector<std::optional<LineFate>>{std::nullopt, LineFate::LowConfidence,
                                                                LineFate::LowConfidence, LineFate::TargetLanguage}));
      EXPECT_EQ(recorder_.flags, 1);
    } else {
      // The first pass left its fates in the recorder, so they are gone only because the second
      // pass reported again without any.
      EXPECT_FALSE(recorder_.fates);
    }
  }
  // With native text translated, nothing is dropped for its language.
  config_.translate_native_text = true;
  // A new run is needed for the changed setting to take effect; the same lines are fed so that
  // only the language drop can differ, and the confidence drops stay at two.
  start(ops::AutoOcrMode::Screen, ops::AutoOcrOutput::Popup);
  feed({.lines = lines});
  EXPECT_EQ(observation_.target_language, 0u);
  EXPECT_EQ(observation_.native_mixed, 0u);
  EXPECT_EQ(observation_.low_confidence, 2u);
}

TEST_F(FrameChat, PopupTextThatOnlyChangedItsSpacingIsUnchanged) {
  config_.translate = true;
  start(ops::AutoOcrMode::Screen, ops::AutoOcrOutput::Popup);
  // Two rows and a double space on purpose: the next frame has the same words in one row with
  // single spaces, so the line break and the extra space must both count as mere spacing.
  ASSERT_FALSE(feed({.lines = {row(0, "Hallo  da"), row(1, "Freund")}}).stop);
  ASSERT_EQ(recorder_.popups.size(), 1u);
  ASSERT_EQ(recorder_.translations.size(), 1u);
  EXPECT_EQ(observation_.messages, 1u);
  EXPECT_EQ(observation_.translation_requests, 1u);
  // Goes up with each new popup result and is checked again after the changed text, where it is 2
  // and not 3, because the unchanged frame did not raise it.
  const auto result_version = shared_->state->with_status([](Status& s) { return s.result_version; });
  EXPECT_EQ(result_version, 1u);

  ASSERT_FALSE(feed({.lines = {row(0, "Hallo da Freund")}, .offered = true}).stop);
  EXPECT_EQ(recorder_.popups.size(), 1u);
  EXPECT_EQ(run_->unchanged_frames, 1u);
  EXPECT_EQ(fates(), (std::vector<std::optional<LineFate>>{LineFate::Duplicate}));
  // An unchanged frame leaves the running translation alone; cancelling it here would lose the
  // result, since no new one was started.
  EXPECT_FALSE(recorder_.translations[0].is_cancelled());

  // A changed text replaces the translation of the old one.
  ASSERT_FALSE(feed({.lines = {row(0, "Neuer Text hier")}}).stop);
  EXPECT_TRUE(recorder_.translations[0].is_cancelled());
  ASSERT_EQ(recorder_.translations.size(), 2u);
  // Changed text sets the count of unchanged frames back to zero.
  EXPECT_EQ(run_->unchanged_frames, 0u);
  EXPECT_EQ(shared_->state->with_status([](Status& s) { return s.result_version; }), 2u);
  EXPECT_EQ(shared_->state->with_status([](Status& s) { return s.phase; }), "watching");
}

TEST_F(FrameChat, PopupOfAReplacedSessionStopsOnlyOnChangedText) {
  start(ops::AutoOcrMode::Screen, ops::AutoOcrOutput::Popup);
  ASSERT_FALSE(feed({.lines = {row(0, "erste Zeile")}}).stop);
  // The status now names another session while this run's token is still uncancelled, so the token
  // check cannot be what ends the run.
  shared_->state->with_status([](Status& s) { s.session_id = "another session"; });
  // Unchanged text is settled before the session is compared, so this frame goes on. The changed
  // text after it would replace the other session's result and stops the run instead.
  EXPECT_FALSE(feed({.lines = {row(0, "erste Zeile")}}).stop);
  EXPECT_TRUE(feed({.lines = {row(0, "zweite Zeile")}}).stop);
}

// Chat rows of one frame, one per line of the column.
std::vector<OcrLine> rows(std::initializer_list<std::string> texts) {
  std::vector<OcrLine> out;
  int n = 0;
  for (const std::string& t : texts) out.push_back(row(n++, t));
  return out;
}

TEST_F(FrameChat, ChatFramesPublishEachNewMessageOnce) {
  struct Step {
    std::vector<OcrLine> lines;
    std::vector<std::string> published;  // the deltas published by this frame
    std::uint32_t duplicate;             // the counter after the frame
  };
  // The duplicate counter runs through the whole sequence: 0, then 2 for the repeated frame, 4
  // after the two known lines above the new one, unchanged over the three single lines, and 5 for
  // the returning line. Those three frames are there to push the first message out of the recent
  // frames, so that the line store has to recognise it.
  const Step steps[] = {
      {rows({"Alice: hello there", "Bob: good game"}), {"hello there", "good game"}, 0},
      // The same frame again: both lines were seen in the last frames.
      {rows({"Alice: hello there", "Bob: good game"}), {}, 2},
      // A new line below them: only it is news.
      {rows({"Alice: hello there", "Bob: good game", "Carol: see you soon"}), {"see you soon"}, 4},
      {rows({"Dave: one"}), {"one"}, 4},
      {rows({"Erin: two"}), {"two"}, 4},
      {rows({"Frank: three"}), {"three"}, 4},
      // Out of the recent frames but known to the line store: its delta is empty.
      {rows({"Alice: hello there"}), {}, 5},
  };
  start(ops::AutoOcrMode::Chat, ops::AutoOcrOutput::App);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // Cleared for every step so that the comparison covers this frame's messages only; the
    // observation is left to add up.
    recorder_.published.clear();
    ASSERT_FALSE(feed({.lines = steps[i].lines}).stop);
    EXPECT_EQ(recorder_.deltas(), steps[i].published);
    EXPECT_EQ(observation_.duplicate, steps[i].duplicate);
  }
  EXPECT_EQ(run_->unchanged_frames, 1u);

  // A new run shows a line said again, though an earlier run showed it already.
  start(ops::AutoOcrMode::Chat, ops::AutoOcrOutput::App);
  // Starting a run does not empty the recorder, so the earlier messages are removed first.
  recorder_.published.clear();
  ASSERT_FALSE(feed({.lines = rows({"Alice: hello there"})}).stop);
  EXPECT_EQ(recorder_.deltas(), std::vector<std::string>{"hello there"});
  ASSERT_EQ(recorder_.published.size(), 1u);
  EXPECT_EQ(recorder_.published[0].sender, "Alice");
}

TEST_F(FrameChat, ChatLineFatesAndALineSeenBeforeIsNotClassifiedAgain) {
  config_.translate_native_text = false;
  config_.candidate_languages = {"de", "en"};
  start(ops::AutoOcrMode::Chat, ops::AutoOcrOutput::App);
  // One row for each outcome: text already in the target language, text worth publishing, and a
  // confidence of 0.2 under the minimum of 0.5.
  const std::vector<OcrLine> frame = {row(0, "Alice: this sentence is written in english"),
                                      row(1, "Bob: wir sehen uns morgen wieder"), row(2, "Carol: kaum lesbar", 0.2F)};
  ASSERT_FALSE(feed({.lines = frame, .offered = true}).stop);
  EXPECT_EQ(recorder_.deltas(), std::vector<std::string>{"wir sehen uns morgen wieder"});
  EXPECT_EQ(observation_.target_language, 1u);
  EXPECT_EQ(observation_.low_confidence, 1u);
  EXPECT_EQ(fates(), (std::vector<std::optional<LineFate>>{LineFate::TargetLanguage, std::nullopt,
                                                            LineFate::LowConfidence}));
  EXPECT_EQ(observation_.kept_lines.size(), 1u);

  ASSERT_FALSE(feed({.lines = frame, .offered = true}).stop);
  EXPECT_EQ(observation_.target_language, 1u);  // flagged as seen first
  // The two rows that passed the confidence check are now known, including the one dropped for its
  // language. The third fails on confidence again and never gets as far as the duplicate check.
  EXPECT_EQ(observation_.duplicate, 2u);
  EXPECT_EQ(fates(), (std::vector<std::optional<LineFate>>{LineFate::Duplicate, LineFate::Duplicate,
                                                            LineFate::LowConfidence}));

  // A row that starts no message and continues none.
  ASSERT_FALSE(feed({.lines = {row(0, "<Alice>")}, .offered = true}).stop);
  EXPECT_EQ(observation_.chat_layout, 1u);
  EXPECT_EQ(fates(), (std::vector<std::optional<LineFate>>{LineFate::ChatLayout}));
}

// The first refused line stops the frame, and no report follows even though the frame was offered.
TEST_F(FrameChat, ARefusingPublicationEndsTheRun) {
  start(ops::AutoOcrMode::Chat, ops::AutoOcrOutput::App);
  recorder_.refuse = true;
  EXPECT_TRUE(feed({.lines = rows({"Alice: hello there", "Bob: good game"}), .offered = true}).stop);
  EXPECT_EQ(recorder_.reports, 0);
}

TEST_F(FrameChat, TheGamesPresetGrammarReplacesItsChatProfile) {
  auto dir = testing::TempDir::create("frame-chat-");
  ASSERT_TRUE(dir);
  // The preset is looked up by game name below screen_chat, so the directory name has to match the
  // name given to use_game.
  testing::write_file(dir->path() / "screen_chat/arena/preset.json",
                      R"({"schema": 1, "game": "arena", "chat": {"channel_tags": ["Team"]}})");
  shared_->presets = std::make_shared<ocr::ScreenPresets>(dir->path());
  shared_->profiles = ocr::ChatProfiles::create(std::nullopt);
  start(ops::AutoOcrMode::Chat, ops::AutoOcrOutput::App);

  use_game(*run_, "arena", nullptr, nullptr);
  ASSERT_TRUE(run_->grammar_override);
  EXPECT_EQ(run_->grammar_override->game, "arena");
  EXPECT_EQ(run_->chat_profile, "arena");
  // No entry at all, not even a failed one: with a preset found, loading the chat profile is not
  // attempted.
  EXPECT_FALSE(shared_->profiles->entry("arena"));

  // A game without a preset reads with its chat profile (here: none can load without a runtime).
  use_game(*run_, "other_game", nullptr, nullptr);
  // Switching to a game without a preset must also drop the previous game's grammar, or its
  // channel tags would go on being applied.
  EXPECT_FALSE(run_->grammar_override);
  EXPECT_EQ(run_->chat_profile, "other_game");
  ASSERT_TRUE(shared_->profiles->entry("other_game"));
  // A failed load is kept as an entry of its own, which sets it apart from a profile that was
  // never asked for.
  EXPECT_TRUE(std::holds_alternative<ocr::ChatProfiles::Failed>(*shared_->profiles->entry("other_game")));
}

TEST_F(FrameChat, ScreenTextStillBeingTypedIsHeldAndShownOnce) {
  struct Step {
    std::vector<OcrLine> lines;
    std::vector<std::string> published;  // texts published by this frame
    std::size_t held;                    // lines held after it
  };
  struct Sequence {
    const char* what;
    std::vector<Step> steps;
    std::uint32_t duplicate;
  };
  // Frames are one second apart. In the second sequence "Hel" is shown at once and "Hello" starts
  // the hold in frame 2, so frame 6 is four seconds later and shows "Hello worl" as it then reads.
  // In the first, the hold ends sooner because frame 5 repeats the text of frame 4.
  const Sequence sequences[] = {
      {"a typed line is held while it grows and released once when it stops",
       {{rows({"Welcome"}), {"Welcome"}, 0},
        {rows({"Welcome", "Hel"}), {"Hel"}, 0},
        {rows({"Welcome", "Hello wo"}), {}, 1},
        {rows({"Welcome", "Hello world"}), {}, 1},
        {rows({"Welcome", "Hello world"}), {"Hello world"}, 0},
        {rows({"Welcome", "Hello world"}), {}, 0}},
       // "Welcome" in five later frames, "Hello world" in the frame that released it and the next.
       7},
      {"a line that keeps growing is shown after four seconds",
       {{rows({"Hel"}), {"Hel"}, 0},
        {rows({"Hello"}), {}, 1},
        {rows({"Hello w"}), {}, 1},
        {rows({"Hello wo"}), {}, 1},
        {rows({"Hello wor"}), {}, 1},
        {rows({"Hello worl"}), {"Hello worl"}, 0}},
       0},
  };
  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.what);
    // A fresh run for each sequence, so no held line, history or duplicate count passes from one
    // to the next.
    start(ops::AutoOcrMode::Screen, ops::AutoOcrOutput::App);
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      SCOPED_TRACE(i);
      recorder_.published.clear();
      ASSERT_FALSE(feed({.lines = seq.steps[i].lines}).stop);
      std::vector<std::string> texts;
      for (const Published& p : recorder_.published) {
        texts.push_back(p.text);
        // Screen text has no sender to split off, and a line is published whole, so the delta
        // equals the text even for a line that grew from one already shown.
        EXPECT_EQ(p.delta, p.text);
        EXPECT_FALSE(p.sender);
      }
      EXPECT_EQ(texts, seq.steps[i].published);
      EXPECT_EQ(run_->typing_hold.held.size(), seq.steps[i].held);
    }
    // Checked once at the end, since the counter adds up over the sequence. Held and growing
    // readings do not count as duplicates, which is why the second sequence stays at zero.
    EXPECT_EQ(observation_.duplicate, seq.duplicate);
  }
}

}  // namespace
}  // namespace kavrel::auto_ocr
