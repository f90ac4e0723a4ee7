// The road from the audio router to the host for three streams (0 the
// microphone, 1 the desktop, 2 the game lane): the real router with its tick
// held by the test and a scripted recognizer, the real result loop with the
// real segment stages behind it, a scripted translator on a manual clock.
// Each test reads what the host got as a table of events.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/pipeline/intake/audio_router.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/loop/result_loop.h"
#include "engine/pipeline/loop/router_input.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/pipeline/translation/mt_client.h"
#include "engine/timeline/timeline.h"
#include "tests/support/pipeline/stage_support.h"
#include "tests/support/pipeline/scripted_recognizer.h"
#include "tests/support/pipeline/scripted_router.h"

namespace kavrel::pipeline {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kWall = 1'700'000'000'000;
constexpr auto kGuard = 20s;  // a hang guard, not a timing

// Every event as one row: what the tables below compare.
std::string row(std::string_view name, const json::Value& p) {
  if (name == "asr-result") {
    for (const auto& [kind, b] : p.items())
      return fmt::format("asr {} {} {} '{}'", kind == "Final" ? "F" : "P", b.value("stream_id", 9),
                         b.value("utterance_id", std::string{}), b.value("text", std::string{}));
  }
  if (name == "translation-result") {
    const json::Value& m = p.contains("message") ? p.at("message") : p;
    return fmt::format("tr {} f{} a{} '{}' {}", m.value("id", std::string{}), m.value("isFinal", false) ? 1 : 0,
                       m.value("asrFinal", false) ? 1 : 0, m.value("translatedText", std::string{}),
                       m.value("processingMode", std::string{"-"}));
  }
  if (name == "finalize-current-messages") return fmt::format("fin {}", p.value("stream_id", 9));
  if (name == "system-notification") return fmt::format("note {}", p.value("id", std::string{}));
  return std::string(name);
}

// Keeps every event as a row; translations finish on the runtime's threads.
class RowSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    rows_.push_back(row(name, payload));
    payloads_.emplace_back(std::string(name), payload);
    cv_.notify_all();
  }
  std::vector<std::string> rows() const {
    std::lock_guard lock(m_);
    return rows_;
  }
  // The rows from `from` on.
  std::vector<std::string> since(std::size_t from) const {
    std::lock_guard lock(m_);
    return {rows_.begin() + static_cast<std::ptrdiff_t>(std::min(from, rows_.size())), rows_.end()};
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return rows_.size();
  }
  bool wait_rows(std::size_t n) {
    return wait_until([n](const std::vector<std::string>& rows) { return rows.size() >= n; });
  }
  // Waits until `done` holds for the rows so far.
  template <typename Done>
  bool wait_until(Done done) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kGuard, [&] { return done(rows_); });
  }
  std::vector<json::Value> named(std::string_view name) const {
    std::lock_guard lock(m_);
    std::vector<json::Value> out;
    for (const auto& [n, p] : payloads_)
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> rows_;
  std::vector<std::pair<std::string, json::Value>> payloads_;
};

// One scripted result per chunk of a stream; a stream's finalize hands out its pending final.

struct Said {
  std::uint32_t stream;
  std::string text;
  bool final = false;
  std::optional<std::string> language = std::nullopt;  // the recognizer's label
};

// The router, the loop and the stages of one run. The test ticks the router
// and the fixture hands what the tick sent to the loop, in order, on the
// test's thread; translations and final emission tasks run on the runtime.
struct Flow {
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(kWall / 1000);
  std::atomic<std::uint64_t> wall{kWall};
  timeline::Timeline timeline{timeline::Timeline::Clock{
      [t = time] { return std::chrono::steady_clock::time_point(t->monotonic()); }, [this] { return wall.load(); }}};
  std::unique_ptr<runtime::Runtime> rt = test::two_workers("flow-test");
  std::shared_ptr<RowSink> sink = std::make_shared<RowSink>();
  std::shared_ptr<test::ScriptedRouter> translator = std::make_shared<test::ScriptedRouter>(time);
  std::shared_ptr<test::ScriptedRecognizer> rec = std::make_shared<test::ScriptedRecognizer>();
  std::shared_ptr<audio::CaptureRing> mic = audio::CaptureRing::create();
  std::shared_ptr<audio::AudioSources> sources = audio::AudioSources::create();
  pipeline::intake::RouterClock::time_point router_now = pipeline::intake::RouterClock::time_point{} + 1h;
  std::unique_ptr<pipeline::intake::PipelineAudioRouter> router;
  std::optional<pipeline::intake::ResultReceiver> rx;
  std::shared_ptr<loop::LanguageSettings> languages = std::make_shared<loop::LanguageSettings>();
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SessionFlags> flags = std::make_shared<SessionFlags>();
  bool previews = false;
  std::shared_ptr<stages::SegmentStages> stages;
  std::unique_ptr<loop::ResultLoop> loop;

