// The consent commands: reading the service's record into the page's form,
// and the four commands against the real stand-in on 127.0.0.1.
#include "client/commands/account/consent_commands.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include "client/auth/account_tokens.h"
#include "client/commands/dispatch/handler.h"
#include "client/config/detail/testing.h"
#include "core/runtime/runtime.h"
#include "devcloud/account_routes.h"
#include "tests/client/commands/probe.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::commands::consent {
namespace {

using json = nlohmann::json;
using Kind = Answer::Kind;
namespace ar = devcloud::account_routes;

// Each row of the table is one service reply given to preferences_webview_json. A row that can be
// read is checked by its page text and its flags, a row that must be refused by its error text.
// The second half does the same for legal_versions_webview_json without a table.
TEST(ConsentRecord, PageFormDefaultsAndRefusals) {
  struct Case {
    const char* name;
    std::string body;
    // A row sets one of page and error and leaves the other empty. The loop branches on page alone
    // and then dereferences error without asking, so a row with neither set would be undefined
    // behaviour.
    std::optional<std::string> page;   // the page's form, or
    // Compared as a fragment of the reader's message, so extra text around it does not fail the
    // row.
    std::optional<std::string> error;  // the reader's error
    // Looked at only in rows that have a page; the refused rows leave it default.
    ConsentFlags flags;
  };
  // The three keys the reader insists on, without the surrounding braces, so that a row can append
  // a further key before closing the object. The repeated-key row uses this to add a second
  // allow_data_collection.
  const std::string required = R"("allow_data_collection":true,"tos_update_required":false,"privacy_update_required":true)";
  // Absent optional keys turn into null or false in the page's form, and an unknown key such as
  // "extra" is dropped. In the second row the page text still says screenSamplesAllowed is true,
  // while the collectors' flag stays false because data collection is off. The third row lacks two
  // required keys and must name allow_data_collection, which pins the order of the checks.
  const Case cases[] = {
      {"older service without the newer keys", "{" + required + "}",
       R"({"tosAcceptedVersion":null,"tosAcceptedAt":null,"privacyAcceptedVersion":null,"privacyAcceptedAt":null,)"
       R"("allowDataCollection":true,"tosUpdateRequired":false,"privacyUpdateRequired":true,)"
       R"("dataConsentReaffirmationRequired":false,"screenSamplesAllowed":false,"screenSamplesConsentRequired":false,)"
       R"("screenSamplesConsentVersion":null})",
       std::nullopt, {true, false, false}},
      {"screen samples only count with data collection",
       R"({"tos_accepted_version":"v1","allow_data_collection":false,"tos_update_required":false,)"
       R"("privacy_update_required":false,"screen_samples_allowed":true,"data_consent_reaffirmation_required":true,)"
       R"("screen_samples_consent_version":"2026-10-05","extra":1})",
       R"({"tosAcceptedVersion":"v1","tosAcceptedAt":null,"privacyAcceptedVersion":null,"privacyAcceptedAt":null,)"
       R"("allowDataCollection":false,"tosUpdateRequired":false,"privacyUpdateRequired":false,)"
       R"("dataConsentReaffirmationRequired":true,"screenSamplesAllowed":true,"screenSamplesConsentRequired":false,)"
       R"("screenSamplesConsentVersion":"2026-10-05"})",
       std::nullopt, {false, true, false}},
      {"required keys checked in order", R"({"privacy_update_required":true})", std::nullopt,
       "missing field `allow_data_collection`", {}},
      {"second required key", R"({"allow_data_collection":true,"privacy_update_required":true})", std::nullopt,
       "missing field `tos_update_required`", {}},
      {"a repeated key", "{" + required + R"(,"allow_data_collection":false})", std::nullopt,
       "duplicate field `allow_data_collection`", {}},
      {"a flag of another type", R"({"allow_data_collection":"yes","tos_update_required":false,"privacy_update_required":false})",
       std::nullopt, "invalid type for `allow_data_collection`: expected a boolean", {}},
      {"not an object", "[]", std::nullopt, "invalid type: expected an object", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three start as true, so an expected false shows that the reader really wrote the flag
    // and did not just leave it alone.
    ConsentFlags flags{true, true, true};
    auto got = preferences_webview_json(c.body, &flags);
    if (c.page) {
      ASSERT_TRUE(got) << got.error();
      // A comparison of text, not of parsed JSON: the order of the keys and the absence of spaces
      // are part of what is checked.
      EXPECT_EQ(*got, *c.page);
      EXPECT_EQ(flags.data_collection, c.flags.data_collection);
      EXPECT_EQ(flags.reaffirmation_required, c.flags.reaffirmation_required);
      EXPECT_EQ(flags.screen_samples, c.flags.screen_samples);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().find(*c.error), std::string::npos) << got.error();
    }
  }
  // The reply lists its keys in another order than the expected output, so the output order has to
  // come from the reader and not from the reply.
  auto versions = legal_versions_webview_json(R"({"privacy_url":"p","tos_url":"t","privacy_version":"2","tos_version":"1"})");
  ASSERT_TRUE(versions) << versions.error();
  EXPECT_EQ(*versions, R"({"tosVersion":"1","privacyVersion":"2","tosUrl":"t","privacyUrl":"p"})");
  auto missing = legal_versions_webview_json(R"({"tos_version":"1","tos_url":"t","privacy_url":"p"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `privacy_version`");
}

// A token source holding one access token of the stand-in's demo account (or none).
class FixedTokens : public client::auth::AccountTokens {
 public:
  // An empty optional plays the signed-out user. The value does not change afterwards; a test
  // switches state by installing a new source through sign_in.
  explicit FixedTokens(std::optional<std::string> token) : token_(std::move(token)) {}
  std::optional<std::string> current_access_token() const override { return token_; }
  std::optional<client::auth::UserSession> get_session() const override { return std::nullopt; }
  // Refreshing fails each time, so no command in these tests can get past a bad token by renewing
  // it.
  boost::asio::awaitable<std::expected<void, std::string>> refresh_access_token() override {
    co_return std::unexpected(std::string("no refresh here"));
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> get_valid_token() override {
    // This text reaches the page: the commands put "Authentication required: " in front of it, and
    // the tests below compare the joined sentence.
    if (!token_) co_return std::unexpected(std::string("Not signed in"));
    co_return *token_;
  }
  bool expire_token_now(std::chrono::system_clock::time_point) override { return false; }

 private:
  std::optional<std::string> token_;
};

class ConsentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp leaves the function at once, and gtest then skips the test body, so the
    // tests can rely on the server being there.
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    accounts_ = ar::AccountService::install(cloud_->server());
    // Copied into the closure below by value, because the endpoint provider is kept and asked
    // after SetUp has returned.
    const std::string base = cloud_->base_url();
    config::detail::reset_endpoints_for_tests([base] { return config::ApiEndpointConfig{base, config::Environment::Custom}; });
    runtime::RuntimeOptions options;
    options.name = "consent-test";
    options.worker_threads = 1;
    runtime_ = std::move(runtime::Runtime::create(std::move(options)).value());
  }
  void TearDown() override {
    // The installed context holds a closure over this fixture, so it has to go before the fixture
    // is destroyed.
    clear_context();
    config::detail::reset_endpoints_for_tests();
  }

