/*
 * Tests the live-tail previews at two levels: the LiveTailRules tests call the rule functions
 * directly, and the LiveTailRun tests send messages through a whole SegmentStages. TailFixture
 * runs that stage on a manual clock, and its launch callback records the job and starts a
 * coroutine that waits on a gate. A launched translation ends once finish_preview or the
 * destructor opens the gates, and the stage takes in its outcome on a later process call. A test
 * therefore has to finish a preview and process another message before it can see the effect.
 */
#include "engine/pipeline/stages/live_tail.h"

#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/init.h"
#include "core/runtime/runtime.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/collect/dev_recorder.h"
#include "engine/timeline/timeline.h"
#include "tests/engine/pipeline/loop/loop_fixture.h"
#include "tests/support/pipeline/stage_support.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pipeline/temp_recorder.h"

namespace kavrel::pipeline::stages {
namespace {

using namespace std::chrono_literals;
using loop::AsrStreamMessage;
using loop::ResultContext;
using TailOutcome = std::expected<std::string, std::string>;

// The stage takes latency_ms off its clock to find when speech ended: with 100 ms here, a message
// processed at 11,000 ms gives a job whose metrics_start is 10,900 ms.
AsrStreamMessage interim(std::uint32_t stream, std::string text) {
  AsrStreamMessage m;
  m.stream = stream;
  m.text = std::move(text);
  m.latency_ms = 100;
  m.speech_ms = 900;
  return m;
}

ResultContext translated(std::string message_id) { return test::translated_context(std::move(message_id), 1); }

class KeptChecks final : public live_tail::LanguageCheck {
 public:
  // Flattens a call into one string, such as "0 wir sollten de" for stream, translation and
  // target, so that a test can compare the whole call history with one vector.
  void check_preview(host::EventSink&, std::uint32_t stream, std::string_view translation,
                     std::string_view target) override {
    calls.push_back(std::to_string(stream) + " " + std::string(translation) + " " + std::string(target));
  }
  std::vector<std::string> calls;
};

// A stage on a manual clock whose translations end only when the test says:
// each launched job waits on its own gate, then answers `answer(text)`.
struct TailFixture {
  // Has to stay above `timeline`, whose initialiser copies this pointer into its clock; members
  // are initialised in the order they are declared.
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  timeline::Timeline timeline{timeline::Timeline::Clock{
      [t = time] { return std::chrono::steady_clock::time_point(t->monotonic()); }, [] { return 1'700'000'000'000ULL; }}};
  std::shared_ptr<loop::testing::KeptEvents> sink = std::make_shared<loop::testing::KeptEvents>();
  // Shared with the stage, so a test can change the preview setting between two process calls.
  std::shared_ptr<SessionFlags> flags = std::make_shared<SessionFlags>();
  // Read through a callback that captures the fixture, so an assignment takes effect without
  // building the stage again. With setting 0, empty and true leave previews on and false turns
  // them off.
  std::optional<bool> token_refused;
  std::shared_ptr<tasks::DevRecorderSlot> recorder = std::make_shared<tasks::DevRecorderSlot>();
  std::shared_ptr<KeptChecks> checks = std::make_shared<KeptChecks>();
  // Called when a job is launched, not when its gate opens, so replacing it affects only jobs
  // launched afterwards. The default wraps the text in angle brackets, which shows from a
  // translation which source it came from.
  std::function<TailOutcome(const std::string&)> answer = [](const std::string& text) {
    return TailOutcome("<" + text + ">");
  };
  // Declared before `stages` and so destroyed after it: the task handles the stage holds go before
  // the runtime that runs them.
  std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions options;
    options.name = "tail-test";
    options.worker_threads = 2;
    return std::move(*runtime::Runtime::create(std::move(options)));
  }();
  std::vector<tasks::InterimTranslationJob> jobs;
  // One gate per launched job, previews and segment translations alike, at the same index as the
  // job in `jobs`.
  std::vector<runtime::CancellationToken> gates;
  std::unique_ptr<SegmentStages> stages;

