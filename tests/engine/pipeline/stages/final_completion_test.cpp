// Completion of finals in the segment stage: at once, or by one final
// emission task; the stream's utterance state goes either way.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/timeline/timeline.h"
#include "tests/engine/pipeline/fake_gaming_mode.h"
#include "tests/support/pipeline/stage_support.h"
#include "tests/engine/pipeline/loop/loop_fixture.h"

namespace kavrel::pipeline::stages {
namespace {

using namespace std::chrono_literals;
using loop::AsrStreamMessage;
using TaskResult = std::expected<std::string, std::string>;

// Drives SegmentStages with a final recognition result and checks where it goes: no emission job
// when each segment already has a stored translation, otherwise one EmitFinalJob holding what is
// left. CompletionFixture wires real stages to a manual clock, a timeline and a spawn hook that
// records each job without running it, so the tests inspect the job's contents directly. Tests
// first seed the stages' tables (finished, failed, in_flight), then call process, then read jobs,
// timeline and tables. The text below splits into three segments, numbered 0 to 2, and the
// expected values build on that.
const std::string kText = "Hello world here. Second sentence now. Tail";

// Leaves the creation time, latency and silence at their defaults; the speech-end test sets them
// itself. The 900 ms of speech comes back in the job's facts, where the gaming-mode test checks
// it.
AsrStreamMessage final_result(std::string text) {
  AsrStreamMessage m;
  m.stream = 0;
  m.text = std::move(text);
  m.is_final = true;
  m.speech_ms = 900;
  return m;
}

loop::ResultContext translated_as(std::string id) { return test::translated_context(std::move(id), 55); }

// Admits and accepts each sample, so an empty list means that the stages submitted nothing, not
// that a submission was turned down.
class KeptSamples final : public collect::TrainingSampleSubmission {
 public:
  bool admit() override { return true; }
  bool submit(collect::TrainingSample s) override {
    texts.push_back(s.translated_text);
    return true;
  }
  void bind(std::string_view, std::string_view) override {}
  std::vector<std::string> texts;
};

struct CompletionFixture {
  // Shared with the timeline's clock lambda and the stages, so they all read one time, which
  // stands still unless a test advances it. It must be declared before the timeline, whose
  // initializer copies the pointer.
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  timeline::Timeline timeline{timeline::Timeline::Clock{
      [t = time] { return std::chrono::steady_clock::time_point(t->monotonic()); }, [] { return 1ULL; }}};
  // Declared ahead of gates so that it is destroyed after them: destroying an unkept promise makes
  // its future ready, which releases a task still blocked on it before the runtime goes away.
  std::unique_ptr<runtime::Runtime> rt = test::two_workers("final-test");
  std::shared_ptr<KeptSamples> samples = std::make_shared<KeptSamples>();
  std::vector<tasks::EmitFinalJob> jobs;
  // The emission tasks handed out; each ends when its promise is kept.
  std::vector<std::shared_ptr<std::promise<void>>> gates;
  // Read through the captured fixture pointer whenever the stages ask, so a test can change it
  // after construction. True makes token_refused answer with an empty optional, false makes it
  // answer false, which turns previews off.
  bool previews = true;
  // Hand out emission tasks that have already ended.
  bool ended_jobs = false;
  std::unique_ptr<SegmentStages> stages;

  // Gaming mode as the stages see it (none: no gaming-mode manager attached).
  std::shared_ptr<const GamingModeView> gaming;

  explicit CompletionFixture(std::shared_ptr<const GamingModeView> gaming_mode = nullptr)
      : gaming(std::move(gaming_mode)) {
    StageInputs in;
    in.finals.gaming = gaming;
    in.host = std::make_shared<loop::testing::KeptEvents>();
    in.time = time;
    in.finals.time = time;
    in.timeline = &timeline;
    in.stopped = std::make_shared<std::atomic<bool>>(false);
    in.finals.samples = samples;
    // Previews follow the default: on while no usable service token is held.
    in.token_refused = [this] { return previews ? std::optional<bool>() : std::optional<bool>(false); };
    // Stands in for the real emission: the job is only stored, and the returned task does nothing
    // but wait for its gate. Jobs and gates grow together, so gates[i] ends the task of jobs[i].
    in.finals.spawn = [this](tasks::EmitFinalJob job) {
      jobs.push_back(std::move(job));
      auto gate = std::make_shared<std::promise<void>>();
      gates.push_back(gate);
      if (ended_jobs) gate->set_value();
      auto handle = rt->spawn([f = gate->get_future().share()] { f.wait(); });
      if (ended_jobs) {
        // Waiting here means the stages receive a handle that is already finished, so pruning does
        // not depend on thread timing.
        EXPECT_TRUE(handle.wait_for(10s));
      }
      return handle;
    };
    stages = std::make_unique<SegmentStages>(std::move(in));
  }

