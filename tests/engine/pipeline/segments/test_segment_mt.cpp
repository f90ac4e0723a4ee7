/*
 * Checks how translations are kept and moved as live text turns into committed segments. A store
 * holds them by stream and segment index; a translation made for the live tail is either reused
 * whole, when a committed segment has the same text and index, or spread over the run of segments
 * that the tail was cut into. Both paths consult the store first, so a segment with a stored
 * translation is left alone. The other tests cover the values passed along with a segment: the
 * game domain, the gaming status, the filter verdict as JSON, and the joined translation. Most
 * tests run a table of cases through one function.
 */
#include "engine/pipeline/segments/segment_mt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/pipeline/segments/segment_tracker.h"
#include "engine/pipeline/segments/segment_translator.h"
#include "tests/engine/pipeline/fake_gaming_mode.h"

namespace kavrel::pipeline {
namespace {

using segment_mt::TranslationStore;

// The pipeline's translation client plugs in wherever a plain coroutine of this
// shape does.
boost::asio::awaitable<std::expected<SegmentTranslation, std::string>> echo_translator(SegmentTranslationRequest r) {
  // The request is a by-value parameter, so the coroutine frame owns it; an Asio awaitable does
  // not start until awaited, when a caller's temporary could be gone.
  co_return SegmentTranslation{r.text, "echo", r.domain};
}
// Checked by the compiler alone: the build fails if a plain coroutine function no longer converts
// to SegmentTranslator. The coroutine itself is not run.
static_assert(std::is_convertible_v<decltype(&echo_translator), SegmentTranslator>);

// The final `true` marks the segment as committed. A live tail is written out in the tests
// instead, with `false` there and no value in place of "sentence".
Segment committed(std::uint32_t index, std::string text, std::string translation = {}) {
  return Segment{std::move(text), std::move(translation), "sentence", index, true};
}

// Empty translations are kept in the list, so positions match the segments and a gap shows up as
// "".
std::vector<std::string> translations(const std::vector<Segment>& segments) {
  std::vector<std::string> out;
  for (const Segment& s : segments) out.push_back(s.translation);
  return out;
}

// Entries are keyed by stream and index together: index 1 exists in streams 0 and 1 without
// mixing, and storing again replaces. Forgetting from an index includes that index, so from 1 on,
// "b2" and "c" go while "a" stays.
TEST(TranslationStore, KeepsTranslationsPerStreamAndSegment) {
  TranslationStore store;
  segment_mt::store_translation(store, 0, 0, "a");
  segment_mt::store_translation(store, 0, 1, "b");
  segment_mt::store_translation(store, 0, 2, "c");
  segment_mt::store_translation(store, 1, 1, "desktop");
  segment_mt::store_translation(store, 0, 1, "b2");  // replaces
  EXPECT_EQ(segment_mt::stored_translation(store, 0, 1), "b2");
  EXPECT_EQ(segment_mt::stored_translation(store, 1, 1), "desktop");
  EXPECT_FALSE(segment_mt::stored_translation(store, 1, 0));
  EXPECT_FALSE(segment_mt::stored_translation(store, 7, 0));

  // After a retraction from index 1, only the microphone's later segments go.
  segment_mt::forget_from(store, 0, 1);
  EXPECT_TRUE(segment_mt::has_translation(store, 0, 0));
  EXPECT_FALSE(segment_mt::has_translation(store, 0, 1));
  EXPECT_FALSE(segment_mt::has_translation(store, 0, 2));
  EXPECT_TRUE(segment_mt::has_translation(store, 1, 1));
  segment_mt::forget_from(store, 9, 0);  // unknown stream: nothing happens

  segment_mt::forget_stream(store, 0);
  EXPECT_FALSE(segment_mt::has_translation(store, 0, 0));
  EXPECT_TRUE(segment_mt::has_translation(store, 1, 1));
}

// Reuse needs a non-empty translation, a committed segment at the tail's index with identical
// text, and no entry in the store for it. A missing question mark is enough to refuse. "Fine"
// matches in text and index but is not committed yet, so it gives nothing.
TEST(ReusableTranslation, OnlyForTheSameTextAtTheSameIndex) {
  const std::vector<Segment> segments = {committed(0, "Hello there."), committed(1, "How are you?"),
                                         Segment{"Fine", {}, std::nullopt, 2, false}};
  TranslationStore stored;
  segment_mt::store_translation(stored, 0, 1, "Comment vas-tu ?");
  struct Case {
    std::string name;
    std::optional<LiveTailTranslation> live;
    const TranslationStore* store;
    std::optional<std::pair<std::uint32_t, std::string>> expected;
  };
  const TranslationStore empty;
  const std::vector<Case> cases = {
      {"no live tail", std::nullopt, &empty, std::nullopt},
      {"empty translation", LiveTailTranslation{"How are you?", 1, ""}, &empty, std::nullopt},
      {"same text and index", LiveTailTranslation{"How are you?", 1, "Comment ça va ?"}, &empty,
       std::pair<std::uint32_t, std::string>{1, "Comment ça va ?"}},
      {"already stored", LiveTailTranslation{"How are you?", 1, "Comment ça va ?"}, &stored, std::nullopt},
      {"text changed", LiveTailTranslation{"How are you", 1, "Comment ça va"}, &empty, std::nullopt},
      {"other index", LiveTailTranslation{"How are you?", 0, "Comment ça va ?"}, &empty, std::nullopt},
      {"still the live tail", LiveTailTranslation{"Fine", 2, "Bien"}, &empty, std::nullopt},
  };
  for (const Case& c : cases) {
    // An absent tail is passed as a null pointer, which must give no result.
    EXPECT_EQ(segment_mt::reusable_translation(segments, c.live ? &*c.live : nullptr, *c.store, 0), c.expected)
        << c.name;
  }
}

// The run starts at the first segment from the tail's index on that has no translation, and goes
// on as long as the segments' texts follow one another in the tail's text, white space aside. Each
// segment gets a share by its length in characters, and the pieces are trimmed. If no segment
// matches, the one at the tail's index takes the whole translation. The result tells whether
// anything was written.
TEST(SpreadTranslation, SplitsInProportionAtSpacesAndAfterPunctuation) {
  struct Case {
    std::string name;
    std::vector<Segment> segments;
    LiveTailTranslation live;
    std::vector<std::string> expected;
    bool changed = true;
  };
  // In the row without spaces, the segments have 21 and 7 characters and the translation has 16:
  // 16 * 21 / 28 = 12 falls just before the full stop, so the cut moves to 13 and the second piece
  // does not begin with a closing mark. In the row with three pieces, round(8 * 4 / 12) = 3 is
  // already just after the first space.
  const std::vector<Case> cases = {
      // round(20 * 7 / 17) = 8 characters, snapped to just after the space.
      {"two halves",
       {committed(0, "one two"), committed(1, "three four")},
       {"one two three four", 0, "un deux trois quatre"},
       {"un deux", "trois quatre"}},
      // No white space: cut at the rounded position, then over the closing mark.
      {"no spaces in the translation",
       {committed(0, "good morning everyone"), committed(1, "see you")},
       {"good morning everyone see you", 0, "\u7686\u3055\u3093\u304A\u306F\u3088\u3046\u3054\u3056\u3044\u307E\u3059\u3002\u307E\u305F\u306D"},
       {"\u7686\u3055\u3093\u304A\u306F\u3088\u3046\u3054\u3056\u3044\u307E\u3059\u3002", "\u307E\u305F\u306D"}},
      {"three pieces",
       {committed(0, "aaaa"), committed(1, "bbbb"), committed(2, "cccc")},
       {"  aaaa bbbb cccc", 0, "xx yy zz"},
       {"xx", "yy", "zz"}},
      // The tail was cut further than the translated text reached: the last segment takes the rest.
      {"tail ends inside a segment",
       {committed(3, "We are here."), committed(4, "Later on")},
       {"We are here. Later", 3, "Nous sommes ici. Plus tard"},
       {"Nous sommes ici.", "Plus tard"}},
      // A segment that has its translation already is passed over before the run and keeps it.
      {"translated segment before the run",
       {committed(0, "old one", "ancien"), committed(1, "one two"), committed(2, "three four")},
       {"one two three four", 0, "un deux trois quatre"},
       {"ancien", "un deux", "trois quatre"}},
      // The run starts at the segment that carries the tail's index.
      {"start at the tail's index",
       {committed(0, "one two"), committed(1, "one two")},
       {" one two", 1, " un deux "},
       {"", "un deux"}},
      // A segment that does not belong to the text ends the run.
      {"foreign segment ends the run",
       {committed(0, "one two"), committed(1, "other words"), committed(2, "three four")},
       {"one two three four", 0, "un deux trois quatre"},
       {"un deux trois quatre", "", ""}},
      // Nothing matches: the segment at the tail's index takes the whole, untrimmed.
      {"fallback",
       {committed(0, "first"), committed(1, "entirely new")},
       {"something else", 1, " quelque chose "},
       {"", " quelque chose "}},
      {"nothing matches and no segment at the index",
       {committed(0, "first")},
       {"something else", 5, "quelque chose"},
       {""},
       false},
  };
  for (const Case& c : cases) {
    // Works on a copy, because the translations are written into the segments and the table is
    // const.
    std::vector<Segment> segments = c.segments;
    EXPECT_EQ(segment_mt::spread_translation(segments, &c.live, TranslationStore{}, 0), c.changed) << c.name;
    EXPECT_EQ(translations(segments), c.expected) << c.name;
  }
}

// The stored entry counts even though the segment's own translation field is still empty. The
// fallback does not help either, because the segment at the tail's index is the stored one, so
// nothing is written and the result is false.
TEST(SpreadTranslation, NeverOverwritesAStoredTranslation) {
  std::vector<Segment> segments = {committed(0, "one two"), committed(1, "three four")};
  TranslationStore store;
  segment_mt::store_translation(store, 0, 0, "stored");
  const LiveTailTranslation live{"one two three four", 0, "un deux trois quatre"};
  EXPECT_FALSE(segment_mt::spread_translation(segments, &live, store, 0));
  // Segment 0 is not eligible, so the run starts at segment 1, which the text does not begin with.
  EXPECT_EQ(translations(segments), (std::vector<std::string>{"", ""}));
  // The same store entry under another stream does not matter.
  segment_mt::spread_translation(segments, &live, store, 1);
  EXPECT_EQ(translations(segments), (std::vector<std::string>{"un deux", "trois quatre"}));

  std::vector<Segment> untouched = {committed(0, "one two")};
  segment_mt::spread_translation(untouched, nullptr, store, 1);
  // An empty source text has nothing to divide by. Its index 0 would suit the fallback, yet "x"
  // must not be placed.
  const LiveTailTranslation no_source{"", 0, "x"};
  segment_mt::spread_translation(untouched, &no_source, store, 1);
  EXPECT_EQ(untouched[0].translation, "");
}

// The same words are ingested twice and only the third argument differs. At first "have fun" is
// the live tail at index 1 and not open to reuse; the second call commits it with the same text
// and index, so "amusez-vous" carries over without a new translation. Index 0 is in the store
// already.
TEST(ReusableTranslation, AFinalThatKeepsTheLiveTailTextReusesItsTranslation) {
  SegmentTracker tracker;
  IngestOutcome o = tracker.ingest("Good luck. have fun", "en", false, false);
  ASSERT_EQ(o.segments.size(), 2u);
  const LiveTailTranslation live{o.segments[1].text, o.segments[1].index, "amusez-vous"};
  TranslationStore store;
  segment_mt::store_translation(store, 0, 0, "bonne chance");
  EXPECT_FALSE(segment_mt::reusable_translation(o.segments, &live, store, 0));  // still the live tail
  o = tracker.ingest("Good luck. have fun", "en", true, false);
  EXPECT_EQ(segment_mt::reusable_translation(o.segments, &live, store, 0),
            (std::pair<std::uint32_t, std::string>{1, "amusez-vous"}));
}

// The mode must be exactly "gaming", and the game, once trimmed, must be neither empty nor one of
// the placeholders "general" and "generic_game". Both comparisons respect letter case: "Gaming"
// gives no domain, while the game "General" passes as "gaming:General".
TEST(GamingDomain, OnlyForAGamingSessionWithASpecificGame) {
  struct Case {
    std::optional<DomainContext> context;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {DomainContext{"gaming", "  valorant \t"}, "gaming:valorant"},
      {DomainContext{"gaming", "general"}, std::nullopt},
      {DomainContext{"gaming", " generic_game "}, std::nullopt},
      {DomainContext{"gaming", "   "}, std::nullopt},
      {DomainContext{"Gaming", "valorant"}, std::nullopt},
      {DomainContext{"chat", "valorant"}, std::nullopt},
      {DomainContext{"gaming", "General"}, "gaming:General"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segment_mt::gaming_domain(c.context ? &*c.context : nullptr), c.expected)
        << (c.context ? c.context->mode + "/" + c.context->game : "none");
  }
}

using fakes::FakeGamingMode;

// With the mode off, the result equals a default GamingStatus although the fake has a game and
// reports itself active. With it on, the last flag follows the manager's `active` and does not
// depend on the process: a game with process id 0 loses its name pair but keeps that flag.
TEST(GamingStatus, ReadsTheManagerOnlyWhenGamingModeIsOn) {
  // Gaming mode's own view of a game carries no flags: the process id decides.
  const GameSnapshot running{"valorant", "VALORANT", "VALORANT-Win64.exe", 42, 0};
  GameSnapshot not_running = running;
  not_running.process_id = 0;
  struct Case {
    std::string name;
    bool on;
    std::optional<GameSnapshot> game;
    bool active;
    GamingStatus expected;
  };
  const std::vector<Case> cases = {
      {"off", false, running, true, {}},
      {"on with a running game", true, running, true,
       {std::pair<std::string, std::string>{"valorant", "VALORANT-Win64.exe"}, true, true}},
      {"on, a game without its process", true, not_running, true, {std::nullopt, true, true}},
      {"on, no game", true, std::nullopt, false, {std::nullopt, true, false}},
  };
  for (const Case& c : cases) {
    FakeGamingMode m;
    m.on = c.on;
    m.game = c.game;
    m.active = c.active;
    EXPECT_EQ(segment_mt::gaming_status(&m), c.expected) << c.name;
  }
  EXPECT_EQ(segment_mt::gaming_status(nullptr), GamingStatus{});
}

// NaN and the infinities have no form in JSON, so such scores become null. 0.1F must print as 0.1;
// simply widened to double it would show as 0.10000000149011612. The profile flag comes from the
// manager and is false without one. Keys appear in alphabetical order because nlohmann::json sorts
// them, and the comparison relies on that.
TEST(NpcFilterDecision, DescribesTheVerdict) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  FakeGamingMode profile;
  profile.on = true;
  profile.active = true;
  FakeGamingMode no_game;
  no_game.on = true;
  struct Case {
    NpcVerdict verdict;
    const GamingModeView* manager;
    std::string expected;
  };
  const Case cases[] = {
      {NpcKeep{}, nullptr, R"({"npc_profile_active":false,"reason":null,"score":null,"verdict":"keep"})"},
      {NpcKeep{0.1F}, &profile, R"({"npc_profile_active":true,"reason":null,"score":0.1,"verdict":"keep"})"},
      {NpcKeep{nan}, &no_game, R"({"npc_profile_active":false,"reason":null,"score":null,"verdict":"keep"})"},
      {NpcDrop{true, 1.0F}, &profile, R"({"npc_profile_active":true,"reason":"noise","score":1.0,"verdict":"drop"})"},
      {NpcDrop{false, 0.75F}, nullptr, R"({"npc_profile_active":false,"reason":"npc","score":0.75,"verdict":"drop"})"},
      {NpcDrop{false, -inf}, nullptr, R"({"npc_profile_active":false,"reason":"npc","score":null,"verdict":"drop"})"},
      {NpcKeepExcept{0.5F}, &profile,
       R"({"npc_profile_active":true,"reason":null,"score":0.5,"verdict":"keep_except"})"},
      {NpcKeepExcept{inf}, nullptr,
       R"({"npc_profile_active":false,"reason":null,"score":null,"verdict":"keep_except"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(segment_mt::npc_filter_decision(c.verdict, c.manager).dump(), c.expected);
}

// Translations are trimmed and blank ones skipped before joining, so the blank second segment
// leaves one space in English, not two. Only the exact codes count for joining without a space:
// "ja" and "yue" do so, while "JA" and "zh-CN" get the space like "en".
TEST(JoinSegmentTexts, SeparatorFollowsTheTargetLanguage) {
  const std::vector<Segment> segments = {committed(0, "a", " \u3053\u3093\u306B\u3061\u306F "),
                                         committed(1, "b", "  "), committed(2, "c", "\u5143\u6C17"),
                                         Segment{"d", "", std::nullopt, 3, false}};
  struct Case {
    std::string language;
    std::string expected;
  };
  const Case cases[] = {
      {"ja", "\u3053\u3093\u306B\u3061\u306F\u5143\u6C17"},
      {"yue", "\u3053\u3093\u306B\u3061\u306F\u5143\u6C17"},
      {"en", "\u3053\u3093\u306B\u3061\u306F \u5143\u6C17"},
      {"JA", "\u3053\u3093\u306B\u3061\u306F \u5143\u6C17"},
      {"zh-CN", "\u3053\u3093\u306B\u3061\u306F \u5143\u6C17"},
      {"", "\u3053\u3093\u306B\u3061\u306F \u5143\u6C17"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_segment_texts(segments, c.language), c.expected) << c.language;
  EXPECT_EQ(join_segment_texts({}, "en"), "");
}

}  // namespace
}  // namespace kavrel::pipeline
