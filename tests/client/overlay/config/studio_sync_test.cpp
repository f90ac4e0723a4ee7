// The studio sync against the local cloud stand-in on 127.0.0.1: rounds after
// sign-in, debounced uploads, conflicts and the faults of the service's replies.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "client/overlay/studio_sync.h"
#include "core/runtime/runtime.h"
#include "devcloud/account_routes.h"
#include "network/http_client.h"
#include "tests/client/overlay/config/fixtures.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::client::overlay {
namespace {

namespace stdfs = std::filesystem;
namespace ar = devcloud::account_routes;
namespace dt = devcloud::testing;
using json = nlohmann::json;
using kavrel::testing::CapturedLog;
using testing::eventually;
using testing::FixedAccount;
using testing::Recorder;
using namespace std::chrono_literals;

constexpr const char* kA = "usr_demo_0001";  // ar::kDemoEmail
constexpr const char* kB = "usr_player_0002";  // ar::kBrowserEmail
const json kPreset = {{"id", "p1"}, {"name", "Neon"}};

class StudioSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = dt::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    service_ = ar::AccountService::install(cloud_->server());
    runtime::RuntimeOptions ro;
    ro.name = "studio-test";
    ro.worker_threads = 2;
    runtime_ = std::shared_ptr<runtime::Runtime>(runtime::Runtime::create(std::move(ro)).value().release());
  }

  // The store and configuration as the files in the folder say; call after preparing them.
  StudioSyncContext context() {
    StudioSyncContext ctx;
    ctx.config = OverlayConfigState::open(dir_.path() / "overlay_config.json");
    ctx.store = StudioSync::create({dir_.path() / "overlay_studio_presets.json", dir_.path() / "overlay_studio_sync.json", {}});
    ctx.tokens = account_;
    ctx.publisher = recorder_.publisher();
    ctx.runtime = runtime_;
    ctx.api_base = [base = cloud_->base_url()] { return base; };
    ctx.http = [] { return network::client_builder().timeout(5s).no_proxy().build().value(); };
    ctx.push_delay = 300ms;
    return ctx;
  }
  void sign_in(const char* user_id, const char* email) {
    account_->sign_in(user_id, service_->issue(email)->access_token);
  }
  void write(const char* name, const json& value) { std::ofstream(dir_.path() / name) << value.dump(); }
  void sidecar(const StudioSyncSidecar& s) { std::ofstream(dir_.path() / "overlay_studio_sync.json") << sidecar_file_text(s); }
  void server_copy(const char* email, const json& data, std::uint64_t version) {
    service_->put_setting(email, "overlay_studio", {data.dump(), version});
  }
  std::optional<json> server_data(const char* email) {
    auto s = service_->setting(email, "overlay_studio");
    if (!s) return std::nullopt;
    return json{{"data", json::parse(s->data_json)}, {"version", s->version}};
  }
  std::vector<json> put_bodies() {
    std::vector<json> out;
    for (const auto& r : cloud_->server().requests())
      if (r.method == "PUT" && r.path == ar::kStudioSettingPath) out.push_back(json::parse(r.body));
    return out;
  }
  std::size_t puts() const { return service_->served("PUT", ar::kStudioSettingPath); }
  void round(const StudioSyncContext& ctx) { ASSERT_TRUE(runtime_->block_on(pull_after_auth(ctx))); }

  std::optional<dt::DevcloudHandle> cloud_;
  std::shared_ptr<ar::AccountService> service_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<FixedAccount> account_ = std::make_shared<FixedAccount>();
  Recorder recorder_;
  kavrel::testing::TempDir dir_ = kavrel::testing::TempDir::create().value();
};