  // Ends only through cancellation, so a task from here that is still unfinished has not been
  // cancelled.
  SegmentTask running() {
    return rt->spawn([](runtime::CancellationToken token) -> boost::asio::awaitable<TaskResult> {
      co_await token.cancelled();
      co_return TaskResult(std::unexpect, "cancelled");
    });
  }

  // Collects the b value of each mt_final event in order. An id the timeline does not know gives
  // an empty vector, just like one without such events.
  std::vector<std::uint32_t> mt_final_values(const std::string& id) const {
    std::vector<std::uint32_t> out;
    if (auto snap = timeline.lookup(id))
      for (const auto& e : snap->events)
        if (e.stage == "mt_final") out.push_back(e.b);
    return out;
  }
};

TEST(FinalCompletion, EverySegmentTranslatedCompletesAtOnceWithTheJoinedSample) {
  CompletionFixture f;
  // Covers indices 0, 1 and 2, the whole text; one gap would leave a pending segment and produce a
  // job.
  for (std::uint32_t i = 0; i < 3; ++i) segment_mt::store_translation(f.stages->finished(), 0, i, "T" + std::to_string(i));
  f.stages->process(final_result(kText), translated_as("m-1"));
  EXPECT_TRUE(f.jobs.empty());
  EXPECT_TRUE(f.mt_final_values("m-1").empty());
  ASSERT_EQ(f.samples->texts.size(), 0U) << "no processing mode: the sample is not taken";
  EXPECT_TRUE(f.stages->finished().streams[0].empty()) << "the stream's translations went with the utterance";
}

TEST(FinalCompletion, PendingSegmentsGoToOneJobAndTheStreamIsReset) {
  CompletionFixture f;
  segment_mt::store_translation(f.stages->finished(), 0, 0, "Hallo Welt.");
  // Segment 7 is not in the text, so its removal shows that entries are cleared by stream and not
  // by the final's own segments. The same number under stream 1 must survive.
  f.stages->failed().insert({0, 7});
  f.stages->failed().insert({1, 7});
  f.stages->process(final_result(kText), translated_as("m-1"));

  ASSERT_EQ(f.jobs.size(), 1U);
  const tasks::EmitFinalJob& job = f.jobs[0];
  std::vector<std::uint32_t> to_translate;
  for (const auto& [seg, text] : job.to_translate) to_translate.push_back(seg);
  EXPECT_EQ(to_translate, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(job.pending, (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(job.utterance_id, "m-1");
  // The job carries all three segments, including the one already translated, while to_translate
  // and pending list only 1 and 2.
  EXPECT_EQ(job.segments.size(), 3U);
  // Matches the pending count: three segments less the one stored translation.
  EXPECT_EQ(f.mt_final_values("m-1"), std::vector<std::uint32_t>{2});

  EXPECT_FALSE(f.stages->failed().contains({0, 7}));
  EXPECT_TRUE(f.stages->failed().contains({1, 7})) << "another stream keeps its state";
  // The next result of the stream starts a new utterance with a new tracker.
  AsrStreamMessage next = final_result("Fresh start");
  next.is_final = false;
  f.stages->process(next, translated_as("m-2"));
  ASSERT_TRUE(f.stages->last().has_value());
  ASSERT_EQ(f.stages->last()->segments.size(), 1U);
  EXPECT_EQ(f.stages->last()->segments[0].index, 0U);
}

// The job knows when the utterance's speech ended, on the stages' clock: the result was made its
// latency after the silence that closed the utterance; a result made before it is handled counts
// from when it was made, one with no time of its own from now.
TEST(FinalCompletion, TheJobKnowsWhenTheSpeechEnded) {
  using std::chrono::milliseconds;
  // Speech end is now minus the result's age, latency and silence. In the second row that is 300 +
  // 200 + 700 = 1200 ms ago; without a creation time the age counts as zero, so the third gives
  // 150 + 600 = 750.
  struct Case {
    const char* what;
    milliseconds made_ago;  // none made: zero
    bool made;
    std::uint64_t latency_ms;
    std::uint32_t silence_ms;
    milliseconds speech_ended_ago;
  } cases[] = {
      {"made as it is handled", milliseconds{0}, true, 200, 700, milliseconds{900}},
      {"made a while before it is handled", milliseconds{300}, true, 200, 700, milliseconds{1200}},
      {"no time of its own", milliseconds{0}, false, 150, 600, milliseconds{750}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompletionFixture f;
    // Moves the clock well beyond the largest offset, 1200 ms, so the subtractions stay after its
    // starting point.
    f.time->advance(std::chrono::seconds{30});
    f.stages->failed().insert({0, 0});
    AsrStreamMessage m = final_result(kText);
    if (c.made) m.created = f.time->monotonic() - c.made_ago;
    m.latency_ms = c.latency_ms;
    m.silence_ms = c.silence_ms;
    f.stages->process(m, translated_as("m-1"));
    ASSERT_EQ(f.jobs.size(), 1U);
    ASSERT_TRUE(f.jobs[0].speech_end.has_value());
    EXPECT_EQ(*f.jobs[0].speech_end, f.time->monotonic() - c.speech_ended_ago);
  }
}

// The final's sample facts carry what gaming mode holds when the final completes: the game and its
// process while it has a flagged game, the switches always, nothing at all without gaming mode.
TEST(FinalCompletion, TheSampleFactsNameTheGameGamingModeHolds) {
  // The fields after active are the expected facts. An empty optional differs from false: without
  // gaming mode the switches are absent, while with it off they are present and false, and the
  // game stays unnamed even though the fake holds one.
  struct Case {
    const char* name;
    bool attached;
    bool on;
    std::optional<GameSnapshot> game;
    bool active;
    std::optional<std::string> app_id, app_process;
    std::optional<bool> gaming, npc;
  };
  const GameSnapshot valorant{"valorant", "VALORANT", "VALORANT-Win64.exe", 42, 0};
  const Case cases[] = {
      {"no gaming mode", false, false, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"gaming mode off", true, false, valorant, true, std::nullopt, std::nullopt, false, false},
      {"a game held", true, true, valorant, true, "valorant", "VALORANT-Win64.exe", true, true},
      {"on, no game", true, true, std::nullopt, false, std::nullopt, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mode = std::make_shared<fakes::FakeGamingMode>();
    mode->on = c.on;
    mode->game = c.game;
    mode->active = c.active;
    CompletionFixture f(c.attached ? mode : nullptr);
    f.stages->failed().insert({0, 7});
    f.stages->process(final_result(kText), translated_as("m-1"));
    ASSERT_EQ(f.jobs.size(), 1U);
    const collect::ResultFacts& facts = f.jobs[0].facts;
    EXPECT_EQ(facts.app_id, c.app_id);
    EXPECT_EQ(facts.app_process, c.app_process);
    EXPECT_EQ(facts.gaming_mode_active, c.gaming);
    EXPECT_EQ(facts.npc_profile_active, c.npc);
    EXPECT_EQ(facts.speech_ms, 900U);
  }
}

// Both tasks use segment 1 but different streams, so only stream 0's may leave the table. With
// previews on it is dropped from the table and not passed along; with them off it moves into the
// job's earlier map under its segment number.
TEST(FinalCompletion, InFlightTranslationsHandedOverOnlyWithPreviewsOff) {
  for (const bool previews : {true, false}) {
    SCOPED_TRACE(previews ? "previews on" : "previews off");
    CompletionFixture f;
    f.previews = previews;
    f.stages->in_flight().emplace(SegmentKey{0, 1}, f.running());
    f.stages->in_flight().emplace(SegmentKey{1, 1}, f.running());
    f.stages->process(final_result(kText), translated_as("m-1"));
    ASSERT_EQ(f.jobs.size(), 1U);
    EXPECT_EQ(f.jobs[0].earlier.size(), previews ? 0U : 1U);
    EXPECT_FALSE(f.stages->in_flight().contains({0, 1})) << "handed over or cancelled";
    EXPECT_TRUE(f.stages->in_flight().contains({1, 1}));
    if (!previews) {
      EXPECT_FALSE(f.jobs[0].earlier.at(1).is_finished()) << "the handed-over task runs on";
    }
  }
}

TEST(FinalCompletion, FinishedJobsArePrunedAndTheRestAbortedAtLoopEnd) {
  CompletionFixture f;
  f.ended_jobs = true;
  f.stages->process(final_result(kText), translated_as("m-1"));
  // An ended job still counts here, since its handle stays until the next final is handed out.
  EXPECT_EQ(f.stages->finals().job_count(), 1U);
  f.ended_jobs = false;
  f.stages->process(final_result(kText), translated_as("m-2"));
  // One pruned and one added leaves one; without pruning this would be two.
  EXPECT_EQ(f.stages->finals().job_count(), 1U) << "the finished job's handle was dropped";
  f.stages->abort_jobs();
  EXPECT_EQ(f.stages->finals().job_count(), 0U);
  // The second task blocks its worker in a plain future wait that does not watch for cancellation,
  // so keeping the promise is what lets it return.
  f.gates[1]->set_value();
}

}  // namespace
}  // namespace kavrel::pipeline::stages