  explicit Flow(bool with_previews = false) : previews(with_previews) {
    languages->native = "en";
    languages->partner = "ja";
    languages->conversation = true;  // the microphone into the partner's language, the rest into the user's
    router = std::make_unique<pipeline::intake::PipelineAudioRouter>(rec, mic, sources, [this] { return router_now; });
    auto [tx, r] = pipeline::intake::result_channel();
    rx.emplace(std::move(r));
    {
      auto held = router->lock();
      EXPECT_TRUE(router->start(std::move(tx)));
    }

    stages::StageInputs si;
    si.host = sink;
    si.time = time;
    si.timeline = &timeline;
    si.transcription_only = [this] { return languages->transcription_only.load(); };
    si.domain = [] { return std::optional<DomainContext>{}; };
    si.stopped = stopped;
    si.asr_only_notice = std::make_shared<tasks::PausedPairs>();
    // The client's own wait limit is out of reach: the waits under test are the stages' deadlines.
    si.client = std::make_shared<translation::RouterMtClient>(translator, translation::MtClientOptions{.wait_limit = 1h, .time = time, .usage = nullptr});
    si.launch = stages::launch_on(*rt);
    si.wall_ms = [this] { return wall.load(); };
    si.flags = flags;
    // Previews follow the default: on while no usable service token is held.
    si.token_refused = [this] { return previews ? std::optional<bool>() : std::optional<bool>(false); };
    si.finals.spawn = [this](tasks::EmitFinalJob job) { return tasks::spawn_emit_final(*rt, std::move(job)); };
    si.finals.time = time;
    stages = std::make_shared<stages::SegmentStages>(std::move(si));

    loop::LoopInputs li;
    li.host = sink;
    li.languages = languages;
    li.mismatch = std::make_shared<loop::MismatchState>();
    li.later = stages;
    li.time = time;
    li.wall_ms = [this] { return wall.load(); };
    loop = std::make_unique<loop::ResultLoop>(std::move(li));
  }
  ~Flow() {
    stop();
  }

  // Speech on a stream: the recognizer's answer to its next chunk and the chunk itself.
  void say(const Said& s) {
    rec->say(s.stream, s.text, s.final, false, s.language);
    const std::vector<float> chunk(pipeline::intake::kRouterChunk, 0.2F);
    if (s.stream == 0) {
      mic->lock().push_samples(chunk);
    } else {
      lane_source(s.stream).ring->lock().push_samples(chunk);
    }
  }
  // The source a lane serves: the desktop on lane 1, the game on lane 2.
  const audio::AudioSource& lane_source(std::uint32_t stream) const {
    return stream == 1 ? *sources->desktop() : *sources->game();
  }
  // One router tick 32 ms later (and as much on the manual clock), then
  // everything it sent through the loop.
  void tick() {
    router_now += 32ms;
    time->advance(32ms);
    wall += 32;
    {
      auto held = router->lock();
      ASSERT_TRUE(router->tick());
    }
    pump();
  }
  // What the router sent, handled in order on this thread while the run is not stopped.
  void pump() {
    while (auto m = rx->try_recv()) {
      if (stopped->load()) {
        loop->end();
        continue;
      }
      loop->handle(loop::from_router(*m));
    }
  }
  // Each of `said` in one tick of its own, in order.
  void feed(std::initializer_list<Said> said) {
    for (const auto& s : said) {
      say(s);
      tick();
    }
  }
  // The run's stop: the flag, the router's flush, then the loop's end over what is left.
  void stop() {
    if (stopped->exchange(true)) return;
    {
      auto held = router->lock();
      router->stop();
    }
    rt->block_on(loop::run_from_router(*loop, std::move(*rx), stopped));
  }
  // Waits until the final emission tasks and running translations have ended.
  bool settle() {
    for (auto& [key, task] : stages->in_flight())
      if (!task.wait_for(kGuard)) return false;
    return true;
  }
};

