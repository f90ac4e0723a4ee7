// The content-pack slot and start-up operations: the owned-slot list as the
// host names it, the per-game reload of what packs just installed (in game
// order, each service asked once and failures contained), the detached game
// task, and the start-up prefetch that stores the settings and queues the
// recognition models of the priority languages that the local decoder does
// not serve.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/contract/resource_records.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/ops/handlers/resource_packs.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/session/settings_store.h"
#include "network/http_client.h"
#include "tests/engine/ops/manifest_fixture.h"
#include "tests/engine/ops/run_op.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "core/contract/events.h"

namespace kavrel::ops::resource_packs {
namespace {

using kavrel::testing::CapturedLog;
using testing::expect_error;
using testing::shared_runtime;

// The parser throws on malformed text, so a typing error in a test's JSON fails that test before
// any operation sees it.
json::Value doc(std::string_view text) { return nlohmann::json::parse(text); }

// Blocks the calling thread until the operation has finished, so the assertions that follow see
// all it did before replying. Work it left running detached is not waited for.
OpResult run(Async<OpResult> task) { return std::move(*shared_runtime().block_on(std::move(task))); }

// The ids whose state changed, in order (a submission's changes of one id count once).
struct StateIds : host::EventSink {
  // Other events are ignored. Only neighbouring repeats are merged: changes of a, a, b are kept as
  // a, b, but a, b, a stays as three entries, so a return to an earlier id remains visible.
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m);
    if (name != ::kavrel::events::kResourceStateChanged) return;
    auto id = payload["resource_id"].get<std::string>();
    if (ids.empty() || ids.back() != id) ids.push_back(std::move(id));
  }
  // Returns a copy made under the lock, so the caller can compare it while further events arrive.
  std::vector<std::string> taken() {
    std::lock_guard lock(m);
    return ids;
  }
  std::mutex m;
  std::vector<std::string> ids;
};

TEST(SetOwnedSlots, ReplacesTheListAndCountsTheRequestsSlots) {
  using resources::SlotOwnership;
  // Done here and again at the end because the list of owned slots is shared state reached through
  // free functions, not something this test owns. What is left in it would be visible to later
  // lookups in the same process.
  ASSERT_EQ(resources::normalize_owned_slots(std::nullopt), std::nullopt);
  auto empty = run(set_owned_slots(doc(R"({"slots":[]})")));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->dump(), R"({"slots":0})");
  // An empty list, not the absence of one.
  EXPECT_EQ(resources::owned_slot_lookup("hotword/games/g1/en"), SlotOwnership::NotOwned);

  // The request says "EN" while the lookup key below ends in "en": the language is lowered when
  // the slot is stored. Both entries name the same slot, yet the reply counts 2.
  auto two = run(set_owned_slots(doc(
      R"({"slots":[{"kind":"hotword","game":"g1","lang":"EN"},{"kind":"hotword","game":"g1","lang":"EN"}]})")));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->dump(), R"({"slots":2})");  // counted before duplicates go
  EXPECT_EQ(resources::owned_slot_lookup("hotword/games/g1/en"), SlotOwnership::Owned);

  // A null text means that only the error code is pinned. The last two rows show that an unknown
  // key is refused and that `slots` is required, so leaving it out is not the same as sending an
  // empty list.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"slots":[{"kind":"ocr_chat","game":"g1","lang":"en"}]})", "a ocr_chat slot has no `lang`"},
      {R"({"slots":[{"kind":"hotword","game":"1g"}]})", nullptr},
      {R"({"slots":[],"extra":1})", nullptr},
      {R"({})", nullptr},
  };
  for (const auto& [args, text] : refused) {
    SCOPED_TRACE(args);
    auto got = run(set_owned_slots(doc(args)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), OpErrorCode::InvalidArgs);
    if (text) {
      EXPECT_EQ(got.error().message(), text);
    }
    // The previous list stays.
    EXPECT_EQ(resources::owned_slot_lookup("hotword/games/g1/en"), SlotOwnership::Owned);
  }
  ASSERT_EQ(resources::normalize_owned_slots(std::nullopt), std::nullopt);
}

