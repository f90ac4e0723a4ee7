// The studio presets store: its two files, the presets rules and the sidecar changes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/overlay/studio_store.h"
#include "tests/client/overlay/config/fixtures.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::overlay {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using kavrel::testing::CapturedLog;
using testing::put;
using testing::slurp;


class StudioStore : public ::testing::Test {
 protected:
  StudioSync::Files files() const {
    return {dir_.path() / "overlay_studio_presets.json", dir_.path() / "overlay_studio_sync.json", {}};
  }
  std::shared_ptr<StudioSync> open() const { return StudioSync::create(files()); }
  kavrel::testing::TempDir dir_ = kavrel::testing::TempDir::create().value();
};

TEST_F(StudioStore, FirstStartHasDefaultsAndWritesNothing) {
  auto store = open();
  EXPECT_EQ(store->presets(), json::array());
  EXPECT_EQ(store->snapshot(), StudioSyncSidecar{});
  EXPECT_TRUE(stdfs::is_empty(dir_.path()));
}

TEST_F(StudioStore, SidecarIsWrittenWithSortedKeysAndDropsUnknownKeys) {
  put(files().sidecar, R"({"presets_for":"a","extra":true,"user_id":"a","version":2})");
  auto store = open();
  EXPECT_EQ(store->snapshot(), (StudioSyncSidecar{"a", 2, false, "", "a"}));
  store->update_sidecar(sidecar_change::MarkDirty{"a"});
  EXPECT_EQ(slurp(files().sidecar),
            "{\n  \"dirty\": true,\n  \"dirty_for\": \"a\",\n  \"presets_for\": \"a\",\n  \"user_id\": \"a\",\n"
            "  \"version\": 2\n}");
  // It survives a restart.
  EXPECT_EQ(open()->snapshot(), (StudioSyncSidecar{"a", 2, true, "a", "a"}));
}

