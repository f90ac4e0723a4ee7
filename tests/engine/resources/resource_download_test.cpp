// The road of one resource against the stand-in over TLS: the manifest entry
// gives a vetted address, the downloader fetches it (cut and resumed), the
// finished file is checked against its SHA-256, unpacked into the entry's
// install folder, sealed and marked Ready. Unsafe entries and addresses are
// refused before anything is fetched, and a tampered download installs nothing.

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <thread>

#include "devcloud/download_routes.h"
#include "engine/download/download_engine.h"
#include "engine/host/event_sink.h"
#include "engine/models/integrity.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "tests/engine/resources/fixture.h"
#include "tests/engine/resources/service_fixture.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::resources {
namespace {

using namespace std::chrono_literals;
using devcloud::downloads::Step;
using testing::run;
namespace rec = ops::records;

// Remembers every state change and wakes the test.
struct StateWatch : host::EventSink {
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m);
    if (name == kStateChangedEvent)
      states.emplace_back(payload["resource_id"].get<std::string>(), payload["new_state"]["state"].get<std::string>());
    names.emplace_back(name);
    if (name == kDownloadProgressEvent) payloads.push_back(payload.dump());
    cv.notify_all();
  }
  // Waits for the id to reach one of the final states; its name.
  std::string wait_final(const std::string& id) {
    std::unique_lock lock(m);
    std::string found;
    cv.wait_for(lock, devcloud::testing::kWait * 3, [&] {
      for (const auto& [i, s] : states)
        if (i == id && (s == "ready" || s == "error")) found = s;
      return !found.empty();
    });
    return found;
  }
  std::vector<std::string> of(const std::string& id) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& [i, s] : states)
      if (i == id && (out.empty() || out.back() != s)) out.push_back(s);
    return out;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> states;
  std::vector<std::string> names;
  std::vector<std::string> payloads;  // of the progress events
};