// Every service the reload asks for, in the order asked.
struct Scripted {
  std::vector<std::string> calls;
  // The callbacks that record capture `this`, so the object must outlive the returned services and
  // any task using them. The current game and loaded profile are copied into their callbacks and
  // stay fixed for the run.
  PackServices services(std::optional<std::string> current, std::optional<std::pair<std::string, std::string>> loaded) {
    PackServices s;
    s.current_game = [current] { return current; };
    s.loaded_profile = [loaded] { return loaded; };
    s.publish_gaming_state = [this] { calls.push_back("publish"); };
    // Always fails, which lets the tests show that the steps after a failed dictionary reload
    // still run.
    s.reload_dictionaries = [this]() -> Async<std::expected<void, std::string>> {
      calls.push_back("dictionaries");
      co_return std::unexpected(std::string("folder locked"));
    };
    s.refresh_biasing = [this](std::string reason) -> Async<void> {
      calls.push_back("biasing: " + reason);
      co_return;
    };
    s.reinit_rnnlm = [this]() -> Async<void> {
      calls.push_back("rnnlm");
      co_return;
    };
    // The 3 returned here is the number that appears in the log line "reloaded: 3 NPCs".
    s.reload_profile = [this](std::string game, std::string lang) -> Async<std::expected<std::size_t, std::string>> {
      calls.push_back("reload profile " + game + " " + lang);
      co_return 3;
    };
    // Fails as well, so a first load can be checked for being asked for without affecting the
    // reply.
    s.ensure_profile_loaded = [this](std::string game) -> Async<std::expected<std::size_t, std::string>> {
      calls.push_back("load profile " + game);
      co_return std::unexpected(std::string("no profile"));
    };
    // Records how many slots arrive rather than which. An observer called once with the whole
    // request gives "observer 5"; one called per game would leave two entries, for 4 slots and for
    // 1.
    s.slot_observers.push_back([this](const std::vector<ops::OwnedSlot>& slots) {
      calls.push_back("observer " + std::to_string(slots.size()));
    });
    return s;
  }
};

TEST(ReloadSlots, ReloadsGameByGameAndContainsFailures) {
  Scripted script;
  // Read beforehand because the counter may already have moved in this process; only the
  // difference of one is checked.
  const auto before = resources::packs::chat_generation("reload_g1");
  CapturedLog log(log::Level::info);
  // The request names reload_g2 first, but reload_g1 is handled first. Its four slots cause one
  // round of calls, and the dictionary failure stops neither its later steps nor the second game.
  // Two of the five slots are hotword slots, yet the reply names that kind once.
  auto got = run(reload_slots(doc(R"({"slots":[
      {"kind":"hotword","game":"reload_g2","lang":"en"},
      {"kind":"ocr_chat","game":"reload_g1"},
      {"kind":"npc_profile","game":"reload_g1","lang":"en"},
      {"kind":"rnnlm","game":"reload_g1","lang":"ja"},
      {"kind":"hotword","game":"reload_g1","lang":"en"}]})"),
                              script.services("reload_g1", std::pair<std::string, std::string>{"reload_g1", "EN"})));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->dump(), R"({"reloaded":["hotword","npc_profile","ocr_chat","rnnlm"]})");
  // The profile is reloaded as "EN", the language of the loaded profile, although the slot says
  // "en": the two are matched without regard to case and the loaded spelling is passed on.
  EXPECT_EQ(script.calls, (std::vector<std::string>{
                              "dictionaries", "biasing: secure hotword pack installed", "rnnlm",
                              "reload profile reload_g1 EN", "publish",  // reload_g1, the current game
                              "dictionaries", "biasing: secure hotword pack installed",  // reload_g2
                              "observer 5"}));
  // The ocr_chat slot leaves no entry in `calls`; its effect shows only in this counter, which
  // moves once.
  EXPECT_EQ(resources::packs::chat_generation("reload_g1"), before + 1);
  EXPECT_TRUE(log.contains("[PACKS] Hotword reload after a pack install failed: folder locked"));
  EXPECT_TRUE(log.contains("[PACKS] NPC profile for reload_g1 reloaded: 3 NPCs"));
}

