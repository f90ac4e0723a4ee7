// The "resource." operations on an engine whose manager talks to the stand-in
// over TLS: initialisation fills the engine's slot once; the manifest is
// synced, listed and described; a resource is queued, downloaded, installed
// and verified against what was installed; storage, clean-up, acquisition and
// cancellation answer their records; argument and manager errors keep their
// codes, messages and details.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "devcloud/download_routes.h"
#include "devcloud/resource_routes.h"
#include "engine/engine.h"
#include "engine/host/event_sink.h"
#include "engine/ops/handlers/resource.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_error.h"
#include "engine/resources/resource_operations.h"
#include "engine/resources/resource_store.h"
#include "tests/engine/resources/service_fixture.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/support/common/build_doors.h"
#include "core/contract/events.h"

namespace kavrel::resources {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using ops::OpErrorCode;
using ops::OpResult;

// Every event the engine sends its host, and a wait for a resource's state.
struct Host : host::EventSink {
  void emit(std::string_view name, const kavrel::json::Value& payload) override {
    std::unique_lock lock(m);
    events.emplace_back(std::string(name), payload);
    cv.notify_all();
    // A held state change keeps its sender waiting until released.
    if (name == ::kavrel::events::kResourceStateChanged && hold) {
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
  }
  void release() {
    std::lock_guard lock(m);
    hold = false;
    cv.notify_all();
  }
  bool wait_held() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, devcloud::testing::kWait, [&] { return held; });
  }
  bool hold = false;
  bool held = false;
  // Waits until `id` has reached `state` through a state change (more than `seen` times).
  bool wait_state(const std::string& id, const std::string& state, std::size_t seen = 0) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, devcloud::testing::kWait * 3, [&] { return count_locked(id, state) > seen; });
  }
  // How often `id` has reached `state`.
  std::size_t count(const std::string& id, const std::string& state) {
    std::lock_guard lock(m);
    return count_locked(id, state);
  }
  std::size_t count_locked(const std::string& id, const std::string& state) const {
    std::size_t n = 0;
    for (const auto& [name, p] : events)
      if (name == ::kavrel::events::kResourceStateChanged && p["resource_id"] == id && p["new_state"]["state"] == state) ++n;
    return n;
  }
  std::vector<Json> of(std::string_view name) {
    std::lock_guard lock(m);
    std::vector<Json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
};

boost::asio::awaitable<ManagerParts> parts_of(std::shared_ptr<engine::Engine> engine) {
  auto guard = co_await engine->resource_slot()->lock();
  ManagerParts parts = **guard;
  co_return parts;
}

struct Published {
  std::string id;
  std::string bytes;
};