  TailFixture() {
    time->advance(10s);
    StageInputs in;
    in.host = sink;
    in.time = time;
    in.timeline = &timeline;
    in.flags = flags;
    in.token_refused = [this] { return token_refused; };
    in.recorder = recorder;
    in.language_check = checks;
    in.launch = [this](tasks::InterimTranslationJob job) {
      jobs.push_back(job);
      runtime::CancellationToken gate;
      gates.push_back(gate);
      const TailOutcome outcome = answer(job.text);
      // The coroutine ignores the token the runtime passes in and waits on the captured gate,
      // which shares its state with the copy kept in `gates`. Cancelling that gate means "answer
      // now", so the outcome can still be a success.
      return rt->spawn([gate, outcome](runtime::CancellationToken) -> boost::asio::awaitable<TailOutcome> {
        co_await gate.cancelled();
        co_return outcome;
      });
    };
    stages = std::make_unique<SegmentStages>(std::move(in));
  }
  // This body runs before any member is destroyed, so jobs still waiting are told to end before
  // the stage and then the runtime go.
  ~TailFixture() {
    for (auto& gate : gates) gate.cancel();
  }

  LiveTail& tail(std::uint32_t stream = 0) { return stages->live_tails()[stream]; }
  // Lets the stream's preview in flight end and waits until it has.
  void finish_preview(std::uint32_t stream = 0) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(tail(stream).task);
    // Opens the gates of all jobs launched so far, also those of other streams and of segment
    // translations. A job launched later gets a fresh gate and waits again.
    for (auto& gate : gates) gate.cancel();
    ASSERT_TRUE(tail(stream).task->handle.wait_for(10s));
  }
  // The returned reference is to the stage's own last result, so tests read it before they process
  // another message.
  const SegmentedResult& process(const AsrStreamMessage& m, const std::string& id = "m") {
    stages->process(m, translated(id));
    return *stages->last();
  }
  std::vector<std::string> previews() const {
    std::vector<std::string> out;
    for (const auto& j : jobs)
      if (j.stage == "mt_tail_arrival") out.push_back(j.text);
    return out;
  }
  std::vector<std::string> commits() const {
    std::vector<std::string> out;
    for (const auto& j : jobs)
      if (j.stage == "mt_commit_arrival") out.push_back(j.text);
    return out;
  }
  // Looks only under "m", the id `process` uses by default, and prints the two numbers of each
  // event as "a/b". An unknown id and a stage without events both give an empty list.
  std::vector<std::string> booked(std::string_view stage) const {
    std::vector<std::string> out;
    if (auto snap = timeline.lookup("m"))
      for (const auto& e : snap->events)
        if (e.stage == stage) out.push_back(std::to_string(e.a) + "/" + std::to_string(e.b));
    return out;
  }
};

// Settings 1 (off) and 2 (on) win over the token state. With 0 previews are on unless the state is
// known and not refused. The value 7 is off even with an unknown state, which would turn 0 on.
TEST(LiveTailRules, PreviewsFollowTheSettingThenTheTokenState) {
  struct Case {
    std::uint8_t setting;
    std::optional<bool> refused;
    bool on;
  };
  const Case cases[] = {
      {2, false, true}, {1, std::nullopt, false}, {1, true, false},
      {0, std::nullopt, true}, {0, true, true}, {0, false, false},
      {7, std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(live_tail::enabled(c.setting, c.refused), c.on)
        << int(c.setting) << " " << (c.refused ? int(*c.refused) : -1);
}

// An estimate of 900 ms gives 675 ms. The bounds are 500 and 800 ms: 400 would give 300 and is
// raised, 2000 would give 1500 and is cut. A missing estimate takes the upper bound, while NaN and
// a negative one take the lower.
TEST(LiveTailRules, ThresholdIsThreeQuartersOfTheEstimateWithinBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::optional<double>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, 800ms}, {400.0, 500ms}, {900.0, 675ms}, {2000.0, 800ms}, {1000.0, 750ms},
      {700.0, 525ms},        {nan, 500ms},   {-50.0, 500ms}, {inf, 800ms},
  };
  for (const auto& [estimate, want] : cases)
    EXPECT_EQ(live_tail::threshold(estimate), want) << (estimate ? *estimate : -1.0);
}