TEST_F(StudioSyncTest, FirstSignInUploadsLocalPresetsWhenTheAccountHasNoCopy) {
  write("overlay_studio_presets.json", json::array({kPreset}));
  write("overlay_config.json", json{{"studio", {{"theme", "dark"}}}});
  sign_in(kA, ar::kDemoEmail);
  auto ctx = context();
  round(ctx);
  ASSERT_EQ(put_bodies().size(), 1u);
  EXPECT_FALSE(put_bodies()[0].contains("base_version"));
  const json data = {{"presets", json::array({kPreset})}, {"schema", 1}, {"studio", {{"theme", "dark"}}}};
  EXPECT_EQ(put_bodies()[0]["data"], data);
  EXPECT_EQ(server_data(ar::kDemoEmail), (json{{"data", data}, {"version", 1}}));
  EXPECT_EQ(ctx.store->snapshot(), (StudioSyncSidecar{kA, 1, false, "", kA}));
  // A second round finds the copy it uploaded and leaves everything alone.
  CapturedLog log(log::Level::info);
  round(ctx);
  EXPECT_EQ(puts(), 1u);
  EXPECT_TRUE(log.contains("[STUDIO-SYNC] in sync at v1"));
}

TEST_F(StudioSyncTest, FirstSignInTakesAnExistingServerCopyWithoutConflict) {
  write("overlay_studio_presets.json", json::array({kPreset}));
  write("overlay_config.json", json{{"mode", "subtitle"}});
  const json remote_preset = {{"id", "r1"}};
  server_copy(ar::kDemoEmail, json{{"presets", json::array({remote_preset})}, {"schema", 1}, {"studio", {{"theme", "ice"}}}}, 4);
  sign_in(kA, ar::kDemoEmail);
  auto ctx = context();
  round(ctx);
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(ctx.store->presets(), json::array({remote_preset}));
  EXPECT_EQ(ctx.config->get()->at("studio"), json({{"theme", "ice"}}));
  EXPECT_EQ(ctx.store->snapshot(), (StudioSyncSidecar{kA, 4, false, "", kA}));
  EXPECT_TRUE(recorder_.windows_named("studio-sync-conflict").empty());
  ASSERT_EQ(recorder_.windows_named("studio-presets-changed").size(), 1u);
  // The configuration was re-published with the new studio, to the broker too.
  ASSERT_FALSE(recorder_.broker().empty());
  EXPECT_EQ(json::parse(recorder_.broker().back().payload)["studio"]["theme"], "ice");
}

TEST_F(StudioSyncTest, BurstOfEditsGivesOneUploadAfterTheLast) {
  sidecar({kA, 1, false, "", kA});
  server_copy(ar::kDemoEmail, json{{"presets", json::array()}, {"schema", 1}, {"studio", nullptr}}, 1);
  sign_in(kA, ar::kDemoEmail);
  auto ctx = context();
  // Three edits inside one push delay, back to back (spacing them by sleeps let a loaded
  // machine stretch the burst past the delay and upload twice); the delay is long enough
  // that even a stalled machine makes the three edits within it.
  ctx.push_delay = 1500ms;
  for (int i = 0; i < 3; ++i) {
    ctx.store->set_presets(json::array({json{{"id", "p" + std::to_string(i)}}}));
    schedule_push(ctx);
  }
  EXPECT_TRUE(ctx.store->snapshot().dirty);
  ASSERT_TRUE(eventually([&] { return !ctx.store->snapshot().dirty; }));
  std::this_thread::sleep_for(1800ms);  // longer than the debounce: no second upload comes
  ASSERT_EQ(put_bodies().size(), 1u);
  EXPECT_EQ(put_bodies()[0]["base_version"], 1);
  EXPECT_EQ(put_bodies()[0]["data"]["presets"], json::array({json{{"id", "p2"}}}));
  EXPECT_EQ(ctx.store->snapshot(), (StudioSyncSidecar{kA, 2, false, "", kA}));
}

TEST_F(StudioSyncTest, EditWhileSignedOutIsNotMarked) {
  sidecar({kA, 1, false, "", kA});
  auto ctx = context();
  CapturedLog log(log::Level::warn);
  ctx.store->set_presets(json::array({kPreset}));
  schedule_push(ctx);
  EXPECT_TRUE(eventually([&] { return log.contains("[STUDIO-SYNC] edit with no signed-in owner; not marked for sync"); }));
  std::this_thread::sleep_for(700ms);  // and nothing goes out after it
  EXPECT_EQ(ctx.store->snapshot(), (StudioSyncSidecar{kA, 1, false, "", kA}));
  EXPECT_EQ(service_->served("GET", ar::kStudioSettingPath) + puts(), 0u);
}