  // May be called again within a test; the signed-in context then takes the place of the
  // signed-out one, while the entries in applied_ are kept across the change.
  void sign_in(bool signed_in) {
    ConsentContext ctx;
    std::optional<std::string> token;
    if (signed_in) token = accounts_->issue(ar::kDemoEmail)->access_token;
    ctx.tokens = std::make_shared<FixedTokens>(token);
    // Stands in for the collectors and keeps only the data_collection flag of each record, in the
    // order the records arrive.
    ctx.apply = [this](ConsentFlags f) -> boost::asio::awaitable<void> {
      // The coroutine can run on the runtime's worker while the test thread reads the list through
      // applied.
      std::lock_guard lock(m_);
      applied_.push_back(f.data_collection);
      co_return;
    };
    install_context(std::move(ctx));
  }
  // Sends one command through a handler of its own and blocks until its answer arrives. The
  // payload defaults to an empty object, which suits the commands without arguments.
  Answer call(const std::string& command, const std::string& payload = "{}") {
    Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    testing::Probe probe;
    // A false here would mean that no handler took the command; this is separate from a command
    // that was taken and then rejected.
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    return probe.wait();
  }
  std::vector<bool> applied() {
    // The copy is made under the lock, so the caller can compare it while a task is still adding
    // entries.
    std::lock_guard lock(m_);
    return applied_;
  }

