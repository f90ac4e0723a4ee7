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

// Bad input through the same road: blank texts show nothing, a duplicate
// final opens a message of its own, a failing or stuck translator and a
// stream no lane serves leave every message with exactly one final row, and
// the failure is announced.
TEST(PipelineFlow, BadInputKeepsTheRoadWorking) {
  Flow f;
  f.translator->script("Broken words", {.answer = std::nullopt});
  f.translator->script("Slow words", {.answer = "late", .delay = 1h});  // stuck
  f.feed({{0, ""}, {0, "   ", true}, {1, "Broken words", true}});
  f.feed({{1, "Broken words", true}});  // a duplicate final
  // The translator takes one call at a time, and a final's deadline covers its wait for the turn: the failures
  // are met before the stuck call holds the turn, or they would wait out their deadlines behind it. Nothing holds
  // the translator yet, so both end without the clock.
  const auto final_shown = [](const std::vector<std::string>& rows, std::string_view id) {
    return std::ranges::any_of(rows, [&](const std::string& r) { return r.starts_with(fmt::format("tr {}-seg-0 f1 ", id)); });
  };
  ASSERT_TRUE(f.sink->wait_until([&](const std::vector<std::string>& rows) {
    return final_shown(rows, "stream-1-1700000000096") && final_shown(rows, "stream-1-1700000000128");
  })) << ::testing::PrintToString(f.sink->rows());
  // Announced when translation fails, once while the notice is up.
  EXPECT_EQ(std::ranges::count(f.sink->rows(), std::string("note mt-asr-only")), 1);
  f.feed({{2, "Slow words", true}});
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(f.translator->requests(), std::string("Slow words"), &translation::RouterRequest::text) == 1;
  })) << "the stuck call holds the translator";
  loop::AsrStreamMessage unknown;  // a stream no lane serves, straight into the loop
  unknown.stream = 7;
  unknown.text = "nobody";
  unknown.is_final = true;
  f.loop->handle(unknown);
  f.feed({{0, "Still here", true}});
  // The waits of the stuck translation start one after another: the clock runs on until every message is done
  // (a message that waits says meanwhile that its translation is late: its first final row is not its last).
  const std::array<const char*, 5> ids = {"stream-1-1700000000096", "stream-1-1700000000128", "stream-2-1700000000160",
                                          "stream-7-1700000000160", "stream-0-1700000000192"};
  const auto until = std::chrono::steady_clock::now() + kGuard;
  const auto every_final_shown = [&] {
    const auto rows = f.sink->rows();
    return std::ranges::all_of(ids, [&](const char* id) {
      return std::ranges::any_of(of_message(rows, std::string(id) + "-seg-0"),
                                 [](const std::string& r) { return r.find(" f1 a1 ") != std::string::npos; });
    });
  };
  while (!(every_final_shown() && f.time->sleeping().empty()) && std::chrono::steady_clock::now() < until) {
    f.time->advance(1s);
    std::this_thread::yield();
  }
  ASSERT_TRUE(every_final_shown()) << ::testing::PrintToString(f.sink->rows());
  ASSERT_TRUE(wait_sleepers(*f.time, 0));
  const auto rows = f.sink->rows();
  std::vector<std::string> asr;
  for (const auto& r : rows)
    if (r.starts_with("asr")) asr.push_back(r);
  EXPECT_EQ(asr, (std::vector<std::string>{"asr F 1 stream-1-1700000000096 'Broken words'",
                                           "asr F 1 stream-1-1700000000128 'Broken words'",
                                           "asr F 2 stream-2-1700000000160 'Slow words'",
                                           "asr F 7 stream-7-1700000000160 'nobody'",
                                           "asr F 0 stream-0-1700000000192 'Still here'"}));
  // Each message's own final row ends it; one that waited past the typed lines' time said so before it, once (the
  // failures at once never; how long the others waited depends on when the clock ran on).
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    const auto mine = of_message(rows, std::string(id) + "-seg-0");
    if (std::string(id).starts_with("stream-1-")) {
      ASSERT_EQ(mine.size(), 2U) << ::testing::PrintToString(rows);
    } else {
      ASSERT_TRUE(mine.size() == 2U || mine.size() == 3U) << ::testing::PrintToString(rows);
    }
    EXPECT_EQ(mine[0], "tr " + std::string(id) + "-seg-0 f0 a1 '' -");
    if (mine.size() == 3U) {
      EXPECT_EQ(mine[1], "tr " + std::string(id) + "-seg-0 f1 a1 '' -") << "the late notice";
    }
    EXPECT_TRUE(mine.back().starts_with("tr " + std::string(id) + "-seg-0 f1 a1 ")) << mine.back();
  }
  // The failed and the stuck translation end shown untranslated.
  for (const char* id : {"stream-1-1700000000096", "stream-2-1700000000160"})
    EXPECT_EQ(of_message(rows, std::string(id) + "-seg-0").back(), "tr " + std::string(id) + "-seg-0 f1 a1 '' -");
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