class ResourceOps : public testing::ServiceFolder {
 protected:
  void SetUp() override {
    ServiceFolder::SetUp();
    if (HasFatalFailure()) return;
    manifests_ = devcloud::resources::ManifestService::install(cloud_->server());
    files_ = devcloud::downloads::DownloadFiles::install(cloud_->server());
    engine_ = make_engine();
  }
  void TearDown() override {
    // Downloads refer to the manager: they end before the engine goes.
    if (engine_) {
      auto slot = engine_->resource_slot();
      auto parts = slot->lock_blocking();
      if (parts->has_value() && (*parts)->engine) {
        const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait * 2;
        while ((*parts)->engine->active_count() > 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(5ms);
      }
    }
  }

  std::shared_ptr<engine::Engine> make_engine() {
    engine::EngineParts parts;
    parts.events = host_;
    auto services = std::make_shared<ManagerServices>();
    services->http = testing::loopback_builder(*cloud_);
    services->signing_key = crypto::parse_public_key(manifests_->public_key()).value();
    services->folders = ManagerFolders{dir_ / "share" / "kavrel", false};
    parts.resource_services = std::move(services);
    return std::make_shared<engine::Engine>(std::move(parts), testing::rt());
  }

  OpResult op(std::string name, Json args = Json::object(), std::shared_ptr<engine::Engine> engine = nullptr) {
    auto task = [](std::string n, Json a, std::shared_ptr<engine::Engine> e) -> boost::asio::awaitable<OpResult> {
      OpResult r = co_await ops::resource::handle(a, std::move(e), n);
      co_return r;
    };
    return testing::run(task(std::move(name), std::move(args), engine ? std::move(engine) : engine_));
  }
  Json ok(std::string name, Json args = Json::object()) {
    auto r = op(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error().to_json_text();
    return r ? *r : Json();
  }
  Json error(std::string name, Json args = Json::object(), std::shared_ptr<engine::Engine> engine = nullptr) {
    auto r = op(name, std::move(args), std::move(engine));
    EXPECT_FALSE(r) << name << ": " << (r ? r->dump() : "");
    return r ? Json() : r.error().to_value();
  }
  void initialize() { ASSERT_EQ(ok("resource.initialize", init_args()), Json({{"initialized_now", true}})); }
  Json init_args() const { return Json{{"base_dir", (dir_ / "base").string()}, {"api_base_url", api()}}; }
  std::string url(const std::string& name) const {
    return "https://dl.kavrel.test:" + std::to_string(cloud_->port()) + "/downloads/" + name;
  }
  static std::string sha256_hex(const std::string& bytes) {
    const auto f = std::filesystem::temp_directory_path() / ("kavrel-ops-hash-" + std::to_string(::getpid()));
    testing::put(f, bytes);
    auto digest = models::integrity::hash_file(f);
    std::filesystem::remove(f);
    return *digest;
  }
  // Serves each resource as a ZIP (or as `name` when given) and publishes a
  // manifest of version `version` listing them.
  // `files` names the served file of an id instead.
  void publish(std::uint32_t version, const std::vector<Published>& resources, bool upper_case_digest = false,
               const std::map<std::string, std::string>& files = {}) {
    Json entries = Json::object();
    for (const auto& r : resources) {
      const std::string file =
          files.contains(r.id) ? files.at(r.id) : r.id.substr(r.id.find('/') + 1) + ".zip";
      files_->put(file, r.bytes);
      std::string sha = sha256_hex(r.bytes);
      if (upper_case_digest)
        for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      entries[r.id] = {{"id", r.id},
                       {"category", r.id.substr(0, r.id.find('/'))},
                       {"display_name", "Model " + r.id},
                       {"description", "d"},
                       {"version", "1.0.0"},
                       {"size_bytes", r.bytes.size()},
                       {"sha256", sha},
                       {"url_config", {{"type", "cdn"}, {"url", url(file)}}},
                       {"updated_at", "2026-03-01T00:00:00Z"}};
    }
    manifests_->publish(Json{{"version", version},
                             {"generated_at", "2026-03-01T00:00:00Z"},
                             {"schema_version", 1},
                             {"resources", entries}}
                            .dump());
  }
  std::filesystem::path install_path(const std::string& id) { return ok("resource.path", {{"resource_id", id}}); }
  // Queues the download and waits for Ready.
  void install(const std::string& id) {
    const std::size_t before = host_->count(id, "ready");
    ASSERT_EQ(ok("resource.queue_download", {{"resource_id", id}}), true);
    ASSERT_TRUE(host_->wait_state(id, "ready", before)) << id;
  }

  std::shared_ptr<devcloud::resources::ManifestService> manifests_;
  std::shared_ptr<devcloud::downloads::DownloadFiles> files_;
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
  std::shared_ptr<engine::Engine> engine_;
};

std::string model_zip(const std::string& seed) {
  return testing::zip_bytes({{"m/encoder.onnx", testing::noise(200 << 10) + seed}, {"m/tokens.txt", "a b " + seed}});
}

TEST_F(ResourceOps, InitializeFillsTheSlotOnceAndALaterOneChangesNothing) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const Json not_initialized = {{"code", "not_ready"}, {"message", "ResourceManager not initialized"}};
  EXPECT_EQ(ok("resource.is_initialized"), false);
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"resource.state", {{"resource_id", "asr/a"}}},
           {"resource.sync_manifest", nullptr},
           {"resource.storage_usage", nullptr},
           {"resource.verify", {{"resource_id", "asr/a"}}},
           {"resource.acquire", {{"resource_id", "asr/a"}}},
           {"resource.prefetch", {{"resource_id", "asr/a"}}}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error(name, args), not_initialized);
  }
  // A refused API base leaves the slot empty; a later call may try again.
  EXPECT_EQ(error("resource.initialize", {{"base_dir", (dir_ / "base").string()}, {"api_base_url", "http://x.example"}}),
            Json({{"code", "invalid_args"},
                  {"message", R"(api_base "http://x.example" is not allowed: use https:// on kavrel.test or a )"
                              R"(subdomain, or http(s):// on localhost, 127.0.0.1 or [::1])"}}));
  EXPECT_EQ(ok("resource.is_initialized"), false);
  // A store that cannot be opened (a file where its folder goes): the manager is dropped.
  testing::put(dir_ / "blocked" / "store", "not a folder");
  const Json failed = error("resource.initialize", {{"base_dir", (dir_ / "blocked").string()}, {"api_base_url", api()}});
  EXPECT_EQ(failed["code"], "engine");
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("Storage error: Failed to create store dir: ")) << failed;
  EXPECT_EQ(ok("resource.is_initialized"), false);

  initialize();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "base" / "store"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "base" / "downloads"));
  EXPECT_EQ(ok("resource.initialize", {{"base_dir", "/elsewhere"}, {"api_base_url", "http://x.example"}}),
            Json({{"initialized_now", false}}));
  EXPECT_EQ(ok("resource.is_initialized"), true);
  EXPECT_EQ(ok("resource.state", {{"resource_id", "../x"}}), Json({{"state", "unknown"}}));
  EXPECT_EQ(ok("resource.all"), Json::array());
  EXPECT_EQ(ok("resource.by_category", {{"category", "asr"}}), Json::array());
  EXPECT_EQ(ok("resource.storage_usage"),
            Json({{"total_bytes", 0}, {"by_category", Json::object()}, {"resource_count", 0}, {"partial_bytes", 0}}));
}

