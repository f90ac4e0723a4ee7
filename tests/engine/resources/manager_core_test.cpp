// The manager's rules: resource ids, plain versions, install paths (and the
// quarantine of unusable entries), the manifest entries it refuses, owned
// pack slots, state changes with their event, descriptions and the
// dependency order.

#include "engine/resources/resource_manager_core.h"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "engine/host/event_sink.h"
#include "tests/engine/resources/fixture.h"

namespace kavrel::resources {
namespace {

using ::testing::HasSubstr;
using testing::run;

// Checks the manager's rules at two levels: free functions that judge ids, versions, paths,
// manifest entries and pack slots, and a `ResourceManagerCore` built on a temporary folder. This
// builder gives entries that pass the checks, so a test spoils just the part it is about. In the
// core tests a manifest must be set before descriptions or a download order can be asked for,
// while states can be set without one. A state change goes into memory, then to the store, then to
// the event sink. The owned slot list belongs to no core object, so it stays in force from one
// call to the next.
ResourceMetadata entry(std::string id, ResourceCategory category, std::string version = "1.0",
                       std::vector<std::string> deps = {}) {
  ResourceMetadata e;
  e.id = std::move(id);
  e.category = category;
  e.display_name = "Name of " + e.id;
  e.version = std::move(version);
  e.size_bytes = 1536;
  e.sha256 = "00";
  e.url_config = CdnUrl{"https://cdn.kavrel.test/x"};
  e.dependencies = std::move(deps);
  return e;
}

TEST(ResourceIds, Validation) {
  EXPECT_EQ(validate_resource_id("").error().text(),
            "Invalid resource ID (potential path traversal): Resource ID cannot be empty");
  // Backslashes are refused on this platform too, where they would be ordinary file name
  // characters.
  for (std::string_view bad : {"asr/../x", "../x", "./x", ".\\x", "/x", "\\x", "asr\\x", "asr/x/.."})
    EXPECT_EQ(validate_resource_id(bad).error().text(),
              "Invalid resource ID (potential path traversal): " + std::string(bad));
  // A lone dot, a trailing dot, spaces and an id without a slash pass; a dot is refused as a
  // leading "./" and in "..".
  for (std::string_view good : {".", "asr/x.", "asr/zipformer-en", "noslash", "A B"})
    EXPECT_TRUE(validate_resource_id(good)) << good;
}

TEST(ResourceIds, PlainVersionsAndSafePaths) {
  for (std::string_view v : {"1", "1.2.3", "v2+build-7", "2026.01"}) EXPECT_TRUE(is_plain_version(v)) << v;
  // Made of letters that are fine on their own, so its length is what refuses it. It needs a name
  // because the list below holds views: the bytes of a temporary string would be gone before the
  // loop read them.
  const std::string too_long(65, 'a');
  for (std::string_view v : {std::string_view(""), std::string_view("1_2"), std::string_view("1..2"),
                             std::string_view("1."), std::string_view(".1"), std::string_view("-1"),
                             std::string_view(too_long)})
    EXPECT_FALSE(is_plain_version(v)) << v;
  // A backslash inside the path is accepted here, unlike in a resource id; the list below shows
  // that a leading one is not.
  for (std::string_view p : {"a", "a/b", "a\\b.onnx"}) EXPECT_TRUE(is_safe_relative_path(p)) << p;
  // Empty parts count as faults, in the middle ("a//b") as well as at the end ("a/"), and so does
  // a drive prefix ("C:x").
  for (std::string_view p : {"", "../x", "/etc/x", "C:x", "a//b", "a/./b", "a/", "\\x"})
    EXPECT_FALSE(is_safe_relative_path(p)) << p;
}

class Core : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    // The core is built here and not as a plain member because its folders hang off `dir_`, which
    // the base `SetUp` has to prepare first.
    core_.emplace(ResourceManagerConfig{dir_ / "base", "https://api.kavrel.test", 30, true},
                  ManagerFolders{dir_ / "share" / "kavrel", false}, testing::rt());
    // Nothing has been saved yet, so loading has to succeed without a state file.
    ASSERT_TRUE(core_->store().load());
  }
  std::filesystem::path layout(const ResourceMetadata& e) const { return core_->storage_layout(e); }
  std::optional<ResourceManagerCore> core_;
};

