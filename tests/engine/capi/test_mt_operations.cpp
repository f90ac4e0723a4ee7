// The translation operations through the C interface: a host loads the testing
// library, signs in against the local stand-in and translates, steers the quota
// hold and drives the translation WebSocket session.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/sdk_session.h"
#include "devcloud/translate_routes.h"
#include "devcloud/translation_ws.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/models/madlad400_fixture.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace dt = devcloud::translate_routes;
namespace ws = devcloud::translation_ws;

// Runs translation calls from a host through the C interface to a local service and back, and
// checks the reply, the requests that reached the service, and the host's logs and events. SetUp
// starts the service first, since its address goes into the engine's host record, and then hands
// over the token. Tests script the service's next replies or socket messages before making the
// call that meets them. Derived fixtures add the service's WebSocket or an on-device model. The
// quota hold outlives an engine, so TearDown releases it.
class MtOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud.emplace(std::move(*started));
    devcloud::sdk_session::install(cloud->server());
    sdk = testing_sdk();
    // Fatal, so that TestHost is not built on a null library.
    ASSERT_TRUE(sdk);
    host = std::make_unique<TestHost>(sdk);
    base = cloud->base_url();
    // api_base points into base, which therefore has to be a member that outlives this function.
    ASSERT_EQ(host->create(nullptr, [this](KavrelSdkHostRecord& r) { r.api_base = base.c_str(); }), KAVREL_SDK_OK);
    // The endpoint source is the first engine's of the process: name the stand-in explicitly.
    ASSERT_EQ(host->invoke("sdk.set_endpoints", (R"({"api_base":")" + base + R"("})").c_str()).status, KAVREL_SDK_OK);
    give_token();
    // The token is pasted into the JSON text unescaped, so it may not contain quotes or
    // backslashes.
    invoke_ok("auth.set_credential", R"({"kind":"oauth","value":")" + token + R"("})");
  }
  // The quota hold is the process's: every test leaves it released, voice only.
  void TearDown() override {
    // Also reached after a SetUp that failed before the engine existed.
    if (!host || !host->engine()) return;
    // Voice has to be in the list, as an empty one is refused. The hold is narrowed first, then
    // the note releases it if it is still in force.
    invoke_ok("mt.set_quota_hold", R"({"modalities":["voice"]})");
    invoke_ok("mt.note_quota", R"({"spent":false})");
  }

  void give_token() { ASSERT_EQ(sdk->engine_set_access_token(host->engine(), token.c_str()), KAVREL_SDK_OK); }
  json invoke_ok(const char* op, const std::string& args = "{}") {
    auto r = host->invoke(op, args.c_str());
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << op << " " << r.out.value_or("") << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
  // The error document of a call that must fail.
  json invoke_error(const char* op, const std::string& args) {
    auto r = host->invoke(op, args.c_str());
    EXPECT_NE(r.status, KAVREL_SDK_OK) << op << " " << args.substr(0, 80);
    return r.out ? json::parse(*r.out) : json();
  }
  // A named source comes back as detectedLanguage, here en; the test of an automatic source writes
  // its own arguments.
  static std::string translate_args(const std::string& text, const std::string& target = "de") {
    return json{{"text", text}, {"sourceLang", "en"}, {"targetLang", target}}.dump();
  }
  std::vector<devcloud::Request> translate_requests() {
    std::vector<devcloud::Request> out;
    // The record also holds requests to other paths, such as the WebSocket upgrade, which must not
    // count as translations.
    for (auto& r : cloud->server().requests())
      if (r.path == dt::kTranslatePath) out.push_back(std::move(r));
    return out;
  }

  // Declared before host, so it is destroyed after it and the service outlives the engine that
  // talks to it.
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  const SdkApi* sdk = nullptr;
  std::unique_ptr<TestHost> host;
  std::string base;
  const std::string token = user_token("player-1");
};

