// The segment translation tasks over the real translation client, with a
// scripted router behind it on scripted time.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/collect/dev_recorder.h"
#include "engine/pipeline/tasks/segment_tasks.h"
#include "engine/pipeline/translation/mt_client.h"
#include "engine/pipeline/translation/mt_router.h"
#include "engine/timeline/timeline.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pipeline/scripted_router.h"
#include "tests/support/pipeline/temp_recorder.h"

namespace kavrel::pipeline::tasks {
namespace {

using namespace std::chrono_literals;
using host::ManualTime;
using translation::MtRouter;
using translation::RouterAnswer;
using translation::RouterError;
using translation::RouterMtClient;
using translation::RouterRequest;
using test::ScriptedRouter;
using Step = test::RouterStep;


struct Emitted {
  std::string name;
  json::Value payload;
};

class RecordingSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<Emitted> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<json::Value> named(std::string_view name) const {
    std::vector<json::Value> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<Emitted> events_;
};

class RecordingMetrics final : public TranslationMetrics {
 public:
  void mt_latency(std::chrono::milliseconds start) override { add("latency " + std::to_string(start.count())); }
  void final_translated(std::uint32_t stream, const std::optional<std::string>& mode,
                        const std::optional<std::string>& domain) override {
    add("final " + std::to_string(stream) + " " + mode.value_or("null") + " " + domain.value_or("-"));
  }
  void utterance_translated(std::string_view id) override { add("utterance " + std::string(id)); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

class RecordingUpgrade final : public LlmUpgrade {
 public:
  void start(TranslatedMessage message, std::string original, std::string source, std::string target,
             std::optional<float>) override {
    std::lock_guard lock(m_);
    started_.push_back(message.id + "|" + message.translated_text + "|" + original + "|" + source + "|" + target);
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(m_);
    return started_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> started_;
};

std::vector<std::string> stages_of(const timeline::Timeline& timeline, const std::string& key) {
  std::vector<std::string> out;
  auto snap = timeline.lookup(key);
  if (!snap) return out;
  for (const auto& e : snap->events) {
    if (!e.stage.starts_with("mt_") && !e.stage.starts_with("emit_")) continue;  // the recognition's own
    out.push_back(e.stage + " " + std::to_string(e.a) + " " + std::to_string(e.b));
  }
  return out;
}

class SegmentTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "seg-task-test";
    options.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(options));
    translation::MtClientOptions o;
    o.wait_limit = 60s;  // longer than the final task's own deadline
    o.time = time;
    client = std::make_shared<RouterMtClient>(router, o);
  }

  FinalSegmentJob final_job(std::string text, std::uint32_t segment = 2) {
    FinalSegmentJob job;
    job.text = std::move(text);
    job.source_language = "ja";
    job.target_language = "en";
    job.utterance_id = "utt-1";
    job.segment = segment;
    job.stream = 0;
    job.source_label = "microphone";
    job.domain = DomainContext{"gaming", "elden_ring"};
    job.confidence = 0.75f;
    job.timestamp = 1234;
    job.metrics_start = 40ms;
    job.stopped = stopped;
    job.client = client;
    job.asr_only_notice = asr_only;
    job.sink = sink;
    job.metrics = metrics;
    job.upgrade = upgrade;
    job.clock = TaskClock{time, &timeline};
    return job;
  }
  // A final of `text` in the pair `source` → `target`.
  FinalSegmentJob job_of(const std::string& text, const std::string& source, const std::string& target) {
    FinalSegmentJob job = final_job(text);
    job.source_language = source;
    job.target_language = target;
    return job;
  }
  // The ids of the notices sent so far, in order.
  std::vector<std::string> notices() const {
    std::vector<std::string> ids;
    for (const auto& n : sink->named("system-notification")) ids.push_back(n["id"].get<std::string>());
    return ids;
  }

  runtime::JoinHandle<FinalSegmentOutcome> start_final(FinalSegmentJob job, runtime::CancellationToken cancel = {}) {
    timeline.record_asr_event(job.utterance_id, job.stream, true, 0, 0, 0);
    return rt->spawn(translate_final_task(std::move(job), std::move(cancel)));
  }

  FinalSegmentOutcome run_final(FinalSegmentJob job) {
    auto h = start_final(std::move(job));
    return finish(h);
  }

  template <class T>
  static T finish(runtime::JoinHandle<T>& h) {
    if (!h.wait_for(10s)) {
      std::fputs("the task never ended\n", stderr);
      std::abort();
    }
    return *h.join();
  }

