// The return from the cloud-only route to a local decoder on the real llama.cpp runtime (on the
// processor) with the generated models: the reload after a landed decoder or a lost cloud, the
// download of a missing base decoder first, the deferrals, a request from a replaced backend, and
// the hand-over to the tier decision once session control has installed its hook.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/decode_health.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/runtime_location.h"
#include "engine/models/roles.h"
#include "tests/engine/asr/qwen/scripted_backend.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/gpu_probe.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::qwen {
namespace {

namespace av = asr::cloud::availability;

// A scripted cloud-only backend is published in runtime_, promote() asks the loader to replace it,
// and the tests read the outcome from the published backend, the log, the cached verdict and the
// swap_in_progress flag. Storage directories, route settings, model choice, verdict and tier hook
// are shared by the whole process, so SetUp sets what a test relies on and TearDown takes the
// overrides back. Two tests start over in the middle by calling TearDown, replacing dir_ and
// calling SetUp, in that order. runtime_ itself survives such a restart and only gets a new
// backend.
class PromoteTest : public ::testing::Test {
 public:
  void SetUp() override {
    test::use_bundled_onnxruntime(false);
    // The readiness check's speed rule is not the subject here: on a loaded machine the generated
    // decoder's prefill would count as slow and keep the cloud serving.
    decode_health::set_slow_prefill_floor_for_tests(std::numeric_limits<std::uint32_t>::max());
    // The path is read at this moment, so a test that replaces dir_ must do so before SetUp runs
    // again. A new directory holds no decoder until install_decoder() or a fetcher puts one there.
    model_select::set_storage_dirs(storage::storage_dirs(dir_.path()));
    loader::set_llama_runtime_dir(test::llama_runtime_dir());
    loader::set_runtime_factory(llama_runtime_factory({test::llama_runtime_dir()}, {}));
    // The player starts locally: cloud assist does not apply to this machine.
    asr::cloud::RouteSettings settings;
    settings.start_preference = asr::cloud::StartPreference::Local;
    asr::cloud::set_route_settings(settings);
    model_select::publish_choice(model_select::ModelChoice{}, false);
    av::forget_verdict();
    // Each SetUp makes a new object, because a promotion request is matched against the published
    // backend by its address.
    cloud_only_ = std::make_shared<scripted::ScriptedBackend>(std::string(kCloudOnlyEngineId), "qwen3-asr-cloud-only");
    runtime_->publish_backend(cloud_only_);
  }
  // Also called between rows, so it must clear what SetUp does not: the refusal, the GPU probe and
  // the tier hook. A refusal left by one row could otherwise defer the promotion of the next one.
  void TearDown() override {
    decode_health::set_slow_prefill_floor_for_tests(std::nullopt);
    tier_hook::install(nullptr);
    tier_hook::set_spawner(nullptr);
    av::forget_verdict();
    model_select::set_standard_refusal(std::nullopt);
    model_select::publish_choice(model_select::ModelChoice{}, false);
    asr::cloud::set_route_settings({});
    asr::cloud::availability::set_gpu_probe(std::nullopt);
    loader::set_runtime_factory(std::nullopt);
    loader::set_llama_runtime_dir(std::nullopt);
    model_select::set_storage_dirs(std::nullopt);
  }

  void install_decoder() { test::install_small_qwen_slots(dir_.path() / "content"); }
  // Passes the address of cloud_only_ as the backend the request comes from. The answer is false
  // when the promotion was deferred, and true when the decoder was loaded, the tier decision took
  // over or the request no longer applied.
  bool promote(std::string_view reason) {
    return loader::promote_to_local_decoder(*runtime_, reason, cloud_only_.get());
  }
  // Session control's hook: its calls are counted, background work is only recorded.
  void hook_tier_decision() {
    tier_hook::install([this] {
      ++decisions_;
      // Gives back one unit of tier work. The last test waits for tier_work() to reach 0, which
      // would not happen if the decision left its unit counted.
      tier_hook::add_tier_work(-1);
    });
    tier_hook::set_spawner([this](std::function<void()> work) {
      // The post-increment lets only the first piece of work run, on the calling thread. The
      // second raises the count to 2 and is dropped, so no cloud re-check runs in a test.
      if (spawned_++ == 0) work();  // the decision's wake-up; a re-check is only counted
    });
  }
  static const std::vector<float>& utterance() { return test::good_game_speech(); }

