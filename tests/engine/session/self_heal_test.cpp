// Model self-heal over a scripted resource store and a pipeline that records
// the recognizer reloads it is asked for.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/pipeline/quiet_pipeline.h"
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/pipeline/pipeline.h"
#include "engine/resources/resource_manager.h"
#include "engine/session/self_heal.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::session::self_heal {
namespace {

using resources::AcquireError;

// Acquire answers per id (success unless scripted to fail) and records each request.
class HealStore final : public resources::UnavailableResourceManager {
 public:
  // Maps a resource id to the error text its download reports. An id that is absent succeeds, so
  // the default empty map lets all downloads through.
  explicit HealStore(std::map<std::string, std::string> failures = {}) : failures_(std::move(failures)) {}
  // Returns a copy taken under the lock, because a heal spawned on the runtime may append while a
  // test is polling.
  std::vector<resources::AcquireRequest> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }
  boost::asio::awaitable<std::expected<std::filesystem::path, AcquireError>> acquire(
      resources::AcquireRequest request) override {
    // Copied before the request is moved into the list, since both outcomes below still need the
    // id. The request is recorded before the outcome is chosen, so failed downloads show up in
    // requests() too.
    std::string id = request.id;
    {
      std::lock_guard l(m_);
      requests_.push_back(std::move(request));
    }
    if (auto it = failures_.find(id); it != failures_.end())
      co_return std::unexpected(AcquireError{AcquireError::Kind::Other, it->second});
    co_return std::filesystem::path("/models") / id;
  }

 private:
  std::map<std::string, std::string> failures_;
  mutable std::mutex m_;
  std::vector<resources::AcquireRequest> requests_;
};

// Only the recognizer reload matters here.
class ReloadPipeline final : public testing::QuietPipeline {
 public:
  // Read directly only where block_on has already run the heal to its end. Tests that spawn a heal
  // go through reloaded(), which takes the lock.
  std::vector<std::string> reloads;
  bool is_running() const override { return true; }
  bool has_recognition_engine() const override { return true; }
  bool reload_recognizers(const std::string& language) override {
    std::lock_guard l(m_);
    reloads.push_back(language);
    return true;
  }
  // The reloads so far, read while a spawned heal may still add one.
  std::vector<std::string> reloaded() const {
    std::lock_guard l(m_);
    return reloads;
  }

 private:
  mutable std::mutex m_;
};

std::unique_ptr<runtime::Runtime> make_runtime() {
  runtime::RuntimeOptions options;
  options.name = "self-heal-test";
  options.worker_threads = 2;
  return std::move(runtime::Runtime::create(options).value());
}

// Bundles what one heal needs. The pipeline step made in services() captures this object, so a
// fixture has to outlive the heals started with its services.
struct Fixture {
  std::unique_ptr<runtime::Runtime> rt = make_runtime();
  std::shared_ptr<HealStore> store;
  std::shared_ptr<ReloadPipeline> pipeline = std::make_shared<ReloadPipeline>();
  bool session_running = true;

  explicit Fixture(std::map<std::string, std::string> failures = {})
      : store(std::make_shared<HealStore>(std::move(failures))) {}

  // Each call creates a new HealedSet, so ids claimed through one result are still free in the
  // next. A test about healing only once must keep a single HealServices and reuse it.
  HealServices services() {
    HealServices s;
    s.resources = store;
    s.tasks = rt.get();
    s.healed = std::make_shared<HealedSet>();
    s.with_pipeline = [this](tier::PipelineStep step) -> boost::asio::awaitable<void> {
      // With no session running the step is dropped without an error, so the heal cannot tell from
      // this call whether the reload took place.
      if (session_running) step(*pipeline);
      co_return;
    };
    return s;
  }
};

std::vector<std::string> ids_of(const std::vector<resources::AcquireRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.id);
  return out;
}

TEST(SelfHealTest, ModelIdsFollowTheLegacyRowWholeCodeAnyCase) {
  const std::vector<std::string> ja = {"asr/zipformer-ja", "asr/zipformer-ja-fp16"};
  EXPECT_EQ(model_ids_for("ja"), ja);
  EXPECT_EQ(model_ids_for("JA"), ja);
  EXPECT_EQ(model_ids_for("de"), (std::vector<std::string>{"asr/fast-conformer-de-int8", "asr/fast-conformer-de-fp16"}));
  // These codes have no row: "ja-JP" is not cut down to "ja", and "j" does not match as a prefix.
  for (const char* none : {"pt", "ja-JP", "", "j"}) EXPECT_TRUE(model_ids_for(none).empty()) << none;
}

