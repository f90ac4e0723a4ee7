// The engine's content-pack sync against the stand-in's pack service: the token goes only in the
// authorisation header, each answer becomes its report, bad request parts fail before anything
// is sent, and the background sync of an account passes the gate once per hold.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/contract/pack_records.h"
#include "core/runtime/runtime.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/pack_sync.h"
#include "engine/resources/pack_sync_gate.h"
#include "network/http_client.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::resources::packs {
namespace {

using namespace std::chrono_literals;
using json::Value;
namespace rec = ops::records;

// Answers with a fixed user id and token. Leaving either one out gives the signed-out and the
// anonymous accounts that the tests need.
class Account final : public PackAccount {
 public:
  Account(std::optional<std::string> user, std::optional<std::string> token)
      : user_(std::move(user)), token_(std::move(token)) {}
  std::optional<std::string> user_id() const override { return user_; }
  boost::asio::awaitable<std::optional<std::string>> access_token() const override { co_return token_; }

 private:
  std::optional<std::string> user_, token_;
};

// Keeps only the requests under the pack path, so whatever else reaches the server does not
// disturb the counts.
std::vector<devcloud::Request> pack_requests(devcloud::Server& server) {
  std::vector<devcloud::Request> out;
  for (auto& r : server.requests())
    if (r.path.starts_with(kPacksPath)) out.push_back(std::move(r));
  return out;
}

// Each test gets its own server, runtime and temporary folder, so routes and installed state do
// not leak from one test to the next. The gate behind the background sync is the exception,
// because it belongs to the process.
class PackSync : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, which is why the helpers use the server
  // and the runtime without checking them again.
  void SetUp() override {
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"pack-sync", 2, "", 4, 1000ms});
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
  }
  PackClient client(std::optional<std::string> user, std::optional<std::string> token, std::string base = {}) {
    auto http = network::client_builder().no_proxy().timeout(10s).build();
    EXPECT_TRUE(http);
    return PackClient(base.empty() ? cloud_->base_url() + "/" : base, std::make_shared<Account>(user, token),
                      packs_folder(tmp_.path()), std::move(*http));
  }
  // Blocks until the sync has finished. It uses EXPECT because ASSERT cannot return from a
  // function with a result; if the runtime fails, the test is marked as failed and goes on with an
  // empty report.
  PackSyncReport sync(const PackClient& c, std::string game, std::vector<std::string> languages = {}) {
    auto done = rt_->block_on(sync_game_packs(*rt_, c, std::move(game), std::move(languages)));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : PackSyncReport{};
  }
  // Calling this again for the same route must replace the earlier answer; the table test below
  // relies on that when it changes the answer before every sync.
  void answer(int status, devcloud::Headers headers, std::string body) {
    cloud_->server().route("GET", "/api/v1/packs/{game}", devcloud::respond(status, std::move(headers), std::move(body)));
  }
  void install_state(const rec::PackState& state) {
    const auto file = packs_folder(tmp_.path()) / kStateFolder / kStateFileName;
    // An output stream does not create missing folders, so they have to exist before the file is
    // opened. The unnamed stream on the next line closes at the end of its statement, so the text
    // is written before any sync reads it.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << rec::pack_state_file_text(state);
  }

  // Members are destroyed in reverse order: the runtime goes first, then the server, and the
  // folder last, so neither of them outlives the files.
  kavrel::testing::TempDir tmp_ = *kavrel::testing::TempDir::create();
  std::optional<devcloud::testing::DevcloudHandle> cloud_;
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(PackSync, TheServiceIsAskedOnlyWithATokenWhichTravelsOnlyAsTheBearer) {
  EXPECT_EQ(sync(client("u1", std::nullopt), "valorant").to_value(),
            (Value{{"game_id", "valorant"}, {"status", "signed_out"}, {"packs", Value::array()}}));
  EXPECT_TRUE(pack_requests(cloud_->server()).empty());

  const auto report = sync(client("u1", "tok-123"), "valorant", {"en", "x y", "ja"});
  EXPECT_EQ(report.to_value(), (Value{{"game_id", "valorant"}, {"status", "synced"}, {"packs", Value::array()}}));
  const auto asked = pack_requests(cloud_->server());
  // Stops the test here if the count is wrong, since the lines below index the first request.
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].path, "/api/v1/packs/valorant");
  EXPECT_EQ(asked[0].query, "langs=en,ja");  // what is no language code is left out
  EXPECT_EQ(asked[0].header("authorization"), "Bearer tok-123");
  for (const auto& [name, value] : asked[0].headers) {
    // The one header that may carry the token is skipped in either spelling; every other value is
    // searched for it, and so is the request target after the loop.
    if (name != "Authorization" && name != "authorization") {
      EXPECT_EQ(value.find("tok-123"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(asked[0].target.find("tok-123"), std::string::npos);
}

TEST_F(PackSync, EachAnswerOfTheServiceBecomesItsReport) {
  // The recorded versions are picked against the list below. The first pack is recorded and
  // offered at version 3, so it is up to date. The second is recorded at 1 and offered at 2, and
  // its report says unsupported.
  rec::PackState state;
  state.packs["hotword/games/valorant/en"] = {"3", "p1", "hotword", "u1", 10, {"valorant.txt"}, 0};
  state.packs["npc_profile/valorant/en"] = {"1", "p2", "npc_profile", "u1", 10, {"metadata.json"}, 0};
  install_state(state);
  const std::string listed = R"({"game_id":"valorant","packs":[
      {"id":"p1","key":"hotword/games/valorant/en","kind":"hotword","game_id":"valorant","lang":"en","version":"3","filename":"valorant.txt"},
      {"id":"p2","key":"npc_profile/valorant/en","kind":"npc_profile","game_id":"valorant","lang":"en","version":"2","filename":"metadata.json"}]})";
  struct Case {
    int status;
    devcloud::Headers headers;
    std::string body;
    Value report;
  };
  const Value none = Value::array();
  // A 200 is not enough for success: "packs" as an object instead of an array gives a failed
  // report. On a 429, "7200" becomes a number, while "soon" cannot be read and leaves the key
  // present with null. The reports for the other statuses have no such key at all.
  const std::vector<Case> cases = {
      {200, {}, listed,
       {{"game_id", "valorant"},
        {"status", "synced"},
        {"packs",
         {{{"id", "p1"}, {"key", "hotword/games/valorant/en"}, {"kind", "hotword"}, {"version", "3"}, {"outcome", "up_to_date"}},
          {{"id", "p2"}, {"key", "npc_profile/valorant/en"}, {"kind", "npc_profile"}, {"version", "2"},
           {"outcome", "unsupported"}}}}}},
      {200, {}, R"({"packs":{}})",
       {{"game_id", "valorant"}, {"status", "failed"}, {"packs", none},
        {"reason", "the pack list is not a JSON object with \"packs\""}}},
      {404, {}, "{}", {{"game_id", "valorant"}, {"status", "not_found"}, {"packs", none}}},
      {429, {{"Retry-After", "7200"}}, "{}",
       {{"game_id", "valorant"}, {"status", "rate_limited"}, {"packs", none}, {"retry_after_s", 7200}}},
      {429, {{"Retry-After", "soon"}}, "{}",
       {{"game_id", "valorant"}, {"status", "rate_limited"}, {"packs", none}, {"retry_after_s", nullptr}}},
      {401, {}, "{}", {{"game_id", "valorant"}, {"status", "signed_out"}, {"packs", none}}},
      {403, {}, "{}", {{"game_id", "valorant"}, {"status", "refused"}, {"packs", none}, {"reason", "HTTP 403"}}},
      {503, {}, "{}", {{"game_id", "valorant"}, {"status", "unavailable"}, {"packs", none}}},
      {418, {}, "{}", {{"game_id", "valorant"}, {"status", "failed"}, {"packs", none}, {"reason", "HTTP 418"}}},
  };
  const auto c = client("u1", "tok");
  for (const auto& each : cases) {
    SCOPED_TRACE(each.status);
    answer(each.status, each.headers, each.body);
    // Compares the whole JSON value, so a key too many or too few fails as well as a wrong status.
    EXPECT_EQ(sync(c, "valorant").to_value(), each.report);
  }
  // A game id that names no pack is not asked for; a service that is not there is unavailable.
  const std::size_t asked = pack_requests(cloud_->server()).size();
  EXPECT_EQ(sync(c, "../x").status, SyncStatus::Failed);
  EXPECT_EQ(pack_requests(cloud_->server()).size(), asked);
  // The address is built before the server stops, so the client gets one where nothing listens any
  // more.
  const std::string gone = "http://127.0.0.1:" + std::to_string(cloud_->port());
  cloud_->stop();
  EXPECT_EQ(sync(client("u1", "tok", gone), "valorant").status, SyncStatus::Unavailable);
}