// Waits until `done()` holds, asking again and again.
template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits until `n` sleeps of the manual clock are under way.
bool wait_sleepers(const host::ManualTime& time, std::size_t n) {
  return eventually([&] { return time.sleeping().size() >= n; });
}

// Waits until a sleep of length `d` is under way on the manual clock.
bool wait_sleep_of(const host::ManualTime& time, host::TimeSource::Duration d) {
  return eventually([&] { return std::ranges::count(time.sleeping(), d) > 0; });
}

// Rows of one stream's message, in the order the host got them.
std::vector<std::string> of_message(const std::vector<std::string>& rows, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    if (r.find(" " + id) != std::string::npos) out.push_back(r);
  return out;
}

TEST(PipelineFlow, ThreeStreamsShowInterimsFinalsAndTheirSegmentTranslations) {
  Flow f;
  f.feed({{0, "Hello there friend. How are"}, {1, "こんにちは"}});
  ASSERT_TRUE(f.settle());
  f.feed({{0, "Hello there friend. How are you.", true}});
  ASSERT_TRUE(f.sink->wait_rows(8));
  f.feed({{1, "こんにちは。元気ですか", true}});
  ASSERT_TRUE(f.sink->wait_rows(10));
  f.feed({{2, "gg well played", true}});
  ASSERT_TRUE(f.sink->wait_rows(13));
  EXPECT_EQ(f.sink->rows(), (std::vector<std::string>{
                                "asr P 0 stream-0-1700000000032 'Hello there friend. How are'",
                                // the committed first sentence is final for recognition, its translation runs
                                "tr stream-0-1700000000032-seg-0 f0 a1 '' -",
                                "tr stream-0-1700000000032-seg-1 f0 a0 '' -",
                                "asr P 1 stream-1-1700000000064 'こんにちは'",
                                "tr stream-1-1700000000064-seg-0 f0 a0 '' -",
                                "asr F 0 stream-0-1700000000032 'Hello there friend. How are you.'",
                                // the translation dispatched for the interim is taken at the final
                                "tr stream-0-1700000000032-seg-0 f1 a1 '<Hello there friend.>' -",
                                "tr stream-0-1700000000032-seg-1 f1 a1 '<How are you.>' local_mt",
                                "asr F 1 stream-1-1700000000064 'こんにちは。元気ですか'",
                                "tr stream-1-1700000000064-seg-0 f1 a1 '<こんにちは。元気ですか>' local_mt",
                                "asr F 2 stream-2-1700000000160 'gg well played'",
                                "tr stream-2-1700000000160-seg-0 f0 a1 '' -",
                                "tr stream-2-1700000000160-seg-0 f1 a1 '<gg well played>' local_mt",
                            }));
  // The microphone into the partner's language, the other streams into the user's.
  std::map<std::string, std::string> targets;
  for (const auto& e : f.sink->named("translation-result"))
    targets[e.at("message").at("utteranceId")] = e.at("message").at("targetLanguage");
  EXPECT_EQ(targets, (std::map<std::string, std::string>{{"stream-0-1700000000032", "ja"},
                                                         {"stream-1-1700000000064", "en"},
                                                         {"stream-2-1700000000160", "en"}}));
  // A stream's next utterance opens a new message id.
  f.feed({{0, "Again", true}});
  ASSERT_TRUE(f.sink->wait_rows(16));
  ASSERT_TRUE(wait_sleepers(*f.time, 0));
  EXPECT_EQ(of_message(f.sink->since(13), "stream-0-1700000000192"),
            (std::vector<std::string>{"asr F 0 stream-0-1700000000192 'Again'",
                                      "tr stream-0-1700000000192-seg-0 f0 a1 '' -",
                                      "tr stream-0-1700000000192-seg-0 f1 a1 '<Again>' local_mt"}));
}