TEST(ReloadSlots, NpcProfilesOfAGameThatIsNeitherCurrentNorLoadedAreLeftAlone) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"neither current nor loaded", {"observer 1"}},
      {"current, nothing loaded", {"load profile other", "observer 1"}},
  };
  for (const auto& [name, calls] : cases) {
    SCOPED_TRACE(name);
    Scripted script;
    // The row's name decides the set-up: if it starts with "current", the game "other" is the
    // current one. Renaming a row can therefore change what it tests. The loaded profile is that
    // of the game "loaded" in both rows.
    const bool current = std::string_view(name).starts_with("current");
    auto got = run(reload_slots(doc(R"({"slots":[{"kind":"npc_profile","game":"other","lang":"en"}]})"),
                                script.services(current ? std::optional<std::string>("other") : std::nullopt,
                                                std::pair<std::string, std::string>{"loaded", "en"})));
    ASSERT_TRUE(got);
    // The reply names the kinds that were requested, not what came of them: it is the same when
    // nothing was loaded and when the first load failed with "no profile".
    EXPECT_EQ(got->dump(), R"({"reloaded":["npc_profile"]})");
    // The loaded profile belongs to another game; the current game's is loaded for the first time.
    EXPECT_EQ(script.calls, calls);
  }
}

TEST(ReloadSlots, ABadSlotRefusesBeforeAnythingIsReloaded) {
  Scripted script;
  // The valid slot comes first on purpose. Handling the slots one at a time would reload it before
  // reaching "e n"; the empty call list proves that the whole request is checked beforehand, and
  // that observers hear nothing of it.
  auto got = run(reload_slots(doc(R"({"slots":[{"kind":"hotword","game":"g1","lang":"en"},
                                            {"kind":"hotword","game":"g1","lang":"e n"}]})"),
                              script.services(std::nullopt, std::nullopt)));
  expect_error(got, OpErrorCode::InvalidArgs, "lang `e n` is not a language code");
  EXPECT_TRUE(script.calls.empty());
}

TEST(EnsureGame, RefusesABadIdAndOtherwiseRunsTheGamesTaskDetached) {
  // Only the slot is filled in, and it holds no manager. The other services stay unset, so neither
  // path tested here may depend on them.
  PackServices s;
  s.slot = std::make_shared<resources::ResourceManagerSlot>();
  // This operation answers directly instead of returning a task, so it is called without `run`,
  // and a bad id is refused in the reply itself.
  auto bad = ensure_game(doc(R"({"id":"1game"})"), shared_runtime(), s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), OpErrorCode::InvalidArgs);
  EXPECT_TRUE(bad.error().message().starts_with("id: ")) << bad.error().message();

  // A non-Latin id passes the operation's check but not the dictionaries': the
  // task, which runs after the reply, says so.
  CapturedLog log(log::Level::warn);
  auto ok = ensure_game(doc(R"({"id":"ゲーム"})"), shared_runtime(), s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->dump(), R"({"game":"ゲーム"})");
  // There is no handle to wait on, so the log is polled every 5 ms. The 20 seconds are only an
  // upper limit for a slow machine; the check after the loop decides the result.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!log.contains("[HOTWORD-DL] Refusing game hotwords for an invalid game id") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(log.contains("[HOTWORD-DL] Refusing game hotwords for an invalid game id"));
}

TEST(RnnlmStartupLanguages, PriorityLanguagesWithModelsFirst) {
  // The second "ja" is dropped and "ko" does not appear at all, while the remaining languages
  // follow in a fixed order starting with "en". "ja" is not repeated among them.
  const auto got = rnnlm_startup_languages({"ja", "ko", "ja"});
  EXPECT_EQ(got, (std::vector<std::string>{"ja", "en", "zh", "vi", "de", "es", "fr", "it", "pl", "nl", "be", "uk", "hr",
                                           "hy", "ka", "ar", "fa"}));
}

