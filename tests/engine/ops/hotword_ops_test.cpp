// The hotword operations through the operation table and the dispatcher, on an
// engine whose hotword slot starts empty, with the dictionaries in a scratch folder.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contract/resource_records.h"
#include "core/runtime/runtime.h"
#include "engine/engine.h"
#include "engine/host/event_sink.h"
#include "engine/hotword/lifecycle.h"
#include "engine/hotword/manager.h"
#include "engine/ops/handlers/hotword.h"
#include "engine/ops/invoke.h"
#include "engine/resources/game_resources.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_manager_core.h"
#include "network/http_client.h"
#include "tests/engine/ops/manifest_fixture.h"
#include "tests/engine/ops/run_op.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::ops {
namespace {

using json::Value;

struct Recorded final : host::EventSink {
  std::mutex m;
  std::vector<std::string> names;
  void emit(std::string_view name, const json::Value&) override {
    std::lock_guard lock(m);
    names.emplace_back(name);
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return names.size();
  }
};

struct HotwordOps : ::testing::Test {
  kavrel::testing::TempDir tmp = *kavrel::testing::TempDir::create();
  std::filesystem::path dir = tmp.path() / "data" / "hotwords";
  std::shared_ptr<engine::Engine> engine;

  void SetUp() override {
    engine::EngineParts parts;
    parts.hotwords = std::make_shared<runtime::AsyncMutex<std::shared_ptr<kavrel::hotword::HotwordManager>>>();
    engine = std::make_shared<engine::Engine>(std::move(parts), testing::shared_runtime());
  }

