// The manifest road against the stand-in over TLS: the sync learns the
// service's manifest (signed by a key pair the stand-in makes at run time),
// asks the delta first when it has one, retries what may pass, refreshes the
// token once on 401, refuses unsigned, foreign-signed, tampered and older
// manifests with nothing put in force, and marks Ready copies Outdated.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devcloud/resource_routes.h"
#include "engine/host/event_sink.h"
#include "engine/host/network_monitor.h"
#include "engine/models/integrity.h"
#include "engine/resources/manifest_fetch.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_operations.h"
#include "engine/resources/resource_reconcile.h"
#include "tests/engine/resources/fixture.h"
#include "tests/engine/resources/service_fixture.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "core/contract/events.h"

namespace kavrel::resources {
namespace {

using namespace std::chrono_literals;
using devcloud::resources::ManifestStep;
using testing::run;


struct SyncedEventSink : host::EventSink {
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m);
    events.emplace_back(std::string(name), payload.dump());
  }
  std::vector<std::pair<std::string, std::string>> synced() {
    std::lock_guard lock(m);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events)
      if (e.first == ::kavrel::events::kResourceManifestSynced) out.push_back(e);
    return out;
  }
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
};

// A token source whose refresh hands out the next token.
struct Tokens : TokenSource {
  explicit Tokens(std::vector<std::string> t, bool refresh_works) : tokens(std::move(t)), works(refresh_works) {}
  boost::asio::awaitable<std::optional<std::string>> token() override {
    if (tokens.empty()) co_return std::nullopt;
    co_return tokens.front();
  }
  boost::asio::awaitable<bool> refresh() override {
    ++refreshes;
    if (!works || tokens.size() < 2) co_return false;
    tokens.erase(tokens.begin());
    co_return true;
  }
  std::vector<std::string> tokens;
  bool works;
  int refreshes = 0;
};

std::string entry_json(const std::string& id, const std::string& version, const std::string& sha) {
  return nlohmann::json{{"id", id},
                        {"category", id.substr(0, id.find('/'))},
                        {"display_name", id},
                        {"description", "d"},
                        {"version", version},
                        {"size_bytes", 4},
                        {"sha256", sha},
                        {"url_config", {{"type", "cdn"}, {"url", "https://cdn.kavrel.test/" + id + ".zip"}}},
                        {"updated_at", "2026-03-01T00:00:00Z"}}
      .dump();
}

// {"version": V, "resources": {...}} with entries (id, version, sha256).
std::string manifest_json(std::uint32_t version, std::vector<std::array<std::string, 3>> entries) {
  std::string resources;
  for (const auto& [id, v, sha] : entries)
    resources += (resources.empty() ? "" : ",") + nlohmann::json(id).dump() + ":" + entry_json(id, v, sha);
  return R"({"version":)" + std::to_string(version) + R"(,"generated_at":"2026-03-01T00:00:00Z","schema_version":1,)" +
         R"("resources":{)" + resources + "}}";
}

class ManifestRoad : public testing::ServiceFolder {
 protected:
  void SetUp() override {
    ServiceFolder::SetUp();
    if (HasFatalFailure()) return;
    service_ = devcloud::resources::ManifestService::install(cloud_->server());
    core_.emplace(ResourceManagerConfig{dir_ / "base", api(), 30, true},
                  ManagerFolders{dir_ / "share" / "kavrel", false}, testing::rt());
    ASSERT_TRUE(core_->store().load());
    core_->set_event_sink(sink_);
    make_fetcher(true);
  }


  void make_fetcher(bool delta, bool with_key = true) {
    auto client = testing::loopback_builder(*cloud_).build();
    ASSERT_TRUE(client) << client.error().message;
    ManifestFetcherConfig config;
    config.api_base = api();
    config.use_delta_sync = delta;
    config.retry_delay_ms = 5;
    if (with_key) config.signing_key = crypto::parse_public_key(service_->public_key()).value();
    sync_.reset();
    fetcher_.emplace(testing::rt(), std::move(*client), std::move(config));
    sync_.emplace(*core_, *fetcher_);
  }