TEST_F(Core, InstallPaths) {
  const auto kavrel = dir_ / "share" / "kavrel";
  const auto base = dir_ / "base";
  // Runtime and segmenter entries end in a version folder; models and game data do not, so a new
  // version of those lands where the old one was. The last part of an rnnlm id is dropped:
  // .../en/lodr and .../en/v2 both go to games/g1/en. A rejected version becomes
  // "invalid-version", while a rejected id keeps its good version, here 1.0, and loses its name.
  const std::pair<ResourceMetadata, std::filesystem::path> cases[] = {
      {entry("asr/some-model", ResourceCategory::Asr), kavrel / "models" / "asr" / "some-model"},
      {entry("mt/m", ResourceCategory::Mt), kavrel / "models" / "mt" / "m"},
      {entry("voice_profile/s", ResourceCategory::VoiceProfile), kavrel / "models" / "speaker" / "s"},
      {entry("rnnlm/games/g1/en/lodr", ResourceCategory::Rnnlm), kavrel / "data" / "rnnlm" / "games/g1/en"},
      {entry("rnnlm/games/g1/en/v2", ResourceCategory::Rnnlm), kavrel / "data" / "rnnlm" / "games/g1/en"},
      {entry("hotword/games/g1/en", ResourceCategory::Hotword), kavrel / "data" / "hotwords" / "games/g1/en"},
      {entry("words/base", ResourceCategory::Hotword), kavrel / "data" / "hotwords" / "base"},
      {entry("npc_profile/g1/en", ResourceCategory::NpcProfile), kavrel / "data" / "voice_profiles" / "games" / "g1/en"},
      {entry("ocr_chat/g1", ResourceCategory::Other), kavrel / "data" / "ocr_chat" / "g1"},
      {entry("runtime/foo", ResourceCategory::Runtime, "2.1"), base / "resources" / "runtime" / "foo" / "2.1"},
      {entry("segmenter/s", ResourceCategory::Segmenter, "3"), base / "resources" / "segmenters" / "s" / "3"},
      // Unusable versions are quarantined, never installed where a good entry would go.
      {entry("runtime/foo", ResourceCategory::Runtime, "1_0"), base / "resources" / "_rejected" / "runtime" / "invalid-version"},
      {entry("asr/x", ResourceCategory::Asr, "1..2"), base / "resources" / "_rejected" / "asr" / "invalid-version"},
      {entry("asr/x", ResourceCategory::Asr, "1."), base / "resources" / "_rejected" / "asr" / "invalid-version"},
      {entry("hotword/games/../../x", ResourceCategory::Hotword), base / "resources" / "_rejected" / "hotwords" / "1.0"},
  };
  for (const auto& [e, path] : cases) EXPECT_EQ(layout(e), path) << e.id << " " << e.version;
  // A table id goes to its role folder, not to models/asr/<name>.
  const auto role = layout(entry("asr/zipformer-en", ResourceCategory::Asr));
  // Position 0 makes this a prefix test: the role folder must lie under content.
  EXPECT_EQ(role.string().find((kavrel / "content").string()), 0u) << role;
}

