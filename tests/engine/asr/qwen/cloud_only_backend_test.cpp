// The cloud-only recognizer's decode rules (session waits, retries within the time budget, the
// cloud switched off, counters and status line) over a real session that never connects, whose
// status the tests set; the gateway's answers are scripted. Also the route environment's GPU
// memory cache and start rule, and the host form of route events.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/cloud_only_backend.h"
#include "engine/asr/qwen/cloud/route_env.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/cloud/session.h"
#include "tests/support/common/gpu_probe.h"
#include "tests/support/common/user_token.h"

namespace kavrel::asr::qwen::cloud {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace av = asr::cloud::availability;

// Stands in for the audio encoder with a fixed answer, so the tests can tell from the row data
// alone whether the encoder's output reached the decode hook.
class RowsEncoder final : public SharedEncoder {
 public:
  std::expected<EncodedAudio, QwenError> encode(std::span<const float> samples) override {
    // No samples give an encoding without rows, which the backend has to answer without sending
    // anything.
    if (samples.empty()) return EncodedAudio{};
    // Two rows of four values, whatever the length of the audio. The 4 must agree with width(),
    // and the product 8 is the size the connected test expects to see.
    return EncodedAudio{std::vector<float>(2 * 4, 0.25F), 2, 3};
  }
  bool is_onnx() const override { return true; }
  std::uint32_t width() const override { return 4; }
};

DecodeResult text(std::string t) {
  QwenTranscript out;
  out.text = std::move(t);
  return out;
}

// The stream number fills the low 32 bits and the final flag is bit 32, so stream 1 gives 1 for an
// interim and 4294967297 for a final.
std::uint64_t word(std::uint32_t stream, bool is_final) { return stream | (is_final ? (1ULL << 32) : 0ULL); }

// The session object is real, but its connected flag changes only through set_connected, and the
// decode hook takes the gateway's place. Tests call make() before decode(), which uses the backend
// stored there.
class CloudOnlyBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asr::cloud::set_route_settings({});
    SessionConfig c;
    c.gateway_url = "ws://127.0.0.1:1/v1/stream";
    session_ = spawn_session_thread(c);
    // No connection attempt while the tests drive the status.
    session_->shared_status()->retry_at_ms.store(now_ms() + 3'600'000);
    route_ = std::make_shared<CloudRoute>(*session_, std::make_shared<RowsEncoder>());
  }
  void TearDown() override {
    // Released in the reverse order of creation: the backend holds the route, and the route was
    // built from the session. The session goes last, so its thread can end before the count below
    // is checked.
    backend_.reset();
    route_.reset();
    session_.reset();
    asr::cloud::set_route_settings({});
    // The count covers the whole process, so a thread left over here would also upset the next
    // test.
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
  }
  // Builds the backend under test with hooks that point into this fixture. A second call replaces
  // the stored backend, so a reference returned earlier must not be used after it.
  CloudOnlyBackend& make(bool bridge = false) {
    CloudOnlyHooks hooks;
    // The flag is read at each call, so a test can switch the cloud off after the backend exists.
    hooks.cloud_enabled = [this] { return enabled_; };
    hooks.bring_local_back = [this](std::string_view reason) { handed_back_.emplace_back(reason); };
    hooks.decode = [this](const CloudRoute&, const EncodedUtterance& u, std::span<const std::string> hints,
                          std::uint32_t, bool, std::chrono::steady_clock::time_point) {
      rows_seen_.push_back(u.embeddings.size());
      hints_seen_.assign(hints.begin(), hints.end());
      // The last entry repeats once the script runs out: with one entry, the second call takes
      // min(1, 0) = 0. The script must not be empty, because size() - 1 would then wrap around.
      const std::size_t i = std::min(calls_, script_.size() - 1);
      ++calls_;
      return script_[i];
    };
    backend_ = std::make_shared<CloudOnlyBackend>(route_, bridge, std::move(hooks));
    return *backend_;
  }
  void set_connected(bool on) { session_->shared_status()->connected.store(on); }
  // The default is one second of silence at 16 kHz, always on stream 1. Zero samples make an
  // utterance without audio.
  DecodeResult decode(bool is_final, std::size_t samples = 16000) {
    const std::vector<float> audio(samples, 0.0F);
    return backend_->decode_with(audio, 16000, std::nullopt, {}, word(1, is_final));
  }

  std::optional<SessionHandle> session_;
  std::shared_ptr<CloudRoute> route_;
  std::shared_ptr<CloudOnlyBackend> backend_;
  bool enabled_ = true;
  std::vector<std::string> handed_back_;
  std::vector<DecodeResult> script_{text("gg")};
  std::size_t calls_ = 0;
  std::vector<std::size_t> rows_seen_;
  std::vector<std::string> hints_seen_;
};