  std::expected<std::optional<ManifestUpdate>, ResourceError> sync() { return run(sync_->sync_manifest()); }

  // A new manager over a store folder that holds `saved` as an earlier run saved it, from
  // `origin`, with its one resource installed.
  void restart_with(const ResourceManifest& saved, const std::optional<std::string>& origin) {
    const std::filesystem::path folder = core_->store().folder();
    sync_.reset();
    fetcher_.reset();
    core_.reset();
    std::filesystem::remove_all(folder);
    testing::put(folder / kManifestFileName, *ResourceStore::manifest_document(saved, origin));
    core_.emplace(ResourceManagerConfig{dir_ / "base", api(), 30, true}, ManagerFolders{dir_ / "share" / "kavrel", false},
                  testing::rt());
    ASSERT_EQ(core_->store().folder(), folder);
    ASSERT_TRUE(core_->store().load());
    core_->set_manifest(core_->store().manifest());
    core_->set_event_sink(sink_);
    for (const auto& [id, entry] : saved.resources) ASSERT_TRUE(run(core_->set_state(id, ops::records::StateReady{})));
    make_fetcher(true);
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : service_->log()) out.push_back(r.target + " " + std::to_string(r.status));
    return out;
  }

  std::shared_ptr<devcloud::resources::ManifestService> service_;
  std::optional<ResourceManagerCore> core_;
  std::optional<ManifestFetcher> fetcher_;
  std::optional<ManifestSync> sync_;
  std::shared_ptr<SyncedEventSink> sink_ = std::make_shared<SyncedEventSink>();
};

constexpr std::string_view kFull = "/api/v1/resources/manifest";

TEST_F(ManifestRoad, FirstSyncPutsTheSignedManifestInForceAndSavesIt) {
  service_->publish(manifest_json(3, {{"asr/a", "1.0", "aa"}, {"mt/b", "2.0", "bb"}}));
  auto got = sync();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->changes.added.size(), 2u);
  // No manifest in force: no delta is asked.
  EXPECT_EQ(targets(), std::vector<std::string>{std::string(kFull) + " 200"});
  ASSERT_TRUE(core_->manifest());
  EXPECT_EQ(core_->manifest()->version, 3u);
  EXPECT_EQ(core_->store().manifest()->resources.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(core_->store().folder() / "resource_manifest.json"));
  EXPECT_EQ(sink_->synced(), (std::vector<std::pair<std::string, std::string>>{
                                 {"resource:manifest-synced", R"({"added":2,"removed":0,"updated":0})"}}));
  EXPECT_TRUE(core_->all_states().empty());
}

// The catalogue's list of the pairs the cloud translation service translates comes with the manifest
// and stays with it on disk.
TEST_F(ManifestRoad, TheServicesPairsComeWithTheManifestAndAreSavedWithIt) {
  nlohmann::json doc = nlohmann::json::parse(manifest_json(3, {{"mt/b", "2.0", "bb"}}));
  doc["service_pairs"] = {{{"source", "en"}, {"target", "de"}}, {{"source", "es"}, {"target", "en"}}};
  service_->publish(doc.dump());
  auto got = sync();
  ASSERT_TRUE(got) << got.error().text();
  const std::vector<LanguagePair> listed = {{"en", "de"}, {"es", "en"}};
  ASSERT_TRUE(core_->manifest());
  EXPECT_EQ(core_->manifest()->service_pairs, listed);
  ASSERT_TRUE(core_->store().manifest());
  EXPECT_EQ(core_->store().manifest()->service_pairs, listed);
  EXPECT_TRUE(core_->store().load());
  EXPECT_EQ(core_->store().manifest()->service_pairs, listed);
}

