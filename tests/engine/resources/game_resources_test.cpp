// A game's own resources against the stand-in over TLS: the game's signed
// manifest is merged into the manifest in force and saved only when an entry
// is new or changed its version; a game manifest that brings or replaces
// native code is refused whole; what may pass is retried; the manager slot
// stays free while the service is asked; and the game's language models and
// dictionaries are queued one after another in their fixed order.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "devcloud/resource_routes.h"
#include "engine/asr/rnnlm/lifecycle.h"
#include "engine/host/network_monitor.h"
#include "engine/resources/game_resources.h"
#include "engine/resources/manifest_fetch.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::resources {
namespace {

using devcloud::resources::ManifestStep;
using kavrel::testing::CapturedLog;
using testing::run;

// Runs a task that answers nothing to its end.
void finish(boost::asio::awaitable<void> task) { ASSERT_TRUE(testing::rt().block_on(std::move(task))); }

ResourceMetadata cdn_entry(const std::string& id, ResourceCategory category, const std::string& version = "1.0") {
  ResourceMetadata e;
  e.id = id;
  e.category = category;
  e.display_name = id;
  e.version = version;
  e.size_bytes = 4;
  e.sha256 = std::string(64, 'a');
  e.url_config = CdnUrl{"https://cdn.kavrel.test/" + id};
  return e;
}

ResourceManifest manifest_of(std::uint32_t version, std::vector<ResourceMetadata> entries) {
  ResourceManifest m = ResourceManifest::empty();
  m.version = version;
  for (auto& e : entries) m.resources[e.id] = std::move(e);
  return m;
}

std::string text_of(const ResourceManifest& m) { return *json::to_text(m); }

std::vector<std::string> ids_of(const std::optional<ResourceManifest>& m) {
  std::vector<std::string> out;
  if (m)
    for (const auto& [id, e] : m->resources) out.push_back(id);
  return out;
}

class GameResources : public testing::DownloadRoad {
 protected:
  void SetUp() override {
    DownloadRoad::SetUp();
    if (HasFatalFailure()) return;
    service_ = devcloud::resources::ManifestService::install(cloud_->server());
    auto client = builder().build();
    ASSERT_TRUE(client);
    ManifestFetcherConfig config;
    config.api_base = api();
    config.retry_delay_ms = 5;
    config.signing_key = crypto::parse_public_key(service_->public_key()).value();
    fetcher_ = std::make_shared<ManifestFetcher>(testing::rt(), std::move(*client), std::move(config));
    sync_ = std::make_shared<ManifestSync>(*core_, *fetcher_);
    slot_ = std::make_shared<ResourceManagerSlot>(ManagerParts{core_, urls_, engine_, sync_});
  }
  std::expected<std::vector<std::string>, ResourceError> fetch(const std::string& game) {
    return run(fetch_game_manifest(ManagerParts{core_, urls_, engine_, sync_}, game));
  }
  std::filesystem::path stored() const { return core_->store().folder() / "resource_manifest.json"; }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : service_->log()) out.push_back(r.target + " " + std::to_string(r.status));
    return out;
  }
  // The ids in the order they first became pending.
  std::vector<std::string> queued_order() {
    std::lock_guard lock(watch_->m);
    std::vector<std::string> out;
    for (const auto& [id, state] : watch_->states)
      if (state == "pending" && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    return out;
  }

  std::shared_ptr<devcloud::resources::ManifestService> service_;
  std::shared_ptr<ManifestFetcher> fetcher_;
  std::shared_ptr<ManifestSync> sync_;
  std::shared_ptr<ResourceManagerSlot> slot_;
};

constexpr std::string_view kGameTarget = "/api/v1/resources/manifest/game/g1";

