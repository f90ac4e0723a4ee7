// The resource store's two files: what is written (pretty, schema 1, flushed
// and renamed), what is loaded back, what happens to a file that cannot be
// read (kept aside, not overwritten unread) and the refusal of an older
// manifest.

#include "engine/resources/resource_store.h"

#include <gmock/gmock.h>

#include "tests/engine/resources/fixture.h"

namespace kavrel::resources {
namespace {

using ::testing::HasSubstr;
using testing::put;
using testing::run;
using testing::slurp;
using testing::tree;

ResourceManifest manifest_v(std::uint32_t version) {
  ResourceManifest m = ResourceManifest::empty();
  m.version = version;
  m.generated_at = *json::parse_rfc3339("2026-03-01T00:00:00Z");
  ResourceMetadata e;
  e.id = "asr/zipformer-en";
  e.category = ResourceCategory::Asr;
  e.version = "1.0." + std::to_string(version);
  e.sha256 = "ab";
  e.url_config = CdnUrl{"https://cdn.kavrel.test/x.zip"};
  e.updated_at = m.generated_at;
  e.extra.emplace("arch", json::BoxedValue(json::Value("x64")));
  m.resources.emplace(e.id, e);
  return m;
}

class Store : public testing::TempFolder {
 protected:
  std::filesystem::path folder() const { return dir_ / "store"; }
  ResourceStore open() {
    ResourceStore store(folder(), testing::rt());
    EXPECT_TRUE(store.load());
    return store;
  }
};

TEST_F(Store, EmptyTableIsWrittenAsSchemaOneAndAnEmptyObject) {
  ResourceStore store = open();
  EXPECT_EQ(std::filesystem::status(folder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ASSERT_TRUE(run(store.save_states()));
  EXPECT_EQ(slurp(folder() / "resource_states.json"), "{\n  \"schema_version\": 1,\n  \"states\": {}\n}");
}

TEST_F(Store, StatesAndManifestLoadBackAsSaved) {
  {
    ResourceStore store = open();
    ASSERT_TRUE(run(store.set_state("asr/a", ops::records::StateReady{*json::parse_rfc3339("2026-03-01T10:00:00Z")})));
    ASSERT_TRUE(run(store.set_state("asr/b", ops::records::StateError{"disk full", true})));
    ASSERT_TRUE(run(store.remove_state("asr/b")));
    ASSERT_TRUE(run(store.save_manifest(manifest_v(3))));
  }
  EXPECT_THAT(slurp(folder() / "resource_states.json"),
              HasSubstr("\"asr/a\": {\n      \"state\": \"ready\",\n      \"verified_at\": \"2026-03-01T10:00:00Z\"\n    }"));
  ResourceStore again = open();
  EXPECT_EQ(again.get_all_states().size(), 1u);
  ASSERT_TRUE(again.manifest());
  EXPECT_EQ(*again.manifest(), manifest_v(3));
  // Nothing but the two files: no temporary file is left behind.
  EXPECT_THAT(tree(folder()), ::testing::ElementsAre("resource_manifest.json", "resource_states.json"));
}

TEST_F(Store, UnreadableFilesAreKeptAsideNotDropped) {
  const std::pair<std::string, std::string> cases[] = {
      {"not JSON", "{\"schema_version\": 1, \"states\": {"},
      {"unknown tag", R"({"schema_version": 1, "states": {"a/b": {"state": "queued"}}})"},
      {"no states", R"({"schema_version": 1})"},
  };
  for (const auto& [what, bytes] : cases) {
    std::filesystem::remove_all(folder());
    put(folder() / "resource_states.json", bytes);
    ResourceStore store = open();
    EXPECT_TRUE(store.get_all_states().empty()) << what;
    ASSERT_TRUE(run(store.set_state("a/b", ops::records::StateAvailable{}))) << what;
    // The user's unread bytes survive beside the new file.
    std::vector<std::string> names = tree(folder());
    ASSERT_EQ(names.size(), 2u) << what;
    EXPECT_THAT(names[1], HasSubstr("resource_states.json.corrupt-")) << what;
    EXPECT_EQ(slurp(folder() / names[1]), bytes) << what;
  }
}

TEST_F(Store, ManifestFileCases) {
  const auto valid = *ResourceStore::manifest_document(manifest_v(2));
  std::string v0 = valid;
  v0.replace(v0.find("\"schema_version\": 1"), 19, "\"schema_version\": 0");
  std::string v2 = valid;
  v2.replace(v2.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  const struct {
    std::string what, bytes;
    bool loads;
  } cases[] = {
      {"schema 1", valid, true},
      {"schema 0", v0, true},
      {"trailing blanks", valid + "\n  \n", true},
      {"schema 2", v2, false},
      {"a second value", valid + " {}", false},
      {"no manifest", R"({"schema_version": 1})", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder());
    put(folder() / "resource_manifest.json", c.bytes);
    ResourceStore store = open();
    EXPECT_EQ(store.manifest().has_value(), c.loads) << c.what;
  }
  std::filesystem::remove_all(folder());
  ResourceStore store = open();
  EXPECT_EQ(store.load_manifest().error().text(), "Manifest not available");
}

TEST_F(Store, OlderManifestIsRefused) {
  ResourceStore store = open();
  ASSERT_TRUE(run(store.save_manifest(manifest_v(5))));
  auto older = run(store.save_manifest(manifest_v(4)));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text(), "Invalid resource state: resource manifest is version 4, expected version 5 or later");
  EXPECT_EQ(store.manifest()->version, 5u);
  ResourceStore reopened = open();
  EXPECT_EQ(reopened.manifest()->version, 5u);
  EXPECT_TRUE(run(reopened.save_manifest(manifest_v(5))));  // the same version again is accepted
}

TEST_F(Store, FailedWriteKeepsTheSlotAndThePreviousFile) {
  ResourceStore store = open();
  ASSERT_TRUE(run(store.save_manifest(manifest_v(1))));
  // The rename over the file fails while another name is in the way: a temporary
  // file name cannot be made under a folder that is a plain file.
  std::filesystem::remove(folder() / "resource_manifest.json");
  std::filesystem::create_directories(folder() / "resource_manifest.json" / "in-the-way");
  auto failed = run(store.save_manifest(manifest_v(2)));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), HasSubstr("Storage error: Failed to persist file: "));
  EXPECT_EQ(store.manifest()->version, 2u);
  EXPECT_TRUE(std::filesystem::is_directory(folder() / "resource_manifest.json" / "in-the-way"));
  EXPECT_EQ(tree(folder()).size(), 2u);  // no temporary file left
}

// The service address a manifest came from survives a restart; a save of a manifest changed here
// keeps it; a file without one (as older builds wrote it) loads with none; and an address whose
// file could not be written is not recorded.
TEST_F(Store, TheSavedManifestKeepsTheAddressItCameFrom) {
  const std::string first = "http://127.0.0.1:41001", second = "http://127.0.0.1:41002";
  {
    ResourceStore store = open();
    EXPECT_FALSE(store.manifest_origin());
    ASSERT_TRUE(run(store.save_manifest(manifest_v(1), first)));
    EXPECT_EQ(store.manifest_origin(), first);
    ASSERT_TRUE(run(store.save_manifest(manifest_v(2))));
    EXPECT_EQ(store.manifest_origin(), first);
  }
  EXPECT_THAT(slurp(folder() / "resource_manifest.json"), HasSubstr("\n  \"origin\": \"" + first + "\"\n}"));
  {
    ResourceStore again = open();
    EXPECT_EQ(again.manifest()->version, 2u);
    EXPECT_EQ(again.manifest_origin(), first);

    std::filesystem::remove(folder() / "resource_manifest.json");
    std::filesystem::create_directories(folder() / "resource_manifest.json" / "in-the-way");
    ASSERT_FALSE(run(again.save_manifest(manifest_v(3), second)));
    EXPECT_EQ(again.manifest_origin(), first);
    std::filesystem::remove_all(folder() / "resource_manifest.json");
  }

  // A file an older build wrote: the same document without the address.
  put(folder() / "resource_manifest.json", *ResourceStore::manifest_document(manifest_v(4)));
  EXPECT_THAT(slurp(folder() / "resource_manifest.json"), ::testing::Not(HasSubstr("origin")));
  ResourceStore older = open();
  ASSERT_TRUE(older.manifest());
  EXPECT_EQ(older.manifest()->version, 4u);
  EXPECT_FALSE(older.manifest_origin());
}

TEST_F(Store, ProgressThatIsNoNumberDoesNotSpoilTheFile) {
  {
    ResourceStore store = open();
    ASSERT_TRUE(run(store.set_state("a/x", ops::records::StateReady{})));
    ASSERT_TRUE(run(store.set_state("a/y", ops::records::StateVerifying{std::numeric_limits<float>::quiet_NaN()})));
  }
  ResourceStore again = open();
  EXPECT_EQ(again.get_all_states().size(), 2u);
  EXPECT_EQ(std::get<ops::records::StateVerifying>(*again.state("a/y")).progress, 0.0f);
}

TEST_F(Store, DeletedFileIsWrittenWholeFromMemory) {
  ResourceStore store = open();
  ASSERT_TRUE(run(store.set_state("a/x", ops::records::StateAvailable{})));
  std::filesystem::remove(folder() / "resource_states.json");
  ASSERT_TRUE(run(store.set_state("a/y", ops::records::StateAvailable{})));
  auto doc = json::from_text<StatesStore>(slurp(folder() / "resource_states.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->states.size(), 2u);
}

// Two stores over one folder (two processes of the application): each write
// keeps what the other recorded and replaces only the states it changed since
// its own last write; a removal removes only what this store removed.
TEST_F(Store, TwoStoresOverOneFolderKeepEachOthersStates) {
  namespace rec = ops::records;
  ResourceStore one = open();
  ResourceStore two = open();
  ASSERT_TRUE(run(two.set_state("asr/shared", rec::StateError{"Resource already downloading: asr/shared", true})));
  ASSERT_TRUE(run(one.set_state("asr/shared", rec::StateReady{*json::parse_rfc3339("2026-03-01T10:00:00Z")})));
  ASSERT_TRUE(run(two.set_state("asr/other", rec::StateAvailable{})));
  ASSERT_TRUE(run(one.set_state("asr/gone", rec::StateAvailable{})));
  ASSERT_TRUE(run(one.remove_state("asr/gone")));
  ASSERT_TRUE(run(two.save_states()));
  ResourceStore next = open();
  EXPECT_TRUE(std::holds_alternative<rec::StateReady>(*next.state("asr/shared")));
  EXPECT_TRUE(std::holds_alternative<rec::StateAvailable>(*next.state("asr/other")));
  EXPECT_FALSE(next.state("asr/gone"));
  EXPECT_EQ(next.get_all_states().size(), 2u);
  // No lock file is left beside the two files.
  EXPECT_THAT(tree(folder()), ::testing::ElementsAre("resource_states.json"));
}

}  // namespace
}  // namespace kavrel::resources