TEST_F(CloudOnlyBackendTest, BudgetsFollowTheDecodeKindAndBridgeMode) {
  struct Row {
    bool is_final, bridge;
    std::chrono::milliseconds total;
    std::uint32_t retries;
  };
  // Retries come on top of the first attempt, so a plain final may be sent four times within 8 s.
  // Bridge mode cuts a final to 2 s and one retry, and takes an interim's only retry away.
  for (const Row& r : {Row{false, false, 1500ms, 1}, Row{true, false, 8000ms, 3}, Row{false, true, 1500ms, 0},
                       Row{true, true, 2000ms, 1}}) {
    const CloudOnlyBudget b = cloud_only_budget(r.is_final, r.bridge);
    EXPECT_EQ(b.total, r.total) << r.is_final << r.bridge;
    EXPECT_EQ(b.retries, r.retries) << r.is_final << r.bridge;
  }
}

TEST_F(CloudOnlyBackendTest, ConnectedDecodeSendsTheEncoderRowsAndCountsTheSuccess) {
  CloudOnlyBackend& b = make();
  set_connected(true);
  ASSERT_TRUE(b.set_language_candidates(std::vector<std::string>{"en", "ja"}));
  const DecodeResult out = decode(true);
  ASSERT_TRUE(out) << out.error().fmt();
  EXPECT_EQ(out->text, "gg");
  // One call carrying 8 values: two rows of width four.
  EXPECT_EQ(rows_seen_, std::vector<std::size_t>{8});
  EXPECT_EQ(hints_seen_, (std::vector<std::string>{"en", "ja"}));
  EXPECT_EQ(b.successes(), 1U);
  EXPECT_EQ(b.model_id(), "qwen3-asr-cloud-only");
  EXPECT_EQ(b.engine_id(), "qwen3-asr-cloud-only");
  // The number after for_s= depends on the running time, so only the text before it and the end of
  // the line are compared.
  EXPECT_TRUE(b.status_line().starts_with("route=cloud_only cloud=1 fail=0 retries=0 decoder_mb=- for_s="))
      << b.status_line();
  EXPECT_TRUE(b.status_line().ends_with(" model=qwen3-asr-0.6b")) << b.status_line();
}

TEST_F(CloudOnlyBackendTest, SessionDownFailsAnInterimAtOnceAndAFinalAfterItsWait) {
  CloudOnlyBackend& b = make();
  // Taken before both calls. The interim is refused without waiting, so the 1.5 s checked below
  // are the final's wait for a connection.
  const auto t0 = std::chrono::steady_clock::now();
  const DecodeResult interim = decode(false);
  ASSERT_FALSE(interim);
  EXPECT_EQ(interim.error().message(), "cloud session not connected");
  // A failed interim lengthens the run of consecutive failures but is not counted as a failed
  // final; the final below raises both.
  EXPECT_EQ(b.failed_finals(), 0U);
  EXPECT_EQ(b.consecutive_failures(), 1U);

  const DecodeResult fin = decode(true);
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "cloud session not connected");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(b.failed_finals(), 1U);
  EXPECT_EQ(b.consecutive_failures(), 2U);
  EXPECT_EQ(calls_, 0U);
}

