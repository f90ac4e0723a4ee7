// The improved translation of a final: fetched through a scripted router on
// scripted time and emitted again under the final's id.

#include "engine/pipeline/tasks/llm_upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/translation/mt_router.h"
#include "engine/timeline/timeline.h"

namespace kavrel::pipeline::tasks {
namespace {

using namespace std::chrono_literals;
using translation::ImprovedTranslation;

// Keeps the "message" object of each "translation-result" and drops other events, so an empty list
// means no translation was emitted, not that nothing was. The mutex is needed because the task
// emits from a runtime worker while the test thread reads.
class UpgradeSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    if (name == "translation-result") results_.push_back(payload.at("message"));
  }
  std::vector<json::Value> results() const {
    std::lock_guard lock(m_);
    return results_;
  }

 private:
  mutable std::mutex m_;
  std::vector<json::Value> results_;
};

// Answers improved translations from a script, after a scripted delay.
class UpgradeRouter final : public translation::MtRouter {
 public:
  explicit UpgradeRouter(std::shared_ptr<host::ManualTime> time) : time_(std::move(time)) {}

  // Neither field is guarded by the mutex, so a test sets both before it spawns the task that
  // reads them.
  std::optional<ImprovedTranslation> answer;
  std::chrono::milliseconds delay{0};

  boost::asio::awaitable<std::expected<translation::RouterAnswer, translation::RouterError>> translate(
      translation::RouterRequest, runtime::CancellationToken) override {
    // The upgrade is expected to ask only for improved translations; an ordinary request would get
    // this error instead of a text.
    co_return std::unexpected(translation::RouterError{"not scripted"});
  }
  boost::asio::awaitable<std::optional<ImprovedTranslation>> improved_translation(std::string text,
                                                                                 std::string target) override {
    {
      // The inner scope releases the lock before the coroutine can suspend. Held across the sleep,
      // it would block asked(), and the coroutine might resume on another thread than the one that
      // locked.
      std::lock_guard lock(m_);
      asked_.push_back(text + "|" + target);
    }
    // With no delay the scripted clock is never touched, so such a fetch ends without anyone
    // advancing time.
    if (delay > 0ms) co_await time_->sleep(delay);
    co_return answer;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  std::shared_ptr<host::ManualTime> time_;
  mutable std::mutex m_;
  std::vector<std::string> asked_;
};

class LlmUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "upgrade-test";
    options.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(options));
    // Puts the utterance on the timeline under the id that final_message() carries and
    // upgrade_stages() looks up.
    timeline.record_asr_event("utt-1", 0, true, 0, 0, 0);
  }

  // The final as the final task emitted it.
  static TranslatedMessage final_message(std::string translated = "good game",
                                         std::optional<std::string> mode = "cloud") {
    TranslatedMessage m;
    m.id = "utt-1-seg-2";
    m.utterance_id = "utt-1";
    m.source = "microphone";
    m.original_text = "gg";
    m.original_language = "ja";
    m.target_language = "en";
    m.translated_text = std::move(translated);
    m.processing_mode = std::move(mode);
    m.domain_used = "gaming";
    // 0.75 has an exact binary form, so the float equals the 0.75 parsed from the expected JSON.
    m.confidence = 0.75f;
    m.timestamp = 1234;
    m.is_final = true;
    m.recognition_final = true;
    return m;
  }

  // Takes the fixture's members as they are at the call: a test that swaps the sink must do so
  // before it builds its job. The stop flag is shared, so a later change still reaches a running
  // task.
  UpgradePorts ports() { return UpgradePorts{router, stopped, sink, nullptr, TaskClock{time, &timeline}}; }

  // The target given here is the one the router is asked for; the message keeps its own
  // target_language, so a test with another target sets both.
  UpgradeJob job(TranslatedMessage message, std::string target = "en",
                 std::optional<float> first_sureness = std::nullopt) {
    return UpgradeJob{std::move(message), "gg", std::move(target), ports(), first_sureness};
  }

  // Suits only fetches without a delay, since nothing advances the scripted clock while this
  // waits. The 10 s are real time and only bound a hang.
  void run(UpgradeJob j) {
    auto h = rt->spawn(llm_upgrade_task(std::move(j)));
    ASSERT_TRUE(h.wait_for(10s));
  }

  // Gives each upgrade stage as its two numbers, such as "1 250". The list is empty both when the
  // utterance is unknown and when it has no such stage.
  std::vector<std::string> upgrade_stages() const {
    std::vector<std::string> out;
    if (auto snap = timeline.lookup("utt-1")) {
      for (const auto& e : snap->events)
        if (e.stage == kUpgradeStage) out.push_back(std::to_string(e.a) + " " + std::to_string(e.b));
    }
    return out;
  }

  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  // Shares the clock that ports() hands to the task, so one advance moves both the fetch and its
  // measurement. It must stay declared after the clock, which its initializer reads.
  std::shared_ptr<UpgradeRouter> router = std::make_shared<UpgradeRouter>(time);
  std::shared_ptr<UpgradeSink> sink = std::make_shared<UpgradeSink>();
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  timeline::Timeline timeline;
};