  Value call_ok(std::string name, Value args = nullptr) {
    auto done = testing::shared_runtime().block_on(ops::invoke(engine, name, std::move(args)));
    if (!done) throw std::runtime_error("the operation did not complete");
    EXPECT_TRUE(done->has_value()) << name << ": " << done->error().to_json_text();
    return done->has_value() ? **done : Value(nullptr);
  }
  void call_err(std::string name, Value args, OpErrorCode code, std::string_view message) {
    auto done = testing::shared_runtime().block_on(ops::invoke(engine, name, std::move(args)));
    ASSERT_TRUE(done);
    SCOPED_TRACE(name);
    testing::expect_error(*done, code, message);
  }
  void initialize() { call_ok("hotword.initialize", Value{{"dict_dir", dir.string()}}); }
};

TEST_F(HotwordOps, BeforeInitialisationOnlyTheStateAndTheInitialisationAnswer) {
  EXPECT_EQ(call_ok("hotword.is_initialized"), Value(false));
  for (const char* name : {"hotword.stats", "hotword.reload", "hotword.dict_dir", "hotword.user_clear", "vocabulary.list"}) {
    call_err(name, nullptr, OpErrorCode::NotReady, "Hotword manager not initialized");
  }
  // The arguments are read before the manager is looked for.
  call_err("hotword.add", Value::object(), OpErrorCode::InvalidArgs, "missing field `phrase`");
  call_err("hotword.add", Value{{"phrase", "Ultimate"}}, OpErrorCode::NotReady, "Hotword manager not initialized");
}

TEST_F(HotwordOps, AReloadAfterAChangeNeedsTheHostAndReExports) {
  initialize();
  call_err("hotword.reload_after_change", nullptr, OpErrorCode::NotReady, "host not installed");

  auto events = std::make_shared<Recorded>();
  engine::EngineParts parts;
  parts.hotwords = std::make_shared<runtime::AsyncMutex<std::shared_ptr<kavrel::hotword::HotwordManager>>>();
  parts.hotword_lifecycle = std::make_shared<kavrel::hotword::HotwordLifecycle>(parts.hotwords);
  parts.events = events;
  engine = std::make_shared<engine::Engine>(std::move(parts), testing::shared_runtime());
  initialize();
  EXPECT_EQ(call_ok("hotword.reload_after_change"), Value(true));
  // A vocabulary change re-exports as well; with no language loaded yet nothing is sent.
  EXPECT_TRUE(call_ok("vocabulary.add", Value{{"phrase", "Kavrel"}}).contains("id"));
  EXPECT_EQ(events->count(), 0u);
}

TEST_F(HotwordOps, TheVocabularyStatusAnswersWithoutAManager) {
  const Value status = call_ok("hotword.user_status", Value{{"languages", {"auto", "AUTO", " ", "xx", "XX", "ko", "en"}}});
  EXPECT_EQ(status["count"], Value(0));
  EXPECT_EQ(status["max"], Value(10));
  EXPECT_EQ(status["accurate_mode"], Value(false));
  ASSERT_EQ(status["uncovered_languages"].size(), 2u) << status.dump();
  EXPECT_EQ(status["uncovered_languages"][0], Value("xx"));
  EXPECT_EQ(status["uncovered_languages"][1], Value("en"));  // outside the set the Legacy tier serves
  const Value accurate = call_ok("hotword.user_status", Value{{"languages", {"en", "xx"}}, {"accurate_mode", true}});
  ASSERT_EQ(accurate["uncovered_languages"].size(), 1u) << accurate.dump();
  EXPECT_EQ(accurate["accurate_mode"], Value(true));
}

// A flag or list left out takes its default; a null one is refused before anything is done.
TEST_F(HotwordOps, NullFlagsAndListsAreRefused) {
  struct Case {
    std::string name;
    Value args;
  };
  const std::vector<Case> cases{
      {"hotword.user_status", Value{{"languages", {"en"}}, {"accurate_mode", nullptr}}},
      {"hotword.user_status", Value{{"languages", nullptr}}},
      {"hotword.initialize", Value{{"dict_dir", dir.string()}, {"deploy_bundled", nullptr}}},
  };
  for (const Case& c : cases) {
    auto done = testing::shared_runtime().block_on(ops::invoke(engine, c.name, c.args));
    ASSERT_TRUE(done);
    ASSERT_FALSE(done->has_value()) << c.name << " " << c.args.dump();
    EXPECT_EQ(done->error().code(), OpErrorCode::InvalidArgs) << done->error().to_json_text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(call_ok("hotword.user_status", Value::object())["accurate_mode"], Value(false));
}

// The generic dictionaries are asked for without a hotword manager; with no resource manager to
// ask there is nothing to queue, and the answer is still true.
TEST_F(HotwordOps, PrefetchingTheGenericDictionariesNeedsNoManager) {
  EXPECT_EQ(call_ok("hotword.prefetch_generic"), Value(true));
  engine::EngineParts parts;
  parts.resource_slot = std::make_shared<resources::ResourceManagerSlot>();
  engine = std::make_shared<engine::Engine>(std::move(parts), testing::shared_runtime());
  EXPECT_EQ(call_ok("hotword.prefetch_generic"), Value(true));
}

// With one of the generic dictionaries installed already, the prefetch reloads the dictionaries
// once, so what it found reaches the recognizers.
TEST_F(HotwordOps, PrefetchingReloadsTheDictionariesWhenOneIsInstalled) {
  auto core = std::make_shared<resources::ResourceManagerCore>(
      resources::ResourceManagerConfig{tmp.path() / "base", "https://api.kavrel.test", 30, true},
      resources::ManagerFolders{tmp.path() / "share" / "kavrel", false}, testing::shared_runtime());
  ASSERT_TRUE(core->store().load());
  core->set_manifest(kavrel::testing::manifest_of({"hotword/base_gaming", "hotword/gaming_advanced", "hotword/internet_slang"},
                                          resources::ResourceCategory::Hotword));
  core->set_state_in_memory("hotword/base_gaming", ops::records::StateReady{});
  // Its files are on the disk: a Ready resource without them counts as not installed.
  {
    const auto folder = core->storage_layout(core->manifest()->resources.at("hotword/base_gaming"));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "base_gaming.txt") << "gg\n";
  }
  for (const char* id : {"hotword/gaming_advanced", "hotword/internet_slang"})
    core->set_state_in_memory(id, ops::records::StateDownloading{});
  auto client = network::client_builder().build();
  ASSERT_TRUE(client);
  auto urls = std::make_shared<resources::UrlManager>(testing::shared_runtime(), std::move(*client),
                                                      "https://api.kavrel.test", 30);
  std::atomic<int> reloads{0};
  auto services = std::make_shared<resources::GameResourceServices>();
  services->reload_dictionaries = [&reloads]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    ++reloads;
    co_return std::expected<void, std::string>{};
  };
  engine::EngineParts parts;
  parts.resource_slot = std::make_shared<resources::ResourceManagerSlot>(resources::ManagerParts{core, urls, nullptr, nullptr});
  parts.game_resources = services;
  engine = std::make_shared<engine::Engine>(std::move(parts), testing::shared_runtime());
  EXPECT_EQ(call_ok("hotword.prefetch_generic"), Value(true));
  EXPECT_EQ(reloads.load(), 1);
}

