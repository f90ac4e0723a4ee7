// The C++ side of host-fed sessions: the recognition-language list, the
// profile words, the session defaults, the default starter, the bounded
// blocking run of a start, and the status documents.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "engine/audio/capture_ring.h"
#include "engine/capi/session_start.h"
#include "engine/tts/service/status_documents.h"
#include "engine/host/host_hooks.h"
#include "engine/pipeline/host_fed.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::capi {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Calls the helpers behind host-fed sessions directly, without creating an engine. The plain
// functions are checked with tables and exact texts, while the start tests share one runtime and
// hand coroutines to block_on_session_start from the test's own thread. Those tests watch a
// session through two shared objects, a stop counter and a gate, which stay readable after the
// session is gone. The last tests compare status documents, where a document that is passed in
// replaces the default.
TEST(SplitLanguageList, CommasOnlyTrimmedAndEmptyPiecesDropped) {
  struct Case {
    std::optional<std::string_view> text;
    Strings want;
  };
  // For " en , \t, ja,,zh-Hant " the commas give five pieces; the tab-only one and the empty one
  // are dropped, leaving three. Trimming also covers the ideographic and no-break spaces, and a
  // semicolon does not separate.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {",", {}},
      {" en , \t, ja,,zh-Hant ", {"en", "ja", "zh-Hant"}},
      {"en;ja", {"en;ja"}},
      {"\u3000ko\u3000,\u00a0fr\n", {"ko", "fr"}},
      {",,de", {"de"}},
      {"EN, en", {"EN", "en"}},  // neither normalised nor de-duplicated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(split_language_list(c.text), c.want);
  }
}

TEST(SessionProfile, ExactlyTheThreeLowerCaseWords) {
  // The check returns a failure or nothing, so a false result means the word was accepted.
  for (const char* ok : {"gaming", "meeting", "noisy"}) EXPECT_FALSE(check_session_profile(ok)) << ok;
  for (const char* bad : {"Gaming", "", " meeting", "quiet"}) {
    auto f = check_session_profile(bad);
    ASSERT_TRUE(f) << bad;
    EXPECT_EQ(f->status, StatusCode::InvalidArgument);
    EXPECT_EQ(f->message, "profile '" + std::string(bad) + "' is not gaming, meeting or noisy");
  }
}

TEST(HeadlessConfig, DefaultsProfileAndModel) {
  auto c = host_fed::session_config("de", "en", "ja");
  EXPECT_EQ(c.native, "de");
  EXPECT_EQ(c.mic, "en");
  EXPECT_EQ(c.desktop, "ja");
  EXPECT_EQ(c.profile, "meeting");
  EXPECT_TRUE(c.recognition_languages.empty());
  EXPECT_FALSE(c.asr_model_id || c.mt_model_id || c.engine_switch);
  EXPECT_FALSE(c.conversation_mode || c.transcription_only);
  // No recognizer catalogue in this build: the fallback, whatever the language.
  EXPECT_EQ(host_fed::default_model(c), "sherpa/streaming_zipformer_en_int8");

  auto g = host_fed::with_profile(c, "gaming");
  EXPECT_EQ(g.profile, "gaming");
  EXPECT_EQ(g.desktop, "ja");
  // A model id set in the configuration takes precedence over the fallback.
  g.asr_model_id = "sherpa/custom";
  EXPECT_EQ(host_fed::default_model(g), "sherpa/custom");
}

class BlockOnStart : public ::testing::Test {
 protected:
  static runtime::Runtime& rt() {
    // Created on first use and kept for the whole process, so the tests of this fixture share its
    // two workers; value() throws if the runtime cannot be created.
    static auto r = runtime::Runtime::create([] {
                      runtime::RuntimeOptions o;
                      o.name = "test-start";
                      o.worker_threads = 2;
                      return o;
                    }())
                        .value();
    return *r;
  }
  // Passes a null starter after each test, so one installed during a test does not carry over to
  // the next.
  void TearDown() override { host_fed::install_starter(nullptr); }
};

// A pipeline that notes its stop.
struct NotingPipeline final : host_fed::Pipeline {
  explicit NotingPipeline(std::shared_ptr<std::atomic<int>> stops) : stops(std::move(stops)) {}
  std::expected<void, pipeline::PipelineError> stop() override {
    ++*stops;
    return {};
  }
  void switch_profile(std::string_view) override {}
  // Shared with the test, which reads the count after the pipeline may have been destroyed.
  std::shared_ptr<std::atomic<int>> stops;
};

// The caller keeps its own references to the counter and the gate, and so can see what becomes of
// the session it hands over.
host_fed::Started started_with(std::shared_ptr<std::atomic<int>> stops, std::shared_ptr<host::HostHooks> gate) {
  host_fed::Started s;
  s.pipeline = std::make_unique<NotingPipeline>(std::move(stops));
  s.buffers = audio::new_stream_buffers();
  s.gate = std::move(gate);
  return s;
}

