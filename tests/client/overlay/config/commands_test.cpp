// The overlay configuration and studio commands through the command handler.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/commands/dispatch/handler.h"
#include "client/commands/windows/overlay_config_commands.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "tests/client/overlay/config/fixtures.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::commands::overlay_config {
namespace {

namespace stdfs = std::filesystem;
namespace ov = client::overlay;
using json = nlohmann::json;
using kavrel::testing::CapturedLog;
using testing::Probe;
using ov::testing::slurp;


// Drives the overlay settings, lock, studio preset and bundle commands through a real Handler and
// checks both the answers and the side effects. SetUp installs a context built from temp-dir state
// files, a fixed account, a recorder for published events and callbacks that record into the
// fixture. Each call() then sends one command, and tests compare the JSON answer with the recorded
// events, the store's push_ticket and the files on disk. State carries over between calls of one
// test because it lives in the installed context. Plain tests alongside cover the summary text and
// the bundle path rule without a context.
class OverlayConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions ro;
    ro.name = "overlay-cmd";
    ro.worker_threads = 2;
    // The runtime is held by shared_ptr because the context keeps a share of it, while each
    // Handler receives just a raw pointer.
    runtime_ = std::shared_ptr<runtime::Runtime>(runtime::Runtime::create(std::move(ro)).value().release());
    OverlayConfigContext ctx;
    ctx.studio.config = std::make_shared<ov::OverlayConfigState>(dir_.path() / "overlay_config.json");
    ctx.studio.store = ov::StudioSync::create(
        {dir_.path() / "overlay_studio_presets.json", dir_.path() / "overlay_studio_sync.json", {}});
    ctx.studio.tokens = account_;
    ctx.studio.publisher = recorder_.publisher();
    ctx.studio.runtime = runtime_;
    ctx.studio.api_base = [] { return std::string("http://127.0.0.1:9"); };
    ctx.studio.push_delay = std::chrono::hours(1);  // no upload runs in these tests
    ctx.apply_click_through = [this](bool locked) { click_through_.push_back(locked); };
    // Plays the file dialog: records the request and answers at once. The prepared choice is
    // cleared before done runs, so it serves a single dialog, and an unset next_choice_ counts as
    // the user cancelling.
    ctx.choose_file = [this](platform::shell::FileRequest request,
                             std::function<void(std::optional<stdfs::path>)> done) {
      asked_.push_back(request);
      auto answer = next_choice_;
      next_choice_.reset();
      done(answer);
    };
    // Shares of the store and config are kept before ctx is moved away, so tests can look at the
    // same objects the commands change.
    store_ = ctx.studio.store;
    config_ = ctx.studio.config;
    install_context(std::move(ctx));
  }
  // The context holds callbacks that capture this fixture, so it has to go before the members are
  // destroyed.
  void TearDown() override { clear_context(); }

  // Builds a fresh Probe and Handler per command and blocks until the answer arrives. Both
  // resolved values and refusals come back as JSON text in Answer::json.
  Answer call(const std::string& command, const std::string& payload, const std::string& window = "main") {
    Probe probe;
    Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload, window)));
    return probe.wait();
  }
  // Refusal messages arrive as JSON strings, so an expected message needs the same quotes and
  // escapes before it can be compared.
  static std::string quoted(const std::string& text) { return json(text).dump(); }

  std::shared_ptr<runtime::Runtime> runtime_;
  // Initialised with the fixture, so the folder already exists when SetUp derives the state file
  // paths from it. Declared before store_ and config_, it is also destroyed after them.
  kavrel::testing::TempDir dir_ = kavrel::testing::TempDir::create().value();
  std::shared_ptr<ov::testing::FixedAccount> account_ = std::make_shared<ov::testing::FixedAccount>();
  ov::testing::Recorder recorder_;
  std::shared_ptr<ov::StudioSync> store_;
  std::shared_ptr<ov::OverlayConfigState> config_;
  std::vector<bool> click_through_;
  std::vector<platform::shell::FileRequest> asked_;
  std::optional<stdfs::path> next_choice_;
};