// The hidden export writes the plain hotword list only inside the hotwords folder or a folder
// the request allows, by whole path components and after links are resolved.
TEST_F(HotwordOps, TheExportWritesOnlyInsideTheAllowedFolders) {
  initialize();
  const auto out = tmp.path() / "out";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(tmp.path() / "data" / "hotwords2");
  std::filesystem::create_symlink(out / "list.txt", dir / "link.txt");
  const auto export_op = [&](Value args) {
    return testing::shared_runtime().block_on(ops::hotword::handle(args, engine, "hotword.export")).value();
  };
  struct Refused {
    std::string path;
    std::string message;
  };
  const std::vector<Refused> refused{
      {(dir / ".." / "outside.txt").string(), "Invalid export path: Path is not within an allowed directory"},
      {(tmp.path() / "data" / "hotwords2" / "x.txt").string(),
       "Invalid export path: Path is not within an allowed directory"},
      {(dir / "missing" / "x.txt").string(), "Invalid export path: No such file or directory"},
      {(dir / "sub" / "..").string(), "Invalid export path: Invalid path"},
      {std::string(4097, 'a'), "Path too long (max 4096 characters)"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.path.substr(0, 80));
    testing::expect_error(export_op(Value{{"path", r.path}}), OpErrorCode::InvalidArgs, r.message);
  }
  // A link inside the folder that leads out of it is refused by where it leads.
  kavrel::testing::write_file(out / "list.txt", "old");
  testing::expect_error(export_op(Value{{"path", (dir / "link.txt").string()}}), OpErrorCode::InvalidArgs,
                        "Export path must be within the hotwords directory or an allowed folder. Path '" +
                            (dir / "link.txt").string() + "' is not allowed.");

  const auto written = export_op(Value{{"path", (dir / "en.txt").string()}});
  ASSERT_TRUE(written) << written.error().to_json_text();
  EXPECT_EQ((*written)["path"], Value((std::filesystem::canonical(dir) / "en.txt").string()));
  std::ifstream in(dir / "en.txt");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("GG"), std::string::npos) << text;  // the built-in base dictionary
  // A folder the request allows takes the file as well.
  const auto allowed = export_op(Value{{"path", (out / "list.txt").string()}, {"allowed_dirs", {out.string()}}});
  ASSERT_TRUE(allowed) << allowed.error().to_json_text();
}

TEST_F(HotwordOps, InitialisationFillsTheSlotOnceOnTheGivenFolder) {
  EXPECT_EQ(call_ok("hotword.initialize", Value{{"dict_dir", dir.string()}}), (Value{{"initialized_now", true}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(call_ok("hotword.initialize", Value{{"dict_dir", (tmp.path() / "other").string()}}),
            (Value{{"initialized_now", false}}));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "other"));
  EXPECT_EQ(call_ok("hotword.is_initialized"), Value(true));
  EXPECT_EQ(call_ok("hotword.dict_dir"), Value(dir.string()));
  EXPECT_EQ(call_ok("hotword.reload"), Value(true));
  const Value stats = call_ok("hotword.stats");
  EXPECT_TRUE(stats.contains("total_entries")) << stats.dump();
}

TEST_F(HotwordOps, RuntimeHotwordsAreCheckedAndCounted) {
  initialize();
  struct Case {
    Value args;
    OpErrorCode code;
    std::string message;
  };
  const Case refused[] = {
      {Value{{"phrase", "  "}}, OpErrorCode::InvalidArgs, "Hotword phrase cannot be empty"},
      {Value{{"phrase", "Ultimate"}, {"score", 5}}, OpErrorCode::InvalidArgs, "Invalid score 5 (must be 0.0-4.5)"},
      {Value{{"phrase", "Ultimate"}, {"variants", {"ult,imate"}}}, OpErrorCode::InvalidArgs,
       "Hotword phrase cannot contain a comma"},
      {Value{{"phrase", "Ultimate"}, {"colour", "red"}}, OpErrorCode::InvalidArgs, ""},
  };
  for (const auto& c : refused) {
    auto done = testing::shared_runtime().block_on(ops::invoke(engine, "hotword.add", c.args));
    ASSERT_TRUE(done);
    ASSERT_FALSE(done->has_value()) << c.args.dump();
    EXPECT_EQ(done->error().code(), c.code) << c.args.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(done->error().message(), c.message);
    }
  }
  const auto before = call_ok("hotword.stats")["total_entries"];
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call_ok("hotword.add", Value{{"phrase", "Ultimate"}}), Value(true));
  call_err("hotword.add", Value{{"phrase", "Ultimate"}}, OpErrorCode::InvalidArgs, "Maximum 10 runtime hotwords reached");
  EXPECT_NE(call_ok("hotword.stats")["total_entries"], before);
  // A re-read drops them and frees the count.
  EXPECT_EQ(call_ok("hotword.reload"), Value(true));
  EXPECT_EQ(call_ok("hotword.add", Value{{"phrase", "Ultimate"}}), Value(true));
}