TEST_F(StudioSyncTest, OfflineEditsOfASyncedMachineWin) {
  sidecar({kA, 5, true, kA, kA});
  write("overlay_studio_presets.json", json::array({kPreset}));
  server_copy(ar::kDemoEmail, json{{"presets", json::array()}, {"schema", 1}, {"studio", nullptr}}, 7);
  sign_in(kA, ar::kDemoEmail);
  auto ctx = context();
  CapturedLog log(log::Level::warn);
  round(ctx);
  EXPECT_TRUE(log.contains("[STUDIO-SYNC] local edits (based on v5) overwrite server v7: offline edits win by design"));
  ASSERT_EQ(put_bodies().size(), 1u);
  EXPECT_EQ(put_bodies()[0]["base_version"], 7);
  EXPECT_EQ(server_data(ar::kDemoEmail)->at("version"), 8);
  EXPECT_EQ(ctx.store->snapshot(), (StudioSyncSidecar{kA, 8, false, "", kA}));
}

TEST_F(StudioSyncTest, EditsOfAnUnsyncedMachineLoseToTheServer) {
  sidecar({kA, 0, true, kA, kA});
  write("overlay_studio_presets.json", json::array({kPreset}));
  server_copy(ar::kDemoEmail, json{{"presets", json::array()}, {"schema", 1}, {"studio", nullptr}}, 3);
  sign_in(kA, ar::kDemoEmail);
  auto ctx = context();
  CapturedLog log(log::Level::warn);
  round(ctx);
  EXPECT_EQ(puts(), 0u);
  EXPECT_TRUE(log.contains("[STUDIO-SYNC] local edit on an unsynced machine lost to server v3"));
  auto conflicts = recorder_.windows_named("studio-sync-conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(json::parse(conflicts[0].payload), json({{"version", 3}}));
  EXPECT_EQ(ctx.store->presets(), json::array());
  EXPECT_EQ(ctx.store->snapshot(), (StudioSyncSidecar{kA, 3, false, "", kA}));
}

TEST_F(StudioSyncTest, AnotherAccountDoesNotInheritPresets) {
  sidecar({kA, 2, false, "", kA});
  write("overlay_studio_presets.json", json::array({kPreset}));
  write("overlay_config.json", json{{"studio", {{"theme", "dark"}}}});
  sign_in(kB, ar::kBrowserEmail);
  auto ctx = context();
  round(ctx);
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(ctx.store->presets(), json::array());
  auto changed = recorder_.windows_named("studio-presets-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, "[]");
  EXPECT_EQ(ctx.store->snapshot(), (StudioSyncSidecar{kB, 0, false, "", kB}));
  EXPECT_EQ(ctx.config->get()->at("studio"), json({{"theme", "dark"}}));  // the active look stays
}

TEST_F(StudioSyncTest, ConflictFromTheServiceTakesTheServerCopy) {
  // This machine synced v1; another machine has written v2 since.
  sidecar({kA, 1, false, "", kA});
  server_copy(ar::kDemoEmail, json{{"presets", json::array({json{{"id", "other"}}})}, {"schema", 1}, {"studio", nullptr}}, 2);
  sign_in(kA, ar::kDemoEmail);
  auto ctx = context();
  ctx.store->set_presets(json::array({kPreset}));
  CapturedLog log(log::Level::warn);
  schedule_push(ctx);
  ASSERT_TRUE(eventually([&] { return !recorder_.windows_named("studio-sync-conflict").empty(); }));
  EXPECT_TRUE(log.contains("[STUDIO-SYNC] push conflicted: server v2 written elsewhere; taking the server copy"));
  EXPECT_EQ(put_bodies().at(0)["base_version"], 1);
  EXPECT_EQ(json::parse(recorder_.windows_named("studio-sync-conflict")[0].payload), json({{"version", 2}}));
  EXPECT_EQ(ctx.store->presets(), json::array({json{{"id", "other"}}}));
  EXPECT_EQ(ctx.store->snapshot(), (StudioSyncSidecar{kA, 2, false, "", kA}));
}

TEST_F(StudioSyncTest, FaultyRepliesLeaveTheCopyDirty) {
  struct Case {
    const char* name;
    devcloud::Response answer;
    const char* error;
  } cases[] = {
      {"conflict without detail", ar::raw_json(409, R"({"message":"stale"})"), "bad conflict body: missing field `detail`"},
      {"stored but no data", ar::raw_json(200, R"({"version":9})"), "bad response: missing field `data`"},
      {"conflict without the current copy", ar::raw_json(409, R"({"detail":{"version":9,"data":{}}})"),
       "bad conflict body: missing field `current`"},
      {"a version given twice", ar::raw_json(200, R"({"version":9,"data":{},"version":10})"),
       "bad response: duplicate field `version`"},
      {"a fractional version", ar::raw_json(200, R"({"version":9.5,"data":{}})"),
       "bad response: invalid type: floating point `9.5`, expected u64"},
      {"not found", ar::detail(404, "Setting not found"), "HTTP 404"},
      {"server error", ar::detail(500, "boom"), "HTTP 500"},
  };
  for (const auto& c : cases) {
    sidecar({kA, 1, true, kA, kA});
    sign_in(kA, ar::kDemoEmail);
    auto ctx = context();
    service_->push("PUT", ar::kStudioSettingPath, c.answer);
    CapturedLog log(log::Level::warn);
    ASSERT_TRUE(runtime_->block_on(push_locked(ctx, kA, 1)));
    EXPECT_TRUE(log.contains(std::string("[STUDIO-SYNC] push failed (") + c.error +
                             "); will retry on next change or sign-in"))
        << c.name;
    EXPECT_EQ(ctx.store->snapshot(), (StudioSyncSidecar{kA, 1, true, kA, kA})) << c.name;
  }
  // A pull that fails changes nothing either.
  sidecar({kA, 1, true, kA, kA});
  auto ctx = context();
  service_->push("GET", ar::kStudioSettingPath, ar::raw_json(200, R"({"data":{}})"));
  CapturedLog log(log::Level::warn);
  round(ctx);
  EXPECT_TRUE(log.contains("[STUDIO-SYNC] pull failed: bad document: missing field `version`"));
  EXPECT_EQ(ctx.store->snapshot(), (StudioSyncSidecar{kA, 1, true, kA, kA}));
}

TEST_F(StudioSyncTest, EditDuringAnUploadIsSentAgain) {
  sidecar({kA, 1, false, "", kA});
  sign_in(kA, ar::kDemoEmail);
  auto ctx = context();
  // The first upload is answered late, as if the service were slow.
  devcloud::Response slow = ar::raw_json(200, R"({"data":{},"version":2})");
  slow.delay = 800ms;
  service_->push("PUT", ar::kStudioSettingPath, slow);
  CapturedLog log(log::Level::info);
  ctx.store->set_presets(json::array({kPreset}));
  schedule_push(ctx);
  ASSERT_TRUE(eventually([&] { return puts() == 1; }));
  ctx.store->set_presets(json::array({kPreset, json{{"id", "p2"}}}));
  schedule_push(ctx);
  ASSERT_TRUE(eventually([&] { return log.contains("[STUDIO-SYNC] edit arrived during the push; it stays pending"); }));
  ASSERT_TRUE(eventually([&] { return puts() == 2 && !ctx.store->snapshot().dirty; }));
  EXPECT_EQ(put_bodies().at(1)["base_version"], 2);
  EXPECT_EQ(put_bodies().at(1)["data"]["presets"].size(), 2u);
}

}  // namespace
}  // namespace kavrel::client::overlay