TEST_F(OverlayConfigCommands, ConfigSetStoresPublishesAndPushesOnlyStudioChanges) {
  // Before the first set the answer is JSON null, not an empty object.
  EXPECT_EQ(call("overlay_config_get", "{}").json, "null");

  // Capturing has to start before the set, because the summary line is logged while that command
  // runs.
  CapturedLog log(log::Level::info);
  auto a = call("overlay_config_set",
                R"({"config":{"mode":"subtitle","appearance":{"fontSize":22,"backgroundOpacity":0.5,"textDisplayMode":"both"},"behavior":{"positionLocked":true}}})");
  ASSERT_EQ(a.kind, Answer::Kind::Resolved) << a.json;
  EXPECT_TRUE(log.contains("[OVERLAY-CONFIG] set: mode=subtitle font=22 opacity=0.50 textMode=both studio=-"));
  const json stored = json::parse(call("overlay_config_get", "{}").json);
  // The page sent positionLocked as true, yet both flags are stored as false: the lock state is
  // not taken from the document, and the missing clickThrough is filled in.
  EXPECT_EQ(stored["behavior"], json({{"clickThrough", false}, {"positionLocked", false}}));
  ASSERT_EQ(recorder_.windows_named("overlay-config-changed").size(), 1u);
  ASSERT_EQ(recorder_.broker().size(), 1u);
  // Subscribers get the document as stored, with the corrected behavior, rather than the one the
  // page sent.
  EXPECT_EQ(json::parse(recorder_.broker()[0].payload), stored);
  EXPECT_EQ(store_->push_ticket.load(), 0u);  // no studio change, no push

  // A studio that appears and one that is cleared each schedule a push.
  call("overlay_config_set", R"({"config":{"studio":{"theme":"neon"}}})");
  EXPECT_EQ(store_->push_ticket.load(), 1u);
  call("overlay_config_set", R"({"config":{"mode":"chatlog"}})");
  EXPECT_EQ(store_->push_ticket.load(), 1u);
  // Leaving studio out keeps the stored one, which is why the chatlog document did not raise the
  // ticket. An explicit null is what removes it, and that counts as a change.
  EXPECT_EQ(json::parse(call("overlay_config_get", "{}").json)["studio"]["theme"], "neon");
  call("overlay_config_set", R"({"config":{"studio":null}})");
  EXPECT_EQ(store_->push_ticket.load(), 2u);
  EXPECT_FALSE(json::parse(call("overlay_config_get", "{}").json).contains("studio"));
  // An array: stored as it is, published, no push.
  call("overlay_config_set", R"({"config":[1,2]})");
  EXPECT_EQ(call("overlay_config_get", "{}").json, "[1,2]");
  EXPECT_EQ(store_->push_ticket.load(), 2u);
  // One broker event for each of the five sets above, including those that scheduled no push.
  // Reads publish nothing.
  EXPECT_EQ(recorder_.broker().size(), 5u);
}

// A change whose file cannot be written still shows (it is published), and the page is told.
TEST_F(OverlayConfigCommands, AChangeThatCouldNotBeSavedIsRefusedWithWhy) {
  // Putting a plain file where the folder was makes every path below it unwritable, so the save
  // fails whatever the permissions are.
  stdfs::remove_all(dir_.path());
  ov::testing::put(dir_.path(), "a file where the data folder was");
  auto set = call("overlay_config_set", R"({"config":{"mode":"subtitle"}})");
  ASSERT_EQ(set.kind, Answer::Kind::Rejected) << set.json;
  EXPECT_NE(set.json.find("Overlay settings not saved: "), std::string::npos) << set.json;
  // The new mode is kept in memory although the command was rejected, so later reads agree with
  // what was published.
  EXPECT_EQ(json::parse(call("overlay_config_get", "{}").json)["mode"], "subtitle");
  EXPECT_EQ(recorder_.windows_named("overlay-config-changed").size(), 1u);
  auto lock = call("overlay_lock_set", R"({"locked":true})");
  ASSERT_EQ(lock.kind, Answer::Kind::Rejected) << lock.json;
  EXPECT_NE(lock.json.find("Overlay settings not saved: "), std::string::npos) << lock.json;
  stdfs::remove(dir_.path());
}