TEST_F(BlockOnStart, TheDefaultStarterRefusesWithNotAvailable) {
  auto r = block_on_session_start(rt(), host_fed::start(nullptr, host_fed::session_config("en", "en", "en")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pipeline::PipelineError::Kind::NotAvailable);
  EXPECT_EQ(r.error().text(), "the translation pipeline is not installed in this engine");
}

TEST_F(BlockOnStart, ReturnsTheOutcomeOfWorkThatWaitsOnTheRuntime) {
  auto stops = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<host::HostHooks>(nullptr, nullptr, nullptr);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  // A lambda coroutine finds its captures in the closure object, not in its own frame, so `work`
  // and the locals it refers to must outlive the run. They do, as the blocking call below returns
  // only with the outcome.
  auto work = [&]() -> boost::asio::awaitable<host_fed::StartResult> {
    ran_on = std::this_thread::get_id();
    // The start's own steps may wait on timers and tasks of the runtime.
    co_await runtime::sleep(20ms);
    auto inner = rt().spawn([] { return 7; });
    auto seven = co_await inner.async_join();
    if (!seven || *seven != 7) co_return std::unexpected(pipeline::PipelineError::other("inner task"));
    co_return started_with(stops, gate);
  };
  auto ok = block_on_session_start(rt(), work());
  ASSERT_TRUE(ok) << ok.error().text();
  // The coroutine runs on a thread of the runtime, leaving the caller's free to block.
  EXPECT_NE(ran_on, caller);
  EXPECT_FALSE(gate->is_closed());

  auto failing = []() -> boost::asio::awaitable<host_fed::StartResult> {
    co_return std::unexpected(pipeline::PipelineError::other("Pipeline not initialized"));
  };
  auto refused = block_on_session_start(rt(), failing());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Pipeline not initialized");

  auto throwing = []() -> boost::asio::awaitable<host_fed::StartResult> {
    throw std::runtime_error("boom");
    // Never reached, but the co_return makes this lambda a coroutine. Without it the throw would
    // happen at the call throwing(), before block_on_session_start could turn it into an error.
    co_return std::unexpected(pipeline::PipelineError::other("unreached"));
  };
  auto faulted = block_on_session_start(rt(), throwing());
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().text(), "session start failed: boom");
}

TEST_F(BlockOnStart, GivesUpAtTheBoundAndStopsASessionThatStartsLater) {
  auto stops = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<host::HostHooks>(nullptr, nullptr, nullptr);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // The session starts once the test releases it, after the answer, or by itself two minutes on: a wait that
  // did not end at its bound would be answered with the started session.
  auto late = [stops, gate, released]() -> boost::asio::awaitable<host_fed::StartResult> {
    // Waiting on the future holds a thread, so it goes to spawn_blocking and the coroutine merely
    // awaits the join.
    auto wait = rt().spawn_blocking([released] { released.wait_for(2min); });
    co_await wait.async_join();
    co_return started_with(stops, gate);
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto r = block_on_session_start(rt(), late(), 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms) << "the start was given its bound";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "session start did not finish within 50 ms");
  // Nothing has started yet, so there is nothing to stop and the gate is still open.
  EXPECT_EQ(stops->load(), 0);
  EXPECT_FALSE(gate->is_closed());

  release->set_value();
  // Polls for at most 6000 × 10 ms, one minute, and ends early once the gate closes. The count is
  // read straight afterwards, so the stop has to be counted by the time the gate closes.
  for (int i = 0; i < 6000 && !gate->is_closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gate->is_closed());
  EXPECT_EQ(stops->load(), 1);
}

TEST(StatusDocuments, LearningStatusFollowsTheRecordingOnEveryCall) {
  auto made = testing::TempDir::create();
  ASSERT_TRUE(made) << made.error();
  const auto& dir = *made;
  auto idle = tts::default_learning_status(std::nullopt, dir.path());
  EXPECT_EQ(idle.dump(), R"({"enabled":false,"phase":"idle","progress":0.0,"ready":false})");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next status is read. Four bytes are enough for "ready".
  std::ofstream(dir.path() / "my_voice.wav") << "RIFF";
  auto ready = tts::default_learning_status(std::nullopt, dir.path());
  EXPECT_EQ(ready.dump(), R"({"enabled":false,"phase":"ready","progress":1.0,"ready":true})");
  // The service's own document wins.
  auto own = json::Value{{"enabled", true}};
  // The recording is still there, yet the result is just {"enabled":true}: no default fields are
  // merged in.
  EXPECT_EQ(tts::default_learning_status(own, dir.path()), own);
}

TEST(StatusDocuments, CountersAndPresetEntries) {
  EXPECT_EQ(tts::default_counters(std::nullopt).dump(),
            R"({"clips":0,"cloud_voice":0,"cloud_voice_misses":0,"language_unavailable":0,"mean_rtf":0.0,)"
            R"("runaways":0,"skipped_busy":0})");
  // A given document is likewise returned whole, without zeros for the counters it leaves out.
  EXPECT_EQ(tts::default_counters(json::Value{{"clips", 3}}), (json::Value{{"clips", 3}}));
  // Entries keep the order of the names given, serena before aiden, and are not sorted.
  EXPECT_EQ(tts::preset_voice_entries({"serena", "aiden"}).dump(),
            R"([{"label":"serena","ready":true,"voice":{"preset":"serena"}},)"
            R"({"label":"aiden","ready":true,"voice":{"preset":"aiden"}}])");
  EXPECT_EQ(tts::preset_voice_entries({}).dump(), "[]");
}

}  // namespace
}  // namespace kavrel::capi