  // Waits (without sleeping) until every earlier wait has left the scripted
  // clock, so that counting sleepers counts only the next call's.
  void await_no_sleepers() {
    for (int i = 0; i < 2'000'000 && !time->sleeping().empty(); ++i) std::this_thread::yield();
    ASSERT_TRUE(time->sleeping().empty());
  }

  // Waits until exactly `n` sleepers are on the scripted clock.
  void await_no_sleepers_but(std::size_t n) {
    for (int i = 0; i < 2'000'000 && time->sleeping().size() != n; ++i) std::this_thread::yield();
    ASSERT_EQ(time->sleeping().size(), n);
  }
  static bool until(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms)) {
      if (done()) return true;
    }
    return done();
  }
  bool until_requests(std::size_t n) { return until([&] { return router->requests().size() >= n; }); }

  void await_sleepers(std::size_t n) {
    for (int i = 0; i < 2'000'000 && time->sleeping().size() < n; ++i) std::this_thread::yield();
    ASSERT_GE(time->sleeping().size(), n);
  }

  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(1'700'000'000);
  std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>(time);
  std::shared_ptr<RouterMtClient> client;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::shared_ptr<RecordingUpgrade> upgrade = std::make_shared<RecordingUpgrade>();
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PausedPairs> asr_only = std::make_shared<PausedPairs>();
  timeline::Timeline timeline{timeline::Timeline::Clock{[] { return std::chrono::steady_clock::time_point{}; },
                                                      [] { return std::uint64_t{0}; }}};
};

TEST(SegmentTaskRules, FailureMessagesAndTheirDetail) {
  using translation::MtFailure;
  EXPECT_EQ(failure_message({MtFailure::Kind::TimedOut, "after 10000 ms"}), "Timeout");
  EXPECT_EQ(failure_message({MtFailure::Kind::Cancelled, "translation cancelled"}), "Client not available");
  EXPECT_EQ(failure_message({MtFailure::Kind::Router, "Quota exceeded"}), "Translation failed: Quota exceeded");

  struct Case {
    const char* message;
    const char* detail;
    bool asr_only;
  } cases[] = {
      {"Translation failed: [mt:quota_exceeded] out", "asr_only_detail", true},
      // The marker wins over the word.
      {"Translation failed: [mt:rate_limited] quota", "mt_rate_limited_detail", true},
      {"Translation failed: [mt:circuit_open]", "mt_unavailable_detail", true},
      {"Translation failed: [mt:weird]", "mt_unavailable_detail", false},
      {"Translation failed: Monthly QUOTA reached", "asr_only_detail", true},
      {"Translation failed: Token Budget spent", "asr_only_detail", true},
      {"Translation failed: Rate limited", "mt_unavailable_detail", true},
      {"Translation failed: Service temporarily UNAVAILABLE", "mt_unavailable_detail", true},
      {"Translation failed: not authenticated", "mt_unavailable_detail", true},
      {"Client not available", "mt_unavailable_detail", false},
      {"Timeout", "mt_unavailable_detail", false},
      {"Translation failed: boom", "mt_unavailable_detail", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(mt_error_detail(c.message), c.detail);
    EXPECT_EQ(announces_asr_only(c.message), c.asr_only);
  }
  EXPECT_EQ(elapsed_ms(5000ms, 4000ms), 0U);
  EXPECT_EQ(elapsed_ms(4000ms, 5250ms), 1250U);
}

// What a line that stands untranslated says of why, from the router's texts as they reach it.
TEST(SegmentTaskRules, AFailedTranslationsReasonForThePlayer) {
  const std::pair<const char*, const char*> cases[] = {
      {"Translation failed: Local MT error: Inference error: Unsupported language: en -> ja", "unsupported_pair"},
      {"Translation failed: Cloud MT error: Translation API error: 422 Unprocessable Entity: "
       "{\"detail\":{\"code\":\"UNSUPPORTED_LANGUAGE_PAIR\"}}",
       "unsupported_pair"},
      {"Translation failed: Local MT error: Model load failed: no tokenizer", "model_damaged"},
      {"Translation failed: The translation repeated itself", "repeated_itself"},
      {"Translation failed: Local MT error: Decoding failed: The translation repeated itself", "repeated_itself"},
      {"Translation failed: Cloud MT error: Translation API error: 500 Internal Server Error: "
       "{\"detail\":{\"code\":\"TRANSLATION_FAILED\",\"message\":\"The translation repeated itself\"}}",
       "repeated_itself"},
      {"Translation failed: Quota exhausted: Translation quota exhausted [mt:quota_exceeded]", "quota_exceeded"},
      {"Translation failed: Cloud MT error: Rate limit exceeded: Rate limited, retry after 5s [mt:rate_limited]",
       "rate_limited"},
      {"Timeout", "timeout"},
      {"Translation failed: Cloud MT error: Request timed out: Timeout after 3 retries", "timeout"},
      {"Translation failed: Cloud MT error: Not authenticated", "not_authenticated"},
      {"Translation failed: Cloud MT error: HTTP request failed: connection refused", "network_error"},
      {"Translation failed: Local fallback not available: Local MT not initialized", "service_unavailable"},
      {"Translation failed: Cloud MT error: Service unavailable", "service_unavailable"},
      {"Client not available", "service_unavailable"},
      // The service's model and then the one here ran and gave nothing.
      {"Translation failed: Local MT error: Inference error: the model gave no translation", "translation_failed"},
      {"Translation failed: Cloud MT error: Translation API error: 500 Internal Server Error: boom",
       "translation_failed"},
  };
  for (const auto& [message, word] : cases) EXPECT_EQ(translation_error_word(message), word) << message;
}

TEST_F(SegmentTasksTest, InterimAnswersTheTextOrTheFailureMessage) {
  router->script("gg", {.answer = "good game"});
  router->script("broken", {.error = "Quota exceeded"});
  router->script("slow", {.answer = "late", .delay = 2s});
  timeline.record_asr_event("msg-7", 0, false, 0, 0, 0);

  auto interim = [&](std::string text, std::optional<std::string> id) {
    InterimTranslationJob job;
    job.text = std::move(text);
    job.source_language = "ja";
    job.target_language = "en";
    job.domain = DomainContext{"gaming", "elden_ring"};
    job.request_tag = 77;
    job.client = client;
    job.message_id = std::move(id);
    job.metrics_start = 12ms;
    job.stage = "mt_tail_arrival";
    job.metrics = metrics;
    job.clock = TaskClock{time, &timeline};
    return rt->spawn(translate_partial_task(std::move(job)));
  };

  auto ok = interim("gg", std::nullopt);
  EXPECT_EQ(finish(ok), "good game");
  ASSERT_EQ(router->requests().size(), 1U);
  EXPECT_EQ(router->requests()[0].domain, "gaming:elden_ring");
  EXPECT_EQ(router->requests()[0].tag, 77U);

  auto bad = interim("broken", "msg-7");
  EXPECT_EQ(finish(bad), std::unexpected(std::string("Translation failed: Quota exceeded")));
  EXPECT_TRUE(stages_of(timeline, "msg-7").empty()) << "a failure records no stage";

  // The stage carries the milliseconds the translation took on the task's clock.
  await_no_sleepers();
  auto slow = interim("slow", "msg-7");
  await_sleepers(2);  // the client's deadline and the router
  time->advance(2s);
  EXPECT_EQ(finish(slow), "late");
  EXPECT_EQ(stages_of(timeline, "msg-7"), (std::vector<std::string>{"mt_tail_arrival 1 2000"}));
  EXPECT_EQ(metrics->calls(), (std::vector<std::string>{"latency 12", "latency 12"}));

  client->stop();
  auto after_stop = interim("gg", "msg-7");
  EXPECT_EQ(finish(after_stop), std::unexpected(std::string("Client not available")));
  EXPECT_TRUE(sink->events().empty()) << "the interim task emits nothing";
}

TEST_F(SegmentTasksTest, TranslatedFinalIsEmittedMeasuredAndUpgraded) {
  router->script("gg", {.answer = "good game", .delay = 300ms, .domain_used = "gaming"});
  auto h = start_final(final_job("gg"));
  await_sleepers(3);  // the task's deadline, the client's and the router's delay
  time->advance(300ms);
  const auto outcome = finish(h);

  EXPECT_EQ(outcome.translation, "good game");
  EXPECT_EQ(outcome.processing_mode, "local_mt");
  EXPECT_EQ(outcome.domain_used, "gaming");
  EXPECT_EQ(outcome.segment, 2U);
  EXPECT_EQ(outcome.elapsed_ms, 300U);

  const auto results = sink->named("translation-result");
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], json::Value::parse(R"({"message": {
      "id": "utt-1-seg-2", "utteranceId": "utt-1", "timestamp": 1234, "source": "microphone",
      "speaker": null, "speakerColor": null, "originalText": "gg", "originalLanguage": "ja",
      "translatedText": "good game", "targetLanguage": "en", "isFinal": true, "asrFinal": true,
      "confidence": 0.75, "processingMode": "local_mt", "domainUsed": "gaming"}})"));
  EXPECT_TRUE(sink->named("system-notification").empty());
  EXPECT_EQ(stages_of(timeline, "utt-1"), (std::vector<std::string>{"mt_final_result 1 300", "emit_final 1 2"}));
  EXPECT_EQ(metrics->calls(),
            (std::vector<std::string>{"latency 40", "final 0 local_mt gaming", "utterance utt-1"}));
  EXPECT_EQ(upgrade->started(), (std::vector<std::string>{"utt-1-seg-2|good game|gg|ja|en"}));
  ASSERT_EQ(router->requests().size(), 1U);
  EXPECT_EQ(router->requests()[0].domain, "gaming:elden_ring");
  // The final is handed to the upgrade, so the service is told to prepare an improved translation.
  EXPECT_EQ(router->requests()[0].tag, translation::request_tag(translation::kUpgradableFinalTagKind));
}

