// Results judged by a scripted NPC filter on their way through the result
// loop and the segment stages: what the host sees (shown results,
// translations, retractions), what is recorded, and what the developer
// recorder gets. Each test reads the host's events as a table of rows.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log/init.h"
#include "tests/engine/pipeline/loop/loop_fixture.h"
#include "tests/engine/pipeline/npc/npc_run.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline::npc::testing {
namespace {

using Rows = std::vector<std::string>;

loop::TokenTiming words(std::vector<std::string> tokens, std::vector<float> times) {
  return loop::TokenTiming{std::move(tokens), std::move(times)};
}

const std::string kDropDecision = R"({"npc_profile_active":false,"reason":"npc","score":0.9,"verdict":"drop"})";

// Speech on the desktop (stream 1) in the user's own language, so that each
// shown result is answered at once as shown untranslated.
TEST(NpcFlow, NpcSpeechIsDroppedMaskedAndRetracted) {
  struct Case {
    const char* name;
    std::vector<FilterStep> verdicts;  // one per message with audio, in order
    std::vector<Said> said;
    Rows rows;
    Rows records;
  };
  const auto id = [](int n) { return NpcRun::id(1, n); };
  const Case cases[] = {
      {"a final judged NPC retracts the interim on screen",
       {{.verdict = NpcKeep{}}, {.verdict = NpcDrop{false, 0.9F}}},
       {{.text = "Halt who goes", .audio = true}, {.text = "Halt who goes there", .final = true, .audio = true},
        {.text = "gg", .final = true}},
       {"asr P 1 " + id(1) + " 'Halt who goes'", "tr " + id(1) + "-seg-0 f0 'Halt who goes' same_language_bypass",
        "retract 1 " + id(1),
        // the stream's next utterance opens a message of its own
        "asr F 1 " + id(3) + " 'gg'", "tr " + id(3) + "-seg-0 f1 'gg' same_language_bypass"},
       // the shown final's record follows the dropped one's
       {id(1) + " filtered " + kDropDecision, id(3) + " untranslated null"}},
      {"a final judged NPC on a stream that showed nothing retracts nothing",
       {{.verdict = NpcDrop{false, 0.9F}}},
       {{.text = "Halt who goes there", .final = true, .audio = true}},
       {},
       {id(1) + "-1 filtered " + kDropDecision}},
      {"noise is dropped like an NPC voice",
       {{.verdict = NpcKeep{}}, {.verdict = NpcDrop{true, 1.0F}}},
       {{.text = "Halt", .audio = true}, {.text = "Halt who", .final = true, .audio = true}},
       {"asr P 1 " + id(1) + " 'Halt'", "tr " + id(1) + "-seg-0 f0 'Halt' same_language_bypass",
        "retract 1 " + id(1)},
       {id(1) + R"( filtered {"npc_profile_active":false,"reason":"noise","score":1.0,"verdict":"drop"})"}},
      {"a partly masked final replaces the shown message under a new id",
       {{.verdict = NpcKeep{}}, {.verdict = NpcKeepExcept{0.6F, {{900, 1100}}}}},
       {{.text = "hello world", .audio = true},
        {.text = "hello world again", .final = true, .audio = true,
         .tokens = words({"\u2581hello", "\u2581world", "\u2581again"}, {0.1F, 1.0F, 2.0F})}},
       {"asr P 1 " + id(1) + " 'hello world'", "tr " + id(1) + "-seg-0 f0 'hello world' same_language_bypass",
        "retract 1 " + id(1), "asr F 1 " + id(2) + " 'hello again'",
        "tr " + id(2) + "-seg-0 f1 'hello again' same_language_bypass"},
       {id(2) + R"( untranslated {"npc_profile_active":false,"reason":null,"score":0.6,"verdict":"keep_except"})"}},
      {"a fully masked final is dropped and recorded",
       {{.verdict = NpcKeep{}}, {.verdict = NpcKeepExcept{0.7F, {{0, 3000}}}}},
       {{.text = "for the horde", .audio = true},
        {.text = "for the horde", .final = true, .audio = true,
         .tokens = words({"\u2581for", "\u2581the", "\u2581horde"}, {0.1F, 0.5F, 1.0F})}},
       {"asr P 1 " + id(1) + " 'for the horde'", "tr " + id(1) + "-seg-0 f0 'for the horde' same_language_bypass",
        "retract 1 " + id(1)},
       {id(1) + R"( filtered {"npc_profile_active":false,"reason":null,"score":0.7,"verdict":"keep_except"})"}},
      {"an empty token list masks everything",
       {{.verdict = NpcKeepExcept{0.7F, {{0, 10}}}}},
       {{.text = "go", .final = true, .audio = true, .tokens = words({}, {})}},
       {},
       {id(1) + R"(-1 filtered {"npc_profile_active":false,"reason":null,"score":0.7,"verdict":"keep_except"})"}},
      {"keep_except without token timing keeps the text",
       {{.verdict = NpcKeepExcept{0.6F, {{0, 5000}}}}},
       {{.text = "nice shot", .final = true, .audio = true}},
       {"asr F 1 " + id(1) + " 'nice shot'", "tr " + id(1) + "-seg-0 f1 'nice shot' same_language_bypass"},
       {id(1) + R"( untranslated {"npc_profile_active":false,"reason":null,"score":0.6,"verdict":"keep_except"})"}},
      {"a failed check lets the result through",
       {{.verdict = std::nullopt, .error = "model broke"}},
       {{.text = "nice shot", .final = true, .audio = true}},
       {"asr F 1 " + id(1) + " 'nice shot'", "tr " + id(1) + "-seg-0 f1 'nice shot' same_language_bypass"},
       {id(1) + " untranslated null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NpcRun run;
    for (const auto& v : c.verdicts) run.filter->script(v);
    for (const auto& s : c.said) run.say(s);
    EXPECT_EQ(run.sink->rows(), c.rows);
    EXPECT_EQ(run.records->sent(), c.records);
    EXPECT_EQ(run.filter->inputs().size(), c.verdicts.size());
    // A retired stream holds nothing of its utterance.
    EXPECT_FALSE(run.stages->live_tails().contains(1) && run.stages->live_tails().at(1).task);
  }
}

// An interim judged NPC is not shown; until a check says otherwise the
// stream's flagged results without audio share its verdict; the first such
// final is dropped and clears it.
TEST(NpcFlow, TheLastVerdictJudgesFlaggedResultsWithoutAudio) {
  NpcRun run;
  run.filter->script({.verdict = NpcKeep{0.1F}});
  run.filter->script({.verdict = NpcDrop{false, 0.8F}, .takes = 12ms});
  run.say({{.text = "You there", .audio = true},
           {.text = "You there stop", .audio = true},
           {.text = "You there stop right", .flagged = true},
           {.text = "You there stop right now", .final = true, .flagged = true},
           {.text = "ok", .final = true, .flagged = true},
           // an unflagged result never looks at the verdict
           {.stream = 2, .text = "unflagged", .final = true}});
  const auto id = [](int n) { return NpcRun::id(1, n); };
  EXPECT_EQ(run.sink->rows(),
            (Rows{"asr P 1 " + id(1) + " 'You there'", "tr " + id(1) + "-seg-0 f0 'You there' same_language_bypass",
                  "retract 1 " + id(1), "asr F 1 " + id(5) + " 'ok'",
                  "tr " + id(5) + "-seg-0 f1 'ok' same_language_bypass", "asr F 2 " + NpcRun::id(2, 6) + " 'unflagged'",
                  "tr " + NpcRun::id(2, 6) + "-seg-0 f1 'unflagged' same_language_bypass"}));
  // The dropped final's record, then the records of the two finals shown.
  EXPECT_EQ(run.records->sent(), (Rows{id(1) + R"( filtered {"reason":"cached","verdict":"drop"})",
                                       id(5) + " untranslated null", NpcRun::id(2, 6) + " untranslated null"}));
  EXPECT_FALSE(run.npc->verdict_cache().contains(1));
  EXPECT_EQ(run.npc_events(), (Rows{"npc_check desktop npc=false score=0.1 ms=0",
                                    "npc_check desktop npc=true score=0.8 ms=12",
                                    "npc_cached_skip desktop 'You there stop right'",
                                    "npc_cached_skip desktop 'You there stop right now'"}));
}

TEST(NpcFlow, ChecksAreLoggedWithoutTheirText) {
  kavrel::testing::CapturedLog log(log::Level::info);
  NpcRun run;
  run.filter->script({.verdict = NpcDrop{false, 0.9F}, .takes = 13ms});
  run.filter->script({.verdict = NpcDrop{true, 1.0F}});
  run.filter->script({.verdict = NpcKeepExcept{0.5F, {{1200, 1850}, {4000, 4300}}}});
  run.filter->script({.verdict = std::nullopt, .error = "model broke", .takes = 4ms});
  run.say({{.text = "secret words", .final = true, .audio = true},
           {.text = "noise words", .final = true, .audio = true},
           {.text = "more words", .final = true, .audio = true,
            .tokens = words({"\u2581more", "\u2581words"}, {0.1F, 1.5F})},
           {.text = "last words", .final = true, .audio = true}});
  EXPECT_TRUE(log.contains("[NPC] NPC detected (13ms, 8000samples), skipping: \"<redacted 12 chars>\""));
  EXPECT_FALSE(log.contains("<redacted 11 chars>")) << "a noise drop is not logged";
  EXPECT_TRUE(log.contains("[NPC] span-masked [(1200, 1850), (4000, 4300)]ms: \"<redacted 10 chars>\" -> "
                           "\"<redacted 4 chars>\""));
  EXPECT_TRUE(log.contains(
      "[NPC] span-masked final on stream 1: retiring un-masked segment state, re-segmenting masked text"));
  EXPECT_TRUE(log.contains("[NPC] Check failed (4ms), proceeding: model broke"));
  for (const auto& line : log.snapshot()) EXPECT_EQ(line.find("words"), std::string::npos) << line;
}

// Retiring one stream leaves every other stream's utterance alone, its
// running segment translations included.
TEST(NpcFlow, RetiringAStreamLeavesTheOthers) {
  NpcRun run;
  run.translator->script("Hello there friend.", {.answer = "late", .delay = 1h});
  run.translator->script("Bonjour mes amis.", {.answer = "late", .delay = 1h});
  run.filter->script({.verdict = NpcKeep{}});
  run.filter->script({.verdict = NpcDrop{false, 0.9F}});
  run.say({{.stream = 0, .text = "Hello there friend. How are"},
           {.stream = 1, .text = "Bonjour mes amis. Comment", .audio = true, .language = "fr"},
           {.stream = 1, .text = "Bonjour mes amis. Comment allez", .final = true, .audio = true, .language = "fr"}});
  std::vector<stages::SegmentKey> running;
  for (const auto& [key, task] : run.stages->in_flight()) running.push_back(key);
  EXPECT_EQ(running, (std::vector<stages::SegmentKey>{{0, 0}}));
  std::set<std::uint32_t> shown_streams;
  for (const auto& [key, shown] : run.stages->shown()) shown_streams.insert(key.first);
  EXPECT_EQ(shown_streams, std::set<std::uint32_t>{0});
  const Rows rows = run.sink->rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), "retract 1 " + NpcRun::id(1, 2));
}

// No verdict within the deadline: the result goes on as it is and the
// stream goes on; the late verdict is never applied.
TEST(NpcFlow, AVerdictThatComesTooLateLetsTheTextThrough) {
  kavrel::testing::CapturedLog log(log::Level::warn);
  NpcRun run;
  run.filter->script({.verdict = NpcDrop{false, 1.0F}, .held = true});
  auto pending = run.start({.text = "are you an npc", .final = true, .audio = true});
  ASSERT_TRUE(run.filter->wait_inputs(1));
  ASSERT_TRUE(wait_sleep_of(*run.time, 2s));
  EXPECT_TRUE(run.sink->rows().empty()) << "the loop waits for the verdict";
  run.time->advance(2s);
  ASSERT_TRUE(pending.join());
  // The next result does not wait for the stuck check.
  run.say({.text = "still here", .final = true, .audio = true});
  run.filter->release();
  const auto id = [](int n) { return NpcRun::id(1, n); };
  EXPECT_EQ(run.sink->rows(),
            (Rows{"asr F 1 " + id(1) + " 'are you an npc'", "tr " + id(1) + "-seg-0 f1 'are you an npc' same_language_bypass",
                  "asr F 1 " + NpcRun::id(1, 2) + " 'still here'",
                  "tr " + NpcRun::id(1, 2) + "-seg-0 f1 'still here' same_language_bypass"}));
  EXPECT_TRUE(log.contains("[NPC] Check failed (2000ms), proceeding: no verdict within 2000 ms"));
  EXPECT_TRUE(log.contains("[NPC] Check failed (0ms), proceeding: the previous check is still running"));
  // Both finals were shown and recorded as such: the late drop verdict made no record.
  EXPECT_EQ(run.records->sent(), (Rows{id(1) + " untranslated null", NpcRun::id(1, 2) + " untranslated null"}));
  EXPECT_FALSE(run.npc->verdict_cache().contains(1));
}

TEST(NpcFlow, WithoutAFilterAudioIsDiscardedAndResultsPass) {
  kavrel::testing::CapturedLog log(log::Level::info);
  NpcRun run({.filter = false});
  run.say({{.text = "plain", .audio = true}, {.text = "plain words", .final = true, .audio = true}});
  const auto id = NpcRun::id(1, 1);
  EXPECT_EQ(run.sink->rows(), (Rows{"asr P 1 " + id + " 'plain'", "tr " + id + "-seg-0 f0 'plain' same_language_bypass",
                                    "asr F 1 " + id + " 'plain words'",
                                    "tr " + id + "-seg-0 f1 'plain words' same_language_bypass"}));
  EXPECT_TRUE(run.filter->inputs().empty());
  EXPECT_TRUE(run.npc_events().empty());
  EXPECT_FALSE(log.contains("[NPC]"));
}

// Texts that are tracked but not shown: interims judged NPC and interims whose
// text the confidence gate held back. Their committed segments are translated
// ahead when translation is wanted and the confidence passes the gate's
// threshold for finals.
TEST(NpcFlow, UnshownTextsFeedTheTrackerAndMayBeTranslatedAhead) {
  struct Case {
    const char* name;
    Said said;
    bool transcription_only = false;
    Rows requested;
  };
  const std::string text = "Bonjour mes amis. Comment";
  const Case cases[] = {
      {"an NPC interim", {.text = text, .audio = true, .language = "fr"}, false, {"Bonjour mes amis."}},
      {"an NPC interim, autoregressive at 0.47", {.text = text, .audio = true, .language = "fr", .kind = 1, .confidence = 0.47F},
       false, {}},
      {"an NPC interim, autoregressive at 0.50", {.text = text, .audio = true, .language = "fr", .kind = 1, .confidence = 0.50F},
       false, {"Bonjour mes amis."}},
      {"an NPC interim in the user's language", {.text = "Hello there friend. How", .audio = true}, false, {}},
      {"an NPC interim in a transcription-only session", {.text = text, .audio = true, .language = "fr"}, true, {}},
      {"a gated interim, autoregressive at 0.50", {.language = "fr", .kind = 1, .confidence = 0.50F, .gated = text},
       false, {"Bonjour mes amis."}},
      {"a gated interim, autoregressive at 0.40", {.language = "fr", .kind = 1, .confidence = 0.40F, .gated = text},
       false, {}},
      {"a gated interim, transducer at 0.15", {.language = "fr", .kind = 0, .confidence = 0.15F, .gated = text}, false,
       {}},
      {"a gated interim in a transcription-only session",
       {.language = "fr", .kind = 1, .confidence = 0.9F, .gated = text}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NpcRun run;
    run.languages->transcription_only = c.transcription_only;
    run.filter->script({.verdict = NpcDrop{false, 0.9F}});
    run.say(c.said);
    ASSERT_TRUE(run.settle());
    EXPECT_EQ(run.requested(), c.requested);
    EXPECT_TRUE(run.sink->rows().empty()) << "nothing is shown";
    // The stream's next shown result goes on from the tracked text: its
    // first sentence is the segment already cut.
    run.say({.text = text + " allez-vous", .language = "fr"});
    const Rows rows = run.sink->rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "asr P 1 " + NpcRun::id(1, 2) + " '" + text + " allez-vous'");
  }
}

// An unshown text from a recognizer told its lane's language (none detected) is translated ahead
// from that language, as a shown one is, not as "auto" that a translator takes for English.
TEST(NpcFlow, AnUnshownTextIsTranslatedFromTheLanguageItsRecognizerWasTold) {
  NpcRun run;
  run.filter->script({.verdict = NpcDrop{false, 0.9F}});
  run.say({.text = "Bonjour mes amis. Comment", .audio = true, .language = "", .told = "fr"});
  ASSERT_TRUE(run.settle());
  const auto requests = run.translator->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].text, "Bonjour mes amis.");
  EXPECT_EQ(requests[0].source, "fr");
}