// A service whose catalogue is empty still has a manifest: the first one is put in force and
// saved, so lookups answer that a resource is not in it rather than that there is no manifest.
TEST_F(ManifestRoad, AnEmptyFirstManifestIsPutInForce) {
  service_->publish(manifest_json(1, {}));
  auto got = sync();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_TRUE((*got)->changes.empty());
  ASSERT_TRUE(core_->manifest());
  EXPECT_EQ(core_->manifest()->version, 1u);
  ASSERT_TRUE(core_->store().manifest());
  const auto info = core_->resource_info("asr/a");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ResourceError::Kind::NotFound) << info.error().text();
  // The same manifest again changes nothing.
  got = sync();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
}

// A start that lost its saved manifest (its data folder deleted while the engine ran) and whose
// states file could not be read learns its resources from the service: the first manifest takes
// back every folder whole at its seal as installed, and one the service adds later is taken back
// too, unless it was asked for meanwhile; a folder that fails its seal stays to be fetched.
TEST_F(ManifestRoad, AFirstManifestTakesBackTheFoldersWholeAtTheirSeal) {
  namespace r = ops::records;
  namespace integrity = models::integrity;
  const std::string published = manifest_json(3, {{"asr/whole", "1.0", "aa"},
                                                   {"mt/older", "2.0", "bb"},
                                                   {"mt/changed", "1.0", "cc"},
                                                   {"asr/unsealed", "1.0", "dd"}});
  auto listed = json::from_text<ResourceManifest>(published);
  ASSERT_TRUE(listed) << listed.error().text();
  auto fill = [&](const ResourceMetadata& entry, const std::string& version) {
    const auto folder = core_->storage_layout(entry);
    testing::put(folder / "model.onnx", "weights " + version);
    ASSERT_TRUE(integrity::seal(folder, entry.id, version));
  };
  fill(listed->resources.at("asr/whole"), "1.0");
  fill(listed->resources.at("mt/older"), "1.5");
  fill(listed->resources.at("mt/changed"), "1.0");
  testing::put(core_->storage_layout(listed->resources.at("mt/changed")) / "model.onnx", "weights 9.9");
  testing::put(core_->storage_layout(listed->resources.at("asr/unsealed")) / "model.onnx", "weights");
  ASSERT_FALSE(core_->manifest());

  service_->publish(published);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(std::holds_alternative<r::StateReady>(core_->get_resource("asr/whole")));
  const auto older = core_->get_resource("mt/older");
  ASSERT_TRUE(std::holds_alternative<r::StateOutdated>(older));
  EXPECT_EQ(std::get<r::StateOutdated>(older).local_version, "1.5");
  for (const char* id : {"mt/changed", "asr/unsealed"})
    EXPECT_TRUE(std::holds_alternative<r::StateUnknown>(core_->get_resource(id))) << id;
  // What was taken back is in the states file, for the next start.
  const auto stored = core_->store().state("asr/whole");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::holds_alternative<r::StateReady>(*stored));

  // Entries the service adds later: whole on disk, taken back; asked for already, left to that request.
  const std::string republished =
      manifest_json(4, {{"asr/whole", "1.0", "aa"}, {"mt/older", "2.0", "bb"}, {"mt/changed", "1.0", "cc"},
                        {"asr/unsealed", "1.0", "dd"}, {"lid/added", "1.0", "ee"}, {"lid/asked", "1.0", "ff"}});
  auto later = json::from_text<ResourceManifest>(republished);
  ASSERT_TRUE(later);
  fill(later->resources.at("lid/added"), "1.0");
  fill(later->resources.at("lid/asked"), "1.0");
  ASSERT_TRUE(run(core_->set_state("lid/asked", r::StatePending{})));
  service_->publish(republished);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(std::holds_alternative<r::StateReady>(core_->get_resource("lid/added")));
  EXPECT_TRUE(std::holds_alternative<r::StatePending>(core_->get_resource("lid/asked")));
  EXPECT_TRUE(std::holds_alternative<r::StateUnknown>(core_->get_resource("mt/changed")));
}

