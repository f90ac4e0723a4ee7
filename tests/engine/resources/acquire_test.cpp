// Acquisition against the stand-in over TLS: a resource that is not installed
// is downloaded, verified, installed and answered by its path; an installed,
// sealed copy is answered without a download; a copy that lost its files is
// fetched again; a stalled download ends with the stall limit's error while
// background requests never wait; two acquisitions of one id cause one download.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "devcloud/resource_routes.h"
#include "engine/resources/manifest_fetch.h"
#include "engine/resources/resource_acquire.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/engine/resources/signed_seal.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/support/common/build_doors.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::resources {
namespace {

namespace rec = ops::records;
using namespace std::chrono_literals;
using devcloud::downloads::Step;
using testing::noise;
using testing::run;

class Acquire : public testing::DownloadRoad {
 protected:
  void SetUp() override {
    DownloadRoad::SetUp();
    if (HasFatalFailure()) return;
    slot_ = std::make_shared<ResourceManagerSlot>(ManagerParts{core_, urls_, engine_, nullptr});
  }
  AcquireSpec spec(const std::string& id) const {
    AcquireSpec s;
    s.resource_id = id;
    s.stall_timeout = 30s;
    s.queue_wait_cap = 60s;
    s.manager = slot_;
    return s;
  }
  std::size_t requests() const { return files_->log().size(); }

  std::shared_ptr<ResourceManagerSlot> slot_;
};

TEST_F(Acquire, DownloadsInstallsAndThenAnswersTheInstalledCopy) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string model = noise(256 << 10);
  const auto entry =
      publish("asr/acquired", "acquired.zip", testing::zip_bytes({{"m/encoder.onnx", model}, {"m/tokens.txt", "a"}}));
  const auto install = core_->storage_layout(entry);

  auto first = run(acquire(spec(entry.id)));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->path, install);
  EXPECT_TRUE(first->fetched);
  EXPECT_TRUE(std::holds_alternative<rec::StateReady>(core_->get_resource(entry.id)));
  EXPECT_EQ(testing::slurp(install / "encoder.onnx"), model);
  auto sidecar = models::integrity::read_sidecar(install);
  ASSERT_TRUE(sidecar && *sidecar);
  EXPECT_EQ(requests(), 1u);

  // Installed and sealed: answered at once, with the sidecar check and the loader's own.
  auto s = spec(entry.id);
  s.verify_integrity = true;
  s.loader_check = std::make_shared<const std::function<bool(const std::filesystem::path&)>>(
      [](const std::filesystem::path& p) { return std::filesystem::exists(p / "encoder.onnx"); });
  auto again = run(acquire(s));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->path, install);
  EXPECT_FALSE(again->fetched);
  EXPECT_EQ(requests(), 1u);

  // The background forms see it ready and submit nothing.
  EXPECT_EQ(run(queue_acquire(slot_, entry.id)), QueueOutcome::AlreadyReady);
  EXPECT_EQ(run(acquire_in_background(slot_, entry.id)), false);

  // A copy that lost a file on disk fails its sidecar check and is fetched again.
  std::filesystem::resize_file(install / "encoder.onnx", model.size() - 1);
  EXPECT_TRUE(integrity_failed(*core_, entry.id));
  auto repaired = run(acquire(s));
  ASSERT_TRUE(repaired) << repaired.error().text;
  EXPECT_TRUE(repaired->fetched);
  EXPECT_EQ(testing::slurp(install / "encoder.onnx"), model);
  EXPECT_EQ(requests(), 2u);

  // The session layer's interface answers the same path.
  AcquiringResourceManager manager(slot_);
  AcquireRequest request;
  request.id = entry.id;
  auto path = run(manager.acquire(std::move(request)));
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, install);
  auto record = manager.get_resource(entry.id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state.kind, ResourceState::Kind::Ready);
  EXPECT_EQ(record->installed_path, install);
  EXPECT_EQ(requests(), 2u);
}

// Native code on the road of a build that trusts a key: the service signs each
// download and the listing of what it installs.
class AcquireNative : public Acquire {
 protected:
  std::optional<crypto::PublicKey> signing_key() const override { return key_.public_key(); }
  testing::KeyPair key_;
};