TEST_F(SegmentTasksTest, WithoutAnUpgradeTheFinalGoesWithItsOwnTag) {
  auto job = final_job("gg");
  job.upgrade = nullptr;
  job.request_tag = 5;
  EXPECT_EQ(run_final(std::move(job)).translation, "<gg>");
  ASSERT_EQ(router->requests().size(), 1U);
  EXPECT_EQ(router->requests()[0].tag, 5U);
}

// Of the user's pairs only those whose source occurs in the segment go with its request, the
// interim's and the final's alike; a text that holds none sends none.
TEST_F(SegmentTasksTest, OnlyTheTermPairsOfTheSegmentsTextGoWithItsRequest) {
  const auto glossary = std::make_shared<const Glossary>(Glossary{
      {"tank", "\xE3\x82\xBF\xE3\x83\xB3\xE3\x82\xAF"}, {"Half-Life", "HL"}, {"healer", "H"}});
  using Pairs = translation::TermPairs;
  struct Case {
    std::string text;
    std::optional<Pairs> sent;
  };
  const std::vector<Case> cases{
      {"the TANK is on half-life 2", Pairs{{"Half-Life", "HL"}, {"tank", "\xE3\x82\xBF\xE3\x83\xB3\xE3\x82\xAF"}}},
      {"i played half life", std::nullopt},  // "half life" gives two tokens, not the one of "half-life"
      {"tanks everywhere", std::nullopt},           // whole tokens only
      {"nothing of the list", std::nullopt},
  };
  for (const Case& c : cases) {
    auto final = final_job(c.text);
    final.upgrade = nullptr;
    final.glossary = glossary;
    (void)run_final(std::move(final));

    InterimTranslationJob interim;
    interim.text = c.text;
    interim.source_language = "ja";
    interim.target_language = "en";
    interim.client = client;
    interim.glossary = glossary;
    auto h = rt->spawn(translate_partial_task(std::move(interim)));
    (void)finish(h);

    const auto requests = router->requests();
    ASSERT_GE(requests.size(), 2U);
    EXPECT_EQ(requests[requests.size() - 2].hotwords, c.sent) << "final: " << c.text;
    EXPECT_EQ(requests.back().hotwords, c.sent) << "interim: " << c.text;
  }
}