// The start-up work runs outside the slot's lock: while it is held up (here in a
// state change it announces), the session layer's queries answer at once.
TEST_F(ResourceOps, TheSessionLayerDoesNotWaitForAnInitialisation) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  {
    ResourceStore store(dir_ / "base" / "store", testing::rt());
    ASSERT_TRUE(store.load());
    StateRecord interrupted = ops::records::StateDownloading{0.5f, 0, 1, 2};
    ASSERT_TRUE(testing::run(store.set_state("asr/interrupted", std::move(interrupted))));
  }
  host_->hold = true;
  auto task = [](std::shared_ptr<engine::Engine> e, Json args) -> boost::asio::awaitable<OpResult> {
    OpResult r = co_await ops::resource::handle(args, std::move(e), "resource.initialize");
    co_return r;
  };
  auto initializing = testing::rt().spawn(task(engine_, init_args()));
  ASSERT_TRUE(host_->wait_held());

  AcquiringResourceManager port(engine_->resource_slot());
  std::promise<bool> answered;
  std::thread asker([&] { answered.set_value(!port.get_resource("asr/interrupted").has_value()); });
  auto answer = answered.get_future();
  const bool in_time = answer.wait_for(devcloud::testing::kWait) == std::future_status::ready;
  host_->release();
  asker.join();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(answer.get());  // not filled yet: no such resource
  auto done = initializing.join();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(ok("resource.is_initialized"), true);
}

TEST_F(ResourceOps, ArgumentsAreReadBeforeAnythingElse) {
  struct Case {
    std::string name;
    Json args;
    std::string message;
  };
  const Case cases[] = {
      {"resource.initialize", Json::object(), "missing field `base_dir`"},
      {"resource.initialize", {{"base_dir", "/b"}, {"timeout_seconds", -1}},
       "invalid value: integer `-1`, expected u64"},
      {"resource.state", {{"resource_id", "asr/a"}, {"id", "x"}},
       "unknown field `id`, expected `resource_id`"},
      {"resource.download_order", {{"resource_ids", "asr/a"}},
       "invalid type: string \"asr/a\", expected a sequence"},
      {"resource.queue_download", {{"resource_id", "asr/a"}, {"allow_mt", "no"}},
       "invalid type: string \"no\", expected a boolean"},
      {"resource.acquire", {{"resource_id", "asr/a"}, {"stall_timeout_secs", -5}},
       "invalid value: integer `-5`, expected u64"},
      {"resource.by_category", Json::object(), "missing field `category`"},
  };
  // Not initialised: the argument error comes first all the same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(error(c.name, c.args), Json({{"code", "invalid_args"}, {"message", c.message}}));
  }
  EXPECT_EQ(error("resource.no_such_thing"),
            Json({{"code", "unknown_op"}, {"message", "unknown operation 'resource.no_such_thing'"}}));
}

