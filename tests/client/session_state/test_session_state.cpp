// The translation-session state: which calls report a change, what the
// changed state holds, the telemetry and feedback side effects, and the
// engine's "session-phase" payloads read into calls.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/collection/collector.h"
#include "client/session_state/session_state.h"

namespace kavrel::client {
namespace {

using Json = nlohmann::json;

// Keeps a session open from begin() until on_session_ended(). A begin() that finds one still open
// returns its summary, so a test can tell whether the manager passes that summary on to enqueue().
class FakeTelemetry : public SessionTelemetry {
 public:
  bool on = true;
  bool open = false;
  int begun = 0;
  int ended = 0;
  std::vector<Json> queued;

  bool enabled() const override { return on; }
  // The counter goes up first, so the summary carries the number of the session before this one: a
  // second begin with no end in between makes begun 2 and returns {"session":1}. The first begin,
  // or one after an end, returns nothing.
  std::optional<json::Value> begin() override {
    ++begun;
    std::optional<json::Value> summary;
    if (open) summary = Json{{"session", begun - 1}};
    open = true;
    return summary;
  }
  void enqueue(const json::Value& summary) override { queued.push_back(summary); }
  void on_session_ended() override {
    ++ended;
    open = false;
  }
};

enum class Op { preparing, started, sources, idle };

// Steps are written as positional lists, so a step that expects a change has to fill in mic and
// desktop even for preparing and idle, where run() ignores them.
struct Step {
  Op op;
  const char* reason = "";  // preparing, idle
  bool mic = false;         // started, sources
  bool desktop = false;
  // Expected result: nullptr for none, else the changed state's JSON.
  const char* changed = nullptr;
};

std::optional<SessionStateSnapshot> run(SessionStateManager& m, const Step& s) {
  switch (s.op) {
    case Op::preparing: return m.begin_preparing(s.reason);
    case Op::started: return m.mark_audio_started(s.mic, s.desktop);
    case Op::sources: return m.update_active_sources(s.mic, s.desktop);
    case Op::idle: return m.set_idle(s.reason);
  }
  // Each enumerator returns from the switch. This line only gives the function a result for a
  // value outside Op.
  return std::nullopt;
}

// Each case starts with a new manager at sequence number 0, so the numbers it expects count its
// own changes. A call that reports nothing uses up no number.
TEST(SessionState, TransitionsReportOnlyRealChangesWithGrowingSequenceNumbers) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In "sources follow while running", the start takes 1, the same sources again are silent,
  // losing the mic takes 2, and idle clears both sources and takes 3. The last update is ignored
  // because audio no longer runs. The texts are compared exactly, so key order matters here.
  const Case cases[] = {
      {"repeat preparing",
       {{Op::preparing, "start", false, false,
         R"({"activeSources":{"desktop":false,"mic":false},"phase":"preparing","reason":"start","seq":1})"},
        {Op::preparing, "start"},
        {Op::preparing, "retry", false, false,
         R"({"activeSources":{"desktop":false,"mic":false},"phase":"preparing","reason":"retry","seq":2})"}}},
      {"started twice with the same sources",
       {{Op::started, "", true, false,
         R"({"activeSources":{"desktop":false,"mic":true},"phase":"running","reason":"ready","seq":1})"},
        {Op::started, "", true, false},
        {Op::started, "", true, true,
         R"({"activeSources":{"desktop":true,"mic":true},"phase":"running","reason":"ready","seq":2})"}}},
      {"started with no source still runs",
       {{Op::started, "", false, false,
         R"({"activeSources":{"desktop":false,"mic":false},"phase":"running","reason":"ready","seq":1})"}}},
      {"sources ignored before audio starts",
       {{Op::sources, "", true, true},
        {Op::preparing, "start", false, false,
         R"({"activeSources":{"desktop":false,"mic":false},"phase":"preparing","reason":"start","seq":1})"},
        {Op::sources, "", true, false}}},
      {"sources follow while running",
       {{Op::started, "", true, true,
         R"({"activeSources":{"desktop":true,"mic":true},"phase":"running","reason":"ready","seq":1})"},
        {Op::sources, "", true, true},
        {Op::sources, "", false, true,
         R"({"activeSources":{"desktop":true,"mic":false},"phase":"running","reason":"ready","seq":2})"},
        {Op::idle, "stopped", false, false,
         R"({"activeSources":{"desktop":false,"mic":false},"phase":"idle","reason":"stopped","seq":3})"},
        {Op::sources, "", true, false}}},
      {"idle when idle reports nothing, whatever the reason",
       {{Op::idle, "stopped"},
        {Op::preparing, "start", false, false,
         R"({"activeSources":{"desktop":false,"mic":false},"phase":"preparing","reason":"start","seq":1})"},
        {Op::idle, "", false, false,
         R"({"activeSources":{"desktop":false,"mic":false},"phase":"idle","reason":"","seq":2})"},
        {Op::idle, "other"}}},
      {"preparing again after a run clears the sources",
       {{Op::started, "", true, false,
         R"({"activeSources":{"desktop":false,"mic":true},"phase":"running","reason":"ready","seq":1})"},
        {Op::preparing, "start", false, false,
         R"({"activeSources":{"desktop":false,"mic":false},"phase":"preparing","reason":"start","seq":2})"},
        {Op::sources, "", true, true}}},
  };
  for (const Case& c : cases) {
    SessionStateManager m;
    // Holds the number of the last reported change. After a silent step the snapshot must still
    // show it, or a number was spent on a change nobody was told about.
    std::uint64_t last_seq = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto got = run(m, s);
      if (s.changed == nullptr) {
        // The message reads *got although the step expects nothing there. That is fine because
        // gtest evaluates the streamed part only when the check fails, and then got holds a value.
        EXPECT_FALSE(got) << c.name << " step " << i << ": " << session_state_payload(*got);
        EXPECT_EQ(m.snapshot().seq, last_seq) << c.name << " step " << i;
      } else {
        // Must be an ASSERT, since the lines below dereference got. A failure leaves the whole
        // test, so later cases do not run either.
        ASSERT_TRUE(got) << c.name << " step " << i;
        EXPECT_EQ(session_state_payload(*got), s.changed) << c.name << " step " << i;
        // The returned state has to equal the stored one in full, sequence number included, so
        // callers can use the result without asking for a snapshot again.
        EXPECT_EQ(m.snapshot(), *got) << c.name << " step " << i;
        last_seq = got->seq;
      }
    }
  }
}

