/*
 * Tests SegmentStages through process, which takes a recogniser message with its context, cuts the
 * text into segments and leaves a SegmentedResult in last(). The tests first fill the state the
 * stage keeps between calls (in_flight, failed, finished and live_tails), then process a message
 * and look at what became of it. Fixture's launch callback starts tasks that run until they are
 * cancelled, so a test that needs an outcome puts an ended task into in_flight itself, and the
 * next translated result collects it. The SegmentDispatch tests cover which committed segments are
 * sent for translation, and when they have to wait.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/translation/mt_client.h"
#include "engine/pipeline/translation/mt_router.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/timeline/timeline.h"
#include "tests/engine/pipeline/loop/loop_fixture.h"
#include "tests/support/pipeline/stage_support.h"
#include "tests/support/pipeline/scripted_router.h"

namespace kavrel::pipeline::stages {
namespace {

using namespace std::chrono_literals;
using loop::AsrStreamMessage;
using loop::ResultContext;
using loop::testing::KeptEvents;
using TaskResult = std::expected<std::string, std::string>;

struct FinalCall {
  std::string id;
  std::uint64_t latency_ms;
  std::uint32_t silence_ms;
};

class KeptMetrics final : public AsrMetrics {
 public:
  void asr_final(std::string_view id, std::uint64_t latency_ms, std::uint32_t silence_ms) override {
    calls.push_back({std::string(id), latency_ms, silence_ms});
  }
  std::vector<FinalCall> calls;
};

// The silence of 250 ms is what the metrics must receive for a final. The latency defaults to 0,
// which puts the end of speech at the current clock reading.
AsrStreamMessage result(std::uint32_t stream, std::string text, bool is_final = false, std::uint64_t latency_ms = 0) {
  AsrStreamMessage m;
  m.stream = stream;
  m.text = std::move(text);
  m.is_final = is_final;
  m.latency_ms = latency_ms;
  m.speech_ms = 900;
  m.silence_ms = 250;
  return m;
}

// Without translation the target is "en", the same as the source. The timestamp 1234 reappears in
// the id the stage makes up when message_id is empty.
ResultContext context(std::string message_id, bool translate = true) {
  ResultContext c;
  c.timestamp_ms = 1234;
  c.message_id = std::move(message_id);
  c.language.detected = "en";
  c.language.source = "en";
  c.language.target = translate ? "de" : "en";
  c.language.translate = translate;
  return c;
}

// A key without bookings gives an empty list, which the tests use to show that nothing was booked.
std::vector<std::string> stages_of(const timeline::Timeline& timeline, const std::string& key) {
  std::vector<std::string> out;
  if (auto snap = timeline.lookup(key))
    for (const auto& e : snap->events) out.push_back(e.stage);
  return out;
}

// The last "asr_final" booking of `key` (a final's completion books more after it).
timeline::TimelineEvent final_booking(const timeline::Timeline& timeline, const std::string& key) {
  const auto snap = timeline.lookup(key);
  // ASSERT macros work only in functions that return void, so this reports the failure and then
  // returns an empty event rather than reading through a missing snapshot.
  EXPECT_TRUE(snap);
  if (!snap) return {};
  for (auto it = snap->events.rbegin(); it != snap->events.rend(); ++it)
    if (it->stage == "asr_final") return *it;
  ADD_FAILURE() << "no asr_final under " << key;
  return {};
}

// A manual clock, a timeline on it, a host sink, metrics and a runtime for
// the segment translations the tests hand to the stage.
struct Fixture {
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  timeline::Timeline timeline{timeline::Timeline::Clock{
      [t = time] { return std::chrono::steady_clock::time_point(t->monotonic()); }, [] { return 1'700'000'000'000ULL; }}};
  std::shared_ptr<KeptEvents> sink = std::make_shared<KeptEvents>();
  std::shared_ptr<KeptMetrics> metrics = std::make_shared<KeptMetrics>();
  // The stage holds the same atomic, so a test can raise the stop after the stage is built.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  // Remembers which language pairs are paused. Handed to the stage as asr_only_notice, it decides
  // whether a failed translation is announced to the host.
  std::shared_ptr<tasks::PausedPairs> notice = std::make_shared<tasks::PausedPairs>();
  // This and `domain` are read through callbacks that capture the fixture, so a test sets them
  // after construction and before process.
  bool transcription_only = false;
  std::optional<DomainContext> domain;
  // Previews off: live-tail previews have their own tests.
  std::shared_ptr<SessionFlags> flags = [] {
    auto off = std::make_shared<SessionFlags>();
    off->translation_previews = 1;
    return off;
  }();
  std::unique_ptr<runtime::Runtime> rt = test::two_workers("stages-test");
  std::unique_ptr<SegmentStages> stages;
  std::vector<tasks::InterimTranslationJob> jobs;

  explicit Fixture(bool with_host = true) {
    time->advance(10s);
    StageInputs in;
    // Without a sink `in.host` stays empty, the case in which process is expected to do nothing at
    // all.
    if (with_host) in.host = sink;
    in.time = time;
    in.timeline = &timeline;
    in.metrics = metrics;
    in.transcription_only = [this] { return transcription_only; };
    in.domain = [this] { return domain; };
    in.stopped = stopped;
    in.asr_only_notice = notice;
    // A fixed wall time, which comes back as the timestamp of the notification the failure tests
    // compare in full.
    in.wall_ms = [] { return std::uint64_t{1'700'000'000'123}; };
    in.flags = flags;
    // Records the job and returns a task that does not end by itself, so a dispatched segment
    // stays in flight until a test aborts or replaces it.
    in.launch = [this](tasks::InterimTranslationJob job) {
      jobs.push_back(job);
      return running();
    };
    stages = std::make_unique<SegmentStages>(std::move(in));
  }

  // A segment translation that has already ended with `outcome`.
  SegmentTask finished(TaskResult outcome) {
    // Waiting here matters because process does not wait for translations: a task still running
    // would simply be left in flight, and the test would depend on thread timing.
    SegmentTask t = rt->spawn([outcome] { return outcome; });
    EXPECT_TRUE(t.wait_for(10s));
    return t;
  }
  // A translation that runs until it is cancelled; `cancelled` is fulfilled then.
  SegmentTask running(std::shared_ptr<std::promise<void>> cancelled = std::make_shared<std::promise<void>>()) {
    auto started = std::make_shared<std::promise<void>>();
    SegmentTask task =
        rt->spawn([started, cancelled](runtime::CancellationToken token) -> boost::asio::awaitable<TaskResult> {
          // Signals that the body has begun. running() waits for this, so a later abort meets a
          // coroutine that is already under way and can go on to fulfil `cancelled`.
          started->set_value();
          co_await token.cancelled();
          cancelled->set_value();
          co_return TaskResult(std::unexpect, "cancelled");
        });
    EXPECT_EQ(started->get_future().wait_for(10s), std::future_status::ready);
    return task;
  }

  // For tests that expect a result: it reads last() without a fallback, so the test without a host
  // calls stages->process directly. The reference is read before the next message is processed.
  const SegmentedResult& process(const AsrStreamMessage& m, const ResultContext& c) {
    stages->process(m, c);
    EXPECT_TRUE(stages->last().has_value());
    return *stages->last();
  }
};

// Writes a segment as index, "c" for committed or "t" for the open tail, and translation, such as
// "0 c Hallo Welt."; a segment without a translation ends in a blank.
std::vector<std::string> translations(const SegmentedResult& r) {
  std::vector<std::string> out;
  for (const Segment& s : r.segments) out.push_back(std::to_string(s.index) + (s.committed ? " c " : " t ") + s.translation);
  return out;
}

std::vector<std::string> job_texts(const std::vector<tasks::InterimTranslationJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.text);
  return out;
}

// The partial and the final share an id, so their bookings collect under one key, each exactly
// once. Metrics are taken for the final alone, with its own latency of 80 ms and not the partial's
// 120.
TEST(SegmentStages, BooksPartialAndFinalOfOneUtteranceUnderOneMessageId) {
  Fixture f;
  f.process(result(0, "Hello there", false, 120), context("m-1"));
  f.process(result(0, "Hello there friend", true, 80), context("m-1"));
  const auto booked = stages_of(f.timeline, "m-1");
  for (const char* stage : {"asr_trigger", "asr_interim", "asr_final_trigger", "asr_final"})
    EXPECT_EQ(std::count(booked.begin(), booked.end(), stage), 1) << stage;
  EXPECT_EQ(final_booking(f.timeline, "m-1").b, 18U) << "character count of the final";
  ASSERT_EQ(f.metrics->calls.size(), 1U);
  EXPECT_EQ(f.metrics->calls[0].id, "m-1");
  EXPECT_EQ(f.metrics->calls[0].latency_ms, 80U);
  EXPECT_EQ(f.metrics->calls[0].silence_ms, 250U);
}

// The end of speech is the clock less the latency: 10,000 - 300 = 9,700 ms. A latency of 60,000 ms
// would lead to before the clock's start, so the current reading is used instead. An empty message
// id is replaced by one made of stream and timestamp, "stream-1-1234".
TEST(SegmentStages, BookingEdgeCases) {
  struct Case {
    std::string name;
    AsrStreamMessage message;
    std::string context_id;
    std::string booked_as;
    std::size_t metric_calls;
    std::chrono::milliseconds speech_end;  // the clock reads 10 s
    std::size_t segments;                  // what the tracker made of the text
  };
  const std::vector<Case> cases = {
      // Fed to the tracker, a blank final makes no segment: no empty line.
      {"blank final: booked, no metrics", result(0, "   ", true, 300), "m-b", "m-b", 0, 9700ms, 0},
      {"characters, not bytes", result(0, "\u4F60\u597D", true, 0), "m-c", "m-c", 1, 10000ms, 1},
      {"no message id yet", result(1, "hi", false, 0), "", "stream-1-1234", 0, 10000ms, 1},
      {"latency beyond the clock's origin", result(0, "late", false, 60'000), "m-l", "m-l", 0, 10000ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const SegmentedResult& r = f.process(c.message, context(c.context_id));
    EXPECT_EQ(r.message_id, c.booked_as);
    EXPECT_FALSE(stages_of(f.timeline, c.booked_as).empty());
    EXPECT_EQ(f.metrics->calls.size(), c.metric_calls);
    EXPECT_EQ(f.stages->speech_ends().at(c.message.stream), c.speech_end);
    EXPECT_EQ(r.segments.size(), c.segments) << "the text reached the tracker";
  }
  Fixture f;
  // Two characters that take six bytes in UTF-8, so a byte count would book 6 here.
  f.process(result(0, "\u4F60\u597D", true), context("m-c"));
  EXPECT_EQ(final_booking(f.timeline, "m-c").b, 2U);
}

TEST(SegmentStages, WithoutHostSinkNothingRuns) {
  Fixture f(/*with_host=*/false);
  f.stages->process(result(0, "Hello there. Next", true), context("m-1"));
  EXPECT_FALSE(f.stages->last());
  EXPECT_TRUE(stages_of(f.timeline, "m-1").empty());
  EXPECT_TRUE(f.metrics->calls.empty());
}