TEST_F(LlmUpgradeTest, TheImprovedTranslationReplacesOnlyTextAndModeOfTheFinal) {
  router->answer = ImprovedTranslation{"good game, well played", "llm"};
  router->delay = 250ms;
  auto h = rt->spawn(llm_upgrade_task(job(final_message())));
  // Waits in real time until the fetch sleeps on the scripted clock. Advancing earlier would leave
  // a sleep that starts afterwards with nobody to wake it.
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       time->sleeping().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  time->advance(250ms);
  ASSERT_TRUE(h.wait_for(10s));

  EXPECT_EQ(router->asked(), (std::vector<std::string>{"gg|en"}));
  const auto results = sink->results();
  ASSERT_EQ(results.size(), 1U);
  // Compares the whole object, so a field added, lost or changed by the upgrade fails too. The
  // timestamp stays the final's 1234 although the clock has moved on.
  EXPECT_EQ(results[0], json::Value::parse(R"({
      "id": "utt-1-seg-2", "utteranceId": "utt-1", "timestamp": 1234, "source": "microphone",
      "speaker": null, "speakerColor": null, "originalText": "gg", "originalLanguage": "ja",
      "translatedText": "good game, well played", "targetLanguage": "en", "isFinal": true, "asrFinal": true,
      "confidence": 0.75, "processingMode": "llm+upgrade", "domainUsed": "gaming"})"));
  // The stage carries the fetch's milliseconds on the task's clock.
  EXPECT_EQ(upgrade_stages(), (std::vector<std::string>{"1 250"}));
}

// The mode is the answer's own, else the final's, else empty, with "+upgrade" added unless it is
// already there. An empty own mode still counts as given: "" over "cloud" yields "+upgrade", not
// "cloud+upgrade".
TEST_F(LlmUpgradeTest, WhatIsEmittedAndWithWhichMode) {
  struct Case {
    const char* name;
    std::optional<ImprovedTranslation> answer;
    std::optional<std::string> emitted_mode;
    std::optional<std::string> mode;  // of the emission; none: nothing is emitted
  } cases[] = {
      {"nothing to fetch", std::nullopt, "cloud", std::nullopt},
      {"unchanged", ImprovedTranslation{"good game", "llm"}, "cloud", std::nullopt},
      {"blank", ImprovedTranslation{" \t ", "llm"}, "cloud", std::nullopt},
      {"own mode", ImprovedTranslation{"GG", "llm"}, "cloud", "llm+upgrade"},
      {"no own mode", ImprovedTranslation{"GG", std::nullopt}, "cloud", "cloud+upgrade"},
      {"already marked", ImprovedTranslation{"GG", "llm+upgrade"}, "cloud", "llm+upgrade"},
      {"marked final", ImprovedTranslation{"GG", std::nullopt}, "cloud+upgrade", "cloud+upgrade"},
      {"no mode at all", ImprovedTranslation{"GG", std::nullopt}, std::nullopt, "+upgrade"},
      {"empty own mode", ImprovedTranslation{"GG", ""}, "cloud", "+upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<UpgradeSink>();
    // Without clearing, stages from earlier cases would add up and break the count of one.
    timeline.clear();
    timeline.record_asr_event("utt-1", 0, true, 0, 0, 0);
    router->answer = c.answer;
    run(job(final_message("good game", c.emitted_mode)));
    const auto results = sink->results();
    if (!c.mode) {
      EXPECT_TRUE(results.empty());
      EXPECT_TRUE(upgrade_stages().empty());
      continue;
    }
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0]["translatedText"], "GG");
    EXPECT_EQ(results[0]["processingMode"], *c.mode);
    EXPECT_EQ(upgrade_stages().size(), 1U);
  }
}

