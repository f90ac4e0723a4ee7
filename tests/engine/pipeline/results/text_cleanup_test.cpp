// Clean-up of recognised texts: hotword correction and repeats of the last
// final, on scripted time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/host/time_source.h"
#include "engine/pipeline/results/text_cleanup.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline::results {
namespace {

using namespace std::chrono_literals;
using host::ManualTime;

struct Event {
  std::string source;
  std::string text;
  std::string reason;
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this overload through the namespace of Event, so it has to stay beside the
// struct; without it a failed comparison would print raw bytes.
void PrintTo(const Event& e, std::ostream* out) { *out << e.source << " / " << e.text << " / " << e.reason; }

class RecordingSink final : public StaleInterimSink {
 public:
  void stale_partial_filtered(std::string_view source, std::string_view text, std::string_view reason) override {
    // The arguments are views that may end with the call, so the event keeps copies of its own.
    events.push_back({std::string(source), std::string(text), std::string(reason)});
  }
  std::vector<Event> events;
};

// A corrector with scripted rules: each rule replaces every occurrence of a
// spelling in the texts of its languages. Editing the rules makes a new
// snapshot; they take effect only once the corrector is rebuilt.
class ScriptedCorrector final : public HotwordCorrector {
 public:
  struct Rule {
    std::string from;
    std::string to;
    std::vector<std::string> languages;
  };

  // The first build happens here and is counted, so `rebuilds` starts at 1 for a test. The call
  // reaches this class's own rebuild(), as the class is final.
  explicit ScriptedCorrector(std::vector<Rule> rules) : edited_(std::move(rules)) { rebuild(); }

  void edit(std::vector<Rule> rules) {
    edited_ = std::move(rules);
    // Only the identity of the allocation matters, not the 0 in it. The new one is made before the
    // old one is released, so the two addresses differ and a holder of the old snapshot can tell
    // that the rules were edited.
    snapshot_ = std::make_shared<int>(0);
  }

  std::shared_ptr<const void> snapshot() const override { return snapshot_; }
  void rebuild() override {
    rules_ = edited_;
    ++rebuilds;
  }
  // Rules run in list order, each on the text the earlier ones left, and `corrections` counts
  // single replacements, not rules.
  Corrected apply(std::string_view text, std::string_view language) const override {
    Corrected out{std::string(text), 0};
    for (const auto& rule : rules_) {
      if (std::ranges::find(rule.languages, language) == rule.languages.end()) continue;
      // The search resumes behind the inserted text, so a replacement that contains its own
      // spelling is not matched again. For "over watch and over watch" the first match is at 0;
      // the 11 characters of "Overwatch 2" move the next search to 11, which finds the second
      // match at 16.
      for (auto at = out.text.find(rule.from); at != std::string::npos; at = out.text.find(rule.from, at + rule.to.size())) {
        out.text.replace(at, rule.from.size(), rule.to);
        ++out.corrections;
      }
    }
    return out;
  }

  int rebuilds = 0;