std::string noise(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

class ResourceRoad : public testing::ServiceFolder {
 protected:
  void SetUp() override {
    ServiceFolder::SetUp();
    if (HasFatalFailure()) return;
    files_ = devcloud::downloads::DownloadFiles::install(cloud_->server());
    core_.emplace(ResourceManagerConfig{dir_ / "base", api(), 30, true},
                  ManagerFolders{dir_ / "share" / "kavrel", false}, testing::rt());
    ASSERT_TRUE(core_->store().load());
    core_->set_event_sink(watch_);
    auto client = builder().build();
    ASSERT_TRUE(client);
    urls_ = std::make_shared<UrlManager>(testing::rt(), std::move(*client), core_->config().api_base_url, 30);
    handler_ = std::make_shared<ResourceDownloadHandler>(*core_, testing::rt(), urls_, std::nullopt);
    auto config = download::DownloadConfig::with_defaults(dir_ / "downloads");
    config.initial_backoff_ms = 20;
    config.max_backoff_ms = 200;
    config.progress_interval_ms = 20;
    auto engine = download::DownloadEngine::create(testing::rt(), std::move(config), handler_, builder());
    ASSERT_TRUE(engine) << engine.error().text();
    engine_ = std::move(*engine);
    ASSERT_TRUE(run(engine_->start()));
  }
  // The handler refers to the core: every download ends before either goes.
  void TearDown() override {
    if (!engine_) return;
    settle();
    engine_.reset();
  }
  // What the downloads folder holds besides the downloader's per-key lock files.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& name : testing::tree(dir_ / "downloads"))
      if (!name.ends_with(".partial.lock")) out.push_back(name);
    return out;
  }
  // Waits until the downloader has let go of every download (its locks included).
  void settle() {
    const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
    while (engine_->active_count() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }

  network::ClientBuilder builder() const { return testing::loopback_builder(*cloud_); }
  std::string url(const std::string& name, const std::string& scheme = "https",
                  const std::string& host = "dl.kavrel.test") const {
    return scheme + "://" + host + ":" + std::to_string(cloud_->port()) + "/downloads/" + name;
  }
  // Serves `bytes` as `name` and puts an entry for it in the manifest.
  ResourceMetadata publish(const std::string& id, const std::string& name, const std::string& bytes,
                           std::string address = {}, ResourceCategory category = ResourceCategory::Asr) {
    files_->put(name, bytes);
    ResourceMetadata e;
    e.id = id;
    e.category = category;
    e.display_name = id;
    e.version = "1.0.0";
    e.size_bytes = bytes.size();
    e.sha256 = sha256_of(bytes);
    e.url_config = CdnUrl{address.empty() ? url(name) : address};
    auto m = core_->manifest().value_or(ResourceManifest::empty());
    m.resources[id] = e;
    core_->set_manifest(m);
    return e;
  }
  std::string sha256_of(const std::string& bytes) const {
    const auto f = dir_ / "hash.tmp";
    testing::put(f, bytes);
    return *models::integrity::hash_file(f);
  }
  std::expected<void, ResourceError> download(const std::string& id) {
    return run(download_resource(*core_, *urls_, engine_.get(), id));
  }

  std::shared_ptr<devcloud::downloads::DownloadFiles> files_;
  std::optional<ResourceManagerCore> core_;
  std::shared_ptr<UrlManager> urls_;
  std::shared_ptr<ResourceDownloadHandler> handler_;
  std::unique_ptr<download::DownloadEngine> engine_;
  std::shared_ptr<StateWatch> watch_ = std::make_shared<StateWatch>();
};

TEST_F(ResourceRoad, ArchiveCutTwiceIsVerifiedInstalledSealedAndReady) {
  const std::string model = noise(3 << 20);
  const std::string bytes = testing::zip_bytes({{"model/encoder.onnx", model}, {"model/tokens.txt", "a b c"}});
  const auto entry = publish("asr/road-model", "road-model.zip", bytes);
  files_->push("road-model.zip", Step{.cut_after = bytes.size() / 3});
  files_->push("road-model.zip", Step{.cut_after = bytes.size() / 3});
  ASSERT_TRUE(download("asr/road-model"));
  ASSERT_EQ(watch_->wait_final("asr/road-model"), "ready");
  EXPECT_EQ(watch_->of("asr/road-model"),
            (std::vector<std::string>{"pending", "downloading", "verifying", "ready"}));
  const auto install = core_->storage_layout(entry);
  EXPECT_EQ(testing::slurp(install / "encoder.onnx"), model);
  auto sidecar = models::integrity::read_sidecar(install);
  ASSERT_TRUE(sidecar && *sidecar);
  EXPECT_TRUE(models::integrity::verify_contents(**sidecar, install, entry.id));
  // The two cuts were resumed, not restarted.
  int resumed = 0;
  for (const auto& s : files_->log())
    if (s.status == 206) ++resumed;
  EXPECT_EQ(resumed, 2);
  // The download left nothing behind.
  settle();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ResourceRoad, SingleFileIsInstalledUnderItsName) {
  const std::string bytes = noise(40 << 10);
  const auto entry = publish("asr/single", "model.bin", bytes);
  // Asked twice at once: one transfer.
  auto first = testing::rt().spawn(download_resource(*core_, *urls_, engine_.get(), "asr/single"));
  auto second = testing::rt().spawn(download_resource(*core_, *urls_, engine_.get(), "asr/single"));
  auto one = first.join();
  auto two = second.join();
  ASSERT_TRUE(one && *one);
  ASSERT_TRUE(two && *two);
  ASSERT_EQ(watch_->wait_final("asr/single"), "ready");
  settle();
  EXPECT_EQ(files_->log().size(), 1u);
  const auto install = core_->storage_layout(entry);
  EXPECT_EQ(testing::tree(install), (std::vector<std::string>{".kavrel-integrity.json", "model.bin"}));
  EXPECT_EQ(testing::slurp(install / "model.bin"), bytes);
}

// The storage-roles catalogue names the speaker model's file "speaker.onnx".
TEST_F(ResourceRoad, CatalogueNamesTheInstalledFile) {
  const auto entry =
      publish("voice_profile/ecapa_tdnn_192", "ecapa_tdnn.onnx", noise(8 << 10), {}, ResourceCategory::VoiceProfile);
  ASSERT_TRUE(download(entry.id));
  ASSERT_EQ(watch_->wait_final(entry.id), "ready");
  EXPECT_EQ(testing::tree(core_->storage_layout(entry)),
            (std::vector<std::string>{".kavrel-integrity.json", "speaker.onnx"}));
}

// The downloader's reports as states and events: progress stays in memory,
// a failure is a recoverable error announced after its state change.
TEST_F(ResourceRoad, ReportsBecomeStatesAndEvents) {
  ASSERT_TRUE(testing::rt().block_on(handler_->on_started("asr/r", 100, false)));
  download::DownloadProgress p;
  p.downloaded_bytes = 40;
  p.total_bytes = 100;
  p.speed_bps = 7;
  p.percent = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(testing::rt().block_on(handler_->on_progress("asr/r", p)));
  const auto in_memory = std::get<rec::StateDownloading>(core_->get_resource("asr/r"));
  EXPECT_EQ(in_memory.downloaded_bytes, 40u);
  EXPECT_EQ(std::get<rec::StateDownloading>(*core_->store().state("asr/r")).downloaded_bytes, 0u);
  {
    std::lock_guard lock(watch_->m);
    ASSERT_FALSE(watch_->payloads.empty());
    EXPECT_EQ(watch_->payloads.back(),
              R"({"eta_seconds":null,"progress":null,"resource_id":"asr/r","speed_bps":7})");
  }
  ASSERT_TRUE(testing::rt().block_on(handler_->on_failed("asr/r", "gone", 3)));
  {
    std::lock_guard lock(watch_->m);
    ASSERT_GE(watch_->names.size(), 2u);
    EXPECT_EQ(watch_->names[watch_->names.size() - 2], "resource:state-changed");
    EXPECT_EQ(watch_->names.back(), "resource:error");
  }
  ASSERT_TRUE(testing::rt().block_on(handler_->on_cancelled("asr/r")));
  const auto cancelled = std::get<rec::StateError>(*core_->store().state("asr/r"));
  EXPECT_EQ(cancelled.message, "Download cancelled");
  EXPECT_TRUE(cancelled.recoverable);
}

TEST_F(ResourceRoad, RefusedBeforeAnythingIsFetched) {
  const std::string bytes = "plain model bytes";
  struct Case {
    const char* name;
    std::string address;
    std::string version = "1.0.0";
    std::string expected;
  };
  const Case cases[] = {
      {"plain http", url("m.bin", "http"), "1.0.0", "not an allowed https Kavrel endpoint"},
      {"foreign host", "https://downloads.example.org/m.bin", "1.0.0", "not an allowed https Kavrel endpoint"},
      {"user name", "https://user@dl.kavrel.test/m.bin", "1.0.0", "not an allowed https Kavrel endpoint"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "asr/refused-" + std::to_string(n++);
    publish(id, "m.bin", bytes, c.address);
    auto got = download(id);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find(c.expected), std::string::npos) << got.error().text();
    const auto stored = core_->store().state(id);
    ASSERT_TRUE(stored);
    auto* error = std::get_if<rec::StateError>(&*stored);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->recoverable);
  }
  // An entry the layout would quarantine (a chat pack whose path holds a "."
  // segment) is not downloaded into the quarantine: it is not downloaded at all.
  const auto bad = publish("ocr_chat/game/./x", "m.bin", bytes);
  ASSERT_NE(core_->storage_layout(bad).string().find("_rejected"), std::string::npos);
  auto got = download("ocr_chat/game/./x");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("unsafe location"), std::string::npos) << got.error().text();
  EXPECT_TRUE(files_->log().empty());
  EXPECT_FALSE(std::filesystem::exists(core_->quarantine_dir()));
}