// A sidecar the reader refuses (a key given twice, a negative version, text cut
// short) is kept aside with its bytes; the store starts from the defaults and
// its next write does not land on the old bytes.
TEST_F(StudioStore, AnUnreadableSidecarIsKeptAsideNotOverwritten) {
  for (const char* text : {R"({"user_id":"a","version":2,"user_id":"b"})", R"({"user_id":"a","version":-1})",
                           R"({"user_id":"a","vers)"}) {
    SCOPED_TRACE(text);
    for (const auto& e : stdfs::directory_iterator(dir_.path())) stdfs::remove(e.path());
    put(files().sidecar, text);
    CapturedLog log(log::Level::warn);
    auto store = open();
    EXPECT_EQ(store->snapshot(), StudioSyncSidecar{});
    EXPECT_TRUE(log.contains("kept aside as"));
    store->update_sidecar(sidecar_change::MarkDirty{"a"});
    std::vector<std::string> aside;
    for (const auto& e : stdfs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("overlay_studio_sync.json.corrupt-")) aside.push_back(slurp(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{text});
  }
}

TEST_F(StudioStore, PresetsAreArraysAndOnlyRealChangesAreWritten) {
  put(files().presets, R"({"not":"a list"})");
  auto store = open();
  EXPECT_EQ(store->presets(), json::array());  // not presets: kept aside, the store starts empty
  EXPECT_FALSE(stdfs::exists(files().presets));
  EXPECT_FALSE(has_content(json{{"presets", store->presets()}, {"schema", 1}, {"studio", nullptr}}));

  EXPECT_TRUE(store->set_presets(json::array({json{{"id", "p0"}}})));
  EXPECT_TRUE(store->set_presets(json("text")));  // a non-array becomes []
  EXPECT_EQ(store->presets(), json::array());
  EXPECT_EQ(slurp(files().presets), "[]");
  EXPECT_FALSE(store->set_presets(json(42)));  // [] again: no change

  const json list = json::parse(R"([{"name":"Neon","id":"p1","colors":{"b":1,"a":2}}])");
  EXPECT_TRUE(store->set_presets(list));
  stdfs::remove(files().presets);
  EXPECT_FALSE(store->set_presets(list));
  EXPECT_FALSE(stdfs::exists(files().presets));  // an equal value writes nothing
  store->set_presets(json::array());
  store->set_presets(list);
  EXPECT_EQ(slurp(files().presets),
            "[\n  {\n    \"colors\": {\n      \"a\": 2,\n      \"b\": 1\n    },\n    \"id\": \"p1\",\n"
            "    \"name\": \"Neon\"\n  }\n]");
  EXPECT_EQ(open()->presets(), list);
}

TEST_F(StudioStore, UnreadablePresetsFileIsKeptAside) {
  put(files().presets, R"([{"id":"p1","name":"Mine")");
  CapturedLog log(log::Level::warn);
  auto store = open();
  EXPECT_EQ(store->presets(), json::array());
  EXPECT_TRUE(log.contains("kept aside as"));
  EXPECT_FALSE(stdfs::exists(files().presets));
  std::optional<stdfs::path> aside;
  for (const auto& e : stdfs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("overlay_studio_presets.json.corrupt-")) aside = e.path();
  ASSERT_TRUE(aside);
  EXPECT_EQ(slurp(*aside), R"([{"id":"p1","name":"Mine")");
  // The next write starts a new file and leaves the old content where it is.
  store->set_presets(json::array({json{{"id", "p2"}}}));
  EXPECT_EQ(slurp(*aside), R"([{"id":"p1","name":"Mine")");
}

TEST_F(StudioStore, WritesByAnotherAccountDropWhatIsAlreadyThere) {
  const json p1 = {{"id", "p1"}}, p2 = {{"id", "p2"}}, p3 = {{"id", "p3"}};
  struct Case {
    const char* name;
    StudioSyncSidecar sidecar;
    json current;
    std::optional<std::string> owner;
    json incoming;
    json stored;
    std::string presets_for;
  } cases[] = {
      {"B over A's presets", {"A", 3, false, "", "A"}, json::array({p1, p2}), "B", json::array({p1, p2, p3}),
       json::array({p3}), "B"},
      {"B on a machine without owner", {"", 0, false, "", "A"}, json::array({p1, p2}), "B", json::array({p1, p2, p3}),
       json::array({p1, p2, p3}), "B"},
      {"A itself", {"A", 3, false, "", "A"}, json::array({p1}), "A", json::array({p2}), json::array({p2}), "A"},
      {"signed out", {"A", 3, false, "", "A"}, json::array({p1}), std::nullopt, json::array({p1, p2}),
       json::array({p1, p2}), "A"},
      {"without ids: deep equality", {"A", 3, false, "", "A"}, json::array({"x", 1}), "B", json::array({1, "y", "x"}),
       json::array({"y"}), "B"},
  };
  for (const auto& c : cases) {
    StudioSync store(files(), c.sidecar, c.current);
    store.write_presets_by(c.owner, c.incoming);
    EXPECT_EQ(store.presets(), c.stored) << c.name;
    EXPECT_EQ(store.snapshot().presets_for, c.presets_for) << c.name;
  }
}

TEST_F(StudioStore, RecordSyncedKeepsAnEditThatArrivedMeanwhile) {
  StudioSync store(files(), {"A", 1, true, "A", "A"}, json::array());
  const std::uint64_t ticket = store.edit_counter.load();
  store.edit_counter.fetch_add(1);  // an edit during the upload
  CapturedLog log(log::Level::info);
  store.record_synced("A", 2, ticket);
  EXPECT_EQ(store.snapshot(), (StudioSyncSidecar{"A", 2, true, "A", "A"}));
  EXPECT_TRUE(log.contains("[STUDIO-SYNC] edit arrived during the push; it stays pending"));
  store.record_synced("A", 3, store.edit_counter.load());
  EXPECT_EQ(store.snapshot(), (StudioSyncSidecar{"A", 3, false, "", "A"}));
}

TEST(StudioDocument, ContentAndLocalDocument) {
  struct Case {
    json doc;
    bool content;
  } cases[] = {
      {json{{"studio", json::object()}, {"presets", json::array()}}, true},
      {json{{"studio", nullptr}, {"presets", json::array({1})}}, true},
      {json{{"studio", nullptr}, {"presets", json::array()}}, false},
      {json{{"presets", json{{"a", 1}}}}, false},
      {json::array({1}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_content(c.doc), c.content) << c.doc.dump();

  auto dir = kavrel::testing::TempDir::create().value();
  const json config = {{"mode", "chatlog"}, {"studio", {{"theme", "dark"}}}};
  OverlayConfigState state(dir.path() / "c.json", &config);
  StudioSync store({dir.path() / "p.json", dir.path() / "s.json", {}}, {}, json::array({json{{"id", "p1"}}}));
  EXPECT_EQ(local_document(state, store).dump(),
            R"({"presets":[{"id":"p1"}],"schema":1,"studio":{"theme":"dark"}})");
  OverlayConfigState none(dir.path() / "c.json", nullptr);
  EXPECT_EQ(local_document(none, store)["studio"], nullptr);
}

}  // namespace
}  // namespace kavrel::client::overlay