TEST_F(SegmentTasksTest, FinalsThatAreNotWorthCountingAreStillEmitted) {
  // Same codes: the client bypasses the router; a blank translation counts for nothing.
  router->script("blank", {.answer = "  \t "});
  struct Case {
    const char* text;
    const char* source;
    const char* target;
    const char* translated;
    bool upgraded;
    std::vector<std::string> metrics;
  } cases[] = {
      {"hello", "en", "en", "hello", true, {"latency 40"}},
      {"hello", "EN", "en", "hello", true, {"latency 40", "final 0 same_language_bypass gaming:elden_ring",
                                            "utterance utt-1"}},
      {"blank", "ja", "en", "  \t ", false, {"latency 40"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.source + "->" + c.target);
    sink = std::make_shared<RecordingSink>();
    metrics = std::make_shared<RecordingMetrics>();
    upgrade = std::make_shared<RecordingUpgrade>();
    timeline.clear();
    auto job = final_job(c.text);
    job.source_language = c.source;
    job.target_language = c.target;
    const auto outcome = run_final(std::move(job));
    EXPECT_EQ(outcome.translation, c.translated);
    const auto results = sink->named("translation-result");
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0]["message"]["translatedText"], c.translated);
    EXPECT_EQ(metrics->calls(), c.metrics);
    const auto stages = stages_of(timeline, "utt-1");
    EXPECT_EQ(std::ranges::count(stages, std::string("emit_final 1 2")), c.metrics.size() > 1 ? 1 : 0);
    EXPECT_EQ(upgrade->started().size(), c.upgraded ? 1U : 0U);
  }
}