TEST_F(CloudOnlyBackendTest, FailedAttemptsAreRetriedWithinTheBudgetAndASuccessClearsTheRun) {
  CloudOnlyBackend& b = make();
  set_connected(true);
  // Two failures and a success use two of a final's three retries, and the success sets the run of
  // failures back to zero while the retry counter keeps its 2.
  script_ = {std::unexpected(QwenError::not_ready("cloud decode timed out")),
             std::unexpected(QwenError::not_ready("cloud decode timed out")), text("nice")};
  const DecodeResult out = decode(true);
  ASSERT_TRUE(out) << out.error().fmt();
  EXPECT_EQ(out->text, "nice");
  EXPECT_EQ(b.retries(), 2U);
  EXPECT_EQ(b.consecutive_failures(), 0U);

  // An interim gets one retry, then its error.
  calls_ = 0;
  // A single entry repeats, so every attempt fails: the first one and the interim's one retry make
  // two calls. The error returned is that of the gateway, not a general time-out.
  script_ = {std::unexpected(QwenError::runtime("cloud: node busy"))};
  const DecodeResult interim = decode(false);
  ASSERT_FALSE(interim);
  EXPECT_EQ(interim.error().message(), "cloud: node busy");
  EXPECT_EQ(calls_, 2U);
  EXPECT_EQ(b.failed_finals(), 0U);

  // A bridge's interim gets none.
  CloudOnlyBackend& bridge = make(true);
  // The session is still connected and the script still answers busy, so the single call comes
  // from the bridge's budget and not from a missing connection.
  calls_ = 0;
  ASSERT_FALSE(decode(false));
  EXPECT_EQ(calls_, 1U);
  EXPECT_EQ(bridge.retries(), 0U);
}

TEST_F(CloudOnlyBackendTest, CloudSwitchedOffAsksForTheLocalDecoderWithoutSending) {
  make();
  set_connected(true);
  // The session is up, so only the switch can stop this decode. It has to be checked before
  // sending, and the local decoder is asked for once, with the reason.
  enabled_ = false;
  const DecodeResult out = decode(true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "cloud assist is off");
  EXPECT_EQ(handed_back_, std::vector<std::string>{"cloud_disabled"});
  EXPECT_EQ(calls_, 0U);
}

