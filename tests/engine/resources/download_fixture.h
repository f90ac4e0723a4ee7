#pragma once
// The download road against the stand-in over TLS, for the tests that drive
// resources through it: a manager core, its address manager, the download
// handler and a started downloader, with files the stand-in serves.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "devcloud/download_routes.h"
#include "engine/download/download_engine.h"
#include "engine/host/event_sink.h"
#include "engine/models/integrity.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "tests/engine/resources/fixture.h"
#include "tests/engine/resources/service_fixture.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "core/contract/events.h"

namespace kavrel::resources::testing {

using namespace std::chrono_literals;

// Remembers every state change and wakes the test.
struct StateWatch : host::EventSink {
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m);
    if (name == ::kavrel::events::kResourceStateChanged)
      states.emplace_back(payload["resource_id"].get<std::string>(), payload["new_state"]["state"].get<std::string>());
    names.emplace_back(name);
    if (name == ::kavrel::events::kResourceDownloadProgress) payloads.push_back(payload.dump());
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

inline std::string noise(std::size_t n) {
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

class DownloadRoad : public ServiceFolder {
 protected:
  void SetUp() override {
    ServiceFolder::SetUp();
    if (HasFatalFailure()) return;
    files_ = devcloud::downloads::DownloadFiles::install(cloud_->server());
    core_ = std::make_shared<ResourceManagerCore>(ResourceManagerConfig{dir_ / "base", api(), 30, true},
                                                  ManagerFolders{dir_ / "share" / "kavrel", false}, testing::rt());
    ASSERT_TRUE(core_->store().load());
    core_->set_event_sink(watch_);
    auto client = builder().build();
    ASSERT_TRUE(client);
    urls_ = std::make_shared<UrlManager>(testing::rt(), std::move(*client), core_->config().api_base_url, 30);
    handler_ = std::make_shared<ResourceDownloadHandler>(*core_, testing::rt(), urls_, signing_key());
    auto config = download::DownloadConfig::with_defaults(dir_ / "downloads");
    config.initial_backoff_ms = 20;
    config.max_backoff_ms = 200;
    config.progress_interval_ms = 20;
    auto engine = download::DownloadEngine::create(testing::rt(), std::move(config), handler_, builder());
    ASSERT_TRUE(engine) << engine.error().text();
    engine_ = std::move(*engine);
    ASSERT_TRUE(run(engine_->start()));
  }
  // The key native code must be signed with (none: native code is refused).
  virtual std::optional<crypto::PublicKey> signing_key() const { return std::nullopt; }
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
    return testing::run(download_resource(*core_, *urls_, engine_.get(), id));
  }

  std::shared_ptr<devcloud::downloads::DownloadFiles> files_;
  std::shared_ptr<ResourceManagerCore> core_;
  std::shared_ptr<UrlManager> urls_;
  std::shared_ptr<ResourceDownloadHandler> handler_;
  std::shared_ptr<download::DownloadEngine> engine_;
  std::shared_ptr<StateWatch> watch_ = std::make_shared<StateWatch>();
};

}  // namespace kavrel::resources::testing