TEST_F(SegmentTasksTest, FailedFinalIsEmittedUntranslatedAndAnnouncedOnce) {
  router->script("limited", {.error = "Rate limit exceeded [mt:rate_limited]"});
  router->script("boom", {.error = "boom"});
  router->script("no model", {.error = "Local MT error: Inference error: Unsupported language: en -> ja"});
  testing::CapturedLog log(log::Level::warn);

  struct Case {
    const char* text;
    std::optional<std::string> detail;  // of the "mt-asr-only" notice, when one is sent
    std::optional<std::string> mode;    // of the final
    std::string why;                    // the final's "translationError"
  } cases[] = {
      // no model here translates the pair: the final says so
      {"no model", std::nullopt, "unsupported_pair", "unsupported_pair"},
      {"boom", std::nullopt, std::nullopt, "translation_failed"},
      {"limited", "mt_rate_limited_detail", std::nullopt, "rate_limited"},
      {"limited", std::nullopt, std::nullopt, "rate_limited"},  // already announced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sink = std::make_shared<RecordingSink>();
    const auto outcome = run_final(final_job(c.text));
    EXPECT_EQ(outcome.translation, "");
    EXPECT_EQ(outcome.processing_mode, c.mode);
    EXPECT_EQ(outcome.domain_used, std::nullopt);
    const auto results = sink->named("translation-result");
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0]["message"]["translatedText"], "");
    EXPECT_EQ(results[0]["message"]["translationError"], c.why);
    if (c.mode) {
      EXPECT_EQ(results[0]["message"]["processingMode"], *c.mode);
    } else {
      EXPECT_FALSE(results[0]["message"].contains("processingMode"));
    }
    const auto notices = sink->named("system-notification");
    if (c.detail) {
      ASSERT_EQ(notices.size(), 1U);
      EXPECT_EQ(notices[0]["id"], "mt-asr-only");
      EXPECT_EQ(notices[0]["notificationType"], "warning");
      EXPECT_EQ(notices[0]["message"], "asr_only");
      EXPECT_EQ(notices[0]["detail"], *c.detail);
      EXPECT_EQ(notices[0]["autoDismiss"], true);
      EXPECT_EQ(notices[0]["dismissAfterMs"], 8000);
      EXPECT_TRUE(notices[0]["timestamp"].is_number_unsigned());
      // Keys in byte order, as every map payload.
      EXPECT_EQ(notices[0].begin().key(), "autoDismiss");
    } else {
      EXPECT_TRUE(notices.empty());
    }
  }
  EXPECT_TRUE(asr_only->any());
  EXPECT_TRUE(upgrade->started().empty());

  // The on-device translator's folder refused: the notice says the model is damaged.
  for (const char* error : {"Local MT error: Model file not found: Model files not found: /m lacks tokenizer.json",
                            "Local MT error: Inference error: Model load failed: Invalid config.json at /m: broken"}) {
    SCOPED_TRACE(error);
    asr_only->clear();
    router->script("damaged", {.error = error});
    sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(run_final(final_job("damaged")).translation, "");
    const auto notices = sink->named("system-notification");
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0]["id"], "mt-asr-only");
    EXPECT_EQ(notices[0]["detail"], "mt_model_damaged_detail");
  }
  EXPECT_TRUE(metrics->calls().empty());
  EXPECT_TRUE(stages_of(timeline, "utt-1").empty());
  bool warned = false;
  for (const auto& line : log.snapshot())
    warned |= line.find("[MT] Final segment translation failed: Translation failed: boom") != std::string::npos;
  EXPECT_TRUE(warned);

  // The next translation clears the notice, once.
  for (int expected : {1, 0}) {
    sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(run_final(final_job("gg")).translation, "<gg>");
    const auto notices = sink->named("system-notification");
    ASSERT_EQ(notices.size(), static_cast<std::size_t>(expected));
    if (expected == 1) {
      EXPECT_EQ(notices[0], json::Value::parse(R"({"id": "mt-recovered", "notificationType": "info",
          "message": "translation_restored", "autoDismiss": true, "dismissAfterMs": 3000,
          "timestamp": )" + notices[0]["timestamp"].dump() + "}"));
    }
  }
  EXPECT_FALSE(asr_only->any());
}

// A partial outage: one pair's lines are translated while another pair's stand untranslated. The
// notice that translation is paused goes up once; the pair that translates never says that
// translation works again while the other stands paused (no flapping); a line of the paused pair
// translated again does, once.
TEST_F(SegmentTasksTest, APairTranslatedWhileAnotherIsPausedFlapsNoNotice) {
  router->script("waits", {.error = "Rate limit exceeded [mt:rate_limited]"});
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(run_final(job_of("waits", "en", "de")).translation, "");
    EXPECT_EQ(run_final(job_of("gg", "de", "en")).translation, "<gg>");
  }
  EXPECT_EQ(notices(), std::vector<std::string>{"mt-asr-only"});
  EXPECT_TRUE(asr_only->any());
  EXPECT_EQ(run_final(job_of("back", "en", "de")).translation, "<back>");
  EXPECT_EQ(run_final(job_of("gg", "de", "en")).translation, "<gg>");
  EXPECT_EQ(notices(), (std::vector<std::string>{"mt-asr-only", "mt-recovered"}));
  EXPECT_FALSE(asr_only->any());
}