TEST_F(PackSync, ARequestWithABadPartFailsBeforeAnythingIsSent) {
  const auto c = client("u1", "tok");
  struct Case {
    const char* what;
    PackGet get;
    std::string token;
    network::HttpErrorKind kind;
  };
  const std::string url = cloud_->base_url() + "/api/v1/packs/valorant";
  // A line break in a header value or in the token would end the header and start another one,
  // here "Injected". Both the pair "\r\n" and a lone "\n" must be refused. These cases and the
  // malformed name are build errors, while the wrong scheme is a URL error.
  const std::vector<Case> cases = {
      {"header name with a space", {url, {{"Bad Name", "v"}}}, "tok", network::HttpErrorKind::Build},
      {"header value with a line break", {url, {{"X-Extra", "a\r\nInjected: 1"}}}, "tok", network::HttpErrorKind::Build},
      {"token with a line break", {url, {}}, "tok\nInjected: 1", network::HttpErrorKind::Build},
      {"not an http address", {"ftp://127.0.0.1/x", {}}, "tok", network::HttpErrorKind::Url},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    auto done = rt_->block_on(c.authorized_get(*rt_, each.get, each.token));
    // There are two layers of result: the outer one says whether the runtime finished the call,
    // the inner one holds the HTTP outcome. The error under test is the inner one, so the outer
    // must have succeeded first.
    ASSERT_TRUE(done);
    ASSERT_FALSE(done->has_value());
    EXPECT_EQ(done->error().kind, each.kind);
  }
  EXPECT_TRUE(pack_requests(cloud_->server()).empty());
}