TEST_F(Core, RefusedManifestEntries) {
  EXPECT_TRUE(check_manifest_entry("asr/a", entry("asr/a", ResourceCategory::Asr)));
  // The key says asr/a and the entry inside says asr/b; each is a valid id, so the mismatch alone
  // refuses it.
  EXPECT_EQ(check_manifest_entry("asr/a", entry("asr/b", ResourceCategory::Asr)).error().text(),
            "Invalid resource ID (potential path traversal): asr/a: the manifest entry's id does not match its key");
  EXPECT_THAT(check_manifest_entry("asr/a", entry("asr/a", ResourceCategory::Asr, "1_0")).error().text(),
              HasSubstr("is not a plain version string"));
  // A game's manifest may add game content but never native code.
  ResourceManifest base = ResourceManifest::empty();
  base.resources.emplace("runtime/llama", entry("runtime/llama", ResourceCategory::Runtime));
  // With the same base manifest, a hotword pack the base does not list is accepted.
  EXPECT_TRUE(check_game_manifest_entry(base, "hotword/games/g/en", entry("hotword/games/g/en", ResourceCategory::Hotword)));
  EXPECT_FALSE(check_game_manifest_entry(base, "runtime/llama", entry("runtime/llama", ResourceCategory::Runtime)));
  // Calling a known runtime something else does not let it in.
  EXPECT_FALSE(check_game_manifest_entry(base, "runtime/llama", entry("runtime/llama", ResourceCategory::Other)));
  // The base does not know this id and its category is harmless, so the runtime/ prefix is what
  // refuses it.
  EXPECT_FALSE(check_game_manifest_entry(base, "runtime/new", entry("runtime/new", ResourceCategory::Other)));
  // The reverse: an ordinary id with the runtime category, refused even when there is no base
  // manifest to compare with.
  EXPECT_FALSE(check_game_manifest_entry(std::nullopt, "other/x", entry("other/x", ResourceCategory::Runtime)));
}

TEST(OwnedSlots, NormaliseAndLookUp) {
  using ops::OwnedSlot;
  using ops::PackSlotKind;
  // The return value is the refusal, so false means the list was taken. Saying the same slot twice
  // is no fault, and "EN" is stored so that a lookup with "en" finds it.
  ASSERT_FALSE(normalize_owned_slots(std::vector<OwnedSlot>{{PackSlotKind::Hotword, "g", "EN"},
                                                            {PackSlotKind::Hotword, "g", "EN"}}));
  EXPECT_EQ(owned_slot_lookup("hotword/games/g/en"), SlotOwnership::Owned);
  EXPECT_EQ(owned_slot_lookup("hotword/games/g/de"), SlotOwnership::NotOwned);
  // An id that names no pack slot at all also gets NotOwned once a list is set, not an answer of
  // its own.
  EXPECT_EQ(owned_slot_lookup("asr/zipformer-en"), SlotOwnership::NotOwned);
  // A bad slot refuses the whole list and keeps the old one.
  EXPECT_TRUE(normalize_owned_slots(std::vector<OwnedSlot>{{PackSlotKind::OcrChat, "g", "en"}}));
  EXPECT_EQ(owned_slot_lookup("hotword/games/g/en"), SlotOwnership::Owned);
  // An empty list and no list differ: after an empty one nothing is owned, after `nullopt` the
  // lookup says there is no list to go by.
  ASSERT_FALSE(normalize_owned_slots(std::vector<OwnedSlot>{}));
  EXPECT_EQ(owned_slot_lookup("hotword/games/g/en"), SlotOwnership::NotOwned);
  // Coming last, this also leaves no list behind for tests that run later in the same process.
  ASSERT_FALSE(normalize_owned_slots(std::nullopt));
  EXPECT_EQ(owned_slot_lookup("hotword/games/g/en"), SlotOwnership::NoList);
  EXPECT_TRUE(pack_slot_key("rnnlm/games/g1/en/lodr"));
  // Not any last part will do: lodr makes a slot key, v3 does not.
  EXPECT_FALSE(pack_slot_key("rnnlm/games/g1/en/v3"));
  EXPECT_FALSE(pack_slot_key("ocr_chat/_common"));
}