// The same outage with a pair already translated here when the other pauses: no notice says that
// translation is paused while that pair translates, and none that it works again; once the
// translating pair pauses too, the notice goes up.
TEST_F(SegmentTasksTest, APairPausedWhileAnotherTranslatesHereSaysNothingUntilBothPause) {
  router->script("waits", {.error = "Rate limit exceeded [mt:rate_limited]"});
  EXPECT_EQ(run_final(job_of("gg", "de", "en")).translation, "<gg>");
  EXPECT_EQ(run_final(job_of("waits", "en", "de")).translation, "");
  EXPECT_EQ(run_final(job_of("back", "en", "de")).translation, "<back>");
  EXPECT_EQ(notices(), std::vector<std::string>{});
  EXPECT_EQ(run_final(job_of("waits", "en", "de")).translation, "");
  EXPECT_EQ(run_final(job_of("waits", "de", "en")).translation, "");
  EXPECT_EQ(notices(), std::vector<std::string>{"mt-asr-only"});
}

TEST_F(SegmentTasksTest, StoppedClientFailsWithoutNotice) {
  client->stop();
  const auto outcome = run_final(final_job("gg"));
  EXPECT_EQ(outcome.translation, "");
  EXPECT_EQ(sink->named("translation-result").size(), 1U);
  EXPECT_TRUE(sink->named("system-notification").empty());
  EXPECT_FALSE(asr_only->any());
}

TEST_F(SegmentTasksTest, DeadlineCoversTheEarlierTaskAndTheTranslation) {
  testing::CapturedLog log(log::Level::warn);
  router->script("gg", {.answer = "good game", .delay = 10s});
  // An earlier preview of the segment that takes 8 s; waiting for it and the
  // translation together overrun the 15 s.
  auto earlier = rt->spawn([t = time]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_await t->sleep(8s);
    co_return "preview";
  });
  auto job = final_job("gg");
  job.earlier.emplace(std::move(earlier));
  auto h = start_final(std::move(job));
  await_sleepers(2);  // the earlier task and the deadline
  EXPECT_TRUE(router->requests().empty()) << "the translation waits for the earlier task";
  time->advance(8s);
  await_sleepers(3);  // the deadline, the client's and the router's delay
  ASSERT_EQ(router->requests().size(), 1U);
  time->advance(7s);
  const auto outcome = finish(h);

  EXPECT_EQ(outcome.translation, "");
  EXPECT_EQ(outcome.processing_mode, std::nullopt);
  const auto results = sink->named("translation-result");
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0]["message"]["translatedText"], "");
  EXPECT_EQ(results[0]["message"]["translationError"], "waiting_for_service");
  EXPECT_TRUE(sink->named("system-notification").empty());
  bool warned = false;
  for (const auto& line : log.snapshot())
    warned |= line.find("[MT] Final segment translation timed out (stream=0, seg=2); finalizing untranslated") !=
              std::string::npos;
  EXPECT_TRUE(warned);
  // The line is asked again at once (the router says nothing against the service); the run's end
  // ends that question too, and the abandoned translation no longer waits on the clock.
  ASSERT_TRUE(until_requests(2));
  client->stop();
  await_no_sleepers();
}

