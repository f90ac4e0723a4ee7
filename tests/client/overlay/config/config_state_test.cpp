// The overlay configuration document: loading, the lock rule, the studio
// merge, the state-file write and publication.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/overlay/config_state.h"
#include "tests/client/overlay/config/fixtures.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::overlay {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using kavrel::testing::CapturedLog;
using testing::put;
using testing::Recorder;
using testing::slurp;


class ConfigState : public ::testing::Test {
 protected:
  stdfs::path file() const { return dir_.path() / "overlay_config.json"; }
  json on_disk() const { return json::parse(slurp(file())); }
  kavrel::testing::TempDir dir_ = kavrel::testing::TempDir::create().value();
};

TEST_F(ConfigState, LoadTakesAnObjectAndStartsUnlocked) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::optional<json> loaded;       // the document after launch
    const char* warning;              // a warning line holding this, or ""
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, ""},
      {"array", "[1,2]", std::nullopt, "[OVERLAY-CONFIG] file holds no settings object, ignoring"},
      {"string", "\"subtitle\"", std::nullopt, "[OVERLAY-CONFIG] file holds no settings object, ignoring"},
      {"not json", "{\"mode\":", std::nullopt, "[OVERLAY-CONFIG] file unparseable, ignoring: "},
      {"locked", R"({"behavior":{"positionLocked":true,"clickThrough":true,"maxMessages":3},"mode":"subtitle"})",
       json{{"behavior", {{"positionLocked", false}, {"clickThrough", false}, {"maxMessages", 3}}}, {"mode", "subtitle"}},
       ""},
      {"behavior not an object", R"({"behavior":7})",
       json{{"behavior", {{"positionLocked", false}, {"clickThrough", false}}}}, ""},
  };
  for (const auto& c : cases) {
    stdfs::remove(file());
    if (c.file) put(file(), *c.file);
    CapturedLog log(log::Level::warn);
    auto state = OverlayConfigState::open(file());
    EXPECT_EQ(state->get(), c.loaded) << c.name;
    if (*c.warning) EXPECT_TRUE(log.contains(c.warning)) << c.name;
    else EXPECT_TRUE(log.snapshot().empty()) << c.name;
    // Nothing is written at launch: a locked file keeps its lock until the next change,
    // and a file that holds no settings object is kept aside, byte for byte, for the notice.
    if (c.file && c.loaded) {
      EXPECT_EQ(slurp(file()), *c.file) << c.name;
      EXPECT_FALSE(state->kept_aside()) << c.name;
    } else {
      EXPECT_FALSE(stdfs::exists(file())) << c.name;
      EXPECT_EQ(state->kept_aside().has_value(), c.file.has_value()) << c.name;
      if (c.file && state->kept_aside()) {
        EXPECT_TRUE(state->kept_aside()->filename().string().starts_with("overlay_config.json.corrupt-")) << c.name;
        EXPECT_EQ(slurp(*state->kept_aside()), *c.file) << c.name;
        stdfs::remove(*state->kept_aside());
      }
    }
  }
}