// The transcription-only case also has translate off, so it shows that this reason wins over
// "same_language_bypass". The domain is named as kind and game, "gaming:dota"; the game "general"
// gives none, and neither does a result that is not translated.
TEST(SegmentStages, SkipReasonAndDomain) {
  struct Case {
    std::string name;
    bool translate;
    bool transcription_only;
    std::optional<DomainContext> domain;
    std::optional<std::string> skip;
    std::optional<std::string> expected_domain;
  };
  const std::vector<Case> cases = {
      {"gaming with a game", true, false, DomainContext{"gaming", "dota"}, std::nullopt, "gaming:dota"},
      {"gaming, general game", true, false, DomainContext{"gaming", "general"}, std::nullopt, std::nullopt},
      {"no domain", true, false, std::nullopt, std::nullopt, std::nullopt},
      {"transcription only", false, true, DomainContext{"gaming", "dota"}, "transcription_only", std::nullopt},
      {"same language", false, false, DomainContext{"gaming", "dota"}, "same_language_bypass", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.transcription_only = c.transcription_only;
    f.domain = c.domain;
    const SegmentedResult& r = f.process(result(0, "Hello"), context("m", c.translate));
    EXPECT_EQ(r.skip_reason, c.skip);
    EXPECT_EQ(r.domain, c.expected_domain);
  }
}

// Segment 0 keeps the translation stored earlier although this result is not to be translated. The
// other segments, the open tail included, show their source text in place of a translation, and
// nothing is pending.
TEST(SegmentStages, UntranslatedResultCarriesEarlierTranslationsOrItsOwnText) {
  Fixture f;
  segment_mt::store_translation(f.stages->finished(), 0, 0, "Hallo Welt.");
  const SegmentedResult& r =
      f.process(result(0, "Hello world here. Second sentence now. Tail"), context("m", /*translate=*/false));
  EXPECT_EQ(translations(r), (std::vector<std::string>{"0 c Hallo Welt.", "1 c Second sentence now.", "2 t Tail"}));
  EXPECT_TRUE(r.pending.empty());
}

// An interim waits only for committed segments without a translation, here 1. A final waits for
// the tail as well, which gives {1, 2}. A raised stop empties the set for a final but leaves an
// interim's as it is.
TEST(SegmentStages, PendingSet) {
  struct Case {
    std::string name;
    AsrStreamMessage message;
    bool translate;
    bool stop_raised;
    std::set<std::uint32_t> pending;
  };
  // Segment 0 has a translation already; 1 is committed without one; the tail is not committed.
  const std::string text = "Hello world here. Second sentence now. Tail";
  const std::vector<Case> cases = {
      {"interim", result(0, text), true, false, {1}},
      {"final", result(0, text, true), true, false, {1, 2}},
      {"final after stop", result(0, text, true), true, true, {}},
      {"interim after stop", result(0, text), true, true, {1}},
      {"not translated", result(0, text), false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    segment_mt::store_translation(f.stages->finished(), 0, 0, "Hallo Welt.");
    f.stopped->store(c.stop_raised);
    EXPECT_EQ(f.process(c.message, context("m", c.translate)).pending, c.pending);
  }
}

TEST(SegmentStages, WithdrawnHeldSegmentsTakeTheirTranslationStateAlong) {
  Fixture f;
  // Segment 0 is confirmed; 1 and 2 are cut from a result that is not shown.
  f.process(result(0, "One sentence here. Two"), context("m"));
  // Tracking with suppressed set cuts segments without showing them, so the tracker now holds 1
  // and 2 although the host has seen only segment 0 and a tail.
  const auto held = f.stages->track(result(0, "One sentence here. Two sentence there. Three sentence now. Tail"),
                                    "en", /*suppressed=*/true);
  ASSERT_EQ(held.size(), 4U);

  auto& in_flight = f.stages->in_flight();
  auto cancelled = std::make_shared<std::promise<void>>();
  in_flight.emplace(SegmentKey{0, 0}, f.running());
  in_flight.emplace(SegmentKey{0, 2}, f.running(cancelled));
  in_flight.emplace(SegmentKey{1, 2}, f.running());
  // The state is spread over both streams on purpose: keys of stream 0 from segment 1 on must go,
  // while segment 0 and the entries of stream 1 with the same indexes must stay.
  f.stages->failed() = {{0, 0}, {0, 1}, {1, 1}};
  segment_mt::store_translation(f.stages->finished(), 0, 0, "Ein Satz hier.");
  segment_mt::store_translation(f.stages->finished(), 0, 1, "Zwei.");
  segment_mt::store_translation(f.stages->finished(), 1, 1, "Anderer Strom.");
  LiveTail& tail = f.stages->live_tails()[0];
  tail.text = LiveTailTranslation{"Three", 2, "Schwanz"};
  tail.task = LiveTailTask{"Three", {}, 2, f.running()};
  tail.segment = 2;
  LiveTail& low_tail = f.stages->live_tails()[1];
  low_tail.segment = 1;

  // The shown text no longer holds segment 1: everything from 1 on goes.
  const SegmentedResult& r = f.process(result(0, "One sentence here. Another thing"), context("m"));
  EXPECT_EQ(translations(r), (std::vector<std::string>{"0 c Ein Satz hier.", "1 t "}));

  // Removing the entry from in_flight is not enough; the promise shows that the task itself was
  // told to stop and does not run on for a segment that no longer exists.
  EXPECT_EQ(cancelled->get_future().wait_for(10s), std::future_status::ready) << "the withdrawn task was cancelled";
  std::set<SegmentKey> left;
  for (const auto& [key, task] : in_flight) left.insert(key);
  EXPECT_EQ(left, (std::set<SegmentKey>{{0, 0}, {1, 2}}));
  EXPECT_EQ(f.stages->failed(), (std::set<SegmentKey>{{0, 0}, {1, 1}}));
  EXPECT_TRUE(segment_mt::has_translation(f.stages->finished(), 0, 0));
  EXPECT_FALSE(segment_mt::has_translation(f.stages->finished(), 0, 1));
  EXPECT_TRUE(segment_mt::has_translation(f.stages->finished(), 1, 1));
  EXPECT_FALSE(tail.text);
  EXPECT_FALSE(tail.task);
  EXPECT_FALSE(tail.segment);
  EXPECT_EQ(f.stages->live_tails()[1].segment, 1U) << "another stream's live tail stays";
  // The tasks left over wait for a cancellation and would not end by themselves.
  for (auto& [key, task] : in_flight) task.abort();
}

// A whole-utterance recogniser revised a sentence it had shown: the host is told to take back the
// lines from that sentence on, and the final's own sentences are shown once each, none empty.
TEST(SegmentStages, RevisedSentencesAreTakenBackFromTheHostAndShownOnce) {
  // The first result shows two full sentences and the tail "Drop". The final changes sentence 0
  // from "card" to "car", so all three lines fall.
  Fixture f;
  f.process(result(0, "Drop the bar near the red card. Drop the bar near the red car. Drop"), context("m"));
  const auto lines = [&] {
    std::vector<std::string> out;
    // Keeps the order of the sink, because the withdrawals must come before the new lines: ids
    // such as m-seg-0 are used again, and a later withdrawal would remove the corrected text.
    for (const auto& e : f.sink->list) {
      if (e.name == "retract-messages") out.push_back("retract " + e.payload["message_id"].get<std::string>());
      if (e.name != "translation-result") continue;
      const auto& m = e.payload["message"];
      out.push_back(m["id"].get<std::string>() + " '" + m["originalText"].get<std::string>() + "'");
    }
    return out;
  };
  ASSERT_EQ(lines(), (std::vector<std::string>{"m-seg-0 'Drop the bar near the red card.'",
                                               "m-seg-1 'Drop the bar near the red car.'", "m-seg-2 'Drop'"}));
  f.sink->list.clear();
  // The old sentence 1 is now sentence 0. It is withdrawn under its old id and shown again under
  // the new one, so it does not appear twice.
  f.process(result(0, "Drop the bar near the red car. Then run", true), context("m"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"retract m-seg-0", "retract m-seg-1", "retract m-seg-2",
                                               "m-seg-0 'Drop the bar near the red car.'", "m-seg-1 'Then run'"}));
  for (auto& [key, task] : f.stages->in_flight()) task.abort();
}

TEST(SegmentStages, CollectsFinishedTranslationsOfEveryStreamWithoutWaiting) {
  Fixture f;
  f.process(result(1, "Desktop says hello. More"), context("d-1"));
  ASSERT_EQ(job_texts(f.jobs), std::vector<std::string>{"Desktop says hello."});
  // Its translation ends while stream 0 speaks.
  SegmentTask& desktop = f.stages->in_flight().at({1, 0});
  desktop.abort();
  desktop = f.finished(TaskResult("Der Desktop sagt hallo."));
  f.stages->in_flight().emplace(SegmentKey{0, 3}, f.running());

  // Stream 0 speaks: stream 1's finished translation is taken, the running one stays.
  f.process(result(0, "Microphone"), context("m-1"));
  EXPECT_EQ(segment_mt::stored_translation(f.stages->finished(), 1, 0), "Der Desktop sagt hallo.");
  EXPECT_EQ(f.stages->in_flight().size(), 1U);
  EXPECT_TRUE(f.stages->in_flight().contains({0, 3}));
  // The result is booked under d-1, the message that sent the segment, although it was collected
  // while m-1 was processed.
  const auto d = stages_of(f.timeline, "d-1");
  EXPECT_EQ(std::count(d.begin(), d.end(), "mt_commit_result"), 1);

  // Stream 1's next result shows it and no longer waits for it; the open
  // tail's translation is not this stage's.
  const SegmentedResult& r = f.process(result(1, "Desktop says hello. More words"), context("d-1"));
  EXPECT_EQ(translations(r), (std::vector<std::string>{"0 c Der Desktop sagt hallo.", "1 t "}));
  EXPECT_TRUE(r.pending.empty());
  f.stages->in_flight().at({0, 3}).abort();
}

// However many segments fail in one pass, one notification goes out, and a success beside them
// does not prevent it. The marker [mt:rate_limited] selects its own detail even in the middle of
// an error text; other errors give mt_unavailable_detail.
TEST(SegmentStages, FailedTranslationsAreMarkedAndAnnouncedOnce) {
  struct Case {
    std::string name;
    std::vector<TaskResult> outcomes;  // segments 0, 1, ... of stream 0
    bool already_announced;
    std::size_t notifications;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"two failures", {TaskResult(std::unexpect, "boom"), TaskResult(std::unexpect, "again")}, false, 1,
       "mt_unavailable_detail"},
      {"rate limited", {TaskResult(std::unexpect, "Translation failed: [mt:rate_limited] slow down")}, false, 1,
       "mt_rate_limited_detail"},
      {"already announced", {TaskResult(std::unexpect, "boom")}, true, 0, ""},
      {"success and failure", {TaskResult("Eins."), TaskResult(std::unexpect, "boom")}, false, 1,
       "mt_unavailable_detail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // With everything paused beforehand the failure is still recorded in failed(), but the host is
    // not told again.
    if (c.already_announced) f.notice->pause_all();
    std::set<SegmentKey> expected_failed;
    for (std::uint32_t i = 0; i < c.outcomes.size(); ++i) {
      f.stages->in_flight().emplace(SegmentKey{0, i}, f.finished(c.outcomes[i]));
      if (!c.outcomes[i]) expected_failed.insert({0, i});
    }
    // "Hello" is only an open tail, so this call commits no segment and launches nothing; an empty
    // in_flight means that the prepared tasks were collected.
    f.process(result(0, "Hello"), context("m"));
    EXPECT_TRUE(f.stages->in_flight().empty());
    EXPECT_EQ(f.stages->failed(), expected_failed);
    EXPECT_TRUE(f.notice->any());
    const auto notes = f.sink->named("system-notification");
    ASSERT_EQ(notes.size(), c.notifications);
    if (c.notifications == 0) continue;
    EXPECT_EQ(notes[0].dump(),
              json::Value({{"id", "mt-asr-only"},
                           {"timestamp", 1'700'000'000'123ULL},
                           {"notificationType", "warning"},
                           {"message", "asr_only"},
                           {"detail", c.detail},
                           {"autoDismiss", true},
                           {"dismissAfterMs", 8000}})
                  .dump());
  }
}

// The player's English segment failed while the others' German is translated here: English →
// German stands paused, and nothing says that translation is paused (the German is translated);
// once German → English pauses too, it is said once.
TEST(SegmentStages, AFailedSegmentPausesItsOwnPairAndSaysSoOnlyWhenNoOtherPairTranslates) {
  Fixture f;
  // Makes German to English known as a pair that translates. Without this step the same failure
  // would be announced, as the test before this one shows.
  EXPECT_FALSE(f.notice->resume("de", "en"));
  f.stages->in_flight().emplace(SegmentKey{0, 0}, f.finished(TaskResult(std::unexpect, "boom")));
  f.process(result(0, "Hello"), context("m"));
  EXPECT_EQ(f.stages->failed(), (std::set<SegmentKey>{{0, 0}}));
  EXPECT_TRUE(f.notice->any());
  EXPECT_TRUE(f.sink->named("system-notification").empty()) << "German → English still translates here";
  // True means that this pause leaves no pair translating, which is the moment to announce it.
  // Resuming the same pair then returns false, because the other one is still paused.
  EXPECT_TRUE(f.notice->pause("de", "en"));
  EXPECT_FALSE(f.notice->resume("de", "en")) << "English → German is still paused";
}

// The task is waited for before it goes into in_flight, so process finds it ended but without a
// translation. It is treated like an error answer: marked as failed and announced.
TEST(SegmentStages, AnAbortedTranslationCountsAsFailed) {
  Fixture f;
  SegmentTask task = f.running();
  task.abort();
  ASSERT_TRUE(task.wait_for(10s));
  f.stages->in_flight().emplace(SegmentKey{0, 0}, std::move(task));
  f.process(result(0, "Hello"), context("m"));
  EXPECT_EQ(f.stages->failed(), (std::set<SegmentKey>{{0, 0}}));
  EXPECT_EQ(f.sink->named("system-notification").size(), 1U);
}

// The task has already ended, so it stays in flight only because the result is not translated; a
// later translated result can still collect it.
TEST(SegmentStages, UntranslatedResultsCollectNothing) {
  Fixture f;
  f.stages->in_flight().emplace(SegmentKey{0, 0}, f.finished(TaskResult("Hallo.")));
  f.process(result(0, "Hello"), context("m", /*translate=*/false));
  EXPECT_EQ(f.stages->in_flight().size(), 1U);
}

// Segments wait only if fewer than three are pending, the tail's preview is running and it was
// sent recently: 300 ms ago counts, 800 ms does not. An estimate of 400 ms lets them go while 800
// ms or none holds them back. A negative elapsed time counts as recent.
TEST(SegmentDispatch, DeferralRule) {
  struct Case {
    std::string name;
    std::size_t pending;
    bool tail_busy;
    std::optional<std::chrono::milliseconds> since_tail;
    std::optional<double> estimate;
    bool defer;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"busy recent tail, no estimate", 2, true, 300ms, std::nullopt, true},
      {"fast estimate", 2, true, 300ms, 400.0, false},
      {"slow estimate", 2, true, 300ms, 800.0, true},
      {"estimate not a number counts as 0", 2, true, 300ms, nan, false},
      {"three pending always go", 3, true, 300ms, std::nullopt, false},
      {"tail idle", 2, false, 300ms, std::nullopt, false},
      {"tail sent long ago", 2, true, 800ms, std::nullopt, false},
      {"tail never sent", 2, true, std::nullopt, std::nullopt, false},
      {"elapsed not measurable counts as recent", 1, true, -5ms, std::nullopt, true},
  };
  for (const Case& c : cases) EXPECT_EQ(should_defer(c.pending, c.tail_busy, c.since_tail, c.estimate), c.defer) << c.name;
}