// A member with the wrong type falls back like a missing one, without affecting its neighbours.
// Studio tells two cases apart: "-" when the key is absent, and "?" when it is present but has no
// string theme, as with null or {"theme":1}. Font size prints without padding, opacity always with
// two decimals.
TEST(OverlayConfigSummary, FallsBackPerMember) {
  struct Case {
    const char* doc;
    const char* summary;
  } cases[] = {
      {R"({"mode":"chatlog","appearance":{"fontSize":20.5,"backgroundOpacity":0.6,"textDisplayMode":"original"},"studio":{"theme":"dark"}})",
       "mode=chatlog font=20.5 opacity=0.60 textMode=original studio=dark"},
      {R"({"mode":3,"appearance":{"fontSize":"big"},"studio":null})", "mode=? font=0 opacity=-1.00 textMode=? studio=?"},
      {R"({"studio":{"theme":1}})", "mode=? font=0 opacity=-1.00 textMode=? studio=?"},
      {R"([1])", "mode=? font=0 opacity=-1.00 textMode=? studio=-"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_summary(json::parse(c.doc)), c.summary) << c.doc;
}

TEST_F(OverlayConfigCommands, LockSetAppliesClickThroughAndPublishes) {
  call("overlay_config_set", R"({"config":{"mode":"chatlog"}})");
  // Drops the events of the setup call, so the count below belongs to the lock command alone.
  recorder_.clear();
  ASSERT_EQ(call("overlay_lock_set", R"({"locked":true})").kind, Answer::Kind::Resolved);
  EXPECT_EQ(click_through_, std::vector<bool>{true});
  ASSERT_EQ(recorder_.broker().size(), 1u);
  // One locked value sets both flags, so positionLocked and clickThrough move together.
  EXPECT_EQ(json::parse(recorder_.broker()[0].payload)["behavior"],
            json({{"clickThrough", true}, {"positionLocked", true}}));
  // A page's document cannot undo the lock.
  call("overlay_config_set", R"({"config":{"behavior":{"positionLocked":false,"clickThrough":false}}})");
  EXPECT_EQ(json::parse(call("overlay_config_get", "{}").json)["behavior"]["positionLocked"], true);
  EXPECT_EQ(call("overlay_lock_set", R"({"locked":"yes"})").kind, Answer::Kind::Rejected);
  // Still one entry: neither the page's document nor the refused string "yes" reached the
  // click-through callback.
  EXPECT_EQ(click_through_.size(), 1u);
}

TEST_F(OverlayConfigCommands, PresetsSetRefusesNonArraysAndIgnoresRepeats) {
  auto refused = call("studio_presets_set", R"({"presets":{"id":"p1"}})");
  EXPECT_EQ(refused.kind, Answer::Kind::Rejected);
  EXPECT_EQ(refused.json, quoted("presets must be an array"));

  // Signing in first matters, since the store records the account the presets belong to and the
  // one with unsent changes.
  account_->sign_in("usr_1", "token");
  EXPECT_EQ(call("studio_presets_set", R"({"presets":[{"id":"p1"}]})").kind, Answer::Kind::Resolved);
  EXPECT_EQ(call("studio_presets_get", "{}").json, R"([{"id":"p1"}])");
  auto changed = recorder_.windows_named("studio-presets-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, R"([{"id":"p1"}])");
  EXPECT_TRUE(recorder_.broker().empty());  // not for browser sources
  EXPECT_EQ(store_->snapshot().dirty_for, "usr_1");
  EXPECT_EQ(store_->snapshot().presets_for, "usr_1");
  EXPECT_EQ(store_->push_ticket.load(), 1u);

  // The same array again is neither published nor scheduled, so both counts stay at 1.
  call("studio_presets_set", R"({"presets":[{"id":"p1"}]})");
  EXPECT_EQ(recorder_.windows_named("studio-presets-changed").size(), 1u);
  EXPECT_EQ(store_->push_ticket.load(), 1u);
}

// The rule looks at the final file name and ignores letter case. A trailing "/" or "/." still
// leads to bundle.json, while bundle.json.txt ends in .txt. The name .json fails because
// std::filesystem treats a leading dot as part of the stem, leaving no extension. "~" is not
// expanded, so that path counts as relative.
TEST(BundlePath, AbsoluteJsonFilesOnly) {
  struct Case {
    const char* path;
    const char* error;  // "" when accepted
  } cases[] = {
      {"", "bundle path must be absolute"},
      {"bundle.json", "bundle path must be absolute"},
      {"~/bundle.json", "bundle path must be absolute"},
      {"/home/me/bundle.json", ""},
      {"/home/me/BUNDLE.JSON", ""},
      {"/home/me/bundle.json/", ""},
      {"/home/me/bundle.json/.", ""},
      {"/home/me/.json", "bundle path must end in .json"},
      {"/", "bundle path must end in .json"},
      {"/home/me/..", "bundle path must end in .json"},
      {"/home/me/bundle.txt", "bundle path must end in .json"},
      {"/home/me/bundle.json.txt", "bundle path must end in .json"},
      {"/home/me/bundle", "bundle path must end in .json"},
  };
  for (const auto& c : cases) {
    auto r = bundle_path(c.path);
    // An empty error string marks an accepted path. ASSERT_FALSE stops the test on an unexpected
    // success, before error() is read from a result that has none.
    if (*c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    } else {
      EXPECT_TRUE(r) << c.path;
    }
  }
}

TEST_F(OverlayConfigCommands, BundlesGoOnlyWhereTheUserChose) {
  const stdfs::path chosen = dir_.path() / "look.json";
  const stdfs::path page_path = dir_.path() / "elsewhere.json";
  next_choice_ = chosen;
  auto written = call("studio_bundle_write",
                      json{{"path", page_path.string()}, {"contents", R"({"presets":[]})"}}.dump());
  ASSERT_EQ(written.kind, Answer::Kind::Resolved) << written.json;
  EXPECT_EQ(slurp(chosen), R"({"presets":[]})");
  EXPECT_FALSE(stdfs::exists(page_path));  // the page's path is never opened
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].mode, platform::shell::FileMode::save);
  // The file name part of the page's path survives as the dialog's suggestion; its folder does not
  // appear there.
  EXPECT_EQ(asked_[0].suggested_name, "elsewhere.json");

  // The write used up the earlier choice, so the read needs its own.
  next_choice_ = chosen;
  auto read = call("studio_bundle_read", json{{"path", "/etc/passwd.json"}}.dump());
  ASSERT_EQ(read.kind, Answer::Kind::Resolved) << read.json;
  // The contents come from the chosen file, not from the path in the payload, and are returned as
  // one JSON string rather than as parsed JSON.
  EXPECT_EQ(read.json, quoted(R"({"presets":[]})"));
  EXPECT_EQ(asked_.back().mode, platform::shell::FileMode::open);

  // Cancelled dialogs are refusals, not successes.
  EXPECT_EQ(call("studio_bundle_write", R"({"contents":"{}"})").json, quoted("bundle export cancelled"));
  EXPECT_EQ(call("studio_bundle_read", "{}").json, quoted("bundle import cancelled"));
  // The dialog's answer passes the same path rule.
  next_choice_ = dir_.path() / "look.txt";
  EXPECT_EQ(call("studio_bundle_write", R"({"contents":"{}"})").json, quoted("bundle path must end in .json"));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "look.txt"));
}

