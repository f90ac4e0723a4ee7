// The tier's background jobs: the 1.7B download, the decoder fetch thread and
// the Legacy model queue.

#include "engine/session/tier/fetches.h"

#include "core/runtime/thread_name.h"
#include "tests/engine/session/tier/decision/tier_fixture.h"

namespace kavrel::session::tier::test {
namespace {

// Held as std::string because they are both joined onto "acquire " to form the expected calls and
// used as keys of the acquire script.
const std::string kEncoder(asr::qwen::QWEN3_ASR_1_7B.encoder_slot);
const std::string kDecoder(asr::qwen::QWEN3_ASR_1_7B.decoder_slot);

class Fetches : public TierFixture {
 protected:
  void SetUp() override {
    TierFixture::SetUp();
    // Must follow the base SetUp, which installs an empty hook and would overwrite this callback.
    asr::tier_hook::install([] {});
  }
};

TEST_F(Fetches, LargeDownloadWalksTheListAndAsksForADecisionOnlyWhenIdle) {
  const auto failed = std::unexpected(AcquireError{AcquireError::Kind::Other, "stalled"});
  struct Case {
    const char* name;
    bool large_missing, unverified, encoder_ok, busy;
    std::vector<std::string> calls;
    int ready_lines;
    bool notified;
  };
  // In the first row the encoder's failure ends the walk after one call, so the decoder's scripted
  // success is not reached. In the last row large_missing is false, which drops the encoder and
  // leaves one call and one ready line.
  const Case cases[] = {
      {"encoder fails: the decoder is not tried", true, true, false, false, {"acquire " + kEncoder}, 0, false},
      {"both ready while busy: no decision", true, true, true, true, {"acquire " + kEncoder, "acquire " + kDecoder}, 2,
       false},
      {"both ready while idle", true, true, true, false, {"acquire " + kEncoder, "acquire " + kDecoder}, 2, true},
      {"only the decoder wanted", false, true, true, false, {"acquire " + kDecoder}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each row keeps calls() to that row's requests, and emplace would not
    // replace an answer already scripted under the same key.
    resources_ = std::make_shared<ScriptedResources>();
    resources_->acquire_script.emplace(kEncoder, c.encoder_ok ? std::expected<fs::path, AcquireError>(fs::path("/e"))
                                                              : std::expected<fs::path, AcquireError>(failed));
    resources_->acquire_script.emplace(kDecoder, fs::path("/d"));
    busy_ = c.busy;
    // Raised by hand before the run, so the check below shows that the task lowers it after a
    // failed encoder as well as after success.
    large_download_started() = true;
    // The fixture's list of spawned work only grows during a test, so each row compares the
    // difference, not the total.
    const auto spawned_before = spawned_count();
    testing::CapturedLog log(log::Level::info);
    ASSERT_TRUE(rt_->block_on(fetch_large_model(resources_, c.large_missing, c.unverified)).has_value());
    EXPECT_EQ(resources_->calls(), c.calls);
    int lines = 0;
    for (const auto& line : log.snapshot()) lines += line.find(" ready at ") != std::string::npos;
    EXPECT_EQ(lines, c.ready_lines);
    if (c.ready_lines == 2) {
      EXPECT_TRUE(log.contains("[ASR-MODE] asr/qwen3-asr-1_7b-decoder-v1 ready at /d"));
    }
    EXPECT_FALSE(large_download_started().load());
    EXPECT_EQ(spawned_count() - spawned_before, c.notified ? 1u : 0u);
  }
}

// Nothing is scripted, so the acquisition fails as not in the manifest; the request is still
// recorded first, and the task still returns a value. With unverified false the encoder is the one
// request.
TEST_F(Fetches, LargeDownloadRequestsCarryTheirBoundsAndReadiness) {
  ASSERT_TRUE(rt_->block_on(fetch_large_model(resources_, true, false)).has_value());
  const auto requests = resources_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stall_timeout, std::chrono::seconds(3600));
  EXPECT_EQ(requests[0].queue_wait_cap, std::chrono::seconds(1800));
  const fs::path folder = temp_->path() / "enc";
  write_file(folder / "mmproj.gguf");
  EXPECT_FALSE(requests[0].ready(folder)) << "vocab.gguf is missing";
  write_file(folder / "vocab.gguf");
  EXPECT_TRUE(requests[0].ready(folder));
}

// The fetcher blocks on the condition variable, which holds the first fetch in flight while the
// second spawn is refused.
TEST_F(Fetches, OneDecoderFetchThreadAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::string thread_name;
  // Runs on the fetch thread and refers to this test's locals, so the thread has to be past it
  // before the test returns.
  runtime_->set_decoder_fetcher([&](std::uint64_t) -> std::optional<std::string> {
    std::unique_lock lock(m);
    thread_name = runtime::current_thread_name();
    cv.wait(lock, [&] { return release; });
    // An empty optional means the fetch succeeded; a string would be the reason it failed.
    return std::nullopt;
  });
  // The fetch reads the runtime's download as installed; the decision is not involved here.
  ASSERT_TRUE(spawn_decoder_fetch(runtime_));
  EXPECT_FALSE(spawn_decoder_fetch(runtime_)) << "a fetch is in flight";
  EXPECT_TRUE(decoder_fetch_in_flight().load());
  // Capturing starts before the fetcher is released, otherwise the line waited for could be logged
  // too early to be seen.
  testing::CapturedLog log(log::Level::info);
  {
    // Changed under the mutex so that the thread cannot test the predicate, miss the notification
    // and then sleep for good.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return log.contains("[ASR-MODE] local decoder ready; deciding the tier again"); }));
  EXPECT_FALSE(decoder_fetch_in_flight().load());
  // Fifteen characters, the most a Linux thread name can hold besides its terminator.
  EXPECT_EQ(thread_name, "qwen-decoder-fe");
  EXPECT_TRUE(eventually([&] { return spawned_count() == 1; }));
}

// Calls the thread's body directly on the test thread with a flag of its own, so the results can
// be checked at once without polling.
TEST_F(Fetches, DecoderFetchThreadBody) {
  std::atomic<bool> in_flight{true};
  runtime_->set_decoder_fetcher([](std::uint64_t) { return std::optional<std::string>("network down"); });
  testing::CapturedLog log(log::Level::info);
  decoder_fetch_thread(runtime_, in_flight);
  EXPECT_FALSE(in_flight.load());
  EXPECT_TRUE(log.contains("[ASR-MODE] local decoder not downloaded: network down"));
  EXPECT_EQ(spawned_count(), 0u) << "a failed fetch asks for no decision";

  in_flight = true;
  runtime_->set_decoder_fetcher([](std::uint64_t) { return std::optional<std::string>(); });
  decoder_fetch_thread(runtime_, in_flight);
  EXPECT_FALSE(in_flight.load());
  EXPECT_EQ(spawned_count(), 1u);
}

// Of the five languages, en-US and pt lead to no request. DE is unscripted and so counts as
// queued, ja answers false and fr fails, which leaves DE as the one logged line, spelled as it was
// given although the resource id is lower case.
TEST_F(Fetches, LegacyQueueSkipsLanguagesWithoutAModelAndLogsOnlyQueuedDownloads) {
  resources_->background_script.emplace("asr/zipformer-ja", false);
  resources_->background_script.emplace("asr/fast-conformer-fr-int8",
                                        std::unexpected(AcquireError{AcquireError::Kind::Other, "full"}));
  testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(rt_->block_on(queue_legacy_downloads(resources_, {"en-US", "DE", "ja", "pt", "fr"})).has_value());
  EXPECT_EQ(resources_->calls(), (std::vector<std::string>{"background asr/fast-conformer-de-int8",
                                                            "background asr/zipformer-ja",
                                                            "background asr/fast-conformer-fr-int8"}));
  std::vector<std::string> lines;
  for (const auto& line : log.snapshot())
    if (line.find("Legacy serves") != std::string::npos) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"[ASR-MODE] Legacy serves DE this session; queued its model download"}));
}

}  // namespace
}  // namespace kavrel::session::tier::test