// The store folder deleted while the engine runs: the next state saved writes the manifest in
// force back beside it, so the next start knows what is installed before it reaches the service.
TEST_F(ManifestRoad, TheManifestFileGoneWithItsFolderIsWrittenAgainWithTheStates) {
  service_->publish(manifest_json(3, {{"asr/a", "1.0", "aa"}}));
  ASSERT_TRUE(sync());
  const auto folder = core_->store().folder();
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(run(core_->set_state("asr/a", ops::records::StateReady{})));
  ASSERT_TRUE(std::filesystem::exists(folder / kStatesFileName));
  ASSERT_TRUE(std::filesystem::exists(folder / kManifestFileName));
  ResourceStore again(folder, testing::rt());
  ASSERT_TRUE(again.load());
  ASSERT_TRUE(again.manifest());
  EXPECT_EQ(again.manifest()->version, 3u);
  EXPECT_EQ(again.manifest()->resources.count("asr/a"), 1u);
  EXPECT_EQ(again.manifest_origin(), core_->store().manifest_origin());
}

TEST_F(ManifestRoad, DeltaDecidesWhetherTheWholeManifestIsFetched) {
  service_->publish(manifest_json(3, {{"asr/a", "1.0", "aa"}, {"mt/b", "2.0", "bb"}}));
  ASSERT_TRUE(sync());
  service_->clear_log();
  // Nothing new: one small request.
  auto same = sync();
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(*same);
  EXPECT_EQ(targets(), std::vector<std::string>{std::string(kFull) + "?since_version=3 200"});
  EXPECT_EQ(service_->log().at(0).accept, "application/json");

  // An entry's digest changed under the same version text: a Ready copy
  // becomes Outdated with equal versions, a download in flight is left alone.
  ASSERT_TRUE(run(core_->set_state("asr/a", ops::records::StateReady{})));
  ASSERT_TRUE(run(core_->set_state("mt/b", ops::records::StateDownloading{})));
  service_->publish(manifest_json(4, {{"asr/a", "1.0", "a2"}, {"mt/b", "2.1", "b2"}, {"lid/c", "1", "cc"}}));
  service_->clear_log();
  auto changed = sync();
  ASSERT_TRUE(changed) << changed.error().text();
  ASSERT_TRUE(*changed);
  EXPECT_EQ(targets(), (std::vector<std::string>{std::string(kFull) + "?since_version=3 200", std::string(kFull) + " 200"}));
  EXPECT_EQ((*changed)->changes.added, std::vector<std::string>{"lid/c"});
  EXPECT_EQ((*changed)->changes.updated, (std::vector<std::string>{"asr/a", "mt/b"}));
  const auto stored = core_->store().state("asr/a");
  ASSERT_TRUE(stored);
  auto outdated = std::get_if<ops::records::StateOutdated>(&*stored);
  ASSERT_TRUE(outdated);
  EXPECT_EQ(outdated->local_version, "1.0");
  EXPECT_EQ(outdated->server_version, "1.0");
  EXPECT_TRUE(std::holds_alternative<ops::records::StateDownloading>(core_->get_resource("mt/b")));
  EXPECT_EQ(sink_->synced().back().second, R"({"added":1,"removed":0,"updated":2})");

  // Same entries, new manifest version: put in force with an empty change set.
  service_->publish(manifest_json(5, {{"asr/a", "1.0", "a2"}, {"mt/b", "2.1", "b2"}, {"lid/c", "1", "cc"}}));
  service_->push_delta(ManifestStep{.status = 200, .body = R"({"added":[],"updated":["asr/a"],"removed":[]})"});
  auto bumped = sync();
  ASSERT_TRUE(bumped && *bumped);
  EXPECT_TRUE((*bumped)->changes.empty());
  EXPECT_EQ(core_->manifest()->version, 5u);
}