// A runtime sealed without the service's signature of its contents (as
// installs before that signature existed were) cannot load, so acquiring it
// fetches it again; once sealed with the signature it is answered as installed.
TEST_F(AcquireNative, AnInstallSealedWithoutTheContentsSignatureIsFetchedAgain) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string library = "\x7f" "ELF" + noise(32 << 10);
  const std::string archive = testing::zip_bytes({{"rt/libsigned.so", library}});
  auto entry = publish("runtime/signed-rt", "signed-rt.zip", archive, {}, ResourceCategory::Runtime);
  testing::sign_native(entry, key_, archive, "libsigned.so", library);
  auto m = *core_->manifest();
  m.resources[entry.id] = entry;
  core_->set_manifest(m);
  const auto install = core_->storage_layout(entry);

  auto first = run(acquire(spec(entry.id)));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->fetched);
  auto seal = models::integrity::read_sidecar(install);
  ASSERT_TRUE(seal && *seal);
  EXPECT_EQ((*seal)->signature, entry.contents_signature);
  EXPECT_FALSE(integrity_failed(*core_, entry.id));

  // The same files sealed without the signature.
  ASSERT_TRUE(models::integrity::seal(install, entry.id, entry.version));
  EXPECT_TRUE(integrity_failed(*core_, entry.id));
  auto s = spec(entry.id);
  s.verify_integrity = true;
  auto again = run(acquire(s));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->fetched);
  EXPECT_EQ(requests(), 2u);
  seal = models::integrity::read_sidecar(install);
  ASSERT_TRUE(seal && *seal);
  EXPECT_EQ((*seal)->signature, entry.contents_signature);
  EXPECT_FALSE(integrity_failed(*core_, entry.id));
}

TEST_F(Acquire, FailuresReachTheCaller) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  publish("asr/present", "present.bin", noise(4 << 10));
  // Not published: the manifest's answer, and nothing is asked of the service.
  auto absent = run(acquire(spec("asr/absent")));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, AcquireError::Kind::NotFoundInManifest);
  EXPECT_EQ(absent.error().text, "Resource asr/absent not found in manifest");
  EXPECT_EQ(run(queue_acquire(slot_, "asr/absent")).error().kind, AcquireError::Kind::NotFoundInManifest);

  // The manager not initialised yet.
  auto empty = std::make_shared<ResourceManagerSlot>();
  auto s = spec("asr/present");
  s.manager = empty;
  EXPECT_EQ(run(acquire(s)).error().kind, AcquireError::Kind::NotInitialized);
  EXPECT_EQ(run(current_state(empty, "asr/present")), std::nullopt);
  EXPECT_EQ(requests(), 0u);

  // The service serves other bytes than the manifest vouches for.
  const std::string bytes = noise(16 << 10);
  publish("asr/bad-bytes", "bad.bin", bytes);
  std::string other = bytes;
  other[10] ^= 1;
  files_->put("bad.bin", other);
  auto bad = run(acquire(spec("asr/bad-bytes")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AcquireError::Kind::DownloadFailed);
  EXPECT_TRUE(bad.error().text.starts_with("Resource asr/bad-bytes download failed: ")) << bad.error().text;
  EXPECT_TRUE(std::holds_alternative<rec::StateError>(core_->get_resource("asr/bad-bytes")));
}

TEST_F(Acquire, AStalledDownloadEndsWithTheStallLimitAndBackgroundRequestsNeverWait) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string bytes = noise(512 << 10);
  publish("asr/stalled", "stalled.bin", bytes);
  // The service sends a part and then holds the rest back far beyond the limit.
  files_->push("stalled.bin", Step{.stall_after = 64 << 10, .stall_for = 60s});

  // Submitted in the background: answered while the transfer is still under way.
  auto queued = run(acquire_in_background(slot_, "asr/stalled"));
  ASSERT_TRUE(queued) << queued.error().text;
  EXPECT_TRUE(*queued);
  EXPECT_FALSE(std::holds_alternative<rec::StateReady>(core_->get_resource("asr/stalled")));
  EXPECT_EQ(run(queue_acquire(slot_, "asr/stalled")), QueueOutcome::AlreadyInProgress);

  // An acquisition waits for that download (submitting nothing) and gives up
  // once nothing has moved for longer than its limit.
  auto s = spec("asr/stalled");
  s.stall_timeout = 1s;
  auto got = run(acquire(s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AcquireError::Kind::Timeout);
  EXPECT_TRUE(got.error().text.starts_with("Timeout waiting for resource asr/stalled (")) << got.error().text;
  EXPECT_NE(got.error().text.find("s without progress, state Downloading "), std::string::npos) << got.error().text;
  EXPECT_EQ(requests(), 1u);
  // The download itself is not cancelled by the time-out.
  EXPECT_EQ(engine_->active_count(), 1u);
  ASSERT_TRUE(run(engine_->cancel("asr/stalled")));
}