// With 40 bytes sent, growth counts from 55 bytes on, so 54 is not enough, while losing a single
// byte counts at once. Only lengths are compared: 40 bytes again is no change, whatever the words
// are.
TEST(LiveTailRules, ChangeNeedsAnotherSegmentAShorterTextOrFifteenMoreBytes) {
  LiveTail sent;
  sent.segment = 3;
  sent.sent_bytes = 40;
  struct Case {
    const char* name;
    const LiveTail* state;
    std::uint32_t segment;
    std::uint64_t bytes;
    bool changed;
  };
  const LiveTail never;
  const Case cases[] = {
      {"nothing sent yet", &never, 3, 1, true},     {"14 bytes more", &sent, 3, 54, false},
      {"15 bytes more", &sent, 3, 55, true},        {"same length", &sent, 3, 40, false},
      {"shrunk", &sent, 3, 39, true},               {"another segment", &sent, 4, 40, true},
  };
  for (const Case& c : cases) EXPECT_EQ(live_tail::changed(*c.state, c.segment, c.bytes), c.changed) << c.name;
}

// The count starts at 0 whenever message or segment differs from the previous call. Only the last
// pair is remembered, so the final step, which returns to m1/1 after m2/1, starts over as well.
TEST(LiveTailRules, RevisionCountsPreviewsOfOneMessageAndSegment) {
  LiveTail state;
  const std::pair<std::pair<const char*, std::uint32_t>, std::uint32_t> steps[] = {
      {{"m1", 0}, 0}, {{"m1", 0}, 1}, {{"m1", 0}, 2}, {{"m1", 1}, 0}, {{"m2", 1}, 0}, {{"m2", 1}, 1}, {{"m1", 1}, 0},
  };
  for (const auto& [key, want] : steps) {
    const PreviewTag tag = live_tail::revision(state, key.first, key.second);
    EXPECT_EQ(tag, (PreviewTag{2, want})) << key.first << "/" << key.second;
  }
  // The state still stands at m1/1, so the next call asks for one more revision at the counter's
  // limit. Wrapping to 0 would give the newest preview the smallest tag.
  state.request->count = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(live_tail::revision(state, "m1", 1).revision, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(state.request->count, std::numeric_limits<std::uint32_t>::max()) << "saturates";
  // The first number fills the upper 32 bits and the revision the lower ones, so {2, 5} becomes
  // 8589934597, and a later revision has the greater tag.
  EXPECT_EQ(live_tail::request_tag({2, 5}), (std::uint64_t{2} << 32) | 5U);
}

// The loop adds 39 sends aged 59,999 down to 59,961 ms; with the one dated after now that makes
// 40, which closes the window. One millisecond later the oldest reaches 60,000 ms and is dropped,
// and 39 leave room. The check prunes the deque itself but does not record a send.
TEST(LiveTailRules, WindowForgetsSendTimesAMinuteOld) {
  const auto now = 100'000ms;
  std::deque<std::chrono::milliseconds> window;
  window.push_back(now - 60'000ms);  // exactly a minute: goes
  for (int i = 0; i < 39; ++i) window.push_back(now - 59'999ms + std::chrono::milliseconds(i));
  window.push_back(now + 5ms);  // after now: its age is unknown, it stays
  EXPECT_FALSE(live_tail::window_open(window, now)) << "40 remain";
  EXPECT_EQ(window.size(), 40U);
  EXPECT_TRUE(live_tail::window_open(window, now + 1ms)) << "the oldest left";
  EXPECT_EQ(window.size(), 39U);
}

// The tail grows by 20 bytes every 200 ms. Without an estimate a preview goes
// at most every 800 ms and only after the previous one ended; the second
// preview of the segment sets the estimate, which shortens the wait to 500 ms.
TEST(LiveTailRun, PreviewsAreThrottledByTimeIdleTaskAndTheMeasuredLatency) {
  TailFixture f;
  std::string text = "hey";
  std::vector<std::int64_t> sent_at;
  auto step = [&](bool finish_first) {
    if (finish_first) f.finish_preview();
    const std::size_t before = f.previews().size();
    f.process(interim(0, text));
    // A process call does not say whether it sent a preview, so the count before and after is
    // compared. The fixture starts its clock at 10 s, which is taken off here.
    if (f.previews().size() > before) sent_at.push_back((f.time->monotonic() - 10s).count());
    f.time->advance(200ms);
    text += " and twenty bytes xy";
  };
  for (int i = 0; i < 5; ++i) step(false);  // 0 .. 800 ms: the first preview is still running at 800
  step(true);                               // 1000: the first ended
  step(true);                               // 1200: the second ended; 200 ms since it went
  for (int i = 0; i < 3; ++i) step(false);  // 1400 .. 1800
  // The second preview goes at 1000, when the first is collected. It takes 200 ms, and three
  // quarters of that, 150, is raised to the lower bound of 500. At 1400 only 400 ms have passed
  // since the send; at 1600 it is 600, so the third goes.
  EXPECT_EQ(sent_at, (std::vector<std::int64_t>{0, 1000, 1600}));
  ASSERT_TRUE(f.stages->latency_estimate());
  EXPECT_DOUBLE_EQ(*f.stages->latency_estimate(), 200.0) << "the first preview of the segment is not a sample";

  ASSERT_EQ(f.jobs.size(), 3U);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.jobs[i].request_tag, live_tail::request_tag({2, i}));
    EXPECT_EQ(f.jobs[i].stage, "mt_tail_arrival");
    EXPECT_EQ(f.jobs[i].message_id, "m");
    EXPECT_EQ(f.jobs[i].target_language, "de");
  }
  EXPECT_EQ(f.jobs[1].metrics_start, 10s + 1000ms - 100ms) << "the speech-end instant";
  EXPECT_EQ(f.booked("mt_tail"), (std::vector<std::string>{"1/0", "1/0", "1/0"}));
  // The second number is the time from sending to collecting: 0 to 1000, then 1000 to 1200. The
  // third preview still waits on its gate and has no result.
  EXPECT_EQ(f.booked("mt_tail_result"), (std::vector<std::string>{"1/1000", "1/200"}));
  EXPECT_EQ(f.tail().text->translation, "<" + f.jobs[1].text + ">");
}

// A segment's first preview is shown but is neither a latency sample nor good enough to replace
// the segment translation, so segment 0 stays pending and one commit job goes out. From the second
// revision on, the collected preview is stored as the finished translation and no job is needed.
TEST(LiveTailRun, CollectedPreviewStandsForItsCommittedSegmentFromTheSecondRevisionOn) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second revision" : "first revision");
    TailFixture f;
    // Pretends that a preview of message "m", segment 0, was already requested, so the next one
    // counts as a later revision without a full round before it.
    if (second) f.tail().request = LiveTailRequest{"m", 0, 1};
    f.process(interim(0, "Hello there friend."));
    ASSERT_EQ(f.previews(), (std::vector<std::string>{"Hello there friend."}));
    f.finish_preview();
    f.time->advance(100ms);
    f.process(interim(0, "Hello there friend."));  // collects it
    EXPECT_EQ(f.tail().usable, second);
    EXPECT_EQ(f.stages->latency_estimate().has_value(), second);

    const SegmentedResult& r = f.process(interim(0, "Hello there friend. And"));
    ASSERT_GE(r.segments.size(), 2U);
    EXPECT_TRUE(r.segments[0].committed);
    EXPECT_EQ(r.segments[0].translation, "<Hello there friend.>") << "carried over either way";
    EXPECT_EQ(segment_mt::has_translation(f.stages->finished(), 0, 0), second);
    EXPECT_EQ(r.pending.contains(0), !second);
    EXPECT_EQ(f.commits().size(), second ? 0U : 1U) << "a usable preview needs no segment translation";
  }
}