TEST_F(LlmUpgradeTest, AnUpgradeLessSureThanTheShownTranslationLeavesTheLine) {
  struct Case {
    const char* name;
    std::optional<float> first;     // how sure the shown translation's translator was
    std::optional<float> upgrade;   // how sure the upgrade's is
    bool replaces;
  } cases[] = {
      {"surer", 0.6F, 0.9F, true},
      {"as sure", 0.8F, 0.8F, true},
      {"less sure", 0.9F, 0.6F, false},
      {"the shown one was not stood behind", 0.0F, 0.5F, true},
      {"the shown one's sureness unknown", std::nullopt, 0.6F, true},
      {"the upgrade's sureness unknown", 0.9F, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<UpgradeSink>();
    router->answer = ImprovedTranslation{"good game, well played", "llm", c.upgrade};
    run(job(final_message(), "en", c.first));
    const auto results = sink->results();
    // Asserted rather than expected, because the text check below indexes the first result.
    ASSERT_EQ(results.size(), c.replaces ? 1U : 0U);
    if (c.replaces) {
      EXPECT_EQ(results[0]["translatedText"], "good game, well played");
    }
  }
}

TEST_F(LlmUpgradeTest, AStopDuringTheFetchSuppressesTheEmission) {
  router->answer = ImprovedTranslation{"good game, well played", "llm"};
  router->delay = 2s;
  auto h = rt->spawn(llm_upgrade_task(job(final_message())));
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       time->sleeping().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  // Set while the fetch is still asleep and before time moves, so the task has to look at the flag
  // after the answer arrives. The single request checked below shows that the fetch had begun.
  stopped->store(true);
  time->advance(2s);
  ASSERT_TRUE(h.wait_for(10s));
  EXPECT_EQ(router->asked().size(), 1U);
  EXPECT_TRUE(sink->results().empty());
  EXPECT_TRUE(upgrade_stages().empty());
}

// For zh-TW and zh-Hant the answer is converted before it is compared. The first Simplified text
// becomes exactly the final's and is dropped as unchanged; the added "?" makes the second differ,
// so it is emitted converted. Text already in Traditional passes through unaltered.
TEST_F(LlmUpgradeTest, ATraditionalTargetIsComparedAndEmittedInTraditional) {
  const std::string traditional = "為什麼在裡面";
  struct Case {
    const char* target;
    const char* improved;
    std::optional<std::string> emitted;  // none: nothing is emitted
  } cases[] = {
      {"zh-TW", "为什么在里面", std::nullopt},  // equal to the final once converted
      {"zh-TW", "为什么在里面?", traditional + "?"},
      {"zh-Hant", "為什麼在裡面?", traditional + "?"},
      {"zh", "为什么在里面?", "为什么在里面?"},  // a Simplified target is left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.improved);
    sink = std::make_shared<UpgradeSink>();
    router->answer = ImprovedTranslation{c.improved, "llm"};
    auto message = final_message(traditional);
    // The message and the job must name the same target, as they would for a real final.
    message.target_language = c.target;
    run(job(std::move(message), c.target));
    const auto results = sink->results();
    if (!c.emitted) {
      EXPECT_TRUE(results.empty());
      continue;
    }
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0]["translatedText"], *c.emitted);
  }
}

TEST_F(LlmUpgradeTest, StartRunsTheTaskOnItsOwnWithTheFinalsTextAndTarget) {
  router->answer = ImprovedTranslation{"good game, well played", std::nullopt};
  RouterLlmUpgrade upgrade(*rt, ports());
  // No handle is returned for the started task, so the loop below polls the sink instead of
  // joining. The answer has no mode of its own, hence the final's "cloud" with the mark.
  upgrade.start(final_message(), "gg", "ja", "en", std::nullopt);
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       sink->results().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  ASSERT_EQ(sink->results().size(), 1U);
  EXPECT_EQ(sink->results()[0]["processingMode"], "cloud+upgrade");
  // The router is given the original text and the target; the source language "ja" passed to
  // start() does not reach it.
  EXPECT_EQ(router->asked(), (std::vector<std::string>{"gg|en"}));
}

}  // namespace
}  // namespace kavrel::pipeline::tasks