// A gated interim that repeats the final just shown is dropped; after the
// 200 ms window it is tracked again.
TEST(NpcFlow, AGatedInterimRepeatingTheLastFinalIsDropped) {
  NpcRun run;
  run.say({.text = "Bonjour mes amis.", .final = true, .language = "fr"});
  // The final's own translation runs in its emission task.
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (run.translator->answered() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(run.requested(), Rows{"Bonjour mes amis."});
  const std::size_t before = 1;
  run.say({.language = "fr", .kind = 1, .confidence = 0.9F, .gated = "Bonjour mes amis."});
  run.say({.language = "fr", .kind = 1, .confidence = 0.9F, .gated = "Bonjour mes amis. Salut tout le monde. Et"});
  ASSERT_TRUE(run.settle());
  const auto all = run.requested();
  EXPECT_EQ(Rows(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), Rows{"Salut tout le monde."});
}

}  // namespace
}  // namespace kavrel::pipeline::npc::testing

namespace kavrel::pipeline::npc::testing {
namespace {

// A kept final carries the check's decision to its utterance record, only
// with diagnostic records.
TEST(NpcDecision, AKeptFinalCarriesTheDecisionWithDiagnosticRecords) {
  struct Case {
    const char* name;
    records::Level level;
    bool final;
    NpcVerdict verdict;
    std::string decision;  // empty: none
  };
  const Case cases[] = {
      {"final, diagnostics", records::Level::Diagnostics, true, NpcKeep{0.25F},
       R"({"npc_profile_active":false,"reason":null,"score":0.25,"verdict":"keep"})"},
      {"keep_except without timing", records::Level::Diagnostics, true, NpcKeepExcept{0.5F, {{0, 1}}},
       R"({"npc_profile_active":false,"reason":null,"score":0.5,"verdict":"keep_except"})"},
      {"final, public records", records::Level::Public, true, NpcKeep{0.25F}, ""},
      {"interim, diagnostics", records::Level::Diagnostics, false, NpcKeep{0.25F}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = test::two_workers("npc-decision");
    auto filter = std::make_shared<ScriptedFilter>();
    filter->script({.verdict = c.verdict});
    stages::StageInputs si;
    si.records = std::make_shared<NotedRecords>(c.level);
    NpcInputs ni;
    ni.filter = filter;
    ni.stages = std::make_shared<stages::SegmentStages>(std::move(si));
    ni.runtime = rt.get();
    auto later = std::make_shared<loop::testing::NotedStages>();
    loop::LoopInputs li;
    li.host = std::make_shared<loop::testing::KeptEvents>();
    li.later = later;
    li.check = std::make_shared<NpcStage>(std::move(ni));
    li.time = std::make_shared<host::ManualTime>(kWall / 1000);
    li.wall_ms = [] { return kWall; };
    loop::ResultLoop loop(std::move(li));
    ASSERT_TRUE(rt->block_on(loop.handle_checked(message_of({.text = "kept", .final = c.final, .audio = true}))));
    ASSERT_EQ(later->contexts.size(), 1U);
    const auto& decision = later->contexts[0].npc_decision;
    EXPECT_EQ(decision ? decision->dump() : "", c.decision);
  }
}

}  // namespace
}  // namespace kavrel::pipeline::npc::testing