TEST_F(CloudOnlyBackendTest, AnUtteranceWithoutAudioTokensIsTheEmptyTranscript) {
  make();
  set_connected(true);
  // Nothing to decode counts as success with empty text, not as an error, and the hook is not
  // called.
  const DecodeResult out = decode(true, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(calls_, 0U);
}

class RouteEnvTest : public ::testing::Test {
 protected:
  // The probe, the memory figures, the settings and the cache are shared by the whole process, so
  // each is put back for the tests that follow.
  void TearDown() override {
    av::set_vram_info(std::nullopt);
    av::set_gpu_probe(std::nullopt);
    asr::cloud::set_route_settings({});
    cloud_env::reset_gpu_memory_cache();
  }
};

TEST_F(RouteEnvTest, GpuMemoryIsQueriedAtMostEveryTwoSeconds) {
  cloud_env::reset_gpu_memory_cache();
  const auto t0 = std::chrono::steady_clock::now();
  // The outer optional says whether an override is in place, the inner one whether the query had
  // an answer. The second figure is in bytes: 3000 << 20 is read back as 3000 MB.
  av::set_vram_info(std::optional(std::optional(av::VramInfo{8ULL << 30, 3000ULL << 20})));
  EXPECT_EQ(cloud_env::gpu_memory(t0), (cloud_env::GpuMemoryReading{true, 3000}));
  av::set_vram_info(std::optional(std::optional(av::VramInfo{8ULL << 30, 1000ULL << 20})));
  // After 1 s the new figure is not seen yet. At exactly 2 s the query runs again, so the limit
  // itself already counts as expired.
  EXPECT_EQ(cloud_env::gpu_memory(t0 + 1s), (cloud_env::GpuMemoryReading{true, 3000}));
  EXPECT_EQ(cloud_env::gpu_memory(t0 + 2s), (cloud_env::GpuMemoryReading{true, 1000}));
  // A failed query keeps the last free figure, with the device unknown.
  av::set_vram_info(std::optional(std::optional<av::VramInfo>()));
  EXPECT_EQ(cloud_env::gpu_memory(t0 + 4s), (cloud_env::GpuMemoryReading{false, 1000}));
  // The 1000 MB kept in the cache are not passed on while the device is unknown; the route
  // environment reports no figure instead of an old one.
  EXPECT_EQ(engine_route_env()->free_vram_mb(), std::nullopt);
}

TEST_F(RouteEnvTest, CloudFirstStartFollowsTheSwitchThePreferenceAndTheGpuClass) {
  using asr::cloud::StartPreference;
  struct Row {
    bool enabled;
    StartPreference preference;
    bool capable_gpu;
    bool cloud_first;
  };
  // The rows show the order of precedence: the switch beats a preference for the cloud, and a
  // stated preference beats the GPU class. Only with the default preference does the GPU decide,
  // and then a failed probe means starting in the cloud.
  for (const Row& r : {Row{false, StartPreference::Cloud, false, false}, Row{true, StartPreference::Cloud, true, true},
                       Row{true, StartPreference::Local, false, false}, Row{true, StartPreference::Default, true, false},
                       Row{true, StartPreference::Default, false, true}}) {
    asr::cloud::RouteSettings s;
    s.cloud_assist_enabled = r.enabled;
    s.start_preference = r.preference;
    asr::cloud::set_route_settings(s);
    av::set_gpu_probe(r.capable_gpu ? testing::gpu_with_vram(8ULL << 30) : testing::failed_gpu());
    EXPECT_EQ(cloud_env::cloud_first_start(), r.cloud_first)
        << r.enabled << int(r.preference) << r.capable_gpu;
    // Usable depends on the switch alone in these rows, even where the start is local.
    EXPECT_EQ(cloud_env::cloud_usable(), r.enabled);
  }
  asr::cloud::RouteSettings stopped;
  stopped.account_stopped = true;
  asr::cloud::set_route_settings(stopped);
  EXPECT_FALSE(engine_route_env()->cloud_enabled());
}

TEST(RouteEvents, EachKindHasItsHostForm) {
  namespace nr = asr::notices::route;
  using router::RouteEvent;
  // The first change to the cloud asks for a notification; the text of the event becomes the
  // reason.
  const auto first = router::route_change_of(
      RouteEvent{.kind = RouteEvent::Kind::Changed, .to_cloud = true, .first_time = true, .text = "cpu_only"});
  ASSERT_TRUE(std::holds_alternative<nr::Decided>(first));
  EXPECT_TRUE(std::get<nr::Decided>(first).cloud);
  EXPECT_TRUE(std::get<nr::Decided>(first).notify);
  EXPECT_EQ(std::get<nr::Decided>(first).reason, "cpu_only");
  // The unset flags are false, which makes this a silent change back to local decoding.
  const auto back = router::route_change_of(RouteEvent{.kind = RouteEvent::Kind::Changed, .text = "cloud_unavailable"});
  EXPECT_FALSE(std::get<nr::Decided>(back).cloud);
  EXPECT_FALSE(std::get<nr::Decided>(back).notify);
  // The same text member lands in a different place by kind: a reason for a change, a message for
  // a failure.
  const auto failed = router::route_change_of(RouteEvent{.kind = RouteEvent::Kind::CloudFailed, .text = "boom"});
  EXPECT_EQ(std::get<nr::CloudFailed>(failed).message, "boom");
  const auto gone = router::route_change_of(
      RouteEvent{.kind = RouteEvent::Kind::CloudUnavailable, .cpu_only = true, .retry_s = 30, .text = "network"});
  EXPECT_EQ(std::get<nr::Unavailable>(gone).retry_secs, 30U);
  EXPECT_TRUE(std::get<nr::Unavailable>(gone).cpu_only);
  EXPECT_TRUE(std::holds_alternative<nr::Restored>(router::route_change_of(RouteEvent{.kind = RouteEvent::Kind::CloudBack, .text = {}})));
  EXPECT_TRUE(std::holds_alternative<nr::NoticeRequest>(router::route_change_of(RouteEvent{.kind = RouteEvent::Kind::Notice, .text = {}})));
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud
