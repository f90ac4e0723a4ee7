// The final emission task over the real translation client, with a scripted
// router behind it on scripted time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/tasks/emit_final.h"
#include "engine/pipeline/translation/mt_client.h"
#include "engine/timeline/timeline.h"
#include "tests/support/pipeline/scripted_router.h"

namespace kavrel::pipeline::tasks {
namespace {

using namespace std::chrono_literals;
using test::ScriptedRouter;
using Step = test::RouterStep;

class KeptSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    if (name == "translation-result") results_.push_back(payload["message"]);
  }
  std::vector<json::Value> results() const {
    std::lock_guard lock(m_);
    return results_;
  }

 private:
  mutable std::mutex m_;
  std::vector<json::Value> results_;
};

// Voice out that follows the translation's language: every request is kept.
class KeptVoice final : public VoiceOutLanguageBinding {
 public:
  std::optional<std::string> voice_out_language() const override { return "follow"; }
  bool speaks_segment(std::string_view, std::uint32_t) const override { return true; }
  std::uint64_t state_value() const override { return 0; }
  void send(SpeakRequest r) override {
    std::lock_guard lock(m_);
    spoken_.push_back(r.segment);
  }
  std::vector<std::uint32_t> spoken() const {
    std::lock_guard lock(m_);
    return spoken_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::uint32_t> spoken_;
};

// The source texts of the finals handed to the upgrade, sorted.
class KeptUpgrades final : public LlmUpgrade {
 public:
  void start(TranslatedMessage, std::string original, std::string, std::string, std::optional<float>) override {
    std::lock_guard lock(m_);
    originals_.push_back(std::move(original));
  }
  std::vector<std::string> originals() const {
    std::lock_guard lock(m_);
    auto out = originals_;
    std::ranges::sort(out);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> originals_;
};

class KeptSamples final : public collect::TrainingSampleSubmission {
 public:
  bool admit() override { return true; }
  bool submit(collect::TrainingSample s) override {
    std::lock_guard lock(m_);
    texts_.push_back(s.translated_text);
    return true;
  }
  void bind(std::string_view, std::string_view) override {}
  std::vector<std::string> texts() const {
    std::lock_guard lock(m_);
    return texts_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> texts_;
};

Segment seg(std::uint32_t index, std::string text) {
  return Segment{std::move(text), "", "sentence", index, true};
}

class EmitFinalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "emit-final-test";
    options.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(options));
    translation::MtClientOptions o;
    o.wait_limit = 60s;
    o.time = time;
    client = std::make_shared<translation::RouterMtClient>(router, o);
  }

  // A new clock, router, sinks and runtime: a case of a table starts as the test did.
  void start_afresh() {
    time = std::make_shared<host::ManualTime>(1'700'000'000);
    router = std::make_shared<ScriptedRouter>(time);
    sink = std::make_shared<KeptSink>();
    voice = std::make_shared<KeptVoice>();
    samples = std::make_shared<KeptSamples>();
    SetUp();
  }

  // An utterance of the given segments, all waiting for translation.
  EmitFinalJob job(std::vector<Segment> segments) {
    EmitFinalJob j;
    j.sink = sink;
    j.stream = 0;
    j.utterance_id = "utt";
    j.timestamp = 77;
    j.source_language = "en";
    j.target_language = "de";
    j.client = client;
    j.stopped = stopped;
    j.original_text = "whole";
    j.samples = samples;
    j.voice_out.binding = voice;
    j.clock = TaskClock{time, &timeline};
    for (const Segment& s : segments) {
      j.pending.insert(s.index);
      j.to_translate.emplace_back(s.index, s.text);
    }
    j.segments = std::move(segments);
    return j;
  }

  PreviewTask preview(std::string answer, std::chrono::milliseconds delay = 0ms) {
    return rt->spawn([t = time, answer, delay]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      if (delay > 0ms) co_await t->sleep(delay);
      co_return answer;
    });
  }

  void run(EmitFinalJob j) {
    auto h = spawn_emit_final(*rt, std::move(j));
    finish(h);
  }

  static void finish(runtime::JoinHandle<void>& h) {
    if (!h.wait_for(10s)) {
      std::fputs("the task never ended\n", stderr);
      std::abort();
    }
    ASSERT_TRUE(h.join().has_value());
  }