TEST_F(ResourceRoad, ATamperedDownloadInstallsNothing) {
  const std::string bytes = noise(64 << 10);
  auto entry = publish("asr/tampered", "tampered.bin", bytes);
  // The service serves other bytes of the same length than the manifest vouches for.
  std::string other = bytes;
  other[1000] ^= 0x20;
  files_->put("tampered.bin", other);
  ASSERT_TRUE(download("asr/tampered"));
  ASSERT_EQ(watch_->wait_final("asr/tampered"), "error");
  EXPECT_FALSE(std::filesystem::exists(core_->storage_layout(entry)));
  EXPECT_TRUE(std::holds_alternative<rec::StateError>(core_->get_resource("asr/tampered")));

  // Native code whose bytes match their digest but carry no signature by the
  // signing key is not installed either.
  const std::string library = noise(32 << 10);
  const auto native = publish("runtime/unsigned-lib", "libunsigned.so", library, {}, ResourceCategory::Runtime);
  ASSERT_TRUE(download(native.id));
  ASSERT_EQ(watch_->wait_final(native.id), "error");
  const StateRecord final_state = core_->get_resource(native.id);
  auto* error = std::get_if<rec::StateError>(&final_state);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("signature"), std::string::npos) << error->message;
  EXPECT_EQ(testing::tree(core_->storage_layout(native)), std::vector<std::string>{});
  settle();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavrel::resources