// A final that had no answer in time is not given up: while the router says the service does not
// answer it waits, asks once it answers, asks again (not before the gap) after another silence, and
// the first translation fills the line in under its id and goes to the upgrade. The run's end ends
// the wait of another line.
TEST_F(SegmentTasksTest, AFinalWithoutAnAnswerInTimeIsFilledInOnceTheServiceAnswers) {
  router->set_service_answering(false);
  router->script("gg", {.answer = "late", .delay = 20s});
  auto h = start_final(final_job("gg"));
  await_sleepers(3);  // the deadline, the client's limit and the router's delay
  time->advance(kFinalDeadline);
  const auto outcome = finish(h);
  EXPECT_EQ(outcome.translation, "");
  ASSERT_EQ(sink->named("translation-result").size(), 1U);
  // The line says that it waits for the service, not that it is not translated.
  EXPECT_EQ(sink->named("translation-result")[0]["message"]["translationError"], "waiting_for_service");

  // Not asked while the service does not answer, however long.
  await_no_sleepers_but(1);
  for (int i = 0; i < 8; ++i) {
    time->advance(kLateLook * 10);
    await_no_sleepers_but(1);
  }
  EXPECT_EQ(router->requests().size(), 1U);

  // Said to answer, it leaves the line unanswered again (the client's limit here is 60 s)...
  router->script("gg", {.answer = std::nullopt, .error = "Request timed out: timeout after 5000 ms", .delay = 1s});
  router->set_service_answering(true);
  time->advance(kLateLook);
  ASSERT_TRUE(until_requests(2));
  await_sleepers(2);  // the router's delay and the client's limit
  time->advance(1s);
  // ... and is not asked again before the gap.
  router->script("gg", {.answer = "good game"});
  await_no_sleepers_but(1);
  time->advance(kLateAskGap - 1s - kLateLook);
  await_no_sleepers_but(1);
  EXPECT_EQ(router->requests().size(), 2U);
  time->advance(kLateLook);
  ASSERT_TRUE(until_requests(3));
  ASSERT_TRUE(until([&] { return sink->named("translation-result").size() == 2; }));
  const auto filled = sink->named("translation-result")[1]["message"];
  EXPECT_EQ(filled["id"], sink->named("translation-result")[0]["message"]["id"]);
  EXPECT_EQ(filled["translatedText"], "good game");
  EXPECT_TRUE(filled["isFinal"].get<bool>());
  EXPECT_FALSE(filled.contains("translationError") && filled["translationError"].is_string()) << filled.dump();
  ASSERT_TRUE(until([&] { return upgrade->started().size() == 1; }));
  EXPECT_EQ(upgrade->started()[0], "utt-1-seg-2|good game|gg|ja|en");
  await_no_sleepers();

  // Another line waits while the service does not answer; the run's end ends the wait, and the
  // line then says why it stands untranslated: it promises nothing more.
  router->set_service_answering(false);
  router->script("bye", {.answer = "late", .delay = 20s});
  auto other = start_final(final_job("bye", 3));
  await_sleepers(3);
  time->advance(kFinalDeadline);
  finish(other);
  await_no_sleepers_but(1);
  stopped->store(true);
  time->advance(kLateLook);
  await_no_sleepers();
  router->set_service_answering(true);
  EXPECT_EQ(router->requests().size(), 4U);
  ASSERT_TRUE(until([&] { return sink->named("translation-result").size() == 4U; }));
  const auto settled = sink->named("translation-result")[3]["message"];
  EXPECT_EQ(settled["id"], sink->named("translation-result")[2]["message"]["id"]);
  EXPECT_EQ(settled["translationError"], "timeout");
}

// A service that could not be reached left the line unanswered as much as one that was too slow:
// the line waits for it and is filled in once it answers. A refusal is the service's answer: the
// line stays as it is and is not asked again.
TEST_F(SegmentTasksTest, AFinalTheServiceCouldNotBeAskedForIsFilledInOnceItAnswersButARefusalIsNot) {
  struct Case {
    std::string error;
    std::string word;
    bool filled_in;
  };
  const std::vector<Case> cases = {
      {"Translation failed: Cloud MT error: HTTP request failed: connection refused", "waiting_for_service", true},
      {"Translation failed: Cloud MT error: Service unavailable", "waiting_for_service", true},
      {"[mt:quota_exceeded] monthly quota used up", "quota_exceeded", false},
  };
  int segment = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::size_t results_before = sink->named("translation-result").size();
    const std::size_t asked_before = router->requests().size();
    const std::string text = "line " + std::to_string(segment);
    router->set_service_answering(false);
    router->script(text, {.answer = std::nullopt, .error = c.error});
    auto h = start_final(final_job(text, segment++));
    finish(h);
    ASSERT_EQ(sink->named("translation-result").size(), results_before + 1);
    const auto shown = sink->named("translation-result").back()["message"];
    EXPECT_EQ(shown["translationError"], c.word);

    router->script(text, {.answer = "filled " + c.word});
    router->set_service_answering(true);
    if (c.filled_in) {
      await_no_sleepers_but(1);  // the line's wait for the service
      time->advance(kLateLook);
      ASSERT_TRUE(until_requests(asked_before + 2));
      ASSERT_TRUE(until([&] { return sink->named("translation-result").size() == results_before + 2; }));
      const auto filled = sink->named("translation-result").back()["message"];
      EXPECT_EQ(filled["id"], shown["id"]);
      EXPECT_EQ(filled["translatedText"], "filled " + c.word);
      EXPECT_FALSE(filled.contains("translationError") && filled["translationError"].is_string()) << filled.dump();
    } else {
      for (int i = 0; i < 4; ++i) time->advance(kLateLook);
      EXPECT_EQ(router->requests().size(), asked_before + 1);
      EXPECT_EQ(sink->named("translation-result").size(), results_before + 1);
    }
    await_no_sleepers();
  }
}