// The recognizer's language label decides the road: a result in the user's
// own language is shown as it is, and a label the text's script contradicts
// is repaired before the decision.
TEST(PipelineFlow, TheRecognizersLabelDecidesTranslationOrBypass) {
  struct Case {
    const char* name;
    Said said;
    std::string source;  // the language the result is shown as coming from
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      // A result in the target language is shown with "auto" as its source.
      {"same language",
       {1, "Good game everyone", true, "en"},
       "auto",
       {"asr F 1 stream-1-1700000000032 'Good game everyone'",
        "tr stream-1-1700000000032-seg-0 f1 a1 'Good game everyone' same_language_bypass"}},
      // With no language pair to fall back on, the label is dropped.
      {"label contradicted by the script",
       {1, "ありがとう", true, "en"},
       "auto",
       {"asr F 1 stream-1-1700000000032 'ありがとう'", "tr stream-1-1700000000032-seg-0 f0 a1 '' -",
        "tr stream-1-1700000000032-seg-0 f1 a1 '<ありがとう>' local_mt"}},
      {"another language",
       {1, "merci beaucoup", true, "fr"},
       "fr",
       {"asr F 1 stream-1-1700000000032 'merci beaucoup'", "tr stream-1-1700000000032-seg-0 f0 a1 '' -",
        "tr stream-1-1700000000032-seg-0 f1 a1 '<merci beaucoup>' local_mt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    f.feed({c.said});
    ASSERT_TRUE(f.sink->wait_rows(c.rows.size()));
    ASSERT_TRUE(wait_sleepers(*f.time, 0));
    std::vector<std::string> rows;
    for (const auto& r : f.sink->rows())
      if (!r.starts_with("note")) rows.push_back(r);
    EXPECT_EQ(rows, c.rows);
    // The label reaches the events as the source language.
    const auto shown = f.sink->named("translation-result");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().at("message").at("originalLanguage"), c.source);
  }
}

// A final while the stream's preview is in flight: the preview's task goes to
// the final emission, and the preview send window outlives the utterance.
TEST(PipelineFlow, AFinalTakesThePreviewInFlightAndTheSendWindowStays) {
  struct Case {
    const char* name;
    std::string final_text;
    std::vector<std::string> after_final;  // the rows of the final, in order
  };
  const std::string tail = "Hello there my friend how are you today";
  const Case cases[] = {
      {"exact", tail,
       {"asr F 0 stream-0-1700000000032 'Hello there my friend how are you today'",
        "tr stream-0-1700000000032-seg-0 f1 a1 'PREVIEW' live-tail"}},
      // the preview covers only the start of the final's segment: shown as a preview, then translated
      {"partial", tail + " mate",
       {"asr F 0 stream-0-1700000000032 'Hello there my friend how are you today mate'",
        "tr stream-0-1700000000032-seg-0 f0 a1 'PREVIEW' live-tail-preview",
        "tr stream-0-1700000000032-seg-0 f1 a1 '<Hello there my friend how are you today mate>' local_mt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(true);
    // The preview answers before the final's late notice is due, however soon that wait begins.
    f.translator->script(tail, {.answer = "PREVIEW", .delay = 3s});
    f.feed({{0, "Hello there my friend"}});
    ASSERT_TRUE(f.settle());
    auto& state = f.stages->live_tails()[0];
    ASSERT_TRUE(state.task);
    ASSERT_TRUE(state.task->handle.wait_for(kGuard));
    f.time->advance(1s);
    f.feed({{0, tail}});
    ASSERT_TRUE(wait_sleep_of(*f.time, 3s)) << "the second preview is in flight";
    const std::size_t before = f.sink->size();
    f.feed({{0, c.final_text, true}});
    f.time->advance(3s);  // the preview answers; the late notice (3.5 s) and the 15 s waits are not due
    ASSERT_TRUE(f.sink->wait_rows(before + c.after_final.size())) << ::testing::PrintToString(f.sink->since(before));
    EXPECT_EQ(f.sink->since(before), c.after_final);
    EXPECT_EQ(f.stages->live_tails()[0].window.size(), 2U);
  }
}

// What the host got of one segment's message, with why each row stands untranslated:
// "f1 a1 '' - timeout" says that the translation is late, "f1 a1 'text' local_mt -" is one.
std::vector<std::string> told(const RowSink& sink, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& p : sink.named("translation-result")) {
    const json::Value& m = p.contains("message") ? p.at("message") : p;
    if (m.value("id", std::string{}) != id) continue;
    out.push_back(fmt::format("f{} a{} '{}' {} {}", m.value("isFinal", false) ? 1 : 0, m.value("asrFinal", false) ? 1 : 0,
                              m.value("translatedText", std::string{}), m.value("processingMode", std::string{"-"}),
                              m.value("translationError", std::string{"-"})));
  }
  return out;
}

// Bad input through the same road: blank texts show nothing, a duplicate
// final opens a message of its own, a failing or stuck translator and a
// stream no lane serves leave every message with its final, and the failure
// is announced. The clock moves one step at a time, each to a point where
// exactly one kind of wait ends, and the test waits for what that step brings
// before the next: every row is known.
TEST(PipelineFlow, BadInputKeepsTheRoadWorking) {
  Flow f;
  f.translator->script("Broken words", {.answer = std::nullopt});
  // Stuck past every deadline, and answering within the client's own wait when asked again.
  f.translator->script("Slow words", {.answer = "late", .delay = 30min});
  f.feed({{0, ""}, {0, "   ", true}, {1, "Broken words", true}});
  f.feed({{1, "Broken words", true}});  // a duplicate final
  // The translator takes one call at a time, and a final's deadline covers its wait for the turn: the failures
  // are met before the stuck call holds the turn, or they would wait out their deadlines behind it. Nothing holds
  // the translator yet, so both end without the clock.
  const std::string broken_a = "stream-1-1700000000096-seg-0", broken_b = "stream-1-1700000000128-seg-0";
  const std::string stuck = "stream-2-1700000000160-seg-0", nobody = "stream-7-1700000000160-seg-0",
                    still = "stream-0-1700000000192-seg-0";
  const auto last_is_final = [&](const std::string& id) {
    const auto rows = told(*f.sink, id);
    return !rows.empty() && rows.back().starts_with("f1 ");
  };
  const auto wait_told = [&](const std::string& id, std::size_t n) {
    return eventually([&] { return told(*f.sink, id).size() >= n; });
  };
  ASSERT_TRUE(eventually([&] { return last_is_final(broken_a) && last_is_final(broken_b); }))
      << ::testing::PrintToString(f.sink->rows());
  // Announced when translation fails, once while the notice is up.
  EXPECT_EQ(std::ranges::count(f.sink->rows(), std::string("note mt-asr-only")), 1);
  // The failed lines wait for the service, as the service says it answers.
  for (const auto& id : {broken_a, broken_b})
    EXPECT_EQ(told(*f.sink, id), (std::vector<std::string>{"f0 a1 '' - -", "f1 a1 '' - waiting_for_service"})) << id;

  f.feed({{2, "Slow words", true}});
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(f.translator->requests(), std::string("Slow words"), &translation::RouterRequest::text) == 1;
  })) << "the stuck call holds the translator";
  ASSERT_TRUE(wait_sleep_of(*f.time, tasks::kFinalDeadline)) << "the stuck line's deadline runs";
  // Past its late notice, short of its deadline.
  f.time->advance(5s);
  ASSERT_TRUE(wait_told(stuck, 2)) << ::testing::PrintToString(told(*f.sink, stuck));

  // Two more lines wait behind the stuck call, their deadlines 5 s after its own.
  loop::AsrStreamMessage unknown;  // a stream no lane serves, straight into the loop
  unknown.stream = 7;
  unknown.text = "nobody";
  unknown.is_final = true;
  f.loop->handle(unknown);
  f.feed({{0, "Still here", true}});
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(f.time->sleeping(), host::TimeSource::Duration(tasks::kFinalDeadline)) >= 3;
  })) << "the deadlines of the three lines run";
  ASSERT_TRUE(wait_told(nobody, 1) && wait_told(still, 1));
  // Past their late notices.
  f.time->advance(5s);
  ASSERT_TRUE(wait_told(nobody, 2) && wait_told(still, 2));
  // Past the stuck line's deadline, short of theirs: it stands untranslated, the turn passes, and the two are
  // translated in their own time.
  f.time->advance(5s);
  ASSERT_TRUE(eventually([&] { return last_is_final(stuck) && told(*f.sink, stuck).size() == 3; }))
      << ::testing::PrintToString(told(*f.sink, stuck));
  ASSERT_TRUE(wait_told(nobody, 3) && wait_told(still, 3)) << ::testing::PrintToString(f.sink->rows());
  EXPECT_EQ(told(*f.sink, stuck),
            (std::vector<std::string>{"f0 a1 '' - -", "f1 a1 '' - timeout", "f1 a1 '' - waiting_for_service"}));
  EXPECT_EQ(told(*f.sink, nobody),
            (std::vector<std::string>{"f0 a1 '' - -", "f1 a1 '' - timeout", "f1 a1 '<nobody>' local_mt -"}));
  EXPECT_EQ(told(*f.sink, still),
            (std::vector<std::string>{"f0 a1 '' - -", "f1 a1 '' - timeout", "f1 a1 '<Still here>' local_mt -"}));

  // The stuck line is asked again once the turn is free, and its answer fills it in.
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(f.translator->requests(), std::string("Slow words"), &translation::RouterRequest::text) == 2;
  })) << "the stuck line is asked again";
  ASSERT_TRUE(wait_sleep_of(*f.time, 30min));
  f.time->advance(30min);
  ASSERT_TRUE(wait_told(stuck, 4)) << ::testing::PrintToString(told(*f.sink, stuck));
  EXPECT_EQ(told(*f.sink, stuck).back(), "f1 a1 'late' local_mt -");

  const auto rows = f.sink->rows();
  std::vector<std::string> asr, notes;
  for (const auto& r : rows) {
    if (r.starts_with("asr")) asr.push_back(r);
    if (r.starts_with("note")) notes.push_back(r);
  }
  EXPECT_EQ(asr, (std::vector<std::string>{"asr F 1 stream-1-1700000000096 'Broken words'",
                                           "asr F 1 stream-1-1700000000128 'Broken words'",
                                           "asr F 2 stream-2-1700000000160 'Slow words'",
                                           "asr F 7 stream-7-1700000000160 'nobody'",
                                           "asr F 0 stream-0-1700000000192 'Still here'"}));
  // Translation paused, then back once a line was translated.
  EXPECT_EQ(notes, (std::vector<std::string>{"note mt-asr-only", "note mt-recovered"}));
  // The failed lines still wait, untranslated, with their one final.
  for (const auto& id : {broken_a, broken_b}) EXPECT_EQ(told(*f.sink, id).size(), 2U) << id;
}

// A stop while a final translation runs: the loop ends, the answer that
// comes afterwards is not shown, and the stop's flush emits nothing either.
TEST(PipelineFlow, NothingIsEmittedAfterAStop) {
  Flow f;
  f.translator->script("Last words", {.answer = "too late", .delay = 5s, .hears_cancel = false});
  f.feed({{0, "Last words", true}});
  ASSERT_TRUE(wait_sleep_of(*f.time, 5s)) << "the translation waits for its answer";
  f.rec->say(0, "flushed words", true, /*at_flush=*/true);
  const std::size_t before = f.sink->size();
  f.stop();
  f.time->advance(6s);
  // A message handed to the ended loop is dropped too.
  loop::AsrStreamMessage late;
  late.text = "after stop";
  late.is_final = true;
  f.loop->handle(late);
  ASSERT_TRUE(wait_sleepers(*f.time, 0));
  f.rt.reset();  // every task of the run has ended
  EXPECT_EQ(f.sink->since(before), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavrel::pipeline