// A caller that no longer waits withdraws its acquisition: it ends at its next look and lets go
// of the id, while the transfer it submitted runs on; one withdrawn before its turn never starts.
TEST_F(Acquire, AWithdrawnAcquisitionEndsAndLetsGoOfTheIdWhileItsDownloadRunsOn) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  publish("asr/withdrawn", "withdrawn.bin", noise(256 << 10));
  files_->push("withdrawn.bin", Step{.stall_after = 16 << 10, .stall_for = 60s});
  const runtime::CancellationToken withdrawn;
  auto s = spec("asr/withdrawn");
  s.withdrawn = withdrawn;
  auto waiting = testing::rt().spawn(acquire(s));
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  while (!std::holds_alternative<rec::StateDownloading>(core_->get_resource("asr/withdrawn")) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::holds_alternative<rec::StateDownloading>(core_->get_resource("asr/withdrawn")));

  withdrawn.cancel();
  auto ended = waiting.join();
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ((*ended).error().text, "Resource asr/withdrawn: Operation cancelled");
  EXPECT_TRUE(std::holds_alternative<rec::StateDownloading>(core_->get_resource("asr/withdrawn")));
  EXPECT_EQ(engine_->active_count(), 1u);
  // The id is free again: an acquisition that may not queue behind another gets it.
  auto next = spec("asr/withdrawn");
  next.skip_if_in_flight = true;
  next.stall_timeout = 0s;
  auto got = run(acquire(next));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AcquireError::Kind::Timeout) << got.error().text;
  // Already withdrawn when its turn comes: it ends without a look.
  auto late = run(acquire(s));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "Resource asr/withdrawn: Operation cancelled");
  EXPECT_EQ(requests(), 1u);
  ASSERT_TRUE(run(engine_->cancel("asr/withdrawn")));
}

TEST_F(Acquire, TwoAcquisitionsOfOneIdAtOnceDownloadOnce) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const auto entry = publish("asr/wanted-twice", "twice.bin", noise(128 << 10));
  // Both ask for a fresh copy: the one that waited finds the copy the first
  // one just fetched and takes it instead of fetching again.
  auto s = spec(entry.id);
  s.force_redownload = true;
  auto first = testing::rt().spawn(acquire(s));
  auto second = testing::rt().spawn(acquire(s));
  auto one = first.join();
  auto two = second.join();
  ASSERT_TRUE(one && *one) << (one && !*one ? (*one).error().text : "");
  ASSERT_TRUE(two && *two) << (two && !*two ? (*two).error().text : "");
  EXPECT_EQ((*one)->path, core_->storage_layout(entry));
  EXPECT_EQ((*two)->path, (*one)->path);
  EXPECT_NE((*one)->fetched, (*two)->fetched);
  EXPECT_EQ(requests(), 1u);

}

// A resource already on its way is waited for without a submission; another
// acquisition that may not queue is refused while the first holds the id.
TEST_F(Acquire, OneOnItsWayIsWaitedForAndAnotherMayBeRefused) {
  publish("asr/held", "held.bin", noise(4 << 10));
  core_->set_state_in_memory("asr/held", rec::StatePending{json::Timestamp::now()});
  const kavrel::testing::CapturedLog log(log::Level::info);
  auto holder = testing::rt().spawn(acquire(spec("asr/held")));
  // It has looked and waits for the download on its way (which fails later): from here on it holds
  // the id, and had the failure come before it looked, it would rightly have fetched it itself.
  bool waits = false;
  for (const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
       !waits && std::chrono::steady_clock::now() < until;) {
    waits = log.contains("[ACQUIRE] asr/held is already on its way");
    if (!waits) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waits);

  auto s = spec("asr/held");
  s.skip_if_in_flight = true;
  s.queue_wait_cap = 0s;  // should it get the id first, it gives up after one look
  std::optional<AcquireError> refused;
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  while (!refused && std::chrono::steady_clock::now() < until) {
    auto got = run(acquire(s));
    ASSERT_FALSE(got);
    if (got.error().kind == AcquireError::Kind::AlreadyBeingAcquired) refused = got.error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "Resource asr/held is already being acquired");

  core_->set_state_in_memory("asr/held", rec::StateError{"connection reset", true});
  auto held = holder.join();
  ASSERT_TRUE(held && !*held);
  EXPECT_EQ((*held).error().kind, AcquireError::Kind::DownloadFailed);
  EXPECT_EQ((*held).error().text, "Resource asr/held download failed: connection reset (recoverable=true)");
  EXPECT_EQ(requests(), 0u);
}