  void await_sleepers(std::size_t n) {
    for (int i = 0; i < 50'000'000 && time->sleeping().size() < n; ++i) std::this_thread::yield();
    std::string lengths;
    for (auto d : time->sleeping()) lengths += std::to_string(d.count()) + " ";
    ASSERT_GE(time->sleeping().size(), n) << lengths;
  }

  // Waits until exactly these sleeps (in any order) are on the scripted clock.
  void await_sleeping(std::vector<std::chrono::milliseconds> lengths) {
    std::ranges::sort(lengths);
    const auto now = [&] {
      std::vector<std::chrono::milliseconds> got;
      for (auto d : time->sleeping()) got.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      std::ranges::sort(got);
      return got;
    };
    for (int i = 0; i < 50'000'000 && now() != lengths; ++i) std::this_thread::yield();
    ASSERT_EQ(now(), lengths);
  }

  // The texts sent for translation, sorted (they are sent concurrently).
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    for (const auto& r : router->requests()) out.push_back(r.text);
    std::ranges::sort(out);
    return out;
  }

  // Whether the sink holds `n` results (or more) within a generous bound.
  bool results_reach(std::size_t n) const {
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         sink->results().size() < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::yield();
    return sink->results().size() >= n;
  }

  // "id 'translatedText' translationError" of each final, "-" without an error.
  std::vector<std::string> finals() const {
    std::vector<std::string> out;
    for (const auto& m : sink->results()) {
      if (!m["isFinal"].get<bool>()) continue;
      out.push_back(m["id"].get<std::string>() + " '" + m["translatedText"].get<std::string>() + "' " +
                    (m.contains("translationError") ? m["translationError"].get<std::string>() : "-"));
    }
    return out;
  }

  // (id, mode, isFinal, translatedText) of each "translation-result".
  std::vector<std::string> table() const {
    std::vector<std::string> out;
    for (const auto& m : sink->results()) {
      out.push_back(m["id"].get<std::string>() + " " + m["processingMode"].dump() + " " +
                    (m["isFinal"].get<bool>() ? "final" : "interim") + " " + m["translatedText"].get<std::string>());
    }
    return out;
  }

  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>(time);
  std::shared_ptr<translation::RouterMtClient> client;
  std::shared_ptr<KeptSink> sink = std::make_shared<KeptSink>();
  std::shared_ptr<KeptVoice> voice = std::make_shared<KeptVoice>();
  std::shared_ptr<KeptSamples> samples = std::make_shared<KeptSamples>();
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  timeline::Timeline timeline{timeline::Timeline::Clock{[] { return std::chrono::steady_clock::time_point{}; },
                                                      [] { return std::uint64_t{0}; }}};
};

TEST(RouteShares, SplitBySegmentCharacters) {
  struct Case {
    std::uint64_t chars, total;
    std::uint32_t speech, share;
  } cases[] = {
      {10, 40, 2000, 500},
      {3, 40, 1000, 75},  // (3000 + 20) / 40
      {40, 40, 2000, 2000},
      {50, 40, 2000, 2000},  // more than the total: the whole time
      {1, 0, 900, 900},      // no total known
  };
  for (const auto& c : cases) {
    const RouteShare share = route_share(RouteSpan{std::uint64_t{9}, c.total, c.speech, 1}, c.chars);
    EXPECT_EQ(share, (RouteShare{std::uint64_t{9}, c.share, 1})) << c.chars << "/" << c.total;
  }
}