// A manifest that could not be saved is not put in force: once the disk
// takes it, the next sync finds the same changes and applies them.
TEST_F(ManifestRoad, AManifestThatCannotBeSavedIsAppliedByTheNextSync) {
  service_->publish(manifest_json(3, {{"asr/a", "1.0", "aa"}}));
  ASSERT_TRUE(sync());
  ASSERT_TRUE(run(core_->set_state("asr/a", ops::records::StateReady{})));
  service_->publish(manifest_json(4, {{"asr/a", "1.1", "ab"}}));

  // A folder where the saved manifest goes: the replacing rename fails, for root as well.
  const auto file = core_->store().folder() / "resource_manifest.json";
  std::filesystem::remove(file);
  testing::put(file / "in-the-way", "x");
  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ResourceError::Kind::Storage) << failed.error().text();
  EXPECT_EQ(core_->manifest()->version, 3u);
  EXPECT_TRUE(std::holds_alternative<ops::records::StateReady>(core_->get_resource("asr/a")));
  EXPECT_EQ(sink_->synced().size(), 1u);

  std::filesystem::remove_all(file);
  auto applied = sync();
  ASSERT_TRUE(applied) << applied.error().text();
  ASSERT_TRUE(*applied);
  EXPECT_EQ((*applied)->changes.updated, std::vector<std::string>{"asr/a"});
  EXPECT_EQ(core_->manifest()->version, 4u);
  const StateRecord now = core_->get_resource("asr/a");
  auto outdated = std::get_if<ops::records::StateOutdated>(&now);
  ASSERT_TRUE(outdated);
  EXPECT_EQ(outdated->local_version, "1.0");
  EXPECT_EQ(outdated->server_version, "1.1");
  // What a restart reads is the new manifest.
  ResourceStore reread(core_->store().folder(), testing::rt());
  ASSERT_TRUE(reread.load());
  ASSERT_TRUE(reread.manifest());
  EXPECT_EQ(reread.manifest()->version, 4u);
}

TEST_F(ManifestRoad, DeltaFailuresFallBackToTheWholeManifest) {
  service_->publish(manifest_json(3, {{"asr/a", "1.0", "aa"}}));
  ASSERT_TRUE(sync());
  service_->publish(manifest_json(4, {{"asr/a", "1.1", "ab"}}));
  // A 404 is final: no retry, then the whole manifest.
  service_->clear_log();
  service_->push_delta(ManifestStep{.status = 404, .body = "no delta here"});
  ASSERT_TRUE(sync());
  EXPECT_EQ(targets(), (std::vector<std::string>{std::string(kFull) + "?since_version=3 404", std::string(kFull) + " 200"}));
  EXPECT_FALSE(fetcher_->delta_disabled());
  // An unreadable delta switches the probe off for the manager's life.
  service_->publish(manifest_json(5, {{"asr/a", "1.2", "ac"}}));
  service_->clear_log();
  service_->push_delta(ManifestStep{.status = 200, .body = "not json"});
  ASSERT_TRUE(sync());
  EXPECT_EQ(targets(), (std::vector<std::string>{std::string(kFull) + "?since_version=4 200", std::string(kFull) + " 200"}));
  EXPECT_TRUE(fetcher_->delta_disabled());
  service_->clear_log();
  ASSERT_TRUE(sync());
  EXPECT_EQ(targets(), std::vector<std::string>{std::string(kFull) + " 200"});
}