// The address request of a submission goes to the service, which may be slow
// and is retried: the manager stays free for its other users meanwhile.
TEST_F(Acquire, TheManagerIsNotHeldWhileTheServiceIsAskedForAnAddress) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string bytes = noise(8 << 10);
  auto entry = publish("asr/addressed", "addressed.bin", bytes);
  entry.url_config = ServerGeneratedUrl{"/api/v1/resources/url"};
  auto m = *core_->manifest();
  m.resources[entry.id] = entry;
  core_->set_manifest(m);
  testing::HeldAnswer held;
  cloud_->server().route("GET", "/api/v1/resources/url", [&](const devcloud::Request&) {
    held.hold();
    return devcloud::json_response(200, nlohmann::json{{"url", url("addressed.bin")}, {"expires_at", nullptr}}.dump());
  });
  auto acquiring = testing::rt().spawn(acquire(spec(entry.id)));
  ASSERT_TRUE(held.asked());
  // The service has not answered yet: the slot can be taken.
  const bool free = slot_->try_lock().has_value();
  held.release();
  EXPECT_TRUE(free);
  auto got = acquiring.join();
  ASSERT_TRUE(got && *got) << (got && !*got ? (*got).error().text : "");
  EXPECT_TRUE((*got)->fetched);
}

// The session layer's plain queries are asked on the runtime's workers too (the readiness the
// pages poll). There they never wait for the slot: with the slot handed on to a task that awaits
// it and needs a worker to go on, a worker waiting for the slot held the only thread that task
// could run on, and nothing ran again. Run on a runtime of one worker, where that is certain.
boost::asio::awaitable<void> take_slot(std::shared_ptr<ResourceManagerSlot> slot, std::atomic<bool>* asking) {
  asking->store(true);
  auto guard = co_await slot->lock();
}

boost::asio::awaitable<void> ask_record(const AcquiringResourceManager* manager, std::string id,
                                        std::optional<ResourceRecord>* answer) {
  *answer = manager->get_resource(id);
  co_return;
}

bool within(std::chrono::seconds bound, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(Acquire, APlainQueryOnAWorkerNeverStopsTheTaskTheSlotGoesToNext) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const auto entry = publish("asr/queried", "queried.zip", testing::zip_bytes({{"m/encoder.onnx", noise(4 << 10)}}));
  auto installed = run(acquire(spec(entry.id)));
  ASSERT_TRUE(installed) << installed.error().text;
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"one-worker", 1, "", 2, 1000ms});
  ASSERT_TRUE(rt);
  for (const bool seen_before : {false, true}) {
    SCOPED_TRACE(seen_before ? "the manager's parts seen before" : "the first query");
    AcquiringResourceManager manager(slot_);
    if (seen_before) {
      ASSERT_TRUE(manager.get_resource(entry.id));
    }
    std::optional<ResourceManagerSlot::Guard> held;
    held.emplace(slot_->lock_blocking());
    std::atomic<bool> asking{false};
    auto next = (*rt)->spawn(take_slot(slot_, &asking));
    ASSERT_TRUE(within(30s, [&] { return asking.load(); }));
    // Queued on the one worker after the task that waits for the slot.
    std::optional<ResourceRecord> answer;
    auto query = (*rt)->spawn(ask_record(&manager, entry.id, &answer));
    held.reset();
    ASSERT_TRUE(within(60s, [&] { return next.is_finished() && query.is_finished(); }))
        << "the worker never came back";
    if (seen_before) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->state.kind, ResourceState::Kind::Ready);
    }
  }
}