  // Declared before the runtime and therefore destroyed after it: the server is still there while
  // the runtime shuts down.
  std::optional<devcloud::testing::DevcloudHandle> cloud_;
  std::shared_ptr<ar::AccountService> accounts_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::mutex m_;
  std::vector<bool> applied_;
};

// Onboarding's road: the versions while signed out, then accepting them and declining data
// collection once signed in; each record's flag reaches the collectors.
TEST_F(ConsentCommands, VersionsSignedOutThenAcceptAndChooseSignedIn) {
  sign_in(false);
  // Works without a token, as onboarding shows the versions before anyone has signed in.
  Answer versions = call("consent_get_legal_versions");
  ASSERT_EQ(versions.kind, Kind::Resolved) << versions.json;
  const json v = json::parse(versions.json);
  EXPECT_EQ(v["tosVersion"], ar::kTosVersion);
  EXPECT_EQ(v["privacyVersion"], ar::kPrivacyVersion);

  Answer refused = call("consent_get_preferences");
  ASSERT_EQ(refused.kind, Kind::Rejected);
  // A rejection is delivered as JSON, so the inner quotes belong to the expected text.
  EXPECT_EQ(refused.json, R"("Authentication required: Not signed in")");
  // The one request counted is the earlier fetch of the versions; the refused command stopped
  // before the network.
  EXPECT_TRUE(cloud_->server().requests().size() == 1U) << "a refused token sends nothing";

  sign_in(true);
  Answer before = call("consent_get_preferences");
  ASSERT_EQ(before.kind, Kind::Resolved) << before.json;
  EXPECT_EQ(json::parse(before.json)["tosUpdateRequired"], true);

  // Hands back the versions the service reported, as the page would. The page's clientId travels
  // as "client", which the body check at the end shows.
  Answer accepted = call("consent_accept_legal", json{{"tosVersion", v["tosVersion"]},
                                                      {"privacyVersion", v["privacyVersion"]},
                                                      {"clientId", "desktop"}}
                                                     .dump());
  ASSERT_EQ(accepted.kind, Kind::Resolved) << accepted.json;
  const json record = json::parse(accepted.json);
  EXPECT_EQ(record["tosAcceptedVersion"], ar::kTosVersion);
  EXPECT_EQ(record["tosUpdateRequired"], false);
  EXPECT_EQ(record["privacyUpdateRequired"], false);

  Answer granted = call("consent_update_preferences",
                        R"({"allowDataCollection": true, "screenSamplesDisclosureVersion": "2026-10-05"})");
  ASSERT_EQ(granted.kind, Kind::Resolved) << granted.json;
  EXPECT_EQ(json::parse(granted.json)["screenSamplesAllowed"], true);
  Answer declined = call("consent_update_preferences", R"({"allowDataCollection": false})");
  ASSERT_EQ(declined.kind, Kind::Resolved) << declined.json;
  EXPECT_EQ(json::parse(declined.json)["allowDataCollection"], false);
  // One entry for each record that came back: the first read and the acceptance report false, the
  // grant true, the refusal false. Fetching the versions and the call refused while signed out add
  // nothing.
  EXPECT_EQ(applied(), (std::vector<bool>{false, false, true, false}));

  // What went over the wire: the bearer on the signed requests only, the bodies in the service's keys.
  std::vector<std::string> bodies;
  for (const auto& r : cloud_->server().requests()) {
    const bool is_signed = r.header("Authorization").has_value();
    // Works in both directions: a request for the versions must carry no bearer, and a request to
    // another path must carry one.
    EXPECT_EQ(is_signed, r.path != ar::kLegalVersionsPath) << r.path;
    if (r.method != "GET") bodies.push_back(r.body);
  }
  // GET requests were left out, so these are the three writes in order. The last body has no
  // disclosure version at all: an argument the page did not give is omitted and not sent as null.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"tos_version":"2026-03-01","privacy_version":"2026-03-01","client":"desktop"})",
                        R"({"allow_data_collection":true,"screen_samples_disclosure_version":"2026-10-05"})",
                        R"({"allow_data_collection":false})"}));
}