TEST(LiveTailRun, FailedPreviewLeavesTheLastOneAndReportsNothing) {
  TailFixture f;
  f.answer = [](const std::string& text) {
    return text == "first words" ? TailOutcome("erste Worte") : TailOutcome(std::unexpect, "boom");
  };
  // This text has 11 bytes and the next one 31, well past the 15-byte step, so a second preview
  // goes out and fails.
  f.process(interim(0, "first words"));
  f.finish_preview();
  f.time->advance(1s);
  f.process(interim(0, "first words and then a lot more"));
  ASSERT_EQ(f.previews().size(), 2U);
  f.finish_preview();
  f.time->advance(1s);
  // Repeating the text leaves the tail unchanged, so no new preview takes the failed one's place,
  // and the empty task below proves that it was collected.
  const SegmentedResult& r = f.process(interim(0, "first words and then a lot more"));
  ASSERT_TRUE(f.tail().text);
  EXPECT_EQ(f.tail().text->source, "first words");
  EXPECT_EQ(f.tail().text->translation, "erste Worte");
  EXPECT_EQ(r.segments.back().translation, "erste Worte") << "the last preview is of the tail's segment";
  EXPECT_FALSE(f.tail().task) << "the failed one was collected";
  EXPECT_TRUE(f.sink->named("system-notification").empty());
}