// Copies the name and the payload, since both arrive as borrowed views. It has no lock: the tests
// read `events` after `run` has returned, when the event has already been sent.
struct Recorder : host::EventSink {
  void emit(std::string_view name, const json::Value& payload) override {
    events.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, json::Value>> events;
};

TEST_F(Core, StateChangesSaveAndTellTheHost) {
  auto sink = std::make_shared<Recorder>();
  core_->set_event_sink(sink);
  ASSERT_TRUE(run(core_->set_state("asr/a", ops::records::StateAvailable{})));
  ASSERT_TRUE(run(core_->set_state("asr/a", ops::records::StateAvailable{})));
  // Setting the same state twice sends two events; a repeat is not swallowed.
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].first, "resource:state-changed");
  // An id that never had a state reports "unknown" as its old one.
  EXPECT_EQ(sink->events[0].second.dump(),
            R"({"new_state":{"state":"available"},"old_state":{"state":"unknown"},"resource_id":"asr/a"})");
  // `index()` compares which kind of state is stored, not the values inside it.
  EXPECT_EQ(core_->store().state("asr/a")->index(), StateRecord(ops::records::StateAvailable{}).index());
  // A refused id changes nothing and tells nobody.
  EXPECT_FALSE(run(core_->set_state("../x", ops::records::StateAvailable{})));
  EXPECT_EQ(sink->events.size(), 2u);
  // Reading a refused id is no error: it gives Unknown, like an id nobody has set.
  EXPECT_TRUE(std::holds_alternative<ops::records::StateUnknown>(core_->get_resource("../x")));
}

TEST_F(Core, FailedSaveKeepsTheNewStateInMemoryAndSendsNoEvent) {
  auto sink = std::make_shared<Recorder>();
  core_->set_event_sink(sink);
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(dir_ / "base" / "store" / "resource_states.json" / "x");
  // The order shows here: memory takes the new state first, then the save fails, and the event,
  // which waits for a successful save, is never sent. After such a failure the manager and its
  // host disagree about the state.
  auto saved = run(core_->set_state("asr/a", ops::records::StateAvailable{}));
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), HasSubstr("Storage error: "));
  EXPECT_TRUE(std::holds_alternative<ops::records::StateAvailable>(core_->get_resource("asr/a")));
  EXPECT_TRUE(sink->events.empty());
}

TEST_F(Core, Descriptions) {
  // Without a manifest the list call answers with an empty list, but asking for one resource is an
  // error.
  EXPECT_TRUE(core_->all_resource_infos().empty());
  EXPECT_EQ(core_->resource_info("asr/a").error().text(), "Manifest not available");
  ResourceManifest m = ResourceManifest::empty();
  auto a = entry("asr/a", ResourceCategory::Asr);
  // 1000000 bytes is already shown as "1.0 MB", although a binary megabyte would need 1048576; 999
  // stays in plain bytes.
  a.size_bytes = 1000000;
  m.resources.emplace("asr/a", a);
  auto b = entry("mt/b", ResourceCategory::Mt);
  b.size_bytes = 999;
  m.resources.emplace("mt/b", b);
  core_->set_manifest(m);
  // The outdated state is what turns `update_available` on for mt/b; asr/a gets no state and stays
  // at unknown and false.
  ASSERT_TRUE(run(core_->set_state("mt/b", ops::records::StateOutdated{"1", "2"})));
  auto info = core_->resource_info("asr/a");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, "1.0 MB");
  EXPECT_EQ(info->category, "Speech Recognition");
  EXPECT_EQ(json::to_text(info->state).value(), R"({"state":"unknown"})");
  EXPECT_FALSE(info->update_available);
  auto mt = core_->resource_infos_in_category(ResourceCategory::Mt);
  ASSERT_EQ(mt.size(), 1u);
  EXPECT_EQ(mt[0].size, "999 B");
  EXPECT_TRUE(mt[0].update_available);
  EXPECT_EQ(core_->resource_info("asr/zz").error().text(), "Resource not found: asr/zz");
  // The description of a single resource is its install folder, the same path the layout test
  // expects for a model.
  EXPECT_EQ(core_->describe_resource("asr/a").value(), dir_ / "share" / "kavrel" / "models" / "asr" / "a");
}