// The service's refusals and unreadable answers come back as the command's error text, and
// nothing is applied.
TEST_F(ConsentCommands, RefusalsAndBadAnswersAreReportedAndApplyNothing) {
  sign_in(true);
  // The pushed replies replace the service's own answers for these paths. This one has an empty
  // body, which is why the expected text ends right after the colon.
  accounts_->push("GET", ar::kConsentPath, ar::raw_json(500, ""));
  // A success status with an incomplete record. It even says that collection is allowed, yet
  // nothing may be applied from a record that cannot be read in full.
  accounts_->push("POST", ar::kAcceptLegalPath, ar::raw_json(200, R"({"allow_data_collection":true})"));
  accounts_->push("GET", ar::kLegalVersionsPath, ar::raw_json(404, R"({"detail":"Not Found"})"));
  const std::pair<const char*, std::string> cases[] = {
      {"consent_get_preferences", R"("Failed to fetch consent preferences (500 Internal Server Error): ")"},
      {"consent_accept_legal", R"("Failed to parse response: missing field `tos_update_required`")"},
      {"consent_get_legal_versions", R"json("Failed to fetch legal versions (404 Not Found): {\"detail\":\"Not Found\"}")json"},
  };
  for (const auto& [command, text] : cases) {
    Answer a = call(command);
    EXPECT_EQ(a.kind, Kind::Rejected) << command;
    EXPECT_EQ(a.json, text) << command;
  }
  // Refused while the arguments are read, before there is any record to apply.
  Answer wrong = call("consent_update_preferences", R"({"allowDataCollection": "yes"})");
  EXPECT_EQ(wrong.kind, Kind::Rejected);
  EXPECT_NE(wrong.json.find("invalid args `allowDataCollection` for command `consent_update_preferences`"),
            std::string::npos)
      << wrong.json;
  EXPECT_TRUE(applied().empty());
}

// The launch step after a restored sign-in reads the record once (which applies it); signed out it logs and
// applies nothing, so collection stays off.
TEST_F(ConsentCommands, ArmingAfterARestoredSessionReadsTheRecordOnce) {
  // The first half is the signed-out launch. Its log capture sits in a block of its own, so the
  // capture for the second half starts without those lines.
  sign_in(false);
  {
    kavrel::testing::CapturedLog log(log::Level::info);
    // The step itself completes although the read was refused; the refusal shows only in the log.
    ASSERT_TRUE(runtime_->block_on(arm_data_collection_after_restore()));
    EXPECT_TRUE(log.contains("[CONSENT] could not arm data collection from restored session (Authentication required: "
                             "Not signed in); staying opted out until the user opens consent UI"));
  }
  EXPECT_TRUE(applied().empty());
  sign_in(true);
  kavrel::testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(runtime_->block_on(arm_data_collection_after_restore()));
  EXPECT_TRUE(log.contains("[CONSENT] armed from restored session: data_collection=false reaffirmation_required=false "
                           "screen_samples=false"));
  // One entry means one read, and its false is the flag of an account that has not chosen yet.
  EXPECT_EQ(applied(), std::vector<bool>{false});
}

// The re-check reads nothing until an uploader reports a refusal, then once per signal.
TEST_F(ConsentCommands, TheRecheckReadsOncePerRefusalSignal) {
  sign_in(true);
  runtime::Notify signal;
  kavrel::testing::CapturedLog log(log::Level::info);
  // The limit of 2 matches the two signals sent below, which lets the task end by itself so that
  // join can return.
  auto task = runtime_->spawn(recheck_consent_on_rejection(signal, 2));
  // Counts requests by path at the server, so a read is noticed even if its result never reached
  // the collectors.
  const auto reads = [&] {
    std::size_t n = 0;
    for (const auto& r : cloud_->server().requests()) n += r.path == ar::kConsentPath ? 1 : 0;
    return n;
  };
  EXPECT_EQ(reads(), 0U);
  signal.notify_one();
  while (applied().size() < 1) std::this_thread::yield();
  // Sent only after the first record has been applied, so that each signal belongs to a read of
  // its own.
  signal.notify_one();
  ASSERT_TRUE(task.join());
  EXPECT_EQ(reads(), 2U);
  EXPECT_EQ(applied().size(), 2U);
  EXPECT_TRUE(log.contains("[CONSENT] re-fetched after an upload refusal: screen_samples=false"));
}

}  // namespace
}  // namespace kavrel::commands::consent