TEST_F(EmitFinalTest, LiveTailReuseOrPreviewBySegmentText) {
  struct Case {
    const char* name;
    std::string tail;
    PreviewTag tag;
    std::vector<std::string> requested;
    std::vector<std::string> events;  // the first events, previews first
    std::size_t total;
  } cases[] = {
      {"equal to the second segment: reused as its final",
       "two",
       {1, 3},
       {"one"},
       {"utt-seg-2 \"live-tail\" final TAIL"},
       2},
      {"the first preview of a segment is never reused",
       "two",
       kFirstPreviewTag,
       {"one", "two"},
       {"utt-seg-2 \"live-tail-preview\" interim TAIL"},
       3},
      {"a prefix of a segment: shown as its preview, then translated",
       "tw",
       {1, 3},
       {"one", "two"},
       {"utt-seg-2 \"live-tail-preview\" interim TAIL"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router = std::make_shared<ScriptedRouter>(time);
    sink = std::make_shared<KeptSink>();
    SetUp();
    auto j = job({seg(1, "one"), seg(2, "two")});
    j.segments.insert(j.segments.begin(), Segment{"zero", "null", "sentence", 0, true});
    j.live_tail = LiveTailHandoff{c.tail, c.tag, preview("TAIL")};
    auto upgrades = std::make_shared<KeptUpgrades>();
    j.upgrade = upgrades;
    run(std::move(j));
    EXPECT_EQ(requested(), c.requested);
    // Only finals translated on their own go to the upgrade; a reused preview never does.
    EXPECT_EQ(upgrades->originals(), c.requested);
    const auto got = table();
    ASSERT_GE(got.size(), c.events.size());
    for (std::size_t i = 0; i < c.events.size(); ++i) EXPECT_EQ(got[i], c.events[i]) << i;
    EXPECT_EQ(got.size(), c.total);
  }
}

TEST_F(EmitFinalTest, LiveTailPastItsWaitIsIgnored) {
  auto j = job({seg(1, "one")});
  j.live_tail = LiveTailHandoff{"one", {1, 1}, preview("late", 20s)};
  auto h = spawn_emit_final(*rt, std::move(j));
  await_sleeping({kFinalNoticeTime, 15s, 20s});  // the notice, the 15 s wait and the preview
  EXPECT_TRUE(router->requests().empty());
  // The line said meanwhile that its translation is late; the translation fills it in.
  time->advance(kFinalNoticeTime);
  ASSERT_TRUE(results_reach(1));
  time->advance(15s - kFinalNoticeTime);
  finish(h);
  EXPECT_EQ(requested(), std::vector<std::string>{"one"});
  EXPECT_EQ(finals(), (std::vector<std::string>{"utt-seg-1 '' timeout", "utt-seg-1 '<one>' -"}));
}

// A segment without its translation when the typed lines' time has passed says so then, as a
// final that names why; the final its translation brings (or its failure) replaces it under the
// same id, and is the one spoken and offered as a sample. A segment translated in time gets no
// notice.
TEST_F(EmitFinalTest, ASegmentWithoutItsTranslationInTimeSaysSoUntilItsFinalComes) {
  struct Case {
    const char* name;
    Step step;
    std::vector<std::string> finals;
    std::vector<std::uint32_t> spoken;
  } cases[] = {
      {"its translation comes in time", {.answer = "LINE", .delay = 3s}, {"utt-seg-1 'LINE' -"}, {1}},
      {"its translation comes later", {.answer = "LINE", .delay = 6s}, {"utt-seg-1 '' timeout", "utt-seg-1 'LINE' -"}, {1}},
      {"its translation fails later",
       {.answer = std::nullopt, .delay = 6s},
       {"utt-seg-1 '' timeout", "utt-seg-1 '' waiting_for_service"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    router->script("line", c.step);
    auto h = spawn_emit_final(*rt, job({seg(1, "line")}));
    // The notice, the answer, the final's deadline and the client's own limit.
    await_sleeping({kFinalNoticeTime, c.step.delay, 15s, 60s});
    if (c.step.delay < kFinalNoticeTime) {
      time->advance(c.step.delay);
      finish(h);
      time->advance(kFinalNoticeTime);
    } else {
      time->advance(kFinalNoticeTime - 1ms);
      EXPECT_TRUE(finals().empty()) << "no notice before its time";
      time->advance(1ms);
      ASSERT_TRUE(results_reach(1));
      EXPECT_EQ(sink->results()[0]["originalText"], "line");
      EXPECT_TRUE(sink->results()[0]["asrFinal"].get<bool>());
      time->advance(c.step.delay - kFinalNoticeTime);
      finish(h);
    }
    EXPECT_EQ(finals(), c.finals);
    EXPECT_EQ(voice->spoken(), c.spoken);
    EXPECT_EQ(samples->texts().size(), c.spoken.size()) << "a sample of the translated line only";
  }
}

// A spoken line's typed lines' time runs from the end of its speech, as a typed line's from Enter:
// the recogniser's final came 0.9 s after it, so the notice comes 2.6 s after the final; a final
// that came later than the whole time says so at once.
TEST_F(EmitFinalTest, TheNoticeOfASpokenLineCountsFromTheEndOfItsSpeech) {
  struct Case {
    const char* name;
    std::chrono::milliseconds final_after_speech;
    std::chrono::milliseconds notice_after_final;
  } cases[] = {
      {"the final 0.9 s after the speech", 900ms, kFinalNoticeTime - 900ms},
      {"the final later than the whole time", kFinalNoticeTime + 1s, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    time->advance(20s);
    router->script("line", {.answer = "LINE", .delay = 8s});
    auto j = job({seg(1, "line")});
    j.speech_end = time->monotonic() - c.final_after_speech;
    auto h = spawn_emit_final(*rt, std::move(j));
    if (c.notice_after_final > 0ms) {
      await_sleeping({c.notice_after_final, 8s, 15s, 60s});
      time->advance(c.notice_after_final - 1ms);
      EXPECT_TRUE(finals().empty()) << "no notice before its time";
      time->advance(1ms);
    }
    ASSERT_TRUE(results_reach(1));
    EXPECT_EQ(finals(), std::vector<std::string>{"utt-seg-1 '' timeout"});
    await_sleeping({8s, 15s, 60s});
    time->advance(8s);
    finish(h);
    EXPECT_EQ(finals(), (std::vector<std::string>{"utt-seg-1 '' timeout", "utt-seg-1 'LINE' -"}));
  }
}

TEST_F(EmitFinalTest, VoiceOutInSegmentOrderAndSampleWithJoinedTranslation) {
  // Segment 1 first waits 5 s for its earlier preview, so 2 and 3 finish first.
  auto j = job({seg(1, "a"), seg(2, "b"), seg(3, "c")});
  j.earlier.emplace(1, preview("old", 5s));
  auto h = spawn_emit_final(*rt, std::move(j));
  ASSERT_TRUE(results_reach(2));
  // The late notice, the earlier preview and segment 1's deadline, nothing else.
  await_sleeping({kFinalNoticeTime, 5s, 15s});
  time->advance(kFinalNoticeTime);
  ASSERT_TRUE(results_reach(3));  // segment 1 says that its translation is late
  time->advance(5s - kFinalNoticeTime);
  finish(h);
  std::vector<std::string> ids;
  for (const auto& m : sink->results()) ids.push_back(m["id"].get<std::string>());
  ASSERT_EQ(ids.size(), 4U);
  EXPECT_EQ(ids[3], "utt-seg-1") << "finals as they finish";
  EXPECT_EQ(voice->spoken(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(samples->texts(), std::vector<std::string>{"<a> <b> <c>"});
}

TEST_F(EmitFinalTest, OneFailedSegmentStopsTheSampleOnly) {
  router->script("b", {.answer = std::nullopt});
  run(job({seg(1, "a"), seg(2, "b")}));
  EXPECT_EQ(sink->results().size(), 2U) << "both segments still get their final";
  EXPECT_EQ(voice->spoken(), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(samples->texts().empty());
}

TEST_F(EmitFinalTest, EarlierPreviewIsAwaitedBeforeTheSegmentIsTranslated) {
  auto j = job({seg(4, "a")});
  j.earlier.emplace(4, preview("old", 2s));
  auto h = spawn_emit_final(*rt, std::move(j));
  await_sleeping({kFinalNoticeTime, 2s, 15s});  // the late notice, the earlier preview and the final's deadline
  EXPECT_TRUE(router->requests().empty());
  time->advance(2s);
  finish(h);
  EXPECT_EQ(requested(), std::vector<std::string>{"a"});
}

TEST_F(EmitFinalTest, AbortCancelsTheRunningTranslationsAndSpeaksNothing) {
  router->script("a", {.answer = "A", .delay = 5s});
  auto h = spawn_emit_final(*rt, job({seg(1, "a")}));
  await_sleepers(2);
  stopped->store(true);
  h.abort();
  if (!h.wait_for(10s)) std::abort();
  EXPECT_FALSE(h.join().has_value());
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       !time->sleeping().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  EXPECT_TRUE(time->sleeping().empty()) << "the translation's waits were cancelled";
  EXPECT_TRUE(voice->spoken().empty());
  EXPECT_TRUE(samples->texts().empty());
}

}  // namespace
}  // namespace kavrel::pipeline::tasks