TEST_F(ResourceOps, SyncListDownloadAndVerifyWhatWasInstalled) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  initialize();
  publish(3, {{"asr/alpha", model_zip("a")}, {"mt/beta", model_zip("b")}});
  EXPECT_EQ(ok("resource.sync_manifest"),
            Json({{"has_changes", true}, {"added_count", 2}, {"updated_count", 0}, {"removed_count", 0}}));
  EXPECT_EQ(ok("resource.sync_manifest"),
            Json({{"has_changes", false}, {"added_count", 0}, {"updated_count", 0}, {"removed_count", 0}}));

  EXPECT_EQ(ok("resource.all").size(), 2u);
  const Json asr = ok("resource.by_category", {{"category", "  asr\t"}});
  ASSERT_EQ(asr.size(), 1u);
  EXPECT_EQ(ok("resource.by_category", {{"category", "ASR"}}), Json::array()) << "case counts: \"other\"";
  EXPECT_EQ(asr[0]["id"], "asr/alpha");
  EXPECT_EQ(asr[0]["category"], "Speech Recognition");
  EXPECT_EQ(ok("resource.by_category", {{"category", "bogus"}}), Json::array());  // "other": none
  EXPECT_EQ(ok("resource.info", {{"resource_id", "mt/beta"}})["display_name"], "Model mt/beta");
  EXPECT_EQ(ok("resource.download_url", {{"resource_id", "asr/alpha"}}), url("alpha.zip"));
  EXPECT_EQ(ok("resource.download_order", {{"resource_ids", {"mt/beta", "asr/alpha"}}}).size(), 2u);
  EXPECT_EQ(error("resource.path", {{"resource_id", "asr/none"}}),
            Json({{"code", "engine"}, {"message", "Resource not found: asr/none"}}));

  // A host that forbids translation downloads: refused, nothing requested, no state.
  EXPECT_EQ(error("resource.queue_download", {{"resource_id", "mt/beta"}, {"allow_mt", false}}),
            Json({{"code", "engine"},
                  {"message", "translation-model downloads are not allowed by this host"},
                  {"detail", {{"ui_token", "mt_not_allowed"}}}}));
  EXPECT_EQ(ok("resource.state", {{"resource_id", "mt/beta"}}), Json({{"state", "unknown"}}));
  EXPECT_TRUE(files_->log().empty());

  install("asr/alpha");
  const std::filesystem::path folder = install_path("asr/alpha");
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(ok("resource.states")["asr/alpha"]["state"], "ready");

  // The installed folder is what is checked: it passes, with progress up to the whole.
  EXPECT_EQ(ok("resource.verify", {{"resource_id", "asr/alpha"}}), true);
  EXPECT_EQ(ok("resource.state", {{"resource_id", "asr/alpha"}})["state"], "ready");
  const auto progress = host_->of(::kavrel::events::kResourceVerificationProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), Json({{"resource_id", "asr/alpha"}, {"progress", 1.0}}));
  EXPECT_LE(progress.size(), 101u);
  for (std::size_t i = 1; i < progress.size(); ++i)
    EXPECT_GT(progress[i]["progress"].get<double>(), progress[i - 1]["progress"].get<double>());
}

// A new manifest that moves a resource to another address: the next download
// within the same session fetches it from there, not from the address the
// earlier download left in the address cache.
TEST_F(ResourceOps, AResourceMovedByANewManifestIsFetchedFromItsNewAddress) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  initialize();
  publish(3, {{"asr/alpha", model_zip("a")}});
  ASSERT_EQ(ok("resource.sync_manifest")["added_count"], 1);
  install("asr/alpha");
  EXPECT_EQ(testing::slurp(install_path("asr/alpha") / "tokens.txt"), "a b a");

  // The old address still serves the old archive. What was fetched is counted from before the
  // new manifest is read: the engine may start the update's download as it reads it.
  files_->clear_log();
  {
    std::lock_guard lock(host_->m);
    host_->events.clear();
  }
  publish(4, {{"asr/alpha", model_zip("b")}}, false, {{"asr/alpha", "alpha-moved.zip"}});
  ASSERT_EQ(ok("resource.sync_manifest")["updated_count"], 1);
  ASSERT_EQ(ok("resource.queue_download", {{"resource_id", "asr/alpha"}}), true);
  std::string final_state;
  {
    std::unique_lock lock(host_->m);
    host_->cv.wait_for(lock, devcloud::testing::kWait * 3, [&] {
      for (const auto& [name, p] : host_->events)
        if (name == ::kavrel::events::kResourceStateChanged && p["resource_id"] == "asr/alpha" &&
            (p["new_state"]["state"] == "ready" || p["new_state"]["state"] == "error"))
          final_state = p["new_state"]["state"].get<std::string>();
      return !final_state.empty();
    });
  }
  EXPECT_EQ(final_state, "ready");
  std::set<std::string> asked;
  for (const auto& served : files_->log()) asked.insert(served.name);
  EXPECT_EQ(asked, std::set<std::string>{"alpha-moved.zip"});
  EXPECT_EQ(testing::slurp(install_path("asr/alpha") / "tokens.txt"), "a b b");
  EXPECT_EQ(ok("resource.download_url", {{"resource_id", "asr/alpha"}}), url("alpha-moved.zip"));
}