TEST(SegmentDispatch, EachCommittedSegmentIsTranslatedOnce) {
  Fixture f;
  f.domain = DomainContext{"gaming", "dota"};
  const SegmentedResult& r =
      f.process(result(0, "First one is here. Second one is here. Tail", false, 400), context("m-1"));
  EXPECT_EQ(job_texts(f.jobs), (std::vector<std::string>{"First one is here.", "Second one is here."}));
  EXPECT_EQ(r.pending, (std::set<std::uint32_t>{0, 1}));
  const auto& job = f.jobs.at(0);
  EXPECT_EQ(job.source_language, "en");
  EXPECT_EQ(job.target_language, "de");
  ASSERT_TRUE(job.domain);
  EXPECT_EQ(job.domain->game, "dota");
  EXPECT_EQ(job.message_id, "m-1");
  EXPECT_EQ(job.stage, "mt_commit_arrival");
  // The speech-end instant: the clock reads 10,000 ms and the message carries a latency of 400.
  EXPECT_EQ(job.metrics_start, 9600ms);
  const auto booked = stages_of(f.timeline, "m-1");
  EXPECT_EQ(std::count(booked.begin(), booked.end(), "mt_commit"), 2);

  // In flight, translated or failed: none goes out again; a final starts none.
  f.stages->failed().insert({0, 2});
  // Segments 0 and 1 are still in flight, 2 is marked as failed and 3 has a translation, so the
  // next result has four committed segments and sends none. The final adds a fifth that has no
  // state at all, and the job count stays at 2.
  segment_mt::store_translation(f.stages->finished(), 0, 3, "Vier.");
  f.process(result(0, "First one is here. Second one is here. Third one is here. Fourth one here. Tail", false),
            context("m-1"));
  f.process(result(0, "First one is here. Second one is here. Third one is here. Fourth one here. Fifth one here. Tail", true),
            context("m-1"));
  EXPECT_EQ(f.jobs.size(), 2U);
  for (auto& [key, task] : f.stages->in_flight()) task.abort();
}