// The tail here is segment 0. A preview of segment 0 is shown whatever its source text was; one
// made for segment 7 is shown only if its source is a prefix of the tail or the tail is a prefix
// of it.
TEST(LiveTailRun, LastPreviewStandsForTheTailOfItsSegmentOrAPrefixRelative) {
  struct Case {
    const char* name;
    LiveTailTranslation preview;
    std::string want;
  };
  const Case cases[] = {
      {"same segment, other text", {"Totally different", 0, "anders"}, "anders"},
      {"older segment, tail extends it", {"going to", 7, "gehen"}, "gehen"},
      {"older segment, tail is its prefix", {"going to the shop now", 7, "gehen zum Laden"}, "gehen zum Laden"},
      {"older segment, unrelated", {"other words", 7, "andere"}, ""},
  };
  for (const Case& c : cases) {
    TailFixture f;
    f.flags->translation_previews = 1;
    f.tail(1).text = c.preview;
    const SegmentedResult& r = f.process(interim(1, "going to the shop"));
    ASSERT_EQ(r.segments.size(), 1U) << c.name;
    EXPECT_EQ(r.segments[0].translation, c.want) << c.name;
  }
}

// Switching previews off stops new requests only: committed segments still go out for translation,
// and a preview already held is still shown. The second half reaches "off" by the token state
// instead, with a tail that has grown enough to count as changed.
TEST(LiveTailRun, PreviewsOffStillDispatchAndReuseTheLastPreview) {
  TailFixture f;
  f.flags->translation_previews = 1;
  f.token_refused = true;  // the setting wins over the default
  f.tail().text = LiveTailTranslation{"Tail", 1, "Schwanz"};
  const SegmentedResult& r = f.process(interim(0, "First one is here. Tail"));
  EXPECT_EQ(f.commits(), (std::vector<std::string>{"First one is here."}));
  EXPECT_TRUE(f.previews().empty());
  EXPECT_EQ(r.segments.back().translation, "Schwanz");

  f.flags->translation_previews = 0;
  f.token_refused = false;  // a usable token held: the default is off
  f.time->advance(1s);
  f.process(interim(0, "First one is here. Tail grows on and on and on"));
  EXPECT_TRUE(f.previews().empty());
}