TEST_F(ResourceOps, VerifyRefusesAnInstalledFolderThatChanged) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  initialize();
  struct Case {
    std::string id;
    std::function<void(const std::filesystem::path&)> change;
    std::string message_part;
  };
  const Case cases[] = {
      {"asr/byte",
       [](const std::filesystem::path& f) {
         auto text = testing::slurp(f / "tokens.txt");
         text[0] = text[0] == 'x' ? 'y' : 'x';  // same length
         testing::put(f / "tokens.txt", text);
       },
       "Checksum mismatch for asr/byte"},
      {"asr/extra", [](const std::filesystem::path& f) { testing::put(f / "planted.so", "x"); },
       "file not recorded"},
      {"asr/gone", [](const std::filesystem::path& f) { std::filesystem::remove(f / "encoder.onnx"); },
       "File corrupted"},
      {"asr/unsealed", [](const std::filesystem::path& f) { std::filesystem::remove(f / ".kavrel-integrity.json"); },
       "no integrity record"},
  };
  std::vector<Published> all;
  for (const auto& c : cases) all.push_back({c.id, model_zip(c.id)});
  publish(1, all);
  ASSERT_EQ(ok("resource.sync_manifest")["added_count"], all.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    install(c.id);
    c.change(install_path(c.id));
    const Json refused = error("resource.verify", {{"resource_id", c.id}});
    EXPECT_EQ(refused["code"], "engine");
    EXPECT_NE(refused["message"].get<std::string>().find(c.message_part), std::string::npos) << refused;
    const Json state = ok("resource.state", {{"resource_id", c.id}});
    EXPECT_EQ(state["state"], "error");
    EXPECT_EQ(state["message"], refused["message"]);
    EXPECT_EQ(state["recoverable"], false);
  }
}

// The player deletes the data folder while the engine runs: what the host is told is installed is
// what is on the disk, the store's files come back with the next change, and the models are
// downloaded again at once, by themselves; an acquisition (a start) then finds them there.
TEST_F(ResourceOps, ADataFolderRemovedWhileRunningComesBackWithItsModelsFetchedAgain) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  initialize();
  publish(1, {{"asr/alpha", model_zip("a")}, {"other/vad", model_zip("v")}});
  ASSERT_EQ(ok("resource.sync_manifest")["added_count"], 2);
  install("asr/alpha");
  install("other/vad");
  const std::filesystem::path alpha = install_path("asr/alpha");
  const std::filesystem::path vad = install_path("other/vad");
  const std::size_t alpha_ready = host_->count("asr/alpha", "ready");
  const std::size_t vad_ready = host_->count("other/vad", "ready");
  // The manager's base folder (the store, the downloads) and the models' folders go.
  std::filesystem::remove_all(dir_ / "base");
  std::filesystem::remove_all(dir_ / "share" / "kavrel");
  ASSERT_FALSE(std::filesystem::exists(alpha));

  // Not installed any more: on their way again.
  const auto on_its_way = [](const Json& state) {
    const std::string word = state.value("state", "");
    return word == "pending" || word == "downloading" || word == "verifying";
  };
  const Json states = ok("resource.states");
  EXPECT_TRUE(on_its_way(states["asr/alpha"])) << states;
  EXPECT_TRUE(on_its_way(states["other/vad"])) << states;
  for (const Json& info : ok("resource.all"))
    EXPECT_NE(info["state"].value("state", ""), "ready") << info;
  // Each change is told and saved: the store's folder is there again, private, with the file.
  EXPECT_GE(host_->count("asr/alpha", "available"), 1U);
  EXPECT_GE(host_->count("other/vad", "available"), 1U);
  const auto store = dir_ / "base" / "store";
  EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(store / "resource_states.json"));

  // Downloaded again with nothing asked for them; an acquisition (a start) finds them installed.
  ASSERT_TRUE(host_->wait_state("asr/alpha", "ready", alpha_ready));
  ASSERT_TRUE(host_->wait_state("other/vad", "ready", vad_ready));
  EXPECT_TRUE(std::filesystem::exists(alpha / "encoder.onnx"));
  EXPECT_EQ(ok("resource.acquire", {{"resource_id", "other/vad"}}), Json({{"path", vad.string()}}));
  EXPECT_TRUE(std::filesystem::exists(vad / "tokens.txt"));
  EXPECT_EQ(ok("resource.state", {{"resource_id", "other/vad"}})["state"], "ready");
  EXPECT_EQ(ok("resource.verify", {{"resource_id", "asr/alpha"}}), true);
  EXPECT_NE(testing::slurp(store / "resource_states.json").find("\"ready\""), std::string::npos);
}