  testing::TempDir dir_ = testing::TempDir::create("kavrel-qwen-promote-").value();
  std::shared_ptr<QwenRuntimeState> runtime_ = std::make_shared<QwenRuntimeState>();
  std::shared_ptr<scripted::ScriptedBackend> cloud_only_;
  std::atomic<int> decisions_{0};
  std::atomic<int> spawned_{0};
};

TEST_F(PromoteTest, TheLocalDecoderComesBackAndOnlyAForcedReturnCountsAsACloudFailure) {
  struct Row {
    const char* reason;
    bool recorded_failure;
  };
  install_decoder();
  for (const Row& r : {Row{"decoder_landed", false}, Row{"cloud_lost", true}}) {
    SCOPED_TRACE(r.reason);
    // The verdict outlives a row, so it is cleared to make sure that a Failed one was recorded by
    // this row's promotion.
    av::forget_verdict();
    runtime_->publish_backend(cloud_only_);
    testing::CapturedLog log(log::Level::info);
    EXPECT_TRUE(promote(r.reason));
    EXPECT_EQ(runtime_->backend_model_id(), std::optional<std::string>("qwen3-asr-vulkan"));
    EXPECT_FALSE(runtime_->swap_in_progress.load());
    EXPECT_TRUE(log.contains(std::string("[ASR] Qwen3-ASR local decoder back (") + r.reason + ") in "));
    const av::Verdict verdict = av::cached_verdict_now();
    EXPECT_EQ(verdict.kind == av::Verdict::Kind::Failed, r.recorded_failure);
    if (r.recorded_failure) {
      EXPECT_EQ(verdict.reason, r.reason);
    }
  }
  // The model id alone does not show that the reloaded decoder works, so the backend left by the
  // last row decodes real speech and must return the generated model's transcript.
  auto backend = runtime_->pin_backend(1, true);
  ASSERT_NE(backend, nullptr);
  auto out = backend->decode(utterance(), 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, test::qwen3_decoder().transcript);
}

TEST_F(PromoteTest, AMissingBaseDecoderIsDownloadedFirst) {
  std::atomic<int> fetches{0};
  // An empty optional reports a finished download, and a string is the reason for a failed one.
  // This fetcher writes the decoder files before it reports success, so the same promote() call
  // can go on to load them.
  runtime_->set_decoder_fetcher([&](std::uint64_t) -> std::optional<std::string> {
    ++fetches;
    install_decoder();
    return std::nullopt;
  });
  EXPECT_TRUE(promote("headroom_recovered"));
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(runtime_->backend_model_id(), std::optional<std::string>("qwen3-asr-vulkan"));
}

TEST_F(PromoteTest, WithoutSessionControlsHookTheReturnIsDeferredWithItsReason) {
  struct Row {
    const char* name;
    std::function<void(PromoteTest&)> set;
    const char* line;
    bool fetched;
  };
  const Row rows[] = {
      {"refused decoder",
       [](PromoteTest& t) {
         t.install_decoder();
         model_select::set_standard_refusal("decoder too slow");
       },
       "[ASR] promotion deferred: local decoder refused (decoder too slow)", false},
      {"cloud assist applies",
       [](PromoteTest& t) {
         t.install_decoder();
         // Drops the local start preference made in SetUp. Together with the failed GPU probe this
         // withholds a decoder that is on disk.
         asr::cloud::set_route_settings({});
         asr::cloud::availability::set_gpu_probe(testing::failed_gpu());
       },
       "[ASR] promotion deferred: local decoder withheld on this hardware", false},
      {"large decoder missing",
       [](PromoteTest& t) {
         t.install_decoder();
         // The base decoder is installed, but the selected model is the large one, so the base
         // files do not satisfy the request. Without session control's hook the choice is not
         // changed to the base model.
         model_select::select_model(QWEN3_ASR_1_7B, model_select::LargeNotChosen::None,
                                    model_select::AsrRoute::Local, false);
       },
       "[ASR] promotion deferred: the large decoder is not on disk", false},
      {"no llama.cpp runtime", [](PromoteTest&) { loader::set_llama_runtime_dir("/nonexistent"); },
       "[ASR] decoder download deferred: insufficient local resources", false},
      {"download fails", [](PromoteTest&) {}, "[ASR] decoder download deferred: offline", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    // Replacing the directory removes the decoder an earlier row installed; the last two rows
    // depend on finding none.
    dir_ = testing::TempDir::create("kavrel-qwen-promote-").value();
    SetUp();
    int fetches = 0;
    // The fetcher is set again for each row because runtime_ lives on and the previous lambda
    // refers to the previous row's counter, which no longer exists.
    runtime_->set_decoder_fetcher([&](std::uint64_t) -> std::optional<std::string> {
      ++fetches;
      return "offline";
    });
    r.set(*this);
    testing::CapturedLog log(log::Level::info);
    EXPECT_FALSE(promote("headroom_recovered"));
    EXPECT_TRUE(log.contains(r.line));
    // Only the last row gets as far as the fetcher; the other four are deferred before a download
    // is tried.
    EXPECT_EQ(fetches, r.fetched ? 1 : 0);
    EXPECT_EQ(runtime_->backend(), cloud_only_) << "the cloud-only route keeps serving";
    EXPECT_FALSE(runtime_->swap_in_progress.load());
  }
}

TEST_F(PromoteTest, ARequestFromAReplacedBackendChangesNothing) {
  install_decoder();
  // Both ids equal those of cloud_only_, so only the object's identity can tell the two backends
  // apart.
  const auto other = std::make_shared<scripted::ScriptedBackend>(std::string(kCloudOnlyEngineId), "qwen3-asr-cloud-only");
  testing::CapturedLog log(log::Level::info);
  EXPECT_TRUE(loader::promote_to_local_decoder(*runtime_, "decoder_landed", other.get()));
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(runtime_->backend(), cloud_only_);

  // A download after which another switch published its own backend: no reload.
  TearDown();
  dir_ = testing::TempDir::create("kavrel-qwen-promote-").value();
  SetUp();
  runtime_->set_decoder_fetcher([&](std::uint64_t) -> std::optional<std::string> {
    // The request is still valid when the download begins and outdated when it ends. The published
    // backend therefore has to be compared again after the fetch, or the reload would overwrite
    // the other switch's result.
    runtime_->publish_backend(other);
    return std::nullopt;
  });
  EXPECT_TRUE(promote("headroom_recovered"));
  EXPECT_EQ(runtime_->backend(), other);
  EXPECT_FALSE(runtime_->swap_in_progress.load());

  // The weak form answers true once the runtime is gone.
  std::weak_ptr<QwenRuntimeState> gone;
  { gone = std::make_shared<QwenRuntimeState>(); }
  EXPECT_TRUE(loader::promote_to_local_decoder_weak(gone, "cloud_lost", cloud_only_.get()));
}

TEST_F(PromoteTest, OnceSessionControlDecidesALostCloudWithoutADecoderGoesBackToTheTierDecision) {
  hook_tier_decision();
  // The large model is selected and its decoder missing: the base model becomes current first.
  model_select::select_model(QWEN3_ASR_1_7B, model_select::LargeNotChosen::None, model_select::AsrRoute::Local, false);
  testing::CapturedLog log(log::Level::info);
  EXPECT_TRUE(promote("cloud_lost"));
  // With the hook installed a missing large decoder does not defer the promotion as it does in the
  // table above: the choice falls back to the base model and the backend is withdrawn.
  EXPECT_EQ(model_select::current_model().id, QWEN3_ASR_0_6B.id);
  EXPECT_TRUE(log.contains("[ASR] cloud-only: cloud_lost; no local decoder to load on the GPU, the tier decision picks"));
  EXPECT_FALSE(runtime_->has_backend()) << "the tier decision chooses again";
  EXPECT_FALSE(runtime_->swap_in_progress.load());
  EXPECT_TRUE(testing::eventually([&] { return decisions_.load() == 1; }));
  EXPECT_EQ(spawned_.load(), 2) << "the tier decision's wake-up and the cloud re-check";
  EXPECT_TRUE(testing::eventually([] { return tier_hook::tier_work() == 0; }));
}

}  // namespace
}  // namespace kavrel::asr::qwen