TEST_F(Core, DownloadOrder) {
  ResourceManifest m = ResourceManifest::empty();
  // Three separate groups: a chain a/a, a/b, a/c; a circle x/x, x/y; and d/d, which needs an entry
  // that is not there.
  m.resources.emplace("a/a", entry("a/a", ResourceCategory::Other, "1", {"a/b"}));
  m.resources.emplace("a/b", entry("a/b", ResourceCategory::Other, "1", {"a/c"}));
  m.resources.emplace("a/c", entry("a/c", ResourceCategory::Other, "1"));
  m.resources.emplace("x/x", entry("x/x", ResourceCategory::Other, "1", {"x/y"}));
  m.resources.emplace("x/y", entry("x/y", ResourceCategory::Other, "1", {"x/x"}));
  m.resources.emplace("d/d", entry("d/d", ResourceCategory::Other, "1", {"d/missing"}));
  EXPECT_EQ(core_->download_order({"a/a"}).error().text(), "Manifest not available");
  core_->set_manifest(m);
  // Dependencies come before what needs them. The broken groups in the same manifest do no harm,
  // because a/a does not reach them.
  EXPECT_THAT(core_->download_order({"a/a"}).value(), ::testing::ElementsAre("a/c", "a/b", "a/a"));
  // The message gives the whole walk, with the starting id again at the end to show where the
  // circle closes.
  EXPECT_EQ(core_->download_order({"x/x"}).error().text(), R"(Circular dependency detected: ["x/x", "x/y", "x/x"])");
  // The error names the missing dependency, not the resource that was asked for.
  EXPECT_EQ(core_->download_order({"d/d"}).error().text(), "Resource not found: d/missing");
}

TEST(PortState, ShortViewOfEachState) {
  using K = ResourceState::Kind;
  namespace r = ops::records;
  // One pair for each state; the names differ in one place, where a pending state is shown as
  // Queued.
  const std::pair<StateRecord, K> cases[] = {
      {r::StateUnknown{}, K::Unknown},     {r::StateAvailable{}, K::Available},
      {r::StatePending{}, K::Queued},      {r::StateDownloading{0.25f, 1, 2, 8}, K::Downloading},
      {r::StateVerifying{0.5f}, K::Verifying}, {r::StateReady{}, K::Ready},
      {r::StateOutdated{"1", "2"}, K::Outdated}, {r::StateError{"x", false}, K::Error},
  };
  for (const auto& [state, kind] : cases) EXPECT_EQ(port_state(state).kind, kind) << r::to_string(state);
  // 0.25 is exact in binary, so the float widens to the same double; a value like 0.1f would not
  // compare equal here.
  EXPECT_DOUBLE_EQ(port_state(r::StateDownloading{0.25f, 1, 2, 8}).progress, 0.25);
}

}  // namespace
}  // namespace kavrel::resources

#include "platform/paths/paths.h"

namespace kavrel::resources {
namespace {

TEST(ManagerFolders, FromThePlatformDataFolder) {
  platform::PathEnv env;
  // Answers for one variable and nothing else, so the result does not depend on the machine the
  // test runs on.
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return std::string("/home/u/.data");
    return std::nullopt;
  };
  env.passwd_home = [] { return std::optional<std::string>("/home/u"); };
  const ManagerFolders folders = manager_folders(env);
  ASSERT_TRUE(folders.kavrel_dir);
  // The store is not loaded, since just the folder getters are asked.
  ResourceManagerCore core({"/base", "", 30, true}, folders, testing::rt());
  EXPECT_EQ(core.models_dir(), *folders.kavrel_dir / "models");
  EXPECT_EQ(core.content_dir(), *folders.kavrel_dir / "content");
  EXPECT_EQ(core.resources_dir(), std::filesystem::path("/base/resources"));
  // Same folders with the isolated flag set: the user's data folder is given but not used, and
  // both paths move below the base folder.
  ResourceManagerCore isolated({"/base", "", 30, true}, ManagerFolders{folders.kavrel_dir, true}, testing::rt());
  EXPECT_EQ(isolated.content_dir(), std::filesystem::path("/base/isolated-data/content"));
  // The two are not laid out alike: models get a kavrel folder of their own inside isolated-data,
  // content sits directly in it.
  EXPECT_EQ(isolated.models_dir(), std::filesystem::path("/base/isolated-data/kavrel/models"));
}

}  // namespace
}  // namespace kavrel::resources