// Only a copy whose files are gone stops counting as installed: a missing recorded file or a
// missing folder does, and is fetched again at once; an intact one and one without a seal
// (nothing to compare) do not. The background prefetch of a gone one does not call it ready either.
TEST_F(ResourceOps, AnInstalledCopyCountsAsInstalledWhileItsFilesAreThere) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  initialize();
  struct Case {
    std::string id;
    std::function<void(const std::filesystem::path&)> change;
    bool installed;
  };
  const Case cases[] = {
      {"asr/intact", [](const std::filesystem::path&) {}, true},
      {"asr/unsealed", [](const std::filesystem::path& f) { std::filesystem::remove(f / ".kavrel-integrity.json"); },
       true},
      {"asr/file-gone", [](const std::filesystem::path& f) { std::filesystem::remove(f / "encoder.onnx"); }, false},
      {"asr/folder-gone", [](const std::filesystem::path& f) { std::filesystem::remove_all(f); }, false},
  };
  std::vector<Published> all;
  for (const auto& c : cases) all.push_back({c.id, model_zip(c.id)});
  publish(1, all);
  ASSERT_EQ(ok("resource.sync_manifest")["added_count"], all.size());
  std::vector<std::size_t> ready_before;
  for (const auto& c : cases) {
    install(c.id);
    ready_before.push_back(host_->count(c.id, "ready"));
    c.change(install_path(c.id));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string state = ok("resource.state", {{"resource_id", c.id}})["state"];
    if (c.installed) {
      EXPECT_EQ(state, "ready");
    } else {
      EXPECT_TRUE(state == "pending" || state == "downloading" || state == "verifying") << state;
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].installed) continue;
    SCOPED_TRACE(cases[i].id);
    ASSERT_TRUE(host_->wait_state(cases[i].id, "ready", ready_before[i]));
    EXPECT_TRUE(std::filesystem::exists(install_path(cases[i].id) / "encoder.onnx"));
  }
  // Gone before anyone looked: the prefetch has it fetched again (queued by itself, or already on
  // its way), not answered as ready.
  std::filesystem::remove_all(install_path("asr/folder-gone"));
  const std::size_t again_before = host_->count("asr/folder-gone", "ready");
  const Json prefetched = ok("resource.prefetch", {{"resource_id", "asr/folder-gone"}});
  EXPECT_TRUE(prefetched == "queued" || prefetched == "in_progress") << prefetched;
  ASSERT_TRUE(host_->wait_state("asr/folder-gone", "ready", again_before));
  EXPECT_TRUE(std::filesystem::exists(install_path("asr/folder-gone") / "encoder.onnx"));
}

TEST_F(ResourceOps, VerifyOfASingleFileComparesTheManifestDigestWithoutLetterCase) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  initialize();
  // A manager whose install path for an entry is one file: the digest of that
  // file is the manifest's own.
  publish(1, {{"asr/single", "model bytes"}}, /*upper_case_digest=*/true);
  ASSERT_EQ(ok("resource.sync_manifest")["added_count"], 1);
  const std::filesystem::path place = install_path("asr/single");
  testing::put(place, "model bytes");
  EXPECT_EQ(ok("resource.verify", {{"resource_id", "asr/single"}}), true);
  testing::put(place, "model bytez");
  EXPECT_NE(error("resource.verify", {{"resource_id", "asr/single"}})["message"].get<std::string>().find(
                "Checksum mismatch for asr/single"),
            std::string::npos);
  std::filesystem::remove(place);
  EXPECT_EQ(error("resource.verify", {{"resource_id", "asr/single"}})["message"], "File corrupted: " + place.string());
}