// The same untouched snapshot is taken as text, as a JSON value and as a record read back, and all
// three must agree. Comparing plain text is what pins the key order, which a parsed comparison
// would hide.
TEST(SessionState, TheJsonFormListsItsKeysInByteOrderAndWritesAMissingReasonAsNull) {
  SessionStateManager m;
  const std::string fresh = session_state_payload(m.snapshot());
  EXPECT_EQ(fresh, R"({"activeSources":{"desktop":false,"mic":false},"phase":"idle","reason":null,"seq":0})");
  // The payload is the record built as a JSON value.
  EXPECT_EQ(json::dump(json::to_value(m.snapshot())).value(), fresh);
  // Reading must turn null back into a missing reason. If it became an empty text, the record
  // would no longer equal the snapshot.
  auto read = json::from_text<SessionStateSnapshot>(fresh);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, m.snapshot());
}

// The log line has its own layout: mic comes before desktop, while the JSON form puts desktop
// first, and the reason is wrapped as Some("...") or written as None.
TEST(SessionState, TheLogLineNamesPhaseSourcesReasonAndSequence) {
  SessionStateManager m;
  auto s = m.mark_audio_started(true, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(session_state_log_line(*s),
            R"([SESSION] phase=Running sources=ActiveSources { mic: true, desktop: false } reason=Some("ready") seq=1)");
  // A snapshot built by default, without a manager, must read as idle with no sources, no reason
  // and number 0, the same state a new manager starts from.
  EXPECT_EQ(session_state_log_line(SessionStateSnapshot{}),
            "[SESSION] phase=Idle sources=ActiveSources { mic: false, desktop: false } reason=None seq=0");
}

TEST(SessionState, AStartedRunWithASourceOpensTelemetryCountsTheRunAndClearsFeedback) {
  struct Case {
    const char* name;
    bool mic, desktop, telemetry_on;
    int begun;
    std::uint64_t runs;
    bool feedback_cleared;
  };
  // The last three columns vary separately. With no source the state still changes to running, but
  // no telemetry opens, no run is counted and the feedback stays. With telemetry off, begin() is
  // not called, yet the run counts and the feedback is cleared.
  const Case cases[] = {
      {"mic", true, false, true, 1, 1, true},
      {"desktop", false, true, true, 1, 1, true},
      {"no source", false, false, true, 0, 0, false},
      {"telemetry off", true, true, false, 0, 1, true},
  };
  for (const Case& c : cases) {
    // The test keeps its own shared pointer so that it can read the counters while the manager
    // uses the same object.
    auto telemetry = std::make_shared<FakeTelemetry>();
    telemetry->on = c.telemetry_on;
    SessionStateManager m(telemetry);
    // Recorded anew for each case, because an earlier case may have cleared it. The sample must
    // exist before the start for its absence afterwards to mean anything.
    collection::feedback_registry::record("utt-before", "sample-before");
    // The run count belongs to the class and not to one manager, so runs from earlier cases and
    // tests are still in it. Only the difference is compared.
    const std::uint64_t runs_before = SessionStateManager::run_count();
    ASSERT_TRUE(m.mark_audio_started(c.mic, c.desktop)) << c.name;
    // A repeat opens nothing more.
    EXPECT_FALSE(m.mark_audio_started(c.mic, c.desktop)) << c.name;
    // Read after the repeated start, so an expected 1 covers both calls: the first opened a
    // session and the second did not.
    EXPECT_EQ(telemetry->begun, c.begun) << c.name;
    EXPECT_EQ(SessionStateManager::run_count() - runs_before, c.runs) << c.name;
    EXPECT_EQ(!collection::feedback_registry::sample_for("utt-before").has_value(), c.feedback_cleared) << c.name;
  }
}

// One manager goes through four stretches in turn, and the expected counts build on each other, so
// the order of the blocks matters.
TEST(SessionState, IdleEndsTelemetryOnlyAfterAudioStarted) {
  auto telemetry = std::make_shared<FakeTelemetry>();
  SessionStateManager m(telemetry);
  ASSERT_TRUE(m.begin_preparing("start"));
  ASSERT_TRUE(m.set_idle("cancelled"));
  // Going from preparing to idle is a reported change, but no audio had started, so telemetry
  // hears of no end.
  EXPECT_EQ(telemetry->ended, 0);

  ASSERT_TRUE(m.mark_audio_started(true, true));
  ASSERT_TRUE(m.set_idle("stopped"));
  EXPECT_EQ(telemetry->ended, 1);
  // A second idle changes nothing and must not report a second end for the same session.
  EXPECT_FALSE(m.set_idle("stopped"));
  EXPECT_EQ(telemetry->ended, 1);

  // Preparing drops the started flag: no end is reported for the open session.
  ASSERT_TRUE(m.mark_audio_started(true, false));
  ASSERT_TRUE(m.begin_preparing("restart"));
  ASSERT_TRUE(m.set_idle("stopped"));
  EXPECT_EQ(telemetry->ended, 1);
  // ... so the next run's begin hands the still open one's summary to the queue.
  ASSERT_TRUE(m.mark_audio_started(true, false));
  // This is begin number 3. Session 1 was ended, so begin 2 returned nothing; session 2 was left
  // open by the restart, so begin 3 returns {"session":2}, the only summary queued in the whole
  // test.
  EXPECT_EQ(telemetry->queued.size(), 1u);
}

// The manager is built with no telemetry argument. Start and idle must still report their changes,
// even though these are the steps that would call telemetry.
TEST(SessionState, WithoutTelemetryNothingOpens) {
  SessionStateManager m;
  ASSERT_TRUE(m.mark_audio_started(true, true));
  ASSERT_TRUE(m.set_idle("stopped"));
}

TEST(SessionState, ConcurrentChangesGetDistinctOrderedSequenceNumbers) {
  SessionStateManager m;
  // One list per thread. Each thread writes only its own, and the lists are read after the join,
  // so they need no lock.
  std::vector<std::uint64_t> seen[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The reason holds the thread and the step, as in "t2-40", so no two preparing calls look
        // alike and each one is a change. A start may be silent, when another thread has just
        // started the same sources.
        auto s = (i % 2 == 0) ? m.begin_preparing("t" + std::to_string(t) + "-" + std::to_string(i))
                              : m.mark_audio_started(t % 2 == 0, true);
        if (s) seen[t].push_back(s->seq);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (auto& v : seen) {
    // Within one thread the numbers must come in rising order, because each call finishes before
    // that thread makes the next. Equal neighbours would pass here and are caught below.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Reading back() needs a non-empty list, which the preparing calls provide: 4 threads with 250
  // each give at least 1000 changes.
  EXPECT_EQ(all.back(), m.snapshot().seq);
  // Together with the two checks above this rules out gaps. If n distinct numbers above 0 have n
  // as their largest, they are exactly 1 to n, so every number used was also returned to a caller.
  EXPECT_EQ(all.size(), m.snapshot().seq);
}

// Each payload meets a session that already runs with the mic only, at number 1. So a payload that
// changes something ends at number 2, and any other must leave the state text untouched.
TEST(SessionPhaseEvent, PayloadsBecomeCallsAndOddShapesChangeNothing) {
  struct Case {
    const char* payload;
    bool known;
    const char* state;  // the state afterwards, starting from a running mic-only session
  };
  // Serves as the expected state wherever nothing may change, both for payloads that are not
  // understood and for one that asks for the sources already active.
  const char* kRunning = R"({"activeSources":{"desktop":false,"mic":true},"phase":"running","reason":"ready","seq":1})";
  // A missing or non-text reason becomes the empty text, not null. Sources of the wrong type count
  // as off, so {"mic":"yes","desktop":1} ends as running with none. A phase may also be an object
  // with one key whose value is null: {"idle":null} is read, while {"idle":1} or two keys are not.
  // The name "running" appears in the output but is not accepted as input.
  const Case cases[] = {
      {R"({"phase":"preparing","reason":"start"})", true,
       R"({"activeSources":{"desktop":false,"mic":false},"phase":"preparing","reason":"start","seq":2})"},
      {R"({"phase":"preparing"})", true,
       R"({"activeSources":{"desktop":false,"mic":false},"phase":"preparing","reason":"","seq":2})"},
      {R"({"phase":"preparing","reason":7})", true,
       R"({"activeSources":{"desktop":false,"mic":false},"phase":"preparing","reason":"","seq":2})"},
      {R"({"phase":"idle","reason":"stopped","extra":[1]})", true,
       R"({"activeSources":{"desktop":false,"mic":false},"phase":"idle","reason":"stopped","seq":2})"},
      {R"({"phase":{"idle":null},"reason":"stopped"})", true,
       R"({"activeSources":{"desktop":false,"mic":false},"phase":"idle","reason":"stopped","seq":2})"},
      {R"({"phase":"audio_started","sources":{"mic":true,"desktop":true}})", true,
       R"({"activeSources":{"desktop":true,"mic":true},"phase":"running","reason":"ready","seq":2})"},
      {R"({"phase":"audio_started","sources":{"mic":"yes","desktop":1}})", true,
       R"({"activeSources":{"desktop":false,"mic":false},"phase":"running","reason":"ready","seq":2})"},
      {R"({"phase":"audio_started","sources":[true,true]})", true,
       R"({"activeSources":{"desktop":false,"mic":false},"phase":"running","reason":"ready","seq":2})"},
      {R"({"phase":"audio_started","sources":{"mic":true}})", true, kRunning},  // no change
      {R"({"phase":"running"})", false, kRunning},
      {R"({"phase":"IDLE"})", false, kRunning},
      {R"({"phase":null})", false, kRunning},
      {R"({"phase":{"idle":1}})", false, kRunning},
      {R"({"phase":{"idle":null,"preparing":null}})", false, kRunning},
      {R"({"reason":"stopped"})", false, kRunning},
      {R"(["idle"])", false, kRunning},
      {R"("idle")", false, kRunning},
      {"null", false, kRunning},
  };
  for (const Case& c : cases) {
    SessionStateManager m;
    ASSERT_TRUE(m.mark_audio_started(true, false));
    PhaseOutcome out = apply_session_phase(m, Json::parse(c.payload));
    EXPECT_EQ(out.known, c.known) << c.payload;
    EXPECT_EQ(session_state_payload(m.snapshot()), c.state) << c.payload;
    // Being known and having changed are separate answers: the mic-only start is known but returns
    // no change. The changed state must be present exactly when the number moved from 1 to 2.
    EXPECT_EQ(out.changed.has_value(), m.snapshot().seq == 2) << c.payload;
  }
}

}  // namespace
}  // namespace kavrel::client