// A line that waits for the service and is refused once the service answers (its allowance is
// used up) says so, and is not asked again: it is never promised again.
TEST_F(SegmentTasksTest, AWaitingLineTheServiceRefusesOnceItAnswersSaysSo) {
  router->set_service_answering(false);
  router->script("gg", {.answer = std::nullopt, .error = "Translation failed: Cloud MT error: Service unavailable"});
  auto h = start_final(final_job("gg"));
  finish(h);
  ASSERT_EQ(sink->named("translation-result").size(), 1U);
  EXPECT_EQ(sink->named("translation-result")[0]["message"]["translationError"], "waiting_for_service");
  router->script("gg", {.answer = std::nullopt, .error = "[mt:quota_exceeded] monthly quota used up"});
  router->set_service_answering(true);
  await_no_sleepers_but(1);
  time->advance(kLateLook);
  // The service's answering may wake the line's wait as the clock goes on, and the line then
  // looks again at its next turn: the clock goes on by a look whenever the line waits alone.
  ASSERT_TRUE(until([&] {
    if (sink->named("translation-result").size() == 2) return true;
    if (time->sleeping().size() == 1) time->advance(kLateLook);
    return false;
  }));
  const auto refused = sink->named("translation-result")[1]["message"];
  EXPECT_EQ(refused["id"], sink->named("translation-result")[0]["message"]["id"]);
  EXPECT_EQ(refused["translationError"], "quota_exceeded");
  await_no_sleepers();
  EXPECT_EQ(router->requests().size(), 2U);
}

TEST_F(SegmentTasksTest, StopEmitsNothingMore) {
  // Stopped before the task ran: no request at all.
  stopped->store(true);
  auto early = run_final(final_job("gg"));
  EXPECT_EQ(early.translation, std::nullopt);
  EXPECT_TRUE(router->requests().empty());
  stopped->store(false);

  // Stopped while the translation runs; the answer arrives afterwards.
  router->script("late", {.answer = "late answer", .delay = 1s});
  auto h = start_final(final_job("late"));
  await_sleepers(3);
  stopped->store(true);
  time->advance(1s);
  const auto answered = finish(h);
  EXPECT_EQ(answered.translation, "late answer");
  EXPECT_EQ(answered.elapsed_ms, 1000U);

  // The pipeline stops the client and aborts its tasks: the wait ends at once.
  stopped->store(false);
  await_no_sleepers();
  runtime::CancellationToken task;
  auto aborted = start_final(final_job("late"), task);
  await_sleepers(3);
  stopped->store(true);
  task.cancel();
  client->stop();
  EXPECT_EQ(finish(aborted).translation, std::nullopt);

  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(upgrade->started().empty());
  EXPECT_TRUE(metrics->calls().empty());
}

TEST_F(SegmentTasksTest, AttachedRecorderGetsTheResult) {
  auto tmp = kavrel::testing::TempDir::create();
  ASSERT_TRUE(tmp);
  auto started = test::start_recorder_in(tmp->path());
  ASSERT_TRUE(started) << started.error();
  auto slot = std::make_shared<DevRecorderSlot>();
  slot->set(std::move(*started));

  router->script("gg", {.answer = "good game", .delay = 250ms});
  auto job = final_job("gg");
  job.stream = 1;
  job.recorder = slot;
  auto h = start_final(std::move(job));
  await_sleepers(3);
  time->advance(250ms);
  finish(h);
  await_no_sleepers();
  auto failed = final_job("broken");
  router->script("broken", {.error = "boom"});
  failed.recorder = slot;
  run_final(std::move(failed));

  auto folder = slot->get()->finish();
  ASSERT_TRUE(folder) << folder.error();
  std::ifstream in(*folder / "events.jsonl");
  std::vector<json::Value> results;
  for (std::string line; std::getline(in, line);) {
    auto v = json::Value::parse(line);
    if (v["type"] == "mt_result") results.push_back(v);
  }
  ASSERT_EQ(results.size(), 1U) << "only a translation is recorded";
  EXPECT_EQ(results[0]["stream"], "desktop");
  EXPECT_EQ(results[0]["source"], "gg");
  EXPECT_EQ(results[0]["translated"], "good game");
  EXPECT_EQ(results[0]["latency_ms"], 250);
}

}  // namespace
}  // namespace kavrel::pipeline::tasks