// The service's manifest naming one resource, "asr/synced", and the sync that fetches it.
class AcquireUnknown : public Acquire {
 protected:
  void SetUp() override {
    Acquire::SetUp();
    if (HasFatalFailure()) return;
    service_ = devcloud::resources::ManifestService::install(cloud_->server());
    const std::string bytes = noise(8 << 10);
    files_->put("synced.bin", bytes);
    const nlohmann::json entry = {{"id", "asr/synced"},
                                  {"category", "asr"},
                                  {"display_name", "synced"},
                                  {"description", "d"},
                                  {"version", "1.0.0"},
                                  {"size_bytes", bytes.size()},
                                  {"sha256", sha256_of(bytes)},
                                  {"url_config", {{"type", "cdn"}, {"url", url("synced.bin")}}},
                                  {"updated_at", "2026-03-01T00:00:00Z"}};
    service_->publish(nlohmann::json{{"version", 1},
                                     {"generated_at", "2026-03-01T00:00:00Z"},
                                     {"schema_version", 1},
                                     {"resources", {{"asr/synced", entry}}}}
                          .dump());
    auto client = builder().build();
    ASSERT_TRUE(client);
    ManifestFetcherConfig config;
    config.api_base = api();
    config.use_delta_sync = false;
    config.retry_delay_ms = 5;
    config.signing_key = crypto::parse_public_key(service_->public_key()).value();
    fetcher_ = std::make_shared<ManifestFetcher>(testing::rt(), std::move(*client), std::move(config));
    sync_ = std::make_shared<ManifestSync>(*core_, *fetcher_);
    synced_slot_ = std::make_shared<ResourceManagerSlot>(ManagerParts{core_, urls_, engine_, sync_});
    ASSERT_FALSE(core_->manifest());
    forget_acquire_sync_time();
  }
  AcquireSpec unknown(const std::string& id) const {
    auto s = spec(id);
    s.manager = synced_slot_;
    s.sync_manifest_if_unknown = true;
    return s;
  }

  std::shared_ptr<devcloud::resources::ManifestService> service_;
  std::shared_ptr<ManifestFetcher> fetcher_;
  std::shared_ptr<ManifestSync> sync_;
  std::shared_ptr<ResourceManagerSlot> synced_slot_;
};

// An id the manager has never heard of makes the acquisition sync the
// manifest from the service (signed), then download what it now names; a
// second unknown id right after causes no second sync.
TEST_F(AcquireUnknown, AnUnknownIdSyncsTheManifestOnceAndIsThenDownloaded) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  auto got = run(acquire(unknown("asr/synced")));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->fetched);
  EXPECT_TRUE(std::holds_alternative<rec::StateReady>(core_->get_resource("asr/synced")));
  EXPECT_EQ(service_->log().size(), 1u);

  auto absent = run(acquire(unknown("asr/unpublished")));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, AcquireError::Kind::NotFoundInManifest);
  EXPECT_EQ(service_->log().size(), 1u);
}

// An acquisition that finds another sync on its way (the start-up sync, its answer slow) waits for
// it and then downloads what the manifest names, instead of failing at once for a manifest that
// is still coming.
TEST_F(AcquireUnknown, AnUnknownIdWaitsForASyncAlreadyRunning) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  std::mutex m;
  std::condition_variable cv;
  bool held = true, asked = false;
  auto service = service_;
  cloud_->server().route("GET", std::string(devcloud::resources::kManifestPath), [&, service](const auto& r) {
    {
      std::unique_lock lock(m);
      asked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
    }
    return service->answer(r);
  });
  const auto release = [&] {
    std::lock_guard lock(m);
    held = false;
    cv.notify_all();
  };
  std::thread running([&] { (void)run(sync_->sync_manifest()); });
  bool sync_asked = false;
  {
    std::unique_lock lock(m);
    sync_asked = cv.wait_for(lock, 30s, [&] { return asked; });
  }
  if (!sync_asked) {
    release();
    running.join();
    FAIL() << "the running sync never asked the service";
  }
  kavrel::testing::CapturedLog log(log::Level::info);
  std::optional<std::expected<AcquireOutcome, AcquireError>> got;
  std::thread acquiring([&] { got = run(acquire(unknown("asr/synced"))); });
  bool waits = false;
  for (int i = 0; i < 3000 && !waits; ++i) {
    waits = log.contains("[ACQUIRE] a manifest sync is running; asr/synced waits for it before syncing");
    if (!waits) std::this_thread::sleep_for(10ms);
  }
  release();
  running.join();
  acquiring.join();
  EXPECT_TRUE(waits);
  ASSERT_TRUE(got && *got) << (got ? got->error().text : "no answer");
  EXPECT_TRUE((*got)->fetched);
  EXPECT_TRUE(std::holds_alternative<rec::StateReady>(core_->get_resource("asr/synced")));
}

}  // namespace
}  // namespace kavrel::resources
