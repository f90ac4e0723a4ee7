// The updater's staged slot and the status payloads the windows hear.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "client/updater/state.h"
#include "tests/client/shell/fake_app.h"
#include "tests/support/common/temp_dir.h"

namespace upd = kavrel::client::updater;
using kavrel::client::testing::FakeApp;
using nlohmann::json;

namespace {

// Checks the slot that holds one staged update and the JSON text built for update statuses. The
// slot tests fill state.staged through this helper with a version and an optional package path,
// then query it with is_staged or empty it with clear_staged. The payload tests parse the text
// first, so spacing and member order do not matter. The last test sends a ready status through
// emit_ready and reads what FakeApp recorded.
upd::StagedUpdate staged(std::string version, std::filesystem::path file = {}) {
  upd::StagedUpdate s;
  s.manifest.version = std::move(version);
  s.package = std::move(file);
  return s;
}

TEST(UpdaterState, IsStagedComparesTheVersionTextExactly) {
  upd::UpdaterState state;
  // An empty slot matches no version and must not be read as if it held a manifest.
  EXPECT_FALSE(upd::is_staged(state, "0.20.0"));
  state.staged = staged("v0.20.0");
  // The leading "v" counts: nothing is normalised, so a slot holding "v0.20.0" does not answer for
  // "0.20.0".
  EXPECT_FALSE(upd::is_staged(state, "0.20.0"));
  EXPECT_TRUE(upd::is_staged(state, "v0.20.0"));
}

TEST(UpdaterState, ClearingTheSlotRemovesTheStagedPackageFile) {
  auto dir = kavrel::testing::TempDir::create("staged-").value();
  const auto file = dir.path() / "package.tar";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // slot takes the path.
  std::ofstream(file) << "bytes";
  upd::UpdaterState state;
  state.staged = staged("0.20.0", file);
  upd::clear_staged(state);
  EXPECT_FALSE(state.staged);
  EXPECT_FALSE(std::filesystem::exists(file));
  upd::clear_staged(state);  // an empty slot stays empty
}

TEST(UpdaterStatus, PayloadsCarryTheirMembers) {
  upd::UpdateManifest without_notes;
  without_notes.version = "0.20.0";
  // Copied before the notes are set, so the two manifests differ in that member alone.
  upd::UpdateManifest with_notes = without_notes;
  with_notes.notes = "Faster start";
  struct Case {
    std::string payload;
    json expected;
  };
  for (const Case& c : std::vector<Case>{
           {upd::status::checking(), {{"kind", "checking"}}},
           {upd::status::idle(), {{"kind", "idle"}}},
           {upd::status::ready(without_notes, true),
            {{"kind", "ready"}, {"version", "0.20.0"}, {"force", true}, {"notes", nullptr}}},
           {upd::status::ready(with_notes, false),
            {{"kind", "ready"}, {"version", "0.20.0"}, {"force", false}, {"notes", "Faster start"}}},
           {upd::status::downloading("0.20.0", 42, false),
            {{"kind", "downloading"}, {"version", "0.20.0"}, {"progress", 42}, {"force", false}}},
           {upd::status::installing("0.20.0"), {{"kind", "installing"}, {"version", "0.20.0"}}},
           {upd::status::error("all attempts failed", true),
            {{"kind", "error"}, {"message", "all attempts failed"}, {"force", true}}},
           {upd::status::must_upgrade("0.21.0"), {{"kind", "must_upgrade"}, {"version", "0.21.0"}}}}) {
    // Whole objects are compared, so a missing or an extra member fails; a ready status without
    // notes must still carry "notes" as null.
    EXPECT_EQ(json::parse(c.payload), c.expected) << c.payload;
  }
}

TEST(UpdaterStatus, ReadyReachesEveryWindowAsTheStatusEvent) {
  FakeApp app;
  upd::UpdateManifest m;
  m.version = "0.20.0";
  upd::emit_ready(app, m, false);
  // A fatal check, because the lines below index the first event.
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].target, "*");
  EXPECT_EQ(app.events[0].name, "updater:status-changed");
  EXPECT_EQ(json::parse(app.events[0].payload)["notes"], nullptr);
}

}  // namespace