TEST(SegmentDispatch, SmallBatchWaitsForABusyLiveTail) {
  Fixture f;
  LiveTail& tail = f.stages->live_tails()[0];
  tail.task = LiveTailTask{"Tail", {}, 2, f.running()};
  // Sent 300 ms ago and still running, with no latency estimate: two pending segments wait. The
  // third one lifts the hold for the whole batch, so the two held back go out with it and in
  // order.
  tail.sent_at = f.time->monotonic() - 300ms;
  f.process(result(0, "First one is here. Second one is here. Tail"), context("m"));
  EXPECT_TRUE(f.jobs.empty());
  f.process(result(0, "First one is here. Second one is here. Third one is here. Tail"), context("m"));
  EXPECT_EQ(job_texts(f.jobs),
            (std::vector<std::string>{"First one is here.", "Second one is here.", "Third one is here."}));
  tail.task->handle.abort();
  for (auto& [key, task] : f.stages->in_flight()) task.abort();
}

// Only host, clock and timeline are set here, so process has to cope with the other inputs being
// absent. The committed segment is reported as pending although no task exists for it.
TEST(SegmentDispatch, WithoutALauncherSegmentsStayPending) {
  Fixture f;
  StageInputs in;
  in.host = f.sink;
  in.time = f.time;
  in.timeline = &f.timeline;
  SegmentStages stages(std::move(in));
  stages.process(result(0, "First one is here. Tail"), context("m"));
  EXPECT_TRUE(stages.in_flight().empty());
  EXPECT_EQ(stages.last()->pending, (std::set<std::uint32_t>{0}));
}