TEST_F(PackSync, AnAccountsBackgroundSyncPassesTheGateOncePerHold) {
  // The clock given to the sync stands still at this moment, so the holds can be compared exactly,
  // however long the requests take.
  const auto t0 = std::chrono::steady_clock::now();
  BackgroundSyncHooks hooks;
  hooks.now = [t0] { return t0; };
  auto run = [&](std::shared_ptr<const PackClient> c, std::string game) {
    auto done = rt_->block_on(background_sync(*rt_, std::move(c), std::move(game), hooks));
    EXPECT_TRUE(done);
    // An empty result means that the gate held the sync back; otherwise it carries a report,
    // whatever its status.
    return done ? std::move(*done) : std::nullopt;
  };
  auto signed_in = std::make_shared<PackClient>(client("gate-user", "tok"));
  // The gate is shared by the whole process, so a test that gates the same user and game would
  // find this hold. Each part below therefore takes a game id of its own.
  ASSERT_TRUE(run(signed_in, "gate_game_a"));
  EXPECT_FALSE(run(signed_in, "gate_game_a"));  // held back: nothing asked
  EXPECT_EQ(pack_requests(cloud_->server()).size(), 1U);
  EXPECT_EQ(PackSyncGate::process().record("gate_game_a", "gate-user")->hold_until, t0 + 3600s);

  // A rate-limited sync holds for the service's retry-after.
  answer(429, {{"Retry-After", "7200"}}, "{}");
  ASSERT_TRUE(run(signed_in, "gate_game_b"));
  // The outcome has replaced the usual hour: 7200s instead of 3600s.
  EXPECT_EQ(PackSyncGate::process().record("gate_game_b", "gate-user")->hold_until, t0 + 7200s);
  // A signed-out sync learns nothing: the next one passes.
  auto signed_out = std::make_shared<PackClient>(client("gate-user", std::nullopt));
  ASSERT_TRUE(run(signed_out, "gate_game_c"));
  EXPECT_FALSE(PackSyncGate::process().record("gate_game_c", "gate-user"));
  // Without a user id nothing is gated.
  auto anonymous = std::make_shared<PackClient>(client(std::nullopt, "tok"));
  // This game is still held for the signed-in user, yet both anonymous syncs run. The route still
  // answers 429, so a result shows only that the sync ran, not that it succeeded.
  EXPECT_TRUE(run(anonymous, "gate_game_a"));
  EXPECT_TRUE(run(anonymous, "gate_game_a"));
}

TEST(PackSyncReport, WithoutPacksKeepsTheFirst96PrintableCharactersOfTheGameId) {
  struct Case {
    std::string game;
    std::string shown;
  };
  // Characters are dropped before the length is cut: the leading line break does not use up one of
  // the 96 places. Control characters go, among them U+0085 and U+007F, and so do bytes that are
  // not valid UTF-8, while "é" stays. The limit counts characters and not bytes: 95 letters and
  // one "é" fit, although they take 97 bytes.
  const std::vector<Case> cases = {
      {"\n" + std::string(200, 'a'), std::string(96, 'a')},
      {"a\u0085b\u007fc\u00e9\t", "abc\u00e9"},
      {"x\xff\xfey", "xy"},
      {std::string(95, 'b') + "\u00e9\u00e9", std::string(95, 'b') + "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PackSyncReport::without_packs(SyncStatus::NotFound, c.game).game_id, c.shown);
}

TEST(PackState, IsRecordedFindsAPackInstalledForTheSubject) {
  auto tmp = *kavrel::testing::TempDir::create();
  EXPECT_FALSE(is_recorded(tmp.path(), "u1"));  // no state file
  rec::PackState state;
  state.packs["ocr_chat/valorant"] = {"1", "p", "ocr_chat", "u1", 1, {"chat.json"}, 0};
  const auto file = tmp.path() / kStateFolder / kStateFileName;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << rec::pack_state_file_text(state);
  EXPECT_TRUE(is_recorded(tmp.path(), "u1"));
  EXPECT_FALSE(is_recorded(tmp.path(), "u2"));
  // An empty subject must not match just because some pack is recorded.
  EXPECT_FALSE(is_recorded(tmp.path(), ""));
}

}  // namespace
}  // namespace kavrel::resources::packs