TEST(LiveTailRun, RateLimitSkipsTheFortyFirstPreviewOfAMinuteAndRecorderHearsEachStep) {
  auto tmp = kavrel::testing::TempDir::create();
  ASSERT_TRUE(tmp);
  auto started = test::start_recorder_in(tmp->path());
  ASSERT_TRUE(started) << started.error();

  TailFixture f;
  f.recorder->set(std::move(*started));
  kavrel::testing::CapturedLog log(log::Level::warn);

  f.process(interim(1, "one two three"));  // spawn, no gap
  f.finish_preview(1);
  f.time->advance(900ms);
  f.process(interim(1, "one two three four five six seven"));  // result of the first, spawn with gap
  f.finish_preview(1);

  // 38 more went out in the last minute: the window is full.
  const auto first = f.tail(1).window.front();
  for (int i = 0; i < 38; ++i) f.tail(1).window.push_back(f.time->monotonic());
  f.time->advance(900ms);
  const auto sent_before = f.tail(1).sent_at;
  // The last send was 900 ms ago, longer than the longest wait of 800, so only the full window can
  // stop this preview. The second preview's result is still collected in this call, as the
  // recorded events below show.
  f.process(interim(1, "one two three four five six seven eight nine ten"));
  EXPECT_EQ(f.previews().size(), 2U);
  EXPECT_EQ(f.tail(1).sent_at, sent_before) << "a skipped preview is not a send";
  const auto warned = log.snapshot();
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].find("[MT] Rate limit reached for stream 1, skipping live-tail MT"), std::string::npos);

  // Once the first send time is a minute old, previews go again.
  f.time->advance(first + 60s - f.time->monotonic());
  // The first send is now exactly 60 s old and drops out, which leaves 39. The second went 900 ms
  // after it, hence the gap_ms of 59100 in the last event.
  f.process(interim(1, "one two three four five six seven eight nine ten"));
  EXPECT_EQ(f.previews().size(), 3U);

  auto folder = f.recorder->get()->finish();
  ASSERT_TRUE(folder) << folder.error();
  std::ifstream in(*folder / "events.jsonl");
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) {
    auto v = nlohmann::json::parse(line);
    // Other event types are left out and t_ms is removed. The JSON library writes object keys in
    // sorted order, so the remaining lines can be compared as whole strings.
    if (v["type"] != "mt_live_tail" && v["type"] != "mt_skipped") continue;
    v.erase("t_ms");
    events.push_back(v.dump());
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"chars":13,"phase":"spawn","seg_id":0,"stream":"desktop","type":"mt_live_tail"})",
                        R"({"phase":"result","seg_id":0,"stream":"desktop","type":"mt_live_tail"})",
                        R"({"chars":33,"gap_ms":900,"phase":"spawn","seg_id":0,"stream":"desktop","type":"mt_live_tail"})",
                        R"({"phase":"result","seg_id":0,"stream":"desktop","type":"mt_live_tail"})",
                        R"({"reason":"rate_limited","stream":"desktop","type":"mt_skipped"})",
                        R"({"chars":48,"gap_ms":59100,"phase":"spawn","seg_id":0,"stream":"desktop","type":"mt_live_tail"})",
                    }));
}

// In the first block the preview covers less than the tail says, so it is checked only on the
// third result that shows the same translation, and not again on the fourth. In the second block
// source and tail are equal, so no such wait is needed, and repeating the message adds no further
// call.
TEST(LiveTailRun, MicrophonePreviewGoesToTheLanguageCheckOnceCurrentOrSettled) {
  {
    SCOPED_TRACE("settled: the same translation seen three times");
    TailFixture f;
    f.flags->translation_previews = 1;
    f.tail(0).text = LiveTailTranslation{"we should go", 0, "wir sollten"};
    f.tail(1).text = LiveTailTranslation{"we should go", 0, "wir sollten"};
    std::vector<std::size_t> calls;
    for (int i = 0; i < 4; ++i) {
      f.process(interim(0, "we should go now"));
      f.process(interim(1, "we should go now"));
      calls.push_back(f.checks->calls.size());
    }
    EXPECT_EQ(calls, (std::vector<std::size_t>{0, 0, 1, 1}));
    EXPECT_EQ(f.checks->calls, (std::vector<std::string>{"0 wir sollten de"})) << "the desktop is never checked";
  }
  {
    SCOPED_TRACE("current: the preview is of the tail as it stands");
    TailFixture f;
    f.flags->translation_previews = 1;
    f.tail(0).text = LiveTailTranslation{"we should go", 0, "wir sollten gehen"};
    f.process(interim(0, "we should go"));
    f.process(interim(0, "we should go"));
    EXPECT_EQ(f.checks->calls, (std::vector<std::string>{"0 wir sollten gehen de"}));
    f.tail(0).text->translation = "  ";
    f.process(interim(0, "we should go"));
    EXPECT_EQ(f.checks->calls.size(), 1U) << "a blank translation is not checked";
  }
}

}  // namespace
}  // namespace kavrel::pipeline::stages