// Builds a real resource core on a temporary folder, with a small manifest and no means of
// downloading. What the prefetch queues is read from the state changes that its submissions cause,
// so no model is fetched.
class Prefetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kavrel::testing::TempDir::create("kavrel-prefetch-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    core_ = std::make_shared<resources::ResourceManagerCore>(
        resources::ResourceManagerConfig{dir_->path() / "base", "https://api.kavrel.test", 30, true},
        resources::ManagerFolders{dir_->path() / "share" / "kavrel", false}, shared_runtime());
    ASSERT_TRUE(core_->store().load());
    core_->set_event_sink(ids_);
    // The German model is listed so that its absence from the queue means it was left out by
    // choice, not because it was unknown.
    core_->set_manifest(
        kavrel::testing::manifest_of({"asr/zipformer-ja", "asr/zipformer-en", "asr/fast-conformer-de-int8"}, resources::ResourceCategory::Asr));
    auto client = network::client_builder().build();
    ASSERT_TRUE(client);
    auto urls = std::make_shared<resources::UrlManager>(shared_runtime(), std::move(*client), "https://api.kavrel.test", 30);
    // No downloader: every submission ends in a recorded error, in the order asked.
    services_.slot = std::make_shared<resources::ResourceManagerSlot>(resources::ManagerParts{core_, urls, nullptr, nullptr});
    services_.settings = std::make_shared<session::SettingsStore>();
    // The local decoder serves Japanese when local recognition is allowed.
    services_.local_decoder_serves = [](bool allowed, std::string_view lang) { return allowed && lang == "ja"; };
  }
  // Declared first so that it is destroyed last: the core, which works inside this folder, and the
  // services holding the core are released before it goes.
  std::optional<kavrel::testing::TempDir> dir_;
  std::shared_ptr<resources::ResourceManagerCore> core_;
  std::shared_ptr<StateIds> ids_ = std::make_shared<StateIds>();
  PackServices services_;
};

TEST_F(Prefetch, StoresTheSettingsAndQueuesWhatTheLocalDecoderDoesNotServe) {
  // In "standard" mode the decoder in the fixture serves Japanese, so only English is queued. In
  // "legacy" mode local recognition is not allowed, the decoder serves nothing, and both models
  // are queued in priority order.
  const struct {
    const char* mode;
    const char* native;
    const char* priority;
    std::vector<std::string> queued;
  } cases[] = {
      {"standard", "ko", R"(["ja","en"])", {"asr/zipformer-en"}},
      {"legacy", "ko", R"(["ja","en"])", {"asr/zipformer-ja", "asr/zipformer-en"}},
      // The player's own language has a model in the catalogue, but no lane hears it: it is not fetched.
      {"legacy", "de", R"(["ja","en"])", {"asr/zipformer-ja", "asr/zipformer-en"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.native);
    ids_->ids.clear();
    // The core is shared by all rows and each submission leaves an error state behind, so every
    // row starts again from an unknown state. The recorded ids were cleared just before this; the
    // exact comparison at the end therefore relies on this reset announcing no change.
    for (const char* id : {"asr/zipformer-ja", "asr/zipformer-en", "asr/fast-conformer-de-int8"})
      core_->set_state_in_memory(id, ops::records::StateUnknown{});
    CapturedLog log(log::Level::info);
    // The microphone language "ja" and the desktop language "en" are the same in every row, which
    // is why the priority list is too. Only the native language and the recognition mode vary.
    const std::string settings = std::string(R"({"settings":{"languages":{"native":")") + c.native +
                                 R"(","mic_language":"ja","desktop_language":"en"},"models":{"asr_mode":")" + c.mode +
                                 R"("}}})";
    auto got = run(prefetch_startup(doc(settings), services_));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->dump(), std::string(R"({"priority_languages":)") + c.priority + "}");
    EXPECT_TRUE(log.contains(R"([STARTUP-SYNC] Priority languages: ["ja", "en"])"));
    // The reply does not mention the settings, so the store is read back to show that the
    // request's settings were really kept.
    EXPECT_EQ(services_.settings->current()->models.asr_mode, c.mode);
    EXPECT_EQ(ids_->taken(), c.queued);
  }
}

}  // namespace
}  // namespace kavrel::ops::resource_packs