TEST_F(OverlayConfigCommands, BundleRefusals) {
  const stdfs::path big = dir_.path() / "big.json";
  // The temporary stream closes at the end of the statement, so the whole file is on disk before a
  // command reads it.
  std::ofstream(big) << std::string(kMaxBundleBytes + 1, 'x');
  const stdfs::path bad_utf8 = dir_.path() / "bad.json";
  // The byte 0xff never occurs in valid UTF-8, so this text could not be returned as a JSON
  // string.
  std::ofstream(bad_utf8) << "{\"name\":\"\xff\"}";
  const stdfs::path target = dir_.path() / "out.json";
  struct Case {
    const char* name;
    std::string command;
    std::string payload;
    std::string window;
    std::optional<stdfs::path> choice;
    std::string error_prefix;
  } cases[] = {
      {"overlay window writes", "studio_bundle_write", R"({"path":"/tmp/a.json","contents":"{}"})", "overlay", target,
       "bundle commands are only available to the main window"},
      {"overlay window reads", "studio_bundle_read", "{}", "overlay", big,
       "bundle commands are only available to the main window"},
      {"one byte too many", "studio_bundle_write", json{{"contents", std::string(kMaxBundleBytes + 1, 'x')}}.dump(),
       "main", target, "bundle too large"},
      {"large file", "studio_bundle_read", "{}", "main", big, "bundle too large"},
      {"missing file", "studio_bundle_read", "{}", "main", dir_.path() / "gone.json",
       "read failed: No such file or directory"},
      {"not UTF-8", "studio_bundle_read", "{}", "main", bad_utf8, "read failed: "},
      {"folder gone", "studio_bundle_write", R"({"contents":"{}"})", "main", dir_.path() / "no" / "x.json",
       "write failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Set for every case, because a refusal that comes before the dialog leaves the previous
    // choice unused.
    next_choice_ = c.choice;
    auto a = call(c.command, c.payload, c.window);
    EXPECT_EQ(a.kind, Answer::Kind::Rejected) << c.name;
    EXPECT_TRUE(json::parse(a.json).get<std::string>().starts_with(c.error_prefix)) << c.name << ": " << a.json;
  }
  // target was on offer in both refused writes to it, so its absence shows they stopped before
  // creating a file.
  EXPECT_FALSE(stdfs::exists(target));
  // Seven cases less two from the overlay window and one oversized write leave four dialogs. An
  // oversized read does reach the dialog, since the file's size is unknown until one is chosen.
  EXPECT_EQ(asked_.size(), 4u);  // the window and size refusals come before the dialog

  // Exactly the limit is fine.
  next_choice_ = target;
  // The limit is inclusive, and a run of "x" is accepted, so the contents are not required to be
  // JSON.
  auto a = call("studio_bundle_write", json{{"contents", std::string(kMaxBundleBytes, 'x')}}.dump());
  EXPECT_EQ(a.kind, Answer::Kind::Resolved) << a.json;
  EXPECT_EQ(stdfs::file_size(target), kMaxBundleBytes);
}

TEST_F(OverlayConfigCommands, WithoutContextTheServiceIsNotAvailable) {
  // TearDown clears the context again afterwards, so clear_context must tolerate having nothing
  // installed.
  clear_context();
  auto a = call("overlay_config_get", "{}");
  EXPECT_EQ(a.kind, Answer::Kind::Rejected);
  // The refusal starts with the name of the command that was called.
  EXPECT_EQ(a.json, quoted("overlay_config_get: the overlay configuration service is not available in this build"));
}

}  // namespace
}  // namespace kavrel::commands::overlay_config