TEST(SelfHealTest, ModelIdsAreTheDownloadOfTheModelThatWasDamaged) {
  struct Case {
    const char* language;
    const char* model_id;
    std::vector<std::string> ids;
  };
  // An exact Whisper id decides alone and the language is ignored. Other ids fall back to the
  // language's row: "whisper_tinyx" with "en" gives the two English ids, and a Portuguese model
  // gives none because "pt" has no row.
  const std::vector<Case> cases = {
      {"en", "whisper_tiny", {"asr/whisper-tiny"}},
      {"en", "whisper_small", {"asr/whisper-small"}},
      {"pt", "whisper_base", {"asr/whisper-base"}},  // a language Whisper alone hears
      {"en", "streaming_zipformer_en_int8", {"asr/zipformer-en", "asr/zipformer-en-fp16"}},
      {"en", "whisper_tinyx", {"asr/zipformer-en", "asr/zipformer-en-fp16"}},
      {"pt", "streaming_zipformer_pt_int8", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_ids_for(c.language, c.model_id), c.ids) << c.model_id;
}

TEST(SelfHealTest, HealsEachIdOnceThenAsksForARebuild) {
  Fixture f;
  kavrel::testing::CapturedLog log(log::Level::info);
  auto services = f.services();
  const auto first = f.rt->block_on(reload_failed_model(services, "ja", model_ids_for("ja")));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  const auto requests = f.store->requests();
  ASSERT_EQ(ids_of(requests), model_ids_for("ja"));
  for (const auto& r : requests) {
    // The files on disk are the ones that just failed to load, so each request has to ask for a
    // fresh copy. The limits are two minutes for a stalled transfer and thirty for waiting in the
    // queue.
    EXPECT_TRUE(r.force_fresh);
    EXPECT_EQ(r.stall_timeout, std::chrono::seconds(120));
    EXPECT_EQ(r.queue_wait_cap, std::chrono::seconds(1800));
  }
  EXPECT_EQ(f.pipeline->reloads, std::vector<std::string>{"ja"});
  EXPECT_TRUE(log.contains("[ASR-SELFHEAL] ja failed to load; demoting and re-downloading"));
  EXPECT_TRUE(log.contains("[ASR-SELFHEAL] ja re-downloaded and recognizer reload requested"));
}

TEST(SelfHealTest, FailedDownloadsAreLoggedAndOnlyASuccessReloads) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> failures;
    bool healed;
  };
  const std::vector<Case> cases = {
      {"both fail", {{"asr/zipformer-ja", "disk full"}, {"asr/zipformer-ja-fp16", "no route"}}, false},
      {"int8 fails, fp16 back", {{"asr/zipformer-ja", "disk full"}}, true},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so that neither the claimed ids nor the recorded requests of the
    // first case reach the second.
    Fixture f(c.failures);
    kavrel::testing::CapturedLog log(log::Level::warn);
    const auto healed = f.rt->block_on(reload_failed_model(f.services(), "ja", model_ids_for("ja")));
    // One success out of two is enough: with both downloads failing the result is false with no
    // reload, with only the first failing it is true with exactly one.
    EXPECT_EQ(*healed, c.healed) << c.name;
    EXPECT_EQ(f.store->requests().size(), 2U) << c.name;  // a failure does not end the list
    for (const auto& [id, text] : c.failures)
      EXPECT_TRUE(log.contains("[ASR-SELFHEAL] re-download failed for " + id + ": " + text)) << c.name;
    EXPECT_EQ(f.pipeline->reloads.size(), c.healed ? 1U : 0U) << c.name;
  }
}

TEST(SelfHealTest, SessionEndedBeforeTheDownloadsTouchesNoEngine) {
  Fixture f;
  f.session_running = false;
  kavrel::testing::CapturedLog log(log::Level::info);
  // The result speaks for the downloads alone. Both succeed, so it is true and the closing line is
  // logged, although the step never reached the pipeline.
  EXPECT_TRUE(*f.rt->block_on(reload_failed_model(f.services(), "ja", model_ids_for("ja"))));
  EXPECT_TRUE(f.pipeline->reloads.empty());
  EXPECT_TRUE(log.contains("[ASR-SELFHEAL] ja re-downloaded and recognizer reload requested"));
}

TEST(SelfHealTest, EntrySpawnsOncePerLanguageAndIgnoresOtherPayloads) {
  Fixture f;
  auto services = f.services();
  // In turn: no language, a language that is not a string, a payload that is not an object, and a
  // language without a row. None of them may cause a download.
  for (const char* payload : {R"({"model_id": "x"})", R"({"language": 7})", R"("ja")", R"({"language": "pt"})"})
    repair_model_dirs(services, nlohmann::json::parse(payload));
  repair_model_dirs(services, nlohmann::json{{"language", "ja"}});
  repair_model_dirs(services, nlohmann::json{{"language", "JA"}});  // the same row: nothing new
  for (int i = 0; i < 2000 && f.store->requests().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Two requests are already in by now. The extra pause gives a wrongly spawned second heal time
  // to add its own, which the exact comparison below would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ids_of(f.store->requests()), model_ids_for("ja"));
  // claim() returns only the ids it newly takes, so an empty answer means both were taken before.
  EXPECT_EQ(services.healed->claim(model_ids_for("ja")), std::vector<std::string>{});
}

TEST(SelfHealTest, ADamagedWhisperFetchesWhisperAloneAndReloadsItsLanguage) {
  Fixture f;
  auto services = f.services();
  repair_model_dirs(services, nlohmann::json{{"model_id", "whisper_tiny"}, {"language", "en"}});
  // Waits for the reload rather than the request, because the reload comes after the download;
  // once it is seen, both can be checked. The loop gives up after 5000 polls of at least 1 ms.
  for (int i = 0; i < 5000 && f.pipeline->reloaded().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ids_of(f.store->requests()), std::vector<std::string>{"asr/whisper-tiny"});
  EXPECT_EQ(f.pipeline->reloaded(), std::vector<std::string>{"en"});
  // The language's own model was not the one damaged: it is still free to heal later.
  EXPECT_EQ(services.healed->claim(model_ids_for("en")), model_ids_for("en"));
}

}  // namespace
}  // namespace kavrel::session::self_heal