 private:
  // What edit() has set; apply() does not see it until rebuild() copies it to `rules_`.
  std::vector<Rule> edited_;
  std::vector<Rule> rules_;
  std::shared_ptr<const void> snapshot_ = std::make_shared<int>(0);
};

struct Result {
  std::uint32_t stream = 1;
  bool is_final = false;
  std::string text;
  std::optional<std::string> label = std::nullopt;
  bool has_open_message = false;
};

// The cleaned text is read from `result.text` after the call, hence the non-const reference. A
// null `sink` is allowed: drops are then not reported.
CleanupOutcome clean(TextCleanup& cleanup, Result& result, StaleInterimSink* sink = nullptr) {
  return cleanup.clean({result.stream, result.is_final, result.text, result.label, result.has_open_message}, sink);
}

// A repeat counts as stale only while the final is less than 200 ms old: 199 ms still drops, 200
// ms leaves the text alone and forgets the final. Within that time a dropped interim keeps the
// final in memory, so further repeats are caught too. An interim that gets through with words of
// its own forgets the final unless a message is open. Blank interims, finals and other streams
// leave it in place.
TEST(StaleInterims, AgainstTheLastFinal) {
  struct Case {
    const char* name;
    std::string final_text;
    std::chrono::milliseconds after;
    Result interim;
    CleanupOutcome outcome;
    std::string text;                      // the interim's text afterwards
    std::optional<Event> event;            // reported when dropped
    bool remembered;                       // the stream's last final kept
    std::uint32_t final_stream = 1;
  };
  // A final counts as a prefix only if it does not end inside a word or number of the interim:
  // "hi" is not cut from "high five", nor "round 1" from "round 12". Han text has no such breaks,
  // so "你好吗" becomes "吗". White space after the prefix goes with it, including U+00A0, U+2009 and
  // U+3000, while trailing white space and punctuation stay.
  const std::vector<Case> cases = {
      {"exact repeat on the desktop", "good game", 150ms, {1, false, "good game"}, CleanupOutcome::drop, "good game",
       Event{"desktop", "good game", "exact_match"}, true},
      {"exact repeat on the microphone", "good game", 0ms, {0, false, "good game"}, CleanupOutcome::drop, "good game",
       Event{"mic", "good game", "exact_match"}, true, 0},
      {"repeat followed by white space only", "good game", 199ms, {1, false, "good game \u3000"},
       CleanupOutcome::drop, "good game \u3000", Event{"desktop", "good game \u3000", "prefix_stripped"}, true},
      {"repeat and new words", "good game", 100ms, {1, false, "good game well played"}, CleanupOutcome::keep,
       "well played", std::nullopt, false},
      {"repeat and new words, message open", "good game", 100ms, {1, false, "good game well played", {}, true},
       CleanupOutcome::keep, "well played", std::nullopt, true},
      {"unicode white space after the repeat", "すごい", 100ms, {1, false, "すごい\u00A0\u2009\u3000ね "},
       CleanupOutcome::keep, "ね ", std::nullopt, false},
      {"repeat at 200 ms", "good game", 200ms, {1, false, "good game well played"}, CleanupOutcome::keep,
       "good game well played", std::nullopt, false},
      {"exact repeat at 250 ms, message open", "good game", 250ms, {1, false, "good game", {}, true},
       CleanupOutcome::keep, "good game", std::nullopt, false},
      {"another text, no open message", "good game", 50ms, {1, false, "next round"}, CleanupOutcome::keep,
       "next round", std::nullopt, false},
      {"another text, message open", "good game", 50ms, {1, false, "next round", {}, true}, CleanupOutcome::keep,
       "next round", std::nullopt, true},
      {"the final's text only inside", "good game", 50ms, {1, false, "a good game"}, CleanupOutcome::keep,
       "a good game", std::nullopt, false},
      {"the final ends inside a word of the interim", "hi", 50ms, {1, false, "high five"}, CleanupOutcome::keep,
       "high five", std::nullopt, false},
      {"a final ending in a digit before more digits", "round 1", 50ms, {1, false, "round 12"},
       CleanupOutcome::keep, "round 12", std::nullopt, false},
      {"Han text has no word breaks to respect", "你好", 50ms, {1, false, "你好吗"}, CleanupOutcome::keep, "吗",
       std::nullopt, false},
      {"a repeat followed by punctuation", "good game", 50ms, {1, false, "good game, well played"},
       CleanupOutcome::keep, ", well played", std::nullopt, false},
      {"another stream", "good game", 50ms, {2, false, "good game"}, CleanupOutcome::keep, "good game", std::nullopt,
       true},
      {"an empty final compares with nothing", "", 50ms, {1, false, "good game", {}, true}, CleanupOutcome::keep,
       "good game", std::nullopt, true},
      {"a final is never stripped", "good game", 50ms, {1, true, "good game"}, CleanupOutcome::keep, "good game",
       std::nullopt, true},
      {"a blank interim passes", "good game", 50ms, {1, false, "  "}, CleanupOutcome::keep, "  ", std::nullopt, true},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<ManualTime>(1'000);
    TextCleanup cleanup(nullptr, time);
    // The final is remembered before the clock moves, so its age at the check is exactly
    // `c.after`.
    cleanup.remember_final(c.final_stream, c.final_text);
    time->advance(c.after);
    RecordingSink sink;
    EXPECT_EQ(clean(cleanup, c.interim, &sink), c.outcome);
    EXPECT_EQ(c.interim.text, c.text);
    if (c.event) {
      EXPECT_EQ(sink.events, std::vector{*c.event});
    } else {
      EXPECT_TRUE(sink.events.empty());
    }
    // Asks about the final's stream, not the interim's; the two differ in the row for another
    // stream.
    EXPECT_EQ(cleanup.remembers_final(c.final_stream), c.remembered);
  }
}

// The repeats arrive 40, 80 and 120 ms after the final and the longer text at 160 ms, all inside
// the limit. Stripping "nice shot" from that text, with no message open, forgets the final. The
// last check runs at the same instant, so only the forgetting, not the time, lets a plain "nice
// shot" through.
TEST(StaleInterims, RunOfRepeatsIsDroppedInFullThenForgotten) {
  auto time = std::make_shared<ManualTime>(1'000);
  TextCleanup cleanup(nullptr, time);
  cleanup.remember_final(0, "nice shot");
  for (auto text : {"nice shot", "nice shot ", "nice shot"}) {
    time->advance(40ms);
    Result interim{0, false, text};
    EXPECT_EQ(clean(cleanup, interim), CleanupOutcome::drop) << text;  // no recorder: dropped silently
  }
  time->advance(40ms);
  Result next{0, false, "nice shot again"};
  EXPECT_EQ(clean(cleanup, next), CleanupOutcome::keep);
  EXPECT_EQ(next.text, "again");
  EXPECT_FALSE(cleanup.remembers_final(0));

  Result later{0, false, "nice shot"};
  EXPECT_EQ(clean(cleanup, later), CleanupOutcome::keep);
  EXPECT_EQ(later.text, "nice shot");
}

// One final is held per stream. At 100 ms "second" is dropped as its repeat, while "first" no
// longer has anything to match and passes.
TEST(StaleInterims, LaterFinalReplacesTheEarlier) {
  auto time = std::make_shared<ManualTime>(1'000);
  TextCleanup cleanup(nullptr, time);
  cleanup.remember_final(1, "first");
  time->advance(500ms);
  cleanup.remember_final(1, "second");
  time->advance(100ms);
  Result repeat{1, false, "second"};
  EXPECT_EQ(clean(cleanup, repeat), CleanupOutcome::drop);
  Result old{1, false, "first"};
  EXPECT_EQ(clean(cleanup, old), CleanupOutcome::keep);
}

// Monotonic time set by the test, so that it can go backwards.
class SetTime final : public host::TimeSource {
 public:
  std::uint64_t wall_seconds() const override { return 0; }
  Duration monotonic() const override { return now; }
  boost::asio::awaitable<void> sleep(Duration) const override { co_return; }
  // Completes at once with success and ignores the token, so a waiting caller neither blocks nor
  // sees a cancellation.
  boost::asio::awaitable<std::expected<void, runtime::WaitError>> sleep(Duration,
                                                                        runtime::CancellationToken) const override {
    co_return std::expected<void, runtime::WaitError>{};
  }
  // Starts above zero to leave room for moving it back without going negative.
  Duration now{10s};
};

// The final is remembered at 10 s and the interims come at 9 s. This age of minus one second must
// count as below 200 ms, not as expired.
TEST(StaleInterims, ClockGoingBackwardsCountsAsRecent) {
  auto time = std::make_shared<SetTime>();
  TextCleanup cleanup(nullptr, time);
  cleanup.remember_final(1, "good game");
  time->now = 9s;
  // The open message matters: without it, stripping would forget the final as well, and the check
  // below could not show that the clock left it alone.
  Result stripped{1, false, "good game gg", {}, true};
  EXPECT_EQ(clean(cleanup, stripped), CleanupOutcome::keep);
  EXPECT_EQ(stripped.text, "gg");
  EXPECT_TRUE(cleanup.remembers_final(1));  // backwards is not "200 ms passed"
  Result repeat{1, false, "good game"};
  EXPECT_EQ(clean(cleanup, repeat), CleanupOutcome::drop);
}

// The log may give lengths but no words. They count characters, not bytes: "secret plan número" is
// 18 characters in 19 bytes, as "ú" takes two, and the remaining "número" is 6.
TEST(StaleInterims, LogLineKeepsTheTextOut) {
  auto time = std::make_shared<ManualTime>(1'000);
  TextCleanup cleanup(nullptr, time);
  cleanup.remember_final(1, "secret plan");
  testing::CapturedLog log(log::Level::info);
  Result interim{1, false, "secret plan número"};
  ASSERT_EQ(clean(cleanup, interim), CleanupOutcome::keep);
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{
                                "[PIPELINE] Stripping stale prefix from partial: '<redacted 18 chars>' -> "
                                "'<redacted 6 chars>'"});
}

// The label picks the rules, and a missing label reads as "en". In the row labelled ja only the
// Japanese spelling is corrected and "over watch" stays. No final is remembered here, so a change
// of text can come only from the corrector.
TEST(HotwordCorrection, RulesOfTheResultsLanguage) {
  const std::vector<ScriptedCorrector::Rule> rules = {
      {"over watch", "Overwatch 2", {"en"}},
      {"ばろらんと", "VALORANT", {"ja"}},
  };
  struct Case {
    const char* name;
    Result result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"interim, no label reads as en", {1, false, "play over watch"}, "play Overwatch 2"},
      {"final", {1, true, "over watch and over watch"}, "Overwatch 2 and Overwatch 2"},
      {"labelled ja", {1, false, "ばろらんと over watch", "ja"}, "VALORANT over watch"},
      {"language compared byte for byte", {1, false, "over watch", "EN"}, "over watch"},
      {"nothing to correct", {1, false, "overwatch"}, "overwatch"},
      {"blank text is not corrected", {1, false, " "}, " "},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto corrector = std::make_shared<ScriptedCorrector>(rules);
    TextCleanup cleanup(corrector, std::make_shared<ManualTime>(1'000));
    EXPECT_EQ(clean(cleanup, c.result), CleanupOutcome::keep);
    EXPECT_EQ(c.result.text, c.text);
    // An unchanged snapshot must not cause another build; the 1 is the corrector's constructor.
    EXPECT_EQ(corrector->rebuilds, 1);  // only its first build
  }
}

// An edit takes effect at the next clean(), which sees a new snapshot and rebuilds before
// correcting. It replaces the whole list, so "a pex" is no longer corrected in the second text.
// The third call meets the same snapshot and does not build again.
TEST(HotwordCorrection, FollowsHotwordEditsWithoutARestart) {
  auto corrector = std::make_shared<ScriptedCorrector>(std::vector<ScriptedCorrector::Rule>{{"a pex", "Apex", {"en"}}});
  TextCleanup cleanup(corrector, std::make_shared<ManualTime>(1'000));
  Result first{1, true, "a pex and val"};
  clean(cleanup, first);
  EXPECT_EQ(first.text, "Apex and val");

  corrector->edit({{"val", "VALORANT", {"en"}}});
  Result second{1, true, "a pex and val"};
  clean(cleanup, second);
  EXPECT_EQ(second.text, "a pex and VALORANT");
  Result third{1, true, "val"};
  clean(cleanup, third);
  EXPECT_EQ(third.text, "VALORANT");
  EXPECT_EQ(corrector->rebuilds, 2);  // once at the start, once for the edit
}

// Correction has to come before the comparison: "a pex" as recognised does not equal the final
// "Apex" and would pass as new text. The reported event carries the corrected text as well.
TEST(HotwordCorrection, CorrectedInterimIsComparedWithTheFinal) {
  auto corrector = std::make_shared<ScriptedCorrector>(std::vector<ScriptedCorrector::Rule>{{"a pex", "Apex", {"en"}}});
  auto time = std::make_shared<ManualTime>(1'000);
  TextCleanup cleanup(corrector, time);
  cleanup.remember_final(1, "Apex");
  time->advance(50ms);
  RecordingSink sink;
  Result interim{1, false, "a pex"};
  EXPECT_EQ(clean(cleanup, interim, &sink), CleanupOutcome::drop);
  EXPECT_EQ(sink.events, (std::vector<Event>{{"desktop", "Apex", "exact_match"}}));
}

}  // namespace
}  // namespace kavrel::pipeline::results