TEST(SegmentDispatch, TranslationsOverTheClientReachTheNextResult) {
  Fixture f;
  auto router = std::make_shared<test::ScriptedRouter>(f.time);
  // Only this text is scripted to fail; the other one gets the router's default answer, the text
  // in angle brackets.
  router->script("Second one is here.", {.error = "[mt:rate_limited] slow down"});
  StageInputs in;
  in.host = f.sink;
  in.time = f.time;
  in.timeline = &f.timeline;
  in.asr_only_notice = f.notice;
  in.client = std::make_shared<translation::RouterMtClient>(router);
  in.launch = launch_on(*f.rt);
  in.flags = f.flags;
  SegmentStages stages(std::move(in));

  stages.process(result(0, "First one is here. Second one is here. Tail"), context("m"));
  ASSERT_EQ(stages.in_flight().size(), 2U);
  // The next process call collects only what has ended, so both tasks must be done before it.
  for (const auto& [key, task] : stages.in_flight()) ASSERT_TRUE(task.wait_for(10s));

  // Collects both outcomes. Segment 1 is committed and has no translation, yet its failed mark
  // keeps it from being sent a second time, so the router sees two requests in all.
  stages.process(result(0, "First one is here. Second one is here. Tail end"), context("m"));
  EXPECT_EQ(translations(*stages.last()),
            (std::vector<std::string>{"0 c <First one is here.>", "1 c ", "2 t "}));
  EXPECT_EQ(stages.failed(), (std::set<SegmentKey>{{0, 1}}));
  std::vector<std::string> sent;
  for (const auto& request : router->requests()) sent.push_back(request.text);
  std::ranges::sort(sent);  // the two tasks run side by side
  EXPECT_EQ(sent, (std::vector<std::string>{"First one is here.", "Second one is here."}))
      << "a failed segment is not sent again";
  const auto notes = f.sink->named("system-notification");
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0]["detail"], "mt_rate_limited_detail");
  const auto booked = stages_of(f.timeline, "m");
  // Two segments were sent but only the successful one books an arrival and a result.
  EXPECT_EQ(std::count(booked.begin(), booked.end(), "mt_commit_arrival"), 1);
  EXPECT_EQ(std::count(booked.begin(), booked.end(), "mt_commit_result"), 1);
}

}  // namespace
}  // namespace kavrel::pipeline::stages