TEST_F(MtOperations, InitThenTranslateReturnsTheStandInTranslation) {
  EXPECT_EQ(invoke_ok("mt.init"), json({{"created", true}}));
  // The router is made once; a second call finds it and reports false.
  EXPECT_EQ(invoke_ok("mt.init"), json({{"created", false}}));
  json reply = invoke_ok("mt.translate", translate_args("enemy team pushing mid"));
  EXPECT_EQ(reply["translatedText"], dt::stand_in_translation("enemy team pushing mid", "de"));
  EXPECT_EQ(reply["detectedLanguage"], "en");
  EXPECT_EQ(reply["actualTargetLanguage"], "de");
  EXPECT_TRUE(reply["latencyMs"].is_number_unsigned());
  // An automatic source is not reported as detected.
  reply = invoke_ok("mt.translate", R"({"text":"gg","target_lang":"fr"})");
  EXPECT_EQ(reply["translatedText"], dt::stand_in_translation("gg", "fr"));
  EXPECT_EQ(reply["detectedLanguage"], nullptr);

  const auto sent = translate_requests();
  // One request for each of the two calls: neither mt.init nor a retry adds to the translate
  // route.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(json::parse(sent[0].body)["text"], "enemy team pushing mid");
  // The texts travel to the service but never into the host's log.
  for (const auto& line : host->logs()) {
    // Text and token are both looked for, since the request just examined carried both.
    EXPECT_EQ(line.message.find("enemy team"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(token), std::string::npos) << line.message;
  }
}

// Each documented reply of the translate route, as the operation reports it.
TEST_F(MtOperations, ServiceRepliesBecomeTheirTranslationErrors) {
  // The limit is a tenth of the 3 s delay given to `never`, so a try that meets that reply times
  // out before the answer is sent.
  invoke_ok("test.mt_request_timeout", R"({"ms":300})");
  devcloud::Response never = dt::translation("late");
  never.delay = 3s;
  devcloud::Response dropped;
  dropped.drop = true;
  // The first try plus three retries; a shorter script would let a later try meet the route's
  // normal answer.
  const auto four = [](const devcloud::Response& r) { return std::vector<devcloud::Response>(4, r); };
  struct Case {
    std::string name;
    std::vector<devcloud::Response> replies;
    // The word after "mt_error." in the message, repeated as ui_token in the detail.
    std::string word;
    // Empty where the number is left open, as for the dropped connections.
    std::optional<std::size_t> requests;  // requests that reached the service
    std::string log;                      // a line the host must have received
    std::string event;                    // an event the host must have received
  } cases[] = {
      {"401", {dt::plain(401, "expired")}, "not_authenticated", 1, "401 Unauthorized", "sdk-token-invalidated"},
      {"402", {dt::refused(402, "PAYMENT_REQUIRED")}, "translation_failed", 1, "API error 402 Payment Required", ""},
      {"403", {dt::refused(403, "FORBIDDEN")}, "translation_failed", 1, "API error 403 Forbidden", ""},
      // Retried like any other service error without a 4xx status in its text.
      {"426", four(dt::plain(426, "update")), "translation_failed", std::nullopt, "426 Upgrade Required", ""},
      {"429 seconds", {dt::rate_limited("7")}, "rate_limited", 1, "retry_after=7s)", ""},
      {"429 date",
       {dt::rate_limited("Wed, 21 Oct 2015 07:28:00 GMT")},
       "rate_limited",
       1,
       "retry_after=60s, header absent, assuming the 60s window",
       ""},
      {"503", four(dt::plain(503, "busy")), "service_unavailable", 4, "Cloud MT failed after 3 retries", ""},
      {"quota", {dt::quota_exceeded("daily")}, "quota_exceeded", 1, R"(window=Some("daily"))", ""},
      {"500", four(dt::plain(500, "boom")), "translation_failed", 4, "Cloud MT failed after 3 retries", ""},
      {"not JSON", {dt::plain(200, "<html>")}, "translation_failed", 1, "Failed to parse cloud MT response", ""},
      {"never answered", four(never), "timeout", 4, "Cloud MT failed after 3 retries", ""},
      // A dropped connection tells the engine at once that the service cannot be reached, and it
      // asks the service again beside the request's own tries: more drops than both can use.
      {"dropped", std::vector<devcloud::Response>(12, dropped), "network_error", std::nullopt,
       "Cloud MT failed after 3 retries", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is loaded and old requests, logs and events are dropped before the call, so that
    // the checks below are not met by something an earlier case left.
    auto replies = dt::Replies::install(cloud->server(), "POST", dt::kTranslatePath);
    for (const auto& r : c.replies) replies->push(r);
    cloud->server().clear_requests();
    host->clear();

    const json error = invoke_error("mt.translate", translate_args("hello"));
    EXPECT_EQ(error["code"], "engine");
    EXPECT_EQ(error["message"], "mt_error." + c.word);
    // For the quota case this means code engine, message mt_error.quota_exceeded and ui_token
    // quota_exceeded.
    EXPECT_EQ(error["detail"], json({{"ui_token", c.word}}));
    if (c.requests) {
      EXPECT_EQ(translate_requests().size(), *c.requests);
    }
    EXPECT_TRUE(host->wait_for_log(c.log, 1s)) << c.log;
    if (!c.event.empty()) {
      EXPECT_TRUE(host->wait_for_events(c.event, 1, 1s)) << c.event;
    }
    EXPECT_TRUE(host->wait_for_log("Cloud MT translation failed: ", 1s));

    // Undoes what a case can leave behind: a quota reply may start the hold, and the 401 reply
    // invalidates the token.
    invoke_ok("mt.note_quota", R"({"spent":false})");
    give_token();
    // A reply that left the service not answering (a request is then tried once, not retried)
    // ends with an answer of the route as itself, so that each case starts from a service that
    // answers.
    dt::Replies::install(cloud->server(), "POST", dt::kTranslatePath);
    EXPECT_EQ(invoke_ok("mt.translate", translate_args("hello"))["translatedText"],
              dt::stand_in_translation("hello", "de"));
  }
  EXPECT_EQ(invoke_ok("test.upgrade_notice"), true);
  // Takes back the 300 ms limit before the closing call.
  invoke_ok("test.mt_request_timeout", R"({"ms":null})");
  // The route answers again once the script is used up.
  EXPECT_EQ(invoke_ok("mt.translate", translate_args("hello"))["translatedText"],
            dt::stand_in_translation("hello", "de"));
}

TEST_F(MtOperations, QuotaHoldWithholdsTypedRequestsUntilReleased) {
  // The reply lists voice first although typed was given first.
  EXPECT_EQ(invoke_ok("mt.set_quota_hold", R"({"modalities":["typed","voice"]})"),
            json({{"modalities", {"voice", "typed"}}}));
  auto replies = dt::Replies::install(cloud->server(), "POST", dt::kTranslatePath);
  replies->push(dt::quota_exceeded("monthly"));
  // This one reaches the service, and its refusal is what starts the hold.
  EXPECT_EQ(invoke_error("mt.translate", translate_args("one"))["message"], "mt_error.quota_exceeded");
  // A spent note while held keeps the hold.
  EXPECT_EQ(invoke_ok("mt.note_quota", R"({"spent":true,"reset_in_s":30})"), json({{"held", true}}));

  // Withheld without reaching the service.
  const json withheld = invoke_error("mt.translate", translate_args("two"));
  EXPECT_EQ(withheld["message"], "mt_error.quota_exceeded");
  EXPECT_EQ(withheld["detail"], json({{"ui_token", "quota_exceeded"}}));
  // Still 1: "two" was answered from the hold.
  EXPECT_EQ(replies->served(), 1u);

  // Typed requests go out once the hold no longer covers them, and a success releases it.
  invoke_ok("mt.set_quota_hold", R"({"modalities":["voice"]})");
  EXPECT_EQ(invoke_ok("mt.translate", translate_args("three"))["translatedText"], dt::stand_in_translation("three", "de"));
  // With no hold in force, a spent note does not start one.
  EXPECT_EQ(invoke_ok("mt.note_quota", R"({"spent":true})"), json({{"held", false}}));
  EXPECT_TRUE(host->wait_for_log("translation resumes (translation succeeded)", 1s));

  // Held again, then released by a note; translation resumes.
  invoke_ok("mt.set_quota_hold", R"({"modalities":["voice","typed"]})");
  // This time the service names no window; the hold starts all the same.
  replies->push(dt::quota_exceeded(std::nullopt));
  EXPECT_EQ(invoke_error("mt.translate", translate_args("four"))["message"], "mt_error.quota_exceeded");
  EXPECT_EQ(invoke_error("mt.translate", translate_args("five"))["message"], "mt_error.quota_exceeded");
  // served() also counts the route's normal answers: "one", "three" and "four" make 3, while
  // "five" was withheld.
  EXPECT_EQ(replies->served(), 3u);
  EXPECT_EQ(invoke_ok("mt.note_quota", R"({"spent":false})"), json({{"held", false}}));
  EXPECT_TRUE(host->wait_for_log("translation resumes (usage no longer spent)", 1s));
  EXPECT_EQ(invoke_ok("mt.translate", translate_args("six"))["translatedText"], dt::stand_in_translation("six", "de"));
  EXPECT_EQ(replies->served(), 4u);
}

TEST_F(MtOperations, QuotaHoldRefusals) {
  // The list may not be empty, hold unknown names or leave out voice, so the hold can be widened
  // to typed requests but not turned off.
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {R"({"modalities":[]})", "modalities: the hold cannot be switched off"},
      {R"({"modalities":["voice","video"]})", "modalities: unknown modality 'video'"},
      {R"({"modalities":["typed"]})", "modalities: must include \"voice\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const json error = invoke_error("mt.set_quota_hold", c.args);
    EXPECT_EQ(error["code"], "invalid_args");
    EXPECT_EQ(error["message"], c.message);
    // Argument errors carry code and message without the ui_token detail of a translation error.
    EXPECT_FALSE(error.contains("detail"));
  }
  EXPECT_EQ(invoke_error("mt.note_quota", "{}")["message"], "missing field `spent`");
}

// The router's WebSocket client against the stand-in's translation WebSocket.
class MtWebSocketOperations : public MtOperations {
 protected:
  void SetUp() override {
    MtOperations::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // before cloud is used here.
    if (HasFatalFailure()) return;
    socket = ws::install(cloud->server());
  }
  // The payload of the newest event `name`, once `count` of them have arrived.
  json event(const std::string& name, std::size_t count = 1) {
    // count is the total since the start of the test, not the number of new events: after one
    // usage-warning, waiting for the next takes 2, or the old payload could be returned.
    EXPECT_TRUE(host->wait_for_events(name, count, devcloud::testing::kWait)) << name;
    const auto all = host->events_named(name);
    return all.empty() ? json() : json::parse(all.back().payload);
  }
  // The service's end of the connection: it scripts how a coming connection is greeted and sends
  // messages to the connected client.
  std::shared_ptr<ws::TranslationWs> socket;
};

TEST_F(MtWebSocketOperations, SessionConnectsAndTurnsServerMessagesIntoHostEvents) {
  // Before a router exists: all reporting, nothing connected.
  EXPECT_EQ(invoke_ok("mt.account_connect"),
            json({{"client", false}, {"connected", false}, {"error", nullptr}, {"router", false}}));
  // Connecting needs the router; the call above found none and reported that without failing.
  invoke_ok("mt.init");
  EXPECT_EQ(invoke_ok("mt.websocket_status"),
            json({{"circuitState", "closed"}, {"connected", false}, {"enabled", false}, {"status", "disconnected"}}));
  // A session exists from the service's greeting until the disconnect, and reads as null outside
  // that time.
  EXPECT_EQ(invoke_ok("mt.websocket_session"), nullptr);

  EXPECT_EQ(invoke_ok("mt.account_connect"),
            json({{"client", true}, {"connected", true}, {"error", nullptr}, {"router", true}}));
  // Read without waiting: account_connect returns once the greeting has been handled.
  EXPECT_EQ(invoke_ok("mt.websocket_status")["status"], "connected");
  EXPECT_EQ(invoke_ok("mt.websocket_status")["connected"], true);
  // The handshake carried the token in the query and the header.
  std::optional<devcloud::Request> upgrade;
  // Keeps the last match, so after a repeated handshake the newest one is examined.
  for (auto& r : cloud->server().requests())
    if (r.path == ws::kPath) upgrade = r;
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->query, "token=" + token);
  EXPECT_EQ(upgrade->header("Authorization"), "Bearer " + token);

  const json features = {{"batch_enabled", false}, {"priority_queue", false}, {"streaming_translation", false}};
  EXPECT_EQ(event("websocket-session"),
            json({{"session_id", "ws-session-1"},
                  {"tier", "free"},
                  {"tokens_remaining", 9000},
                  {"tokens_limit", 10000},
                  {"max_text_length", 5000},
                  {"features", features},
                  {"verification", nullptr}}));
  // The operation spells its members in camelCase and leaves out features and verification, which
  // the event carries.
  EXPECT_EQ(invoke_ok("mt.websocket_session"), json({{"maxTextLength", 5000},
                                                     {"sessionId", "ws-session-1"},
                                                     {"tier", "free"},
                                                     {"tokensLimit", 10000},
                                                     {"tokensRemaining", 9000}}));

  socket->send(ws::notification("n-1", "info", "Maintenance", "back soon", true, "2030-01-01T00:00:00Z"));
  EXPECT_EQ(event("server-notification"), json({{"id", "n-1"},
                                                {"level", "info"},
                                                {"title", "Maintenance"},
                                                {"message", "back soon"},
                                                {"dismissible", true},
                                                {"expires_at", "2030-01-01T00:00:00Z"}}));

  // An update without a warning raises nothing; one with a warning reports the rounded share.
  socket->send(ws::usage_update(100, 8800, 10000, 12.0, false));
  // A share of 90.4 becomes 90% in the message, while usage_percent keeps the fraction.
  socket->send(ws::usage_update(9040, 960, 10000, 90.4, true));
  json warning = event("usage-warning");
  EXPECT_EQ(warning["level"], "warning");
  EXPECT_EQ(warning["message"], "Usage at 90%");
  EXPECT_NEAR(warning["usage_percent"].get<double>(), 90.4, 1e-4);
  // Messages arrive in order, so a warning raised by the first update would have been recorded by
  // now.
  EXPECT_EQ(host->events_named("usage-warning").size(), 1u);
  EXPECT_EQ(invoke_ok("mt.websocket_session")["tokensRemaining"], 960);

  // A warning sent by the service keeps its own level and text instead of the composed "Usage at"
  // message.
  socket->send(ws::usage_warning("critical", 300, 10000, 97.0, "almost out"));
  warning = event("usage-warning", 2);
  EXPECT_EQ(warning["level"], "critical");
  EXPECT_EQ(warning["message"], "almost out");
  EXPECT_NEAR(warning["usage_percent"].get<double>(), 97.0, 1e-4);

  socket->send(ws::quota_exceeded("free", 10000, 10000, "2030-02-01T00:00:00Z"));
  EXPECT_EQ(event("quota-exceeded"),
            json({{"tier", "free"}, {"tokens_used", 10000}, {"tokens_limit", 10000}, {"reset_at", "2030-02-01T00:00:00Z"}}));
  // Polled, because the event can be seen before the stored session shows that 10000 of 10000 are
  // used.
  EXPECT_TRUE(eventually([&] { return invoke_ok("mt.websocket_session")["tokensRemaining"] == 0; }));

  // Errors without a request only reach the log, and the session stays.
  for (const char* code : {"rate_limited", "token_expired", "quota_exceeded", "invalid_language", "overloaded"}) {
    // token_expired and quota_exceeded are in the list as well: as socket errors without a request
    // they do not end the connection.
    socket->send(ws::error(code, "details"));
    EXPECT_TRUE(host->wait_for_log("WebSocket: Error [" + std::string(code) + "]")) << code;
  }
  EXPECT_TRUE(host->wait_for_log("(request_id=None)"));
  EXPECT_EQ(invoke_ok("mt.websocket_status")["status"], "connected");

  // A second session_init, now asking for verification, replaces the session.
  ws::SessionInit again;
  again.session_id = "ws-session-2";
  again.tier = "unverified";
  again.verification_json = R"({"required":true,"message":"verify your e-mail","tokens_if_verified":50000})";
  socket->send(ws::session_init(again));
  // Waits for a second event, as the one from the first greeting is still recorded.
  const json second = event("websocket-session", 2);
  EXPECT_EQ(second["session_id"], "ws-session-2");
  EXPECT_EQ(second["verification"],
            json({{"required", true}, {"message", "verify your e-mail"}, {"tokens_if_verified", 50000}}));
  EXPECT_TRUE(host->wait_for_log("Email verification required - quota reduced (would be 50000 if verified)"));
  EXPECT_EQ(invoke_ok("mt.websocket_session")["sessionId"], "ws-session-2");

  EXPECT_EQ(invoke_ok("mt.account_disconnect"), json({{"disconnected", true}}));
  EXPECT_EQ(invoke_ok("mt.websocket_status")["status"], "disconnected");
  EXPECT_EQ(invoke_ok("mt.websocket_session"), nullptr);
}

TEST_F(MtWebSocketOperations, ConnectFailsWhenTheServiceClosesOrNeverGreets) {
  invoke_ok("mt.init");
  ws::ConnectionScript closing;
  // Without a greeting the client gets no session_init, which it needs before it counts as
  // connected.
  closing.greeting.clear();
  // 1000 is the WebSocket code for a normal closure; ahead of the greeting it still makes the
  // connect fail.
  closing.close_after_greeting = std::pair<std::uint16_t, std::string>{1000, "bye"};
  socket->push(closing);
  json reply = invoke_ok("mt.account_connect");
  // The operation itself succeeds, and the failed connection is told in its reply.
  EXPECT_EQ(reply["connected"], false);
  EXPECT_EQ(reply["error"], "Connection failed: Connection closed before session initialization");
  EXPECT_TRUE(host->wait_for_log("WebSocket auto-connect failed after sign-in"));
  // Ends the first attempt before the next script is pushed, so the second connect starts from a
  // disconnected client.
  invoke_ok("mt.account_disconnect");

  ws::ConnectionScript silent;
  silent.greeting.clear();
  socket->push(silent);
  // Blocks until the client's own limit for the greeting has passed.
  reply = invoke_ok("mt.account_connect");
  EXPECT_EQ(reply["connected"], false);
  EXPECT_EQ(reply["error"], "Connection failed: Timeout waiting for session_init");
  invoke_ok("mt.account_disconnect");
  EXPECT_EQ(invoke_ok("mt.websocket_status")["status"], "disconnected");
}

TEST_F(MtOperations, OverLongTextsAreCutAtTheCharacterCapAsSent) {
  struct Case {
    std::string text;
    // The cap is 512 characters: 600 are cut, exactly 512 pass whole.
    std::string sent;
  } cases[] = {
      {std::string(600, 'x'), std::string(512, 'x')},
      {std::string(512, 'y'), std::string(512, 'y')},
  };
  std::string accented;
  for (int i = 0; i < 513; ++i) accented += "\xC3\xA9";  // U+00E9, two bytes each
  // 513 characters are 1026 bytes, and the first 1024 bytes are 512 whole characters. A cap
  // counted in bytes would send 256 of them.
  std::string accented_cut = accented.substr(0, 1024);
  for (const auto& c : {cases[0], cases[1], Case{accented, accented_cut}}) {
    SCOPED_TRACE(c.text.size());
    cloud->server().clear_requests();
    const json reply = invoke_ok("mt.translate", translate_args(c.text));
    const auto sent = translate_requests();
    // A cut text goes out in one request; the rest is dropped, not sent after it.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body)["text"], c.sent);
    EXPECT_EQ(reply["translatedText"], dt::stand_in_translation(c.sent, "de"));
  }
  EXPECT_TRUE(host->wait_for_log("Truncating text from 600 to 512 chars", 1s));
  EXPECT_TRUE(host->wait_for_log("Truncating text from 513 to 512 chars", 1s));
}

TEST_F(MtOperations, BlankTextsAndSameLanguageNeedNoService) {
  // Whitespace counts as blank, and the result is an empty text rather than the spaces given.
  for (const char* text : {"", " \n\t "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(invoke_ok("mt.translate", translate_args(text))["translatedText"], "");
  }
  // Codes are compared without regard to case: EN and en match, so the text returns as it came,
  // and detectedLanguage keeps the spelling given.
  const json same = invoke_ok("mt.translate", R"({"text":"hi","sourceLang":"EN","targetLang":"en"})");
  EXPECT_EQ(same["translatedText"], "hi");
  EXPECT_EQ(same["detectedLanguage"], "EN");
  EXPECT_TRUE(translate_requests().empty());
}

TEST_F(MtOperations, UnknownLanguageCodesAreTheServicesToRefuse) {
  // The engine passes a code it does not know on unchanged ...
  EXPECT_EQ(invoke_ok("mt.translate", translate_args("hi", "zz-qq"))["translatedText"],
            dt::stand_in_translation("hi", "zz-qq"));
  EXPECT_EQ(json::parse(translate_requests().back().body)["target_lang"], "zz-qq");
  // ... and reports the service's refusal of it.
  auto replies = dt::Replies::install(cloud->server(), "POST", dt::kTranslatePath);
  replies->push(dt::refused(400, "INVALID_LANGUAGE"));
  const json error = invoke_error("mt.translate", translate_args("hi", "zz-qq"));
  EXPECT_EQ(error["message"], "mt_error.translation_failed");
  // A 400 is final: one request and no retries, unlike the 500 and 503 cases.
  EXPECT_EQ(replies->served(), 1u);
}

TEST_F(MtOperations, ArgumentRefusalsSendNothing) {
  struct Case {
    std::string args;
    std::string message;  // a part of the message
  } cases[] = {
      {R"({"sourceLang":"en","targetLang":"de"})", "missing field `text`"},
      {R"({"text":"hi"})", "missing field `target"},
      {R"({"text":"hi","targetLang":"  "})", "`target_lang` must be a language code"},
      {R"({"text":"hi","targetLang":"de","target_lang":"fr"})", "duplicate field `target"},
      {R"({"text":"hi","targetLang":"de","volume":3})", "unknown field `volume`"},
      {R"({"text":7,"targetLang":"de"})", "invalid type"},
      {R"({"text":"hi","targetLang":"de","modality":"ocr"})", "`modality: ocr` needs `ocr_trigger` (`auto` or `manual`)"},
      {R"({"text":"hi","targetLang":"de","ocr_trigger":"auto"})", "`ocr_trigger` goes with `modality: ocr` only"},
      {R"({"text":"hi","targetLang":"de","modality":"video"})", "unknown variant"},
      {R"(["hi","de"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const json error = invoke_error("mt.translate", c.args);
    EXPECT_EQ(error["code"], "invalid_args");
    // The target can be spelled in two ways, so the expected text breaks off after "target"
    // without fixing which name is reported. The empty text of the last case matches whatever
    // message comes.
    EXPECT_NE(error["message"].get<std::string>().find(c.message), std::string::npos) << error["message"];
    EXPECT_FALSE(error.contains("detail"));
  }
  // Checked once for all cases: arguments are refused before a translation is sent.
  EXPECT_TRUE(translate_requests().empty());
}

}  // namespace
}  // namespace kavrel::testing

namespace kavrel::testing {
namespace {

// An engine whose data folder holds the on-device translation model (the
// synthetic MADLAD-400 folder in its storage place) when it starts.
class MtWithLocalModel : public MtOperations {
 protected:
  // The folder, the variable and the model have to be in place before the base SetUp creates the
  // engine, which then starts with the model in its data folder.
  void SetUp() override {
    auto dir = TempDir::create("kavrel-mt-local-");
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    data_home_.emplace("XDG_DATA_HOME", (dir_->path() / "data").string());
    kavrel::test::make_madlad_folder(dir_->path() / "data" / "kavrel" / "content" / "text" / "translate");
    // HasFailure rather than HasFatalFailure: a non-fatal failure while the model is being made
    // stops the setup as well.
    if (HasFailure()) return;
    MtOperations::SetUp();
  }
  void TearDown() override {
    // The base releases the hold through the live engine, so it runs first. Members of this class
    // are destroyed before those of the base: without host.reset() here the folder would be
    // removed while the engine still exists. The variable is given back last.
    MtOperations::TearDown();
    host.reset();
    data_home_.reset();
  }
  std::optional<TempDir> dir_;
  std::optional<ScopedEnv> data_home_;
};

// A typed line goes the road of a spoken one: with the service taking the request and never
// answering, the line comes back translated by the model here, saying why.
TEST_F(MtWithLocalModel, ATypedLineTheServiceLeavesUnansweredIsTranslatedHere) {
  // The same folder as in SetUp; the expected text is worked out from the model there.
  const std::filesystem::path model = dir_->path() / "data" / "kavrel" / "content" / "text" / "translate";
  json reply = invoke_ok("mt.translate", translate_args("hello there"));
  EXPECT_EQ(reply["translatedText"], dt::stand_in_translation("hello there", "de"));
  // value() turns a missing member into an empty string, so the reply may leave processingMode out
  // or name another mode.
  EXPECT_NE(reply.value("processingMode", ""), "local");
  EXPECT_FALSE(reply.contains("fallbackReason"));

  // Ten minutes outlast the engine's own request limit: the service has taken the request, but its
  // answer "late" does not come in time.
  cloud->server().route("POST", dt::kTranslatePath, devcloud::respond(200, {}, R"({"translated_text":"late"})", 10min));
  reply = invoke_ok("mt.translate", translate_args("we need backup"));
  EXPECT_EQ(reply["translatedText"], kavrel::test::expected_translation(model, "we need backup"));
  EXPECT_EQ(reply["processingMode"], "local");
  EXPECT_EQ(reply["fallbackReason"], "timeout");
  EXPECT_EQ(reply["actualTargetLanguage"], "de");
}

TEST_F(MtWithLocalModel, TheRouterHoldsTheOnDeviceTranslatorAsItsFallback) {
  EXPECT_EQ(invoke_ok("mt.init"), json({{"created", true}}));
  // Reachable: nothing to report.
  EXPECT_EQ(invoke_ok("mt.offline_status", R"({"refresh":true})")["isOffline"], false);
  // From here on the service cannot be reached. With the model in place the level is full and
  // localMtReady is true.
  cloud->stop();
  EXPECT_EQ(invoke_ok("mt.offline_status", R"({"refresh":true})"),
            json({{"isOffline", true}, {"level", "full"}, {"reason", "network_unavailable"},
                  {"localMtReady", true}, {"asrReady", true}}));
}

}  // namespace
}  // namespace kavrel::testing