// A delta that says "nothing changed" keeps the engine on the manifest it
// holds, so one that does not verify under the manifest's key is not
// believed: the engine fetches the whole signed manifest instead.
TEST_F(ManifestRoad, ADeltaThatDoesNotVerifyCannotHoldBackANewManifest) {
  constexpr std::string_view kNothing = R"({"added":[],"updated":[],"removed":[]})";
  const std::pair<std::string, ManifestStep> cases[] = {
      {"\"nothing changed\" without a signature", ManifestStep{.status = 200, .body = std::string(kNothing)}},
      {"the service's delta without its signature", ManifestStep{.no_signature = true}},
      {"signed with another key", ManifestStep{.foreign_signature = true}},
      {"one byte changed after signing", ManifestStep{.tampered_body = true}},
  };
  std::uint32_t version = 3;
  service_->publish(manifest_json(version, {{"asr/a", "1.0", "aa"}}));
  ASSERT_TRUE(sync());
  for (const auto& [name, step] : cases) {
    SCOPED_TRACE(name);
    make_fetcher(true);
    const std::uint32_t held = version++;
    service_->publish(manifest_json(version, {{"asr/a", "1." + std::to_string(version), "a" + std::to_string(version)}}));
    service_->clear_log();
    service_->push_delta(step);
    auto got = sync();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(targets(), (std::vector<std::string>{std::string(kFull) + "?since_version=" + std::to_string(held) + " 200",
                                                   std::string(kFull) + " 200"}));
    EXPECT_EQ(core_->manifest()->version, version);
    EXPECT_TRUE(fetcher_->delta_disabled());
  }

  // The service's own deltas, and a scripted one it signs, are believed.
  make_fetcher(true);
  service_->publish(manifest_json(++version, {{"asr/a", "2.0", "b0"}}));
  service_->clear_log();
  ASSERT_TRUE(sync());
  EXPECT_EQ(service_->log().size(), 2u);
  EXPECT_EQ(core_->manifest()->version, version);
  service_->clear_log();
  service_->push_delta(ManifestStep{.status = 200, .body = std::string(kNothing), .signed_body = true});
  auto same = sync();
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(targets(), std::vector<std::string>{std::string(kFull) + "?since_version=" + std::to_string(version) + " 200"});
  EXPECT_FALSE(fetcher_->delta_disabled());
}

TEST_F(ManifestRoad, BadSignaturesAndOlderManifestsPutNothingInForce) {
  const std::string good = manifest_json(5, {{"asr/a", "1.0", "aa"}});
  service_->publish(good);
  const std::pair<std::string, ManifestStep> cases[] = {
      {"no signature", ManifestStep{.no_signature = true}},
      {"signed with another key", ManifestStep{.foreign_signature = true}},
      {"one byte changed after signing", ManifestStep{.tampered_body = true}},
  };
  for (const auto& [name, step] : cases) {
    SCOPED_TRACE(name);
    service_->clear_log();
    service_->push_full(step);
    auto got = sync();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ResourceError::Kind::ManifestParse) << got.error().text();
    EXPECT_EQ(service_->log().size(), 1u);  // never retried
    EXPECT_FALSE(core_->manifest());
    EXPECT_FALSE(std::filesystem::exists(core_->store().folder() / "resource_manifest.json"));
  }
  EXPECT_TRUE(sink_->synced().empty());

  // A build without the signing key refuses every manifest.
  make_fetcher(true, false);
  EXPECT_FALSE(sync());
  EXPECT_FALSE(core_->manifest());

  // The genuine manifest passes; an older one afterwards does not replace it.
  make_fetcher(false);
  ASSERT_TRUE(sync());
  ASSERT_TRUE(run(core_->set_state("asr/a", ops::records::StateReady{})));
  service_->publish(manifest_json(4, {{"asr/a", "0.9", "a0"}}));
  auto older = sync();
  ASSERT_FALSE(older);
  EXPECT_NE(older.error().text().find("version 4"), std::string::npos) << older.error().text();
  EXPECT_EQ(core_->manifest()->version, 5u);
  EXPECT_EQ(core_->store().manifest()->version, 5u);
  EXPECT_TRUE(std::holds_alternative<ops::records::StateReady>(core_->get_resource("asr/a")));
  EXPECT_EQ(sink_->synced().size(), 1u);
}