TEST_F(ResourceOps, StorageCleanupAcquireAndCancel) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  initialize();
  publish(1, {{"asr/kept", model_zip("k")}, {"asr/dropped", model_zip("d")}, {"asr/slow", model_zip("s")},
              {"other/vad", model_zip("v")}});
  ASSERT_EQ(ok("resource.sync_manifest")["added_count"], 4);
  install("asr/dropped");
  install("other/vad");

  // Acquire downloads and answers the path; the prefetch of a ready one queues nothing.
  const Json acquired = ok("resource.acquire", {{"resource_id", "asr/kept"}});
  EXPECT_EQ(acquired, Json({{"path", install_path("asr/kept").string()}}));
  EXPECT_EQ(ok("resource.prefetch", {{"resource_id", "asr/kept"}}), "already_ready");
  EXPECT_EQ(error("resource.acquire", {{"resource_id", "asr/unknown"}}),
            Json({{"code", "engine"},
                  {"message", "Resource asr/unknown not found in manifest"},
                  {"detail", {{"ui_token", "not_published"}}}}));

  // Storage: both installed folders under "asr", the package of no role folder under "other"; an
  // unfinished download is counted apart.
  testing::put(dir_ / "base" / "downloads" / "left.partial", std::string(1000, 'p'));
  const Json usage = ok("resource.storage_usage");
  const auto installed = *dir_size(install_path("asr/kept")) + *dir_size(install_path("asr/dropped"));
  const auto other = *dir_size(install_path("other/vad"));
  EXPECT_GT(other, 0u);
  EXPECT_EQ(usage["by_category"], Json({{"asr", installed}, {"other", other}}));
  EXPECT_EQ(usage["total_bytes"], installed + other);
  EXPECT_GE(usage["partial_bytes"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(usage["resource_count"], 3);

  // A manifest without "asr/dropped": its state is forgotten, its files stay.
  const std::filesystem::path dropped_folder = install_path("asr/dropped");
  publish(2, {{"asr/kept", model_zip("k")}, {"asr/slow", model_zip("s")}, {"other/vad", model_zip("v")}});
  EXPECT_EQ(ok("resource.sync_manifest")["removed_count"], 1);
  EXPECT_EQ(ok("resource.cleanup_unused"), Json::array({"asr/dropped"}));
  EXPECT_FALSE(ok("resource.states").contains("asr/dropped"));
  EXPECT_TRUE(ok("resource.states").contains("asr/kept"));
  EXPECT_TRUE(std::filesystem::exists(dropped_folder / "encoder.onnx"));
  EXPECT_EQ(ok("resource.cleanup_unused"), Json::array());

  // Cancelling: nothing runs for "asr/kept"; a held-back download of "asr/slow" ends cancelled.
  EXPECT_EQ(error("resource.cancel_download", {{"resource_id", "asr/kept"}})["message"],
            "Invalid resource state: asr/kept is Ready, expected Queued or Downloading");
  // Queued but not yet handed to the downloader: the cancellation is recorded, and the
  // submission that was on its way does not happen.
  {
    auto parts = testing::run(parts_of(engine_));
    StateRecord pending = ops::records::StatePending{json::Timestamp::now()};
    ASSERT_TRUE(testing::run(parts.core->set_state("asr/queued", std::move(pending))));
  }
  EXPECT_EQ(ok("resource.cancel_download", {{"resource_id", "asr/queued"}}), true);
  EXPECT_EQ(ok("resource.state", {{"resource_id", "asr/queued"}}),
            Json({{"state", "error"}, {"message", "Download cancelled: asr/queued"}, {"recoverable", true}}));

  devcloud::downloads::Step held;
  held.stall_after = 1024;
  held.stall_for = 2s;
  files_->push("slow.zip", held);
  ASSERT_EQ(ok("resource.queue_download", {{"resource_id", "asr/slow"}}), true);
  EXPECT_EQ(ok("resource.cancel_download", {{"resource_id", "asr/slow"}}), true);
  ASSERT_TRUE(host_->wait_state("asr/slow", "error"));
  // Cancelled while its address is asked for, or by the downloader once it was handed over (a
  // busy machine gets that far first): the two say it in their own words.
  const Json slow = ok("resource.state", {{"resource_id", "asr/slow"}});
  const std::string said = slow.value("message", "");
  EXPECT_TRUE(said == "Download cancelled: asr/slow" || said == "Download cancelled") << said;
  EXPECT_EQ(slow, Json({{"state", "error"}, {"message", said}, {"recoverable", true}}));
}

// The slot is locked only to take the manager out: an operation that waits for
// the service (here a sync whose answers are dropped and retried) holds no one up.
TEST_F(ResourceOps, NoOperationWaitsForAnotherOnesNetworkRetries) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  initialize();
  publish(1, {{"asr/a", model_zip("a")}});
  devcloud::resources::ManifestStep dropped;
  dropped.drop = true;
  for (int i = 0; i < 4; ++i) manifests_->push_full(dropped);
  auto task = [](std::shared_ptr<engine::Engine> e) -> boost::asio::awaitable<OpResult> {
    OpResult r = co_await ops::resource::handle(Json(nullptr), std::move(e), "resource.sync_manifest");
    co_return r;
  };
  auto sync = testing::rt().spawn(task(engine_));
  // Once the service has been asked, the others answer while the sync retries.
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  while (manifests_->log().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(manifests_->log().empty());
  EXPECT_EQ(ok("resource.is_initialized"), true);
  EXPECT_EQ(ok("resource.state", {{"resource_id", "asr/a"}}), Json({{"state", "unknown"}}));
  EXPECT_FALSE(sync.is_finished());
  auto synced = sync.join();
  ASSERT_TRUE(synced);
  EXPECT_FALSE(*synced);  // every attempt dropped: the network error
}

// An engine that goes while a download is held back: the download ends cancelled
// and its report still reaches a live manager (and the host), after the engine.
TEST_F(ResourceOps, ADownloadOutlivingItsEngineReportsToALiveManager) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  initialize();
  publish(1, {{"asr/slow", model_zip("s")}});
  ASSERT_EQ(ok("resource.sync_manifest")["added_count"], 1);
  devcloud::downloads::Step held;
  held.stall_after = 1024;
  held.stall_for = 1s;
  files_->push("slow.zip", held);
  ASSERT_EQ(ok("resource.queue_download", {{"resource_id", "asr/slow"}}), true);
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  while (files_->log().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(files_->log().empty());
  engine_.reset();  // the only owner of the engine and its manager
  EXPECT_TRUE(host_->wait_state("asr/slow", "error"));
}

TEST(ResourceOpCategories, ANameIsTrimmedAndMustMatchACategoryWordExactly) {
  using ops::ResourceCategory;
  const struct {
    const char* text;
    ResourceCategory category;
  } cases[] = {
      {"asr", ResourceCategory::Asr},
      {" \t voice_profile \n", ResourceCategory::VoiceProfile},
      {"segmenter", ResourceCategory::Segmenter},
      {"runtime", ResourceCategory::Runtime},
      {"Asr", ResourceCategory::Other},
      {"NPC_PROFILE", ResourceCategory::Other},
      {"voice profile", ResourceCategory::Other},
      {"as r", ResourceCategory::Other},
      {"", ResourceCategory::Other},
      {"   ", ResourceCategory::Other},
      {"other", ResourceCategory::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(ops::resource::category_from_name(c.text), c.category);
  }
}

TEST(ResourceOpErrors, ConversionsKeepTheTextAndGiveTheDetailToken) {
  struct Case {
    AcquireError error;
    std::optional<std::string> token;  // none: not_ready without detail
  };
  const Case cases[] = {
      {AcquireError::not_initialized(), std::nullopt},
      {AcquireError::manifest_not_available(), "not_published"},
      {AcquireError::not_in_manifest("asr/a"), "not_published"},
      {AcquireError::timeout("asr/a", 120, "Queued"), "timeout"},
      {AcquireError::download_failed("asr/a", "boom", false), "download_failed"},
      {AcquireError::incomplete("asr/a", "/p"), "incomplete"},
      {AcquireError::already_acquiring("asr/a"), "download_failed"},
      {AcquireError::resource("asr/a", "IO error: x"), "download_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text);
    const ops::OpError e = ops::resource::from_acquire_error(c.error);
    EXPECT_EQ(e.message(), c.error.text);
    if (!c.token) {
      EXPECT_EQ(e.code(), OpErrorCode::NotReady);
      EXPECT_EQ(e.detail(), nullptr);
      continue;
    }
    EXPECT_EQ(e.code(), OpErrorCode::Engine);
    ASSERT_NE(e.detail(), nullptr);
    EXPECT_EQ(*e.detail(), Json({{"ui_token", *c.token}}));
  }
  EXPECT_EQ(ops::resource::from_resource_error(ResourceError::not_initialized()).code(), OpErrorCode::NotReady);
  const ops::OpError other = ops::resource::from_resource_error(ResourceError::not_found("asr/a"));
  EXPECT_EQ(other.code(), OpErrorCode::Engine);
  EXPECT_EQ(other.message(), "Resource not found: asr/a");
  EXPECT_EQ(other.detail(), nullptr);
}

}  // namespace
}  // namespace kavrel::resources