TEST_F(ConfigState, SetIgnoresTheLockAndMergesTheStudio) {
  const json dark = {{"theme", "dark"}, {"accent", "#112233"}};
  struct Case {
    const char* name;
    std::optional<json> stored;
    json incoming;
    json expected;
    bool studio_changed;
  } cases[] = {
      {"page cannot lock", json{{"mode", "chatlog"}},
       json{{"behavior", {{"positionLocked", true}, {"clickThrough", true}}}},
       json{{"behavior", {{"positionLocked", false}, {"clickThrough", false}}}}, false},
      {"page cannot unlock", json{{"behavior", {{"positionLocked", true}}}},
       json{{"behavior", {{"positionLocked", false}, {"clickThrough", false}}}},
       json{{"behavior", {{"positionLocked", true}, {"clickThrough", true}}}}, false},
      {"no studio member keeps the stored one", json{{"studio", dark}}, json{{"mode", "subtitle"}},
       json{{"behavior", {{"positionLocked", false}, {"clickThrough", false}}}, {"mode", "subtitle"}, {"studio", dark}},
       false},
      {"null studio removes it", json{{"studio", dark}}, json{{"studio", nullptr}},
       json{{"behavior", {{"positionLocked", false}, {"clickThrough", false}}}}, true},
      {"null studio with none stored", json::object(), json{{"studio", nullptr}},
       json{{"behavior", {{"positionLocked", false}, {"clickThrough", false}}}}, false},
      {"equal studio in another member order",
       json{{"studio", dark}}, json::parse(R"({"studio":{"accent":"#112233","theme":"dark"}})"),
       json{{"behavior", {{"positionLocked", false}, {"clickThrough", false}}}, {"studio", dark}}, false},
      {"new studio", std::nullopt, json{{"studio", dark}},
       json{{"behavior", {{"positionLocked", false}, {"clickThrough", false}}}, {"studio", dark}}, true},
      {"array is stored as it is", json{{"mode", "chatlog"}}, json::array({"x"}), json::array({"x"}), false},
  };
  for (const auto& c : cases) {
    OverlayConfigState state(file(), c.stored ? &*c.stored : nullptr);
    json stored;
    EXPECT_EQ(state.set(c.incoming, stored), c.studio_changed) << c.name;
    EXPECT_EQ(stored, c.expected) << c.name;
    EXPECT_EQ(state.get(), c.expected) << c.name;
    EXPECT_EQ(on_disk(), c.expected) << c.name;
  }
}

TEST_F(ConfigState, LockAndStudioWriters) {
  // The lock on a document that is not an object leaves it as it is, and writes it.
  OverlayConfigState array(file(), nullptr);
  json stored;
  array.set(json::array({1}), stored);
  array.set_locked(true);
  EXPECT_EQ(array.get(), json::array({1}));
  EXPECT_EQ(on_disk(), json::array({1}));
  // A later object replaces it.
  array.set(json{{"mode", "chatlog"}}, stored);
  EXPECT_EQ(stored["behavior"]["positionLocked"], false);

  // With no document the lock starts from an empty object.
  stdfs::remove(file());
  OverlayConfigState empty(file(), nullptr);
  empty.set_locked(true);
  EXPECT_EQ(on_disk(), json({{"behavior", {{"clickThrough", true}, {"positionLocked", true}}}}));
  const auto locked_doc = empty.get();
  EXPECT_TRUE(lock_of(&*locked_doc));

  // Studio: set, remove, and removing nothing still persists the document.
  const json start = {{"mode", "chatlog"}};
  OverlayConfigState studio(file(), &start);
  studio.set_studio(json{{"theme", "neon"}});
  EXPECT_EQ(on_disk(), json({{"mode", "chatlog"}, {"studio", {{"theme", "neon"}}}}));
  studio.set_studio(std::nullopt);
  EXPECT_EQ(on_disk(), start);
  stdfs::remove(file());
  studio.set_studio(std::nullopt);
  EXPECT_EQ(on_disk(), start);
}

TEST_F(ConfigState, FileIsPrettySortedAndWrittenThroughATemporaryFile) {
  OverlayConfigState state(file(), nullptr);
  json stored;
  state.set(json::parse(R"({"mode":"chatlog","appearance":{"textColor":"#FFFFFF","fontSize":20}})"), stored);
  EXPECT_EQ(slurp(file()),
            "{\n  \"appearance\": {\n    \"fontSize\": 20,\n    \"textColor\": \"#FFFFFF\"\n  },\n"
            "  \"behavior\": {\n    \"clickThrough\": false,\n    \"positionLocked\": false\n  },\n"
            "  \"mode\": \"chatlog\"\n}");
  EXPECT_FALSE(stdfs::exists(dir_.path() / "overlay_config.json.tmp"));

  // A failed rename: the target still gets the whole document, and no temporary file stays.
  stdfs::path seen_tmp;
  auto failing = [&seen_tmp](const stdfs::path& from, const stdfs::path&) {
    seen_tmp = from;
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  OverlayConfigState busy(file(), nullptr, failing);
  busy.set(json{{"mode", "subtitle"}}, stored);
  EXPECT_EQ(seen_tmp, dir_.path() / "overlay_config.json.tmp");
  EXPECT_EQ(on_disk()["mode"], "subtitle");
  EXPECT_FALSE(stdfs::exists(seen_tmp));
}

// The data folder removed while the application runs is made again by the next change; a file
// that still cannot be written is reported, and the change is kept in memory all the same.
TEST_F(ConfigState, AChangeAfterTheFolderWentIsSavedOrSaysWhyNot) {
  struct Case {
    const char* name;
    stdfs::path file;
    bool saved;
  } cases[] = {
      {"folder gone", dir_.path() / "data" / "kavrel" / "overlay_config.json", true},
      {"folder is a file", dir_.path() / "plain" / "overlay_config.json", false},
  };
  put(dir_.path() / "plain", "not a folder");
  for (const auto& c : cases) {
    CapturedLog log(log::Level::warn);
    OverlayConfigState state(c.file, nullptr);
    json stored;
    std::optional<std::string> not_saved = "unset";
    state.set(json{{"mode", "subtitle"}}, stored, &not_saved);
    EXPECT_EQ(state.get()->at("mode"), "subtitle") << c.name;
    EXPECT_EQ(!not_saved, c.saved) << c.name;
    EXPECT_EQ(log.contains("[OVERLAY-CONFIG] persist failed: "), !c.saved) << c.name;
    EXPECT_EQ(state.set_locked(true).has_value(), c.saved) << c.name;
    if (!c.saved) continue;
    EXPECT_EQ(json::parse(slurp(c.file))["mode"], "subtitle") << c.name;
    EXPECT_EQ(stdfs::status(c.file.parent_path()).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << c.name;
  }
}

TEST_F(ConfigState, PublishingReachesWindowsAndBroker) {
  Recorder rec;
  const json doc = {{"mode", "chatlog"}, {"studio", {{"theme", "dark"}}}};
  OverlayConfigState state(file(), nullptr);
  republish(rec.publisher(), state);  // nothing stored yet: nothing published
  EXPECT_TRUE(rec.windows().empty());
  EXPECT_TRUE(rec.broker().empty());

  OverlayConfigState stored(file(), &doc);
  rec.fail_emits = true;
  CapturedLog log(log::Level::warn);
  republish(rec.publisher(), stored);
  EXPECT_TRUE(log.contains("Failed to emit 'overlay-config-changed': window gone"));
  ASSERT_EQ(rec.broker().size(), 1u);  // the broker still gets it
  EXPECT_EQ(rec.broker()[0].name, "overlay-config-changed");
  EXPECT_EQ(json::parse(rec.broker()[0].payload), doc);  // studio included
}

}  // namespace
}  // namespace kavrel::client::overlay