TEST_F(GameResources, MergesTheGamesEntriesAndSavesOnlyWhenOneIsNewOrChangedItsVersion) {
  core_->set_manifest(manifest_of(7, {cdn_entry("asr/base", ResourceCategory::Asr)}));
  service_->publish_game("g1", text_of(manifest_of(2, {cdn_entry("hotword/games/g1/en", ResourceCategory::Hotword),
                                                      cdn_entry("npc_profile/g1/en", ResourceCategory::NpcProfile)})));
  CapturedLog log(log::Level::info);
  auto first = fetch("g1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (std::vector<std::string>{"hotword/games/g1/en", "npc_profile/g1/en"}));
  EXPECT_EQ(targets(), std::vector<std::string>{std::string(kGameTarget) + " 200"});
  // The manifest in force keeps its own version; the store holds the merge.
  EXPECT_EQ(core_->manifest()->version, 7u);
  EXPECT_EQ(ids_of(core_->manifest()),
            (std::vector<std::string>{"asr/base", "hotword/games/g1/en", "npc_profile/g1/en"}));
  EXPECT_EQ(ids_of(core_->store().manifest()), ids_of(core_->manifest()));
  EXPECT_TRUE(log.contains("Game manifest for 'g1': 2 resources merged (2 new/updated)"));

  // The same again, and an entry whose version stays while its name changes:
  // replaced in memory, counted as nothing, and the file is not written.
  std::filesystem::remove(stored());
  auto renamed = cdn_entry("npc_profile/g1/en", ResourceCategory::NpcProfile);
  renamed.display_name = "renamed";
  service_->publish_game("g1", text_of(manifest_of(2, {cdn_entry("hotword/games/g1/en", ResourceCategory::Hotword), renamed})));
  auto again = fetch("g1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(core_->manifest()->resources.at("npc_profile/g1/en").display_name, "renamed");
  EXPECT_FALSE(std::filesystem::exists(stored()));
  EXPECT_TRUE(log.contains("Game manifest for 'g1': 2 resources merged (0 new/updated)"));

  // A new version counts and is saved.
  service_->publish_game("g1", text_of(manifest_of(3, {cdn_entry("hotword/games/g1/en", ResourceCategory::Hotword, "1.1")})));
  auto bumped = fetch("g1");
  ASSERT_TRUE(bumped);
  EXPECT_EQ(*bumped, std::vector<std::string>{"hotword/games/g1/en"});
  EXPECT_TRUE(std::filesystem::exists(stored()));
}

// A game's entry that moved to another address is not fetched from the
// address an earlier download left in the cache; an unchanged one keeps it.
TEST_F(GameResources, AMergedEntryThatChangedDropsItsCachedAddress) {
  auto moved = cdn_entry("hotword/games/g1/en", ResourceCategory::Hotword);
  const auto kept = cdn_entry("npc_profile/g1/en", ResourceCategory::NpcProfile);
  core_->set_manifest(manifest_of(7, {moved, kept}));
  urls_->store_url(moved.id, std::get<CdnUrl>(moved.url_config).url, std::nullopt);
  urls_->store_url(kept.id, std::get<CdnUrl>(kept.url_config).url, std::nullopt);
  moved.url_config = CdnUrl{"https://cdn.kavrel.test/elsewhere.bin"};
  service_->publish_game("g1", text_of(manifest_of(2, {moved, kept})));
  ASSERT_TRUE(fetch("g1"));
  EXPECT_EQ(urls_->cached_url(moved.id), std::nullopt);
  EXPECT_EQ(urls_->cached_url(kept.id), std::get<CdnUrl>(kept.url_config).url);
}

TEST_F(GameResources, WithNoManifestInForceTheMergeStartsFromAnEmptyOne) {
  service_->publish_game("g1", text_of(manifest_of(9, {})));
  auto empty = fetch("g1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(core_->manifest());
  EXPECT_TRUE(core_->manifest()->resources.empty());
  EXPECT_FALSE(std::filesystem::exists(stored()));

  core_->set_manifest(std::nullopt);
  service_->publish_game("g1", text_of(manifest_of(9, {cdn_entry("ocr_chat/g1", ResourceCategory::Other)})));
  auto one = fetch("g1");
  ASSERT_TRUE(one);
  EXPECT_EQ(core_->manifest()->version, 1u);
  EXPECT_EQ(core_->manifest()->schema_version, 1u);
  EXPECT_EQ(ids_of(core_->manifest()), std::vector<std::string>{"ocr_chat/g1"});
  EXPECT_EQ(ids_of(core_->store().manifest()), std::vector<std::string>{"ocr_chat/g1"});
}

// A game may add game content only: native code in its manifest, or an entry
// that would take the place of a runtime entry, refuses the whole manifest,
// and so does a manifest that is not signed by the service.
TEST_F(GameResources, AGameManifestThatBringsOrReplacesNativeCodeOrIsNotSignedIsRefusedWhole) {
  const auto base = manifest_of(7, {cdn_entry("asr/base", ResourceCategory::Asr),
                                    cdn_entry("lid/native-helper", ResourceCategory::Runtime)});
  const auto dictionary = cdn_entry("hotword/games/g1/en", ResourceCategory::Hotword);
  auto disguised = cdn_entry("lid/native-helper", ResourceCategory::Lid, "9.9");
  struct Case {
    const char* name;
    std::vector<ResourceMetadata> entries;
    ManifestStep step;
  };
  const Case cases[] = {
      {"a new runtime entry", {dictionary, cdn_entry("runtime/injected", ResourceCategory::Runtime)}, {}},
      {"a runtime category under another name", {dictionary, cdn_entry("other/tool", ResourceCategory::Runtime)}, {}},
      {"the runtime entry in force, as another category", {dictionary, disguised}, {}},
      {"signed with another key", {dictionary}, ManifestStep{.foreign_signature = true}},
      {"no signature", {dictionary}, ManifestStep{.no_signature = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_->set_manifest(base);
    std::filesystem::remove(stored());
    service_->publish_game("g1", text_of(manifest_of(2, c.entries)));
    service_->push_game(c.step);
    service_->clear_log();
    auto got = fetch("g1");
    EXPECT_FALSE(got);
    EXPECT_EQ(service_->log().size(), 1u);  // never retried
    EXPECT_EQ(ids_of(core_->manifest()), ids_of(base));
    EXPECT_TRUE(core_->manifest() == base);
    EXPECT_FALSE(std::filesystem::exists(stored()));
  }
}

TEST_F(GameResources, RetriesWhatMayPassAndNothingElse) {
  CapturedLog log(log::Level::info);
  for (int i = 0; i < 4; ++i) service_->push_game(ManifestStep{.status = 503, .body = "busy"});
  finish(sync_game_manifest(slot_, nullptr, "g1"));
  EXPECT_EQ(service_->log().size(), 4u);
  EXPECT_TRUE(log.contains("Fetching game manifest for 'g1' from " + api() + std::string(kGameTarget)));
  for (const char* retry : {"Retrying game manifest fetch (attempt 1/3), waiting 5ms",
                            "Retrying game manifest fetch (attempt 2/3), waiting 10ms",
                            "Retrying game manifest fetch (attempt 3/3), waiting 20ms"})
    EXPECT_TRUE(log.contains(retry)) << retry;
  EXPECT_TRUE(log.contains("[RNNLM-DL] Failed to sync game manifest for 'g1': "));

  // A game the service has no manifest for (404) is asked once.
  service_->clear_log();
  auto missing = fetch("g2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ResourceError::Kind::Server);
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/v1/resources/manifest/game/g2 404"});
}

TEST_F(GameResources, OfflineNothingIsFetchedYetEveryQueueRequestIsMade) {
  auto monitor = host::NetworkMonitor::create();
  ASSERT_TRUE(monitor);
  (*monitor)->set_force_offline(true);
  sync_->set_network_monitor(*monitor);
  // The entries the game's downloads need are already known.
  publish("hotword/games/g1/en", "g1-en.bin", testing::noise(64), {}, ResourceCategory::Hotword);
  publish("hotword/games/g1/ja", "g1-ja.bin", testing::noise(64), {}, ResourceCategory::Hotword);
  CapturedLog log(log::Level::info);
  auto services = std::make_shared<GameResourceServices>();
  services->rnnlm_languages = {"en"};
  finish(ensure_game_task(slot_, services, "g1"));
  EXPECT_TRUE(service_->log().empty());
  EXPECT_TRUE(log.contains("Offline - skipping game manifest sync for 'g1'"));
  EXPECT_EQ(queued_order(), (std::vector<std::string>{"hotword/games/g1/en", "hotword/games/g1/ja"}));
}

// The game's manifest names its language model and dictionaries; they are
// queued in order (language models and dictionaries of the lifecycle's
// languages, then the dictionaries of the five fixed languages), and the
// dictionaries are reloaded once.
TEST_F(GameResources, EnsureGameMergesTheGamesManifestAndQueuesItsResourcesInOrder) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  auto rnnlm = publish("rnnlm/games/g1/en", "g1-lm.bin", testing::noise(64), {}, ResourceCategory::Rnnlm);
  auto en = publish("hotword/games/g1/en", "g1-en.bin", testing::noise(64), {}, ResourceCategory::Hotword);
  auto ja = publish("hotword/games/g1/ja", "g1-ja.bin", testing::noise(64), {}, ResourceCategory::Hotword);
  auto ko = publish("hotword/games/g1/ko", "g1-ko.bin", testing::noise(64), {}, ResourceCategory::Hotword);
  core_->set_manifest(std::nullopt);
  service_->publish_game("g1", text_of(manifest_of(1, {rnnlm, en, ja, ko})));
  int reloads = 0;
  auto services = std::make_shared<GameResourceServices>();
  services->rnnlm_languages = {"en", "ja"};
  services->reload_dictionaries = [&reloads]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    ++reloads;
    co_return std::unexpected(std::string("dictionary folder locked"));
  };
  CapturedLog log(log::Level::info);
  finish(ensure_game_task(slot_, services, "g1"));
  EXPECT_EQ(ids_of(core_->manifest()), (std::vector<std::string>{"hotword/games/g1/en", "hotword/games/g1/ja",
                                                                 "hotword/games/g1/ko", "rnnlm/games/g1/en"}));
  EXPECT_TRUE(log.contains("[RNNLM-DL] Game manifest for 'g1': 4 new/updated resources"));
  // ko has no language model: only the second step asks for its dictionary.
  EXPECT_EQ(queued_order(), (std::vector<std::string>{"rnnlm/games/g1/en", "hotword/games/g1/en", "hotword/games/g1/ja",
                                                      "hotword/games/g1/ko"}));
  EXPECT_TRUE(log.contains("[HOTWORD-DL] Queued game hotword download for ko (g1)"));
  EXPECT_TRUE(log.contains("[RNNLM-DL] Queued Per-game RNNLM download for en (rnnlm/games/g1/en)"));
  EXPECT_TRUE(log.contains("[HOTWORD-DL] Queued per-game hotword for en (g1)"));
  EXPECT_TRUE(log.contains("[HOTWORD-DL] Queued per-game hotword for ja (g1)"));
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(log.contains(
      "[HOTWORD-DL] Failed to reload dictionaries after game hotword download: dictionary folder locked"));

  // An id the dictionaries refuse: the manifest step still runs, nothing of the second step is queued.
  service_->clear_log();
  finish(ensure_game_task(slot_, services, "G1"));
  EXPECT_EQ(service_->log().size(), 1u);
  EXPECT_TRUE(log.contains("[HOTWORD-DL] Refusing game hotwords for an invalid game id"));
  EXPECT_EQ(reloads, 1);
}

// A detected game's language model travels the whole way: named by the game's manifest,
// queued, downloaded and installed where the RNNLM lifecycle looks, with its LODR companion
// beside it, so the game's selection is that file once the game is detected.
TEST_F(GameResources, AGamesDownloadedModelBecomesItsRnnlmSelection) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  auto model = publish("rnnlm/games/g1/ja", "rescore.int8.onnx", testing::noise(64), {}, ResourceCategory::Rnnlm);
  auto lodr = publish("rnnlm/games/g1/ja/lodr", "2gram.fst", testing::noise(32), {}, ResourceCategory::Rnnlm);
  core_->set_manifest(std::nullopt);
  service_->publish_game("g1", text_of(manifest_of(1, {model, lodr})));
  auto services = std::make_shared<GameResourceServices>();
  services->rnnlm_languages = {"ja"};
  finish(sync_game_manifest(slot_, services, "g1"));
  auto why = [&](const std::string& id) {
    auto state = core_->get_resource(id);
    auto* error = std::get_if<ops::records::StateError>(&state);
    return error ? error->message : std::string();
  };
  for (const std::string id : {"rnnlm/games/g1/ja", "rnnlm/games/g1/ja/lodr"})
    ASSERT_EQ(watch_->wait_final(id), "ready") << id << ": " << why(id);

  rnnlm::RnnlmLifecycle lifecycle(core_->data_dir() / "rnnlm");
  EXPECT_EQ(lifecycle.init_all_languages(), std::vector<std::string>{});
  EXPECT_EQ(lifecycle.on_game_detected("g1"), std::vector<std::string>{"ja"});
  auto selection = lifecycle.selection_for_language("ja");
  ASSERT_TRUE(selection);
  const auto folder = core_->data_dir() / "rnnlm" / "games" / "g1" / "ja";
  EXPECT_EQ(selection->model_path, (folder / "rescore.int8.onnx").string());
  EXPECT_EQ(selection->lodr_fst_path, (folder / "2gram.fst").string());
  EXPECT_EQ(selection->source, rnnlm::RnnlmSource::PerGame);
}

// Dictionaries already installed are not queued again, yet the dictionaries
// are reloaded, once per update: the generic ones when one of them is
// installed, the game's when one of them is.
TEST_F(GameResources, InstalledDictionariesAreReloadedWithoutADownload) {
  struct Case {
    const char* name;
    std::vector<std::string> ready;
    int reloads;
  };
  const Case cases[] = {
      {"nothing installed", {}, 0},
      {"the game's dictionaries", {"hotword/games/g1/ja", "hotword/games/g1/ko", "hotword/games/g1/vi",
                                   "hotword/games/g1/zh", "hotword/games/g1/en"}, 1},
      {"one generic and one of the game's", {"hotword/internet_slang", "hotword/games/g1/en"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_->adopt_states({});
    for (const auto& id : c.ready) core_->set_state_in_memory(id, ops::records::StateReady{});
    int reloads = 0;
    auto services = std::make_shared<GameResourceServices>();
    services->reload_dictionaries = [&reloads]() -> boost::asio::awaitable<std::expected<void, std::string>> {
      ++reloads;
      co_return std::expected<void, std::string>{};
    };
    finish(queue_game_hotwords(slot_, services, "g1"));
    EXPECT_EQ(reloads, c.reloads);
    EXPECT_TRUE(queued_order().empty());
  }
}

TEST_F(GameResources, TheManagerSlotIsFreeWhileTheServiceIsAskedForTheGamesManifest) {
  testing::HeldAnswer held;
  cloud_->server().route("GET", "/api/v1/resources/manifest/game/{game}", [&](const devcloud::Request&) {
    held.hold();
    return devcloud::json_response(503, R"({"error":"busy"})");
  });
  auto syncing = testing::rt().spawn(sync_game_manifest(slot_, nullptr, "g1"));
  ASSERT_TRUE(held.asked());
  const bool free = slot_->try_lock().has_value();
  held.release();
  EXPECT_TRUE(free);
  EXPECT_TRUE(syncing.join());
}

TEST(GameDictionaryIds, TheDeltaForceGameAlsoHasItsOlderSpelling) {
  EXPECT_EQ(game_dictionary_ids("g1", "ja"), std::vector<std::string>{"hotword/games/g1/ja"});
  EXPECT_EQ(game_dictionary_ids("delta_force", "en"),
            (std::vector<std::string>{"hotword/games/delta_force/en", "hotword/games/deltaforce/en"}));
}

TEST(GameDictionaryIds, GameIdsTheDictionariesAccept) {
  const std::pair<std::string, bool> cases[] = {
      {"g1", true},           {"delta_force", true}, {"a-b", true},           {std::string(64, 'a'), true},
      {"", false},            {"G1", false},         {"caf\xc3\xa9", false}, {std::string(65, 'a'), false},
      {"a/b", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_dictionary_game_id(id), ok) << id;
}

}  // namespace
}  // namespace kavrel::resources