// The download addresses of a saved manifest are good only for the service it came from: one
// saved from another address (the stand-in of an earlier run on another port), or saved without
// its address, is fetched whole and put in force even with the same entries and version, and its
// installed copies stay installed. One saved from this address is up to date by the delta.
TEST_F(ManifestRoad, AManifestSavedFromAnotherAddressIsNotUpToDate) {
  const std::string served = manifest_json(3, {{"asr/a", "1.0", "aa"}});
  const std::string here_url = "https://cdn.kavrel.test/asr/a.zip";
  const std::string old_url = "https://old.kavrel.test/asr/a.zip";
  service_->publish(served);
  ResourceManifest saved = json::from_text<ResourceManifest>(served).value();
  std::get<CdnUrl>(saved.resources.at("asr/a").url_config).url = old_url;
  const auto url_in_force = [&] { return std::get<CdnUrl>(core_->manifest()->resources.at("asr/a").url_config).url; };
  const std::string delta = std::string(kFull) + "?since_version=3 200";

  const struct {
    std::string what;
    std::optional<std::string> origin;
    bool fetched_again;
  } cases[] = {
      {"saved from another port", "https://api.kavrel.test:1", true},
      {"saved without its address", std::nullopt, true},
      {"saved from this address", api(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart_with(saved, c.origin);
    ASSERT_FALSE(HasFatalFailure());
    service_->clear_log();
    const std::size_t events = sink_->synced().size();
    auto got = sync();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(std::holds_alternative<ops::records::StateReady>(core_->get_resource("asr/a")));
    if (!c.fetched_again) {
      EXPECT_FALSE(*got);
      EXPECT_EQ(targets(), std::vector<std::string>{delta});
      EXPECT_EQ(url_in_force(), old_url);
      EXPECT_EQ(core_->store().manifest_origin(), api());
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_TRUE((*got)->changes.empty());
    EXPECT_EQ(targets(), std::vector<std::string>{std::string(kFull) + " 200"});
    EXPECT_EQ(url_in_force(), here_url);
    EXPECT_EQ(core_->store().manifest_origin(), api());
    ASSERT_EQ(sink_->synced().size(), events + 1);
    EXPECT_EQ(sink_->synced().back().second, R"({"added":0,"removed":0,"updated":0})");
    // What the next start reads is this service's manifest, with its address.
    ResourceStore reread(core_->store().folder(), testing::rt());
    ASSERT_TRUE(reread.load());
    EXPECT_EQ(reread.manifest_origin(), api());
    EXPECT_EQ(std::get<CdnUrl>(reread.manifest()->resources.at("asr/a").url_config).url, here_url);
    // From then on it is up to date.
    service_->clear_log();
    auto again = sync();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(*again);
    EXPECT_EQ(targets(), std::vector<std::string>{delta});
  }
}

TEST_F(ManifestRoad, RetriesAndTokenRefresh) {
  make_fetcher(false);
  service_->publish(manifest_json(3, {{"asr/a", "1.0", "aa"}}));
  // Server errors are retried, three times at most.
  service_->push_full(ManifestStep{.status = 503, .body = "busy"});
  service_->push_full(ManifestStep{.drop = true});
  ASSERT_TRUE(sync());
  EXPECT_EQ(service_->log().size(), 3u);
  core_->set_manifest(std::nullopt);
  service_->clear_log();
  for (int i = 0; i < 4; ++i) service_->push_full(ManifestStep{.status = 503, .body = "busy"});
  auto spent = sync();
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text(), "Server error: 503 - busy");
  EXPECT_EQ(service_->log().size(), 4u);

  // 401: one refresh, one more request with the new token.
  service_->require_token("fresh");
  auto tokens = std::make_shared<Tokens>(std::vector<std::string>{"stale", "fresh"}, true);
  fetcher_->set_token_source(tokens);
  service_->clear_log();
  ASSERT_TRUE(sync());
  ASSERT_EQ(service_->log().size(), 2u);
  EXPECT_EQ(service_->log()[0].authorization, "Bearer stale");
  EXPECT_EQ(service_->log()[1].authorization, "Bearer fresh");
  EXPECT_EQ(tokens->refreshes, 1);
  // A refresh that fails: the 401 is final.
  core_->set_manifest(std::nullopt);
  fetcher_->set_token_source(std::make_shared<Tokens>(std::vector<std::string>{"stale"}, false));
  service_->clear_log();
  auto refused = sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ResourceError::Kind::Server);
  EXPECT_EQ(service_->log().size(), 1u);
}

TEST_F(ManifestRoad, OfflineAsksNothing) {
  service_->publish(manifest_json(3, {{"asr/a", "1.0", "aa"}}));
  auto monitor = host::NetworkMonitor::create();
  ASSERT_TRUE(monitor);
  (*monitor)->set_force_offline(true);
  sync_->set_network_monitor(*monitor);
  auto got = sync();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(service_->log().empty());
  EXPECT_FALSE(core_->manifest());
}

// A catalogue made again around one entry's new release (its digest, under the same version
// text) dates every entry anew: that entry's copy is Outdated, the other's stays Ready, and the
// next start-up, which takes a copy checked before its entry's date for an older release, keeps
// it Ready: nothing but the changed entry is fetched again.
TEST_F(ManifestRoad, ACatalogueMadeAgainOutdatesOnlyTheEntryWhoseReleaseChanged) {
  const auto made_on = [](std::string manifest, const std::string& day) {
    for (auto at = manifest.find("2026-03-01"); at != std::string::npos; at = manifest.find("2026-03-01", at))
      manifest.replace(at, 10, day);
    return manifest;
  };
  service_->publish(manifest_json(3, {{"mt/into-english", "1.0.0", "aa"}, {"asr/whisper", "1.0.0", "bb"}}));
  ASSERT_TRUE(sync());
  const auto installed = json::parse_rfc3339("2026-03-02T00:00:00Z");
  ASSERT_TRUE(installed);
  for (const char* id : {"mt/into-english", "asr/whisper"})
    ASSERT_TRUE(run(core_->set_state(id, ops::records::StateReady{*installed})));

  service_->publish(made_on(manifest_json(4, {{"mt/into-english", "1.0.0", "a2"}, {"asr/whisper", "1.0.0", "bb"}}),
                            "2026-03-03"));
  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().text();
  ASSERT_TRUE(*synced);
  EXPECT_EQ((*synced)->changes.updated, std::vector<std::string>{"mt/into-english"});
  EXPECT_TRUE(std::holds_alternative<ops::records::StateOutdated>(core_->get_resource("mt/into-english")));
  EXPECT_TRUE(std::holds_alternative<ops::records::StateReady>(core_->get_resource("asr/whisper")));

  // The next start-up over the same folders.
  sync_.reset();
  fetcher_.reset();
  core_.reset();
  ManagerServices services;
  services.folders = ManagerFolders{dir_ / "share" / "kavrel", false};
  auto parts = build_manager(ResourceManagerConfig{dir_ / "base", api(), 30, true}, testing::rt(), services);
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_TRUE(run(initialize_manager(*parts, testing::rt(), services, StartupPlaces{})));
  ASSERT_TRUE(parts->core->manifest());
  EXPECT_EQ(parts->core->manifest()->version, 4u);
  EXPECT_TRUE(std::holds_alternative<ops::records::StateReady>(parts->core->get_resource("asr/whisper")));
  EXPECT_TRUE(std::holds_alternative<ops::records::StateOutdated>(parts->core->get_resource("mt/into-english")));
}

TEST(ManifestDiff, OnlyVersionAndDigestMakeAnEntryUpdated) {
  auto m = [](std::string_view text) { return json::from_text<ResourceManifest>(text).value(); };
  auto a = m(manifest_json(1, {{"asr/a", "1", "x"}, {"asr/b", "1", "y"}, {"asr/c", "1", "z"}}));
  auto b = m(manifest_json(9, {{"asr/a", "1", "x"}, {"asr/b", "1", "Y"}, {"asr/d", "1", "w"}}));
  b.resources.at("asr/a").size_bytes = 99;  // size alone changes nothing
  auto d = diff_manifests(a, b);
  EXPECT_EQ(d.added, std::vector<std::string>{"asr/d"});
  EXPECT_EQ(d.updated, std::vector<std::string>{"asr/b"});
  EXPECT_EQ(d.removed, std::vector<std::string>{"asr/c"});
}

}  // namespace
}  // namespace kavrel::resources