TEST_F(HotwordOps, TheUserVocabularyIsKeptInTheFolderThroughThePublicNames) {
  initialize();
  EXPECT_EQ(call_ok("vocabulary.list"), Value::array());
  const Value added = call_ok("vocabulary.add", Value{{"phrase", "  Kavrel  "}, {"translation", "Kavrel"}, {"translation_lang", "ja"}});
  ASSERT_TRUE(added.contains("id")) << added.dump();
  EXPECT_EQ(added["phrase"], Value("Kavrel"));
  EXPECT_TRUE(std::filesystem::exists(dir / "user_custom.yaml"));

  struct Case {
    const char* name;
    Value args;
    OpErrorCode code;
    std::string message;
  };
  const Case refused[] = {
      {"vocabulary.add", Value{{"phrase", "KAVREL"}}, OpErrorCode::Engine, "This word already exists in your list"},
      {"vocabulary.add", Value{{"phrase", " "}}, OpErrorCode::InvalidArgs, "Phrase cannot be empty"},
      {"vocabulary.add", Value{{"phrase", "a,b"}}, OpErrorCode::InvalidArgs, "Phrase cannot contain a comma"},
      {"vocabulary.update", Value{{"id", "no-such-id"}, {"phrase", "Brel"}}, OpErrorCode::Engine, "Hotword not found"},
      {"vocabulary.add", Value{{"phrase", "Brel"}, {"translation", "x"}}, OpErrorCode::InvalidArgs,
       "translation_lang is required with a translation"},
      {"vocabulary.remove", Value{{"id", "no-such-id"}}, OpErrorCode::Engine, "Hotword not found"},
  };
  for (const auto& c : refused) call_err(c.name, c.args, c.code, c.message);

  Value listed = call_ok("hotword.user_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], added["id"]);
  EXPECT_EQ(listed[0]["translation"], Value("Kavrel"));

  // An update keeps the id and the stored language while the translation stays.
  const Value updated = call_ok("vocabulary.update", Value{{"id", added["id"]}, {"phrase", "Kavrel2"}, {"translation", "Kavrel"}});
  EXPECT_EQ(updated["id"], added["id"]);
  EXPECT_EQ(updated["phrase"], Value("Kavrel2"));
  EXPECT_EQ(updated["translation_lang"], Value("ja"));
  call_err("vocabulary.update", Value{{"id", added["id"]}, {"phrase", "Kavrel2"}, {"translation", "other"}},
           OpErrorCode::InvalidArgs, "translation_lang is required with a changed translation");
  EXPECT_EQ(call_ok("hotword.user_status", Value{{"languages", {"en"}}})["count"], Value(1));

  EXPECT_EQ(call_ok("vocabulary.remove", Value{{"id", added["id"]}}), Value(true));
  EXPECT_EQ(call_ok("vocabulary.list"), Value::array());

  Value many = Value::array();
  for (int i = 0; i < 11; ++i) {
    many.push_back(Value{{"id", "id" + std::to_string(i)}, {"phrase", "word" + std::to_string(i)}, {"keep_untranslated", false},
                         {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}});
  }
  call_err("vocabulary.save", Value{{"hotwords", many}}, OpErrorCode::InvalidArgs, "Maximum 10 user hotwords allowed, got 11");
  many.erase(many.size() - 1);
  EXPECT_EQ(call_ok("vocabulary.save", Value{{"hotwords", many}}), Value(true));
  EXPECT_EQ(call_ok("vocabulary.list").size(), 10u);
  EXPECT_EQ(call_ok("vocabulary.clear"), Value(true));
  EXPECT_EQ(call_ok("vocabulary.list"), Value::array());
}

}  // namespace
}  // namespace kavrel::ops
