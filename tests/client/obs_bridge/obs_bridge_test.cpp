// The OBS bridge against its real server on 127.0.0.1: the broker's relay and
// snapshots, the lifecycle and its settings file, the HTTP routes and the
// WebSocket event stream, spoken to with a plain socket client.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/commands/dispatch/handler.h"
#include "client/config/files.h"
#include "client/obs_bridge/broker.h"
#include "client/obs_bridge/server.h"
#include "client/obs_bridge/streaming.h"
#include "core/log/filter.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "tests/client/obs_bridge/loopback_peer.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/inheriting_child.h"
#include "tests/support/common/listening_socket.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::obs_bridge {
namespace {

using namespace std::chrono_literals;
using testing::obs::Frame;
using testing::obs::http_get;
using testing::obs::HttpReply;
using testing::obs::WsPeer;

// Reads in binary so that texts can be compared byte for byte; a missing file gives an empty
// string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content, and the stream is closed on return, so the bridge then reads the
// full text.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// ---- broker ----

TEST(ObsBroker, RelaysOnlyListedNamesAndRemembersThree) {
  // A broker of its own keeps this test apart from the process-wide one that the bridge tests feed
  // through broker::broadcast.
  Broker b;
  // Asking for the sender creates the channel. The receiver subscribes before the loop, because it
  // gets only what is sent after that.
  auto tx = b.sender();
  auto rx = tx.subscribe();
  struct Case {
    std::string name;
    bool relayed;
    bool remembered;
  };
  // Names must match exactly: another case, a trailing space or a missing last letter is enough
  // for an event to be dropped. Only three of the relayed names are remembered as snapshots.
  const std::vector<Case> cases = {
      {"translation-result", true, false},       {"subtitle-surface-changed", true, false},
      {"pipeline-init-status", true, false},     {"overlay-config-changed", true, true},
      {"session-state-changed", true, true},     {"ui-language-resolved", true, true},
      {"audio-mute-changed", false, false},      {"tray-toggle-overlay", false, false},
      {"Translation-Result", false, false},      {"OVERLAY-CONFIG-CHANGED", false, false},
      {"translation-result ", false, false},     {"translation-resul", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.broadcast(c.name, "{\"n\":1}");
    // Each round takes its own event out at once, so whatever a later round receives belongs to
    // that round.
    auto got = rx.try_recv();
    EXPECT_EQ(got.has_value(), c.relayed);
    if (got) {
      EXPECT_EQ(got->event, c.name);
      EXPECT_EQ(got->payload, "{\"n\":1}");
    }
    EXPECT_EQ(b.snapshot(c.name).has_value(), c.remembered);
  }
}

TEST(ObsBroker, BeforeTheChannelExistsEventsOnlyFillSnapshots) {
  Broker b;
  b.broadcast("overlay-config-changed", "{\"a\":1}");
  // Sent without a channel and not a remembered name, this event is gone; the receiver below must
  // not find it.
  b.broadcast("translation-result", "{}");
  EXPECT_FALSE(b.channel_created());
  EXPECT_EQ(b.snapshot("overlay-config-changed"), "{\"a\":1}");
  // A subscriber that comes later sees only what is sent after it.
  auto rx = b.sender().subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  b.broadcast("overlay-config-changed", "{\"a\":2}");
  auto live = rx.try_recv();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->payload, "{\"a\":2}");
}

// Only the overlay configuration is logged on its way: before the channel
// exists (debug) and with the number of clients (info), 0 included.
TEST(ObsBroker, LogsTheOverlayConfigurationFanOut) {
  // The first expected line is logged at debug level, so the process-wide filter is opened for
  // this test and set back to info before the result is checked.
  log::set_filter(*log::parse_filter("debug"));
  Broker b;
  testing::CapturedLog log(log::Level::debug);
  b.broadcast("overlay-config-changed", "{}");
  b.broadcast("translation-result", "{}");
  (void)b.sender();
  // The channel exists now but has no receiver, which gives the line with 0 clients.
  b.broadcast("overlay-config-changed", "{}");
  // The receiver must stay alive through the next broadcast, since it is the one client that gets
  // counted.
  auto rx = b.sender().subscribe();
  b.broadcast("overlay-config-changed", "{}");
  b.broadcast("session-state-changed", "{}");
  const std::vector<std::string> expected = {
      "[OBS-BRIDGE] overlay-config-changed cached but broker not init'd (streaming server off)",
      "[OBS-BRIDGE] fan-out overlay-config-changed to 0 client(s)",
      "[OBS-BRIDGE] fan-out overlay-config-changed to 1 client(s)",
  };
  std::vector<std::string> bridge_lines;
  // Lines may reach the capture a little late, so this polls for up to 200 * 5 ms, about a second.
  // The list is rebuilt each round because a snapshot holds all lines so far.
  for (int i = 0; i < 200 && bridge_lines.size() < expected.size(); ++i) {
    std::this_thread::sleep_for(5ms);
    bridge_lines.clear();
    for (const std::string& line : log.snapshot())
      if (line.find("[OBS-BRIDGE]") != std::string::npos) bridge_lines.push_back(line);
  }
  log::set_filter(*log::parse_filter("info"));
  EXPECT_EQ(bridge_lines, expected);
}

TEST(ObsBroker, SeedingNeverOverwritesALiveValue) {
  Broker b;
  b.broadcast("overlay-config-changed", "{\"live\":true}");
  // The first argument is a ready payload, while the second is a bare language code that gets
  // wrapped into an object. Here the live configuration wins and only the language is filled in.
  b.seed_snapshots(std::string("{\"disk\":true}"), std::string("de"));
  EXPECT_EQ(b.snapshot("overlay-config-changed"), "{\"live\":true}");
  EXPECT_EQ(b.snapshot("ui-language-resolved"), "{\"uiLanguage\":\"de\"}");
  EXPECT_FALSE(b.snapshot("session-state-changed").has_value());

  Broker fresh;
  fresh.seed_snapshots(std::nullopt, std::nullopt);
  EXPECT_FALSE(fresh.snapshot("overlay-config-changed").has_value());
  EXPECT_FALSE(fresh.snapshot("ui-language-resolved").has_value());
  // Seeding with nothing does not use up the chance: a later seed still fills a name that has no
  // value.
  fresh.seed_snapshots(std::string("{\"disk\":1}"), std::nullopt);
  EXPECT_EQ(fresh.snapshot("overlay-config-changed"), "{\"disk\":1}");
}

TEST(ObsBroker, AReaderThatFallsBehindLosesTheOldestAndContinues) {
  Broker b;
  auto rx = b.sender().subscribe();
  // One event more than the channel keeps: 257 sent, 256 held, so event 1 is overwritten.
  for (int i = 1; i <= 257; ++i) b.broadcast("translation-result", std::to_string(i));
  // The lag is reported once as an error, in place of an event. The next call then continues with
  // the oldest event still held, which is 2.
  auto first = rx.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, runtime::BroadcastRecvErrorKind::Lagged);
  EXPECT_EQ(first.error().missed, 1u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->payload, "2");
}

TEST(ObsBroker, WireTextIsCompactEventThenPayload) {
  EXPECT_EQ(wire_text("translation-result", "{\"a\":[1,2]}"), "{\"event\":\"translation-result\",\"payload\":{\"a\":[1,2]}}");
  // The payload is inserted as JSON text as it stands; an empty one becomes null so that the
  // message remains valid JSON.
  EXPECT_EQ(wire_text("obs-hello", ""), "{\"event\":\"obs-hello\",\"payload\":null}");
}

// ---- access checks ----

TEST(ObsBridgeAccess, QueryToken) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string query;
    bool ok;
  };
  // The value is percent-decoded and then compared whole and with case: one character more or
  // less, or capital hex digits, refuses it. In the escaped case %30 decodes to "0", which
  // restores the token.
  const std::vector<Case> cases = {
      {"token=" + t, true},
      {"a=1&token=" + t + "&b=2", true},
      {"token=wrong&token=" + t, true},  // the last value counts
      {"token=" + t + "&token=wrong", false},
      {"token=%30123456789abcdef0123456789abcdef", true},  // escapes decode first
      {"", false},
      {"token=", false},
      {"token", false},
      {"token=0123456789ABCDEF0123456789ABCDEF", false},
      {"token=" + t + "0", false},
      {"token=" + t.substr(1), false},
      {"token=%zz", false},
  };
  for (const Case& c : cases) EXPECT_EQ(server::token_in_query(c.query, t), c.ok) << c.query;
  // A malformed escape leaves the outer optional empty, which is distinct from the inner one
  // holding the value; hence the arrow followed by value() below. There "+" decodes to a space and
  // %21 to "!".
  EXPECT_FALSE(server::query_value("token=%4", "token").has_value());
  EXPECT_EQ(server::query_value("token=a+b%21", "token")->value(), "a b!");
}

TEST(ObsBridgeAccess, CookieToken) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  const std::string piece = std::string(server::kTokenCookie) + "=" + t;
  struct Case {
    std::optional<std::string> header;
    bool ok;
  };
  // The header is split at semicolons and spaces around a piece are ignored. The cookie's name has
  // to match from its first letter, so one with an extra "x" in front is refused.
  const std::vector<Case> cases = {
      {piece, true},
      {"other=1; " + piece, true},
      {"  " + piece + "  ;x=y", true},
      {std::string(server::kTokenCookie) + "=bad; " + piece, true},  // a wrong piece does not end the search
      {piece + "0", false},
      {piece.substr(0, piece.size() - 1), false},
      {piece + "; z=\x01", false},   // a control byte anywhere refuses the header
      {piece + "; z=\xc3\xa9", false},
      {"x" + piece, false},
      {std::nullopt, false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server::token_in_cookie(c.header, t), c.ok) << (c.header ? *c.header : "<none>");
}

TEST(ObsBridgeAccess, TokensAreVersionFourHex) {
  auto a = auth::generate_token();
  auto b = auth::generate_token();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The token is 32 hex digits without dashes. In that form the version digit of a UUID stands at
  // index 12 and the variant digit, one of 8, 9, a or b, at index 16.
  for (const std::string& t : {*a, *b}) {
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(t[12], '4');
    EXPECT_NE(std::string("89ab").find(t[16]), std::string::npos);
  }
  EXPECT_TRUE(server::same_token(*a, *a));
  EXPECT_FALSE(server::same_token(*a, *b));
  // Tokens of different length compare as unequal, even when one is the tail of the other.
  EXPECT_FALSE(server::same_token(*a, a->substr(1)));
}

// ---- the bridge with its server ----

class ObsBridge : public ::testing::Test {
 protected:
  // The runtime comes first because the bridge is built on it. When an assertion here fails, the
  // bridge stays null, which TearDown allows for.
  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "obs-test";
    auto rt = runtime::Runtime::create(options);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    auto dir = testing::TempDir::create("kavrel-obs-");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    // Stands in for the application's event sink: it records each emitted event under the lock,
    // since the test reads the list from its own thread, and reports success.
    bridge_ = std::make_unique<Bridge>(*rt_, dir_->path(), [this](std::string_view name, std::string_view payload)
                                                               -> std::expected<void, std::string> {
      std::lock_guard lock(emitted_m_);
      emitted_.emplace_back(std::string(name), std::string(payload));
      return {};
    });
  }
  void TearDown() override {
    // The server is stopped while the runtime can still run the stop, and the bridge goes before
    // the runtime it was given.
    if (bridge_) (void)rt_->block_on(streaming::stop(*bridge_));
    bridge_.reset();
  }

  // Two results are nested: the outer one says whether the task ran, the inner one whether the
  // bridge started. On failure an empty status is returned, so the calling test continues to its
  // own checks.
  StreamingStatus start() {
    auto st = rt_->block_on(streaming::start(*bridge_));
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->has_value()) << (st->has_value() ? "" : st->value_or(StreamingStatus{}).serialize());
    return st && *st ? **st : StreamingStatus{};
  }
  StreamingStatus status() { return rt_->block_on(streaming::status(*bridge_)).value(); }
  std::uint16_t port() {
    auto st = status();
    return st.running ? static_cast<std::uint16_t>(std::stoi(st.address->substr(st.address->rfind(':') + 1))) : 0;
  }
  std::string token() { return status().token.value_or(""); }
  std::filesystem::path prefs_file() const { return persist::prefs_path(dir_->path()); }
  // Parsing throws when the file is missing or is not JSON, so call it only after the bridge has
  // written its settings.
  nlohmann::json prefs_json() const { return nlohmann::json::parse(read_file(prefs_file())); }

  // Declared before the bridge, so it is destroyed after it.
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<testing::TempDir> dir_;
  std::unique_ptr<Bridge> bridge_;
  // Guards the list of emitted events below; hold it for reading too.
  std::mutex emitted_m_;
  std::vector<std::pair<std::string, std::string>> emitted_;
};

// Runs first: the process-wide snapshots are still empty here.
TEST_F(ObsBridge, AClientWithNothingCachedGetsOnlyTheGreeting) {
  start();
  testing::CapturedLog log(log::Level::warn);
  WsPeer ws(port(), "/ws?token=" + token());
  ASSERT_TRUE(ws.upgraded());
  Frame hello = ws.next();
  EXPECT_EQ(hello.opcode, 1);
  EXPECT_EQ(hello.payload, "{\"event\":\"obs-hello\",\"payload\":null}");
  // Silence for 300 ms is taken as proof that no snapshot follows the greeting.
  EXPECT_EQ(ws.next(300ms).opcode, -1);
  EXPECT_TRUE(log.contains("[OBS-BRIDGE] WS hello: no cached overlay-config-changed yet"));
  broker::broadcast("translation-result", "{\"id\":\"x\"}");
  EXPECT_EQ(ws.next().payload, "{\"event\":\"translation-result\",\"payload\":{\"id\":\"x\"}}");
}

TEST_F(ObsBridge, FirstStartCreatesTheFileAndReportsTheUrl) {
  // A stopped bridge still lists each key, with null for those that have no value.
  EXPECT_EQ(status().serialize(), "{\"running\":false,\"url\":null,\"address\":null,\"token\":null}");
  EXPECT_FALSE(std::filesystem::exists(prefs_file()));  // the status touches no file

  StreamingStatus st = start();
  ASSERT_TRUE(st.running);
  const auto prefs = prefs_json();
  EXPECT_EQ(prefs["enabled"], true);
  const std::string t = prefs["token"];
  const int p = prefs["port"];
  EXPECT_EQ(st.url, "http://127.0.0.1:" + std::to_string(p) + "/obs?token=" + t);
  EXPECT_EQ(st.address, "http://127.0.0.1:" + std::to_string(p));
  EXPECT_EQ(st.token, t);
  // Pretty-printed with two spaces, keys in order (the port first), no final newline; private to the user.
  EXPECT_EQ(read_file(prefs_file()),
            "{\n  \"port\": " + std::to_string(p) + ",\n  \"enabled\": true,\n  \"token\": \"" + t + "\"\n}");
  struct stat sb {};
  ASSERT_EQ(::stat(prefs_file().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A second start changes nothing.
  const auto before = read_file(prefs_file());
  // Starting a running bridge is allowed: it returns the same address and leaves the settings file
  // as it was.
  EXPECT_EQ(start().url, st.url);
  EXPECT_EQ(read_file(prefs_file()), before);
}

TEST_F(ObsBridge, HttpRoutesAndTheirRefusals) {
  start();
  const std::uint16_t p = port();
  const std::string t = token();
  // The assets are requested with this cookie instead of a token in the address. It ends with a
  // line break because http_get puts header lines into the request unchanged.
  const std::string cookie = "Cookie: " + std::string(server::kTokenCookie) + "=" + t + "\r\n";

  HttpReply index = http_get(p, "/obs?token=" + t);
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html");
  EXPECT_NE(index.body.find("/assets/app.js"), std::string::npos);
  // Opening the page with a valid token hands out the cookie that its scripts and styles then
  // need.
  EXPECT_EQ(index.header("set-cookie"), server::kTokenCookie.data() + ("=" + t) + "; Path=/; HttpOnly; SameSite=Strict");

  struct Case {
    std::string method;
    std::string target;
    std::string headers;
    int status;
    std::optional<std::string> type;
    std::optional<std::string> body;  // nullopt: not checked
  };
  const std::string js = "/assets/app.js";
  // Refusals of the page and of assets look exactly like an unknown path: 404 with an empty body.
  // So the answer does not tell whether the path or the token was wrong. Only a request with a
  // valid cookie learns that an asset is missing.
  const std::vector<Case> cases = {
      {"GET", "/obs", "", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/obs?token=", "", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/obs?token=nope", "", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/obs?token=" + std::string(32, 'A'), "", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/obs/?token=" + t, "", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/favicon.ico", "", 404, "text/plain; charset=utf-8", ""},
      {"GET", "/obs?token=nope&token=" + t, "", 200, "text/html", std::nullopt},
      {"POST", "/obs?token=" + t, "", 405, std::nullopt, std::nullopt},
      {"GET", "/health", "", 200, "text/plain; charset=utf-8", "ok"},
      {"GET", js, "", 404, "text/plain; charset=utf-8", ""},
      {"GET", js, "Cookie: " + std::string(server::kTokenCookie) + "=" + t + "x\r\n", 404, std::nullopt, ""},
      {"GET", js, cookie, 200, "text/javascript", std::nullopt},
      {"GET", "/assets/style.css", cookie, 200, "text/css", std::nullopt},
      {"GET", "/assets/%73tyle.css", cookie, 200, "text/css", std::nullopt},
      {"GET", "/assets/nope.js", cookie, 404, "text/plain; charset=utf-8", std::nullopt},
      {"GET", "/assets/%zz", cookie, 400, std::nullopt, std::nullopt},
      {"GET", "/ws?token=" + t, "", 400, std::nullopt, std::nullopt},  // not an upgrade: no 401
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    HttpReply r = http_get(p, c.target, c.headers, c.method);
    EXPECT_EQ(r.status, c.status);
    if (c.type) {
      EXPECT_EQ(r.header("content-type"), c.type);
    }
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
    }
    // A refused page request must not hand out the cookie, or the assets would open without a
    // valid token.
    if (c.target.starts_with("/obs") && c.status != 200) {
      EXPECT_EQ(r.count("set-cookie"), 0u);
    }
  }
  HttpReply missing = http_get(p, "/assets/nope.js", cookie);
  EXPECT_TRUE(missing.body.starts_with("Asset not bundled: assets/nope.js.")) << missing.body;

  // HEAD keeps the length of the body that GET would send, 2 for "ok", but sends no body.
  HttpReply head = http_get(p, "/health", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "2");
  EXPECT_EQ(head.body, "");
}

TEST_F(ObsBridge, WebSocketRefusals) {
  start();
  const std::uint16_t p = port();
  const std::string t = token();
  struct Case {
    std::string target;
    std::string headers;
    int status;
    std::string body;
  };
  // A valid token alone is not enough when the request names an origin: another host or merely
  // another port, p + 1 here, is refused with 403. A broken escape is a bad request, not a wrong
  // token.
  const std::vector<Case> cases = {
      {"/ws?token=wrong", "", 401, "invalid token"},
      {"/ws", "", 401, "invalid token"},
      {"/ws?token=" + t, "Origin: http://evil.example\r\n", 403, "origin not allowed"},
      {"/ws?token=" + t, "Origin: http://127.0.0.1:" + std::to_string(p + 1) + "\r\n", 403, "origin not allowed"},
      {"/ws?token=%g1", "", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    WsPeer ws(p, c.target, c.headers);
    EXPECT_FALSE(ws.upgraded());
    EXPECT_EQ(ws.handshake().status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(ws.handshake().body, c.body);
    }
  }
  // The bridge's own address is an accepted origin, and the cases in other tests that send no
  // Origin header are let in as well.
  WsPeer own(p, "/ws?token=" + t, "Origin: http://127.0.0.1:" + std::to_string(p) + "\r\n");
  EXPECT_TRUE(own.upgraded());
}

TEST_F(ObsBridge, GreetingReplaysSnapshotsThenRelaysLiveEvents) {
  // Sent before the bridge starts: the process-wide broker remembers these three, and a client
  // connecting later gets them after the greeting.
  broker::broadcast("overlay-config-changed", "{\"fontSize\":30}");
  broker::broadcast("session-state-changed", "{\"phase\":\"running\"}");
  broker::broadcast("ui-language-resolved", "{\"uiLanguage\":\"fr\"}");
  broker::broadcast("subtitle-surface-changed", "{\"s\":1}");  // relayed, never replayed
  start();
  WsPeer ws(port(), "/ws?token=" + token());
  ASSERT_TRUE(ws.upgraded());
  // This value follows from the fixed key that WsPeer sends in its request.
  EXPECT_EQ(ws.handshake().header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::vector<std::string> expected = {
      "{\"event\":\"obs-hello\",\"payload\":null}",
      "{\"event\":\"overlay-config-changed\",\"payload\":{\"fontSize\":30}}",
      "{\"event\":\"session-state-changed\",\"payload\":{\"phase\":\"running\"}}",
      "{\"event\":\"ui-language-resolved\",\"payload\":{\"uiLanguage\":\"fr\"}}",
  };
  // The order is fixed: greeting, configuration, session state, language. A snapshot sent in
  // another place fails here.
  for (const std::string& e : expected) EXPECT_EQ(ws.next().payload, e);
  EXPECT_EQ(ws.next(200ms).opcode, -1);

  // Client data frames change nothing; a ping gets its pong.
  ASSERT_TRUE(ws.send(1, "{\"event\":\"translation-result\",\"payload\":1}"));
  // Frames are handled in order, so the pong shows that the server has read past the text frame
  // sent before it. Had that frame caused an event, it would show up around the pong.
  ASSERT_TRUE(ws.send(9, "are-you-there"));
  Frame pong = ws.next();
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.payload, "are-you-there");
  EXPECT_EQ(ws.next(200ms).opcode, -1);

  // Not a relayed name. Since events keep their order, receiving the next one first proves that
  // this one was dropped.
  broker::broadcast("audio-mute-changed", "true");
  broker::broadcast("pipeline-init-status", "{\"stage\":\"asr\"}");
  EXPECT_EQ(ws.next().payload, "{\"event\":\"pipeline-init-status\",\"payload\":{\"stage\":\"asr\"}}");
}

TEST_F(ObsBridge, ASlowClientDoesNotHoldUpTheOthers) {
  start();
  const std::uint16_t p = port();
  const std::string t = token();
  WsPeer slow(p, "/ws?token=" + t);
  ASSERT_TRUE(slow.upgraded());
  WsPeer fast(p, "/ws?token=" + t);
  ASSERT_TRUE(fast.upgraded());
  // Reads until 300 ms pass without a frame, so that replayed snapshots are not taken for the
  // numbered events below.
  while (fast.next(300ms).opcode != -1) {
  }  // the greeting
  // Far more than the socket buffers of the idle client hold.
  const std::string filler(8000, 'x');
  // 3000 events of about 8000 bytes come to some 24 MB, all of it sent while the slow client reads
  // nothing.
  constexpr int kEvents = 3000;
  std::thread sender([&] {
    for (int i = 0; i < kEvents; ++i) {
      broker::broadcast("translation-result", "{\"i\":" + std::to_string(i) + ",\"t\":\"" + filler + "\"}");
      // A pause of 2 ms after each hundred events gives the fast client time to keep up.
      if (i % 100 == 99) std::this_thread::sleep_for(2ms);
    }
  });
  // A failed ASSERT leaves the function early, and destroying a thread that was not joined ends
  // the whole process. This object is declared after the thread, so it is destroyed first and
  // joins it.
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{sender};
  int expected = 0;
  while (expected < kEvents) {
    Frame f = fast.next(30s);
    ASSERT_EQ(f.opcode, 1) << "stalled after " << expected;
    auto j = nlohmann::json::parse(f.payload);
    // The fast client may itself lag a little under load, but never goes back.
    const int i = j["payload"]["i"];
    // Numbers may jump forward but not back. After event 9 the test expects at least 10; if 12
    // arrives, it goes on with 13. The loop ends once the last event, 2999, has been seen.
    ASSERT_GE(i, expected);
    expected = i + 1;
  }
  sender.join();
  // The slow client kept only what the ring still held: it reads on, in order, up to the last.
  int last = -1;
  int received = 0;
  // The limit on frames keeps the loop finite even if the last event never comes; a timeout or the
  // end of the stream stops it earlier.
  for (int n = 0; n < 3 * kEvents && last < kEvents - 1; ++n) {
    Frame f = slow.next(30s);
    if (f.opcode != 1) break;
    auto j = nlohmann::json::parse(f.payload);
    // The slow client has not read its greeting or any replayed snapshots yet, so these come first
    // and are skipped.
    if (j["event"] != "translation-result") continue;
    const int i = j["payload"]["i"];
    EXPECT_GT(i, last);
    last = i;
    ++received;
  }
  EXPECT_EQ(last, kEvents - 1);
  EXPECT_LT(received, kEvents);  // it lost the oldest ones
}

// Also with a program the application started meanwhile (a browser opened for a link): it holds
// none of the server's sockets. One that held the listener kept the port bound after the server
// stopped, and the next start fell back to another port, which every browser source would miss.
TEST_F(ObsBridge, StopEndsConnectionsAndFreesThePort) {
  start();
  const std::uint16_t p = port();
  WsPeer ws(p, "/ws?token=" + token());
  ASSERT_TRUE(ws.upgraded());
  // The greeting has to be read away first, because ended_within returns false as soon as it finds
  // a waiting frame.
  while (ws.next(200ms).opcode != -1) {
  }
  // Started while the server is running, so it would inherit any socket not marked close-on-exec.
  // It lives to the end of the test, across the stop and the second start.
  const kavrel::testing::InheritingChild child;
  ASSERT_GT(child.pid(), 0);
  testing::CapturedLog log(log::Level::info);
  StreamingStatus st = rt_->block_on(streaming::stop(*bridge_)).value();
  EXPECT_FALSE(st.running);
  EXPECT_TRUE(log.contains("[OBS-BRIDGE] streaming server stopped"));
  // Stopping is a lasting choice: it is written to the file, so the next launch does not start the
  // bridge by itself.
  EXPECT_EQ(prefs_json()["enabled"], false);
  broker::broadcast("translation-result", "{}");
  // Neither the event nor a close frame arrives; a close frame would show as opcode 8. The
  // connection simply ends.
  EXPECT_EQ(ws.next(1000ms).opcode, -1);
  EXPECT_TRUE(ws.ended_within(30s));
  EXPECT_FALSE(testing::obs::accepts_connections(p));

  // The next start binds the remembered port again.
  EXPECT_EQ(port(), 0);
  start();
  EXPECT_EQ(port(), p);
}

TEST_F(ObsBridge, RegeneratingTheTokenRestartsOnTheSamePort) {
  start();
  const std::uint16_t p = port();
  const std::string old_token = token();
  WsPeer ws(p, "/ws?token=" + old_token);
  ASSERT_TRUE(ws.upgraded());
  // On a running bridge this restarts the server, so clients with the old token are cut off while
  // the port, and with it the address, stays the same.
  auto st = rt_->block_on(streaming::regenerate_token(*bridge_)).value();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->running);
  EXPECT_NE(st->token, old_token);
  EXPECT_EQ(port(), p);
  EXPECT_EQ(st->url, "http://127.0.0.1:" + std::to_string(p) + "/obs?token=" + *st->token);
  EXPECT_EQ(prefs_json()["token"], *st->token);
  while (ws.next(200ms).opcode != -1) {
  }
  EXPECT_TRUE(ws.ended_within(30s));
  // The old token is refused on both ways in, with 401 for the event stream and 404 for the page.
  EXPECT_EQ(WsPeer(p, "/ws?token=" + old_token).handshake().status, 401);
  EXPECT_EQ(http_get(p, "/obs?token=" + old_token).status, 404);
  EXPECT_TRUE(WsPeer(p, "/ws?token=" + *st->token).upgraded());

  // While stopped, only the file changes.
  (void)rt_->block_on(streaming::stop(*bridge_));
  // A stopped bridge reports no token even after making one, so the new value has to be read from
  // the file.
  auto stopped = rt_->block_on(streaming::regenerate_token(*bridge_)).value();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->running);
  EXPECT_FALSE(stopped->token.has_value());
  EXPECT_NE(prefs_json()["token"], *st->token);
  EXPECT_EQ(start().token, prefs_json()["token"].get<std::string>());
}

TEST_F(ObsBridge, ATakenPortFallsBackAndIsRemembered) {
  // Hold a port, then tell the bridge to prefer it.
  auto holder = server::Listener::bind(*rt_, 0);
  ASSERT_TRUE(holder.has_value());
  // Binding to port 0 lets the system pick a free port. The holder keeps it bound for the rest of
  // the test, so the bridge cannot get it.
  const auto taken = holder->port();
  StreamingPrefs prefs{.enabled = false, .token = "0123456789abcdef0123456789abcdef", .port = taken};
  ASSERT_TRUE(persist::save(dir_->path(), prefs).has_value());
  testing::CapturedLog log(log::Level::warn);
  StreamingStatus st = start();
  EXPECT_TRUE(log.contains("[OBS-BRIDGE] preferred port " + std::to_string(taken) + " unavailable ("));
  EXPECT_NE(port(), taken);
  // The port actually bound replaces the preferred one in the file, so the next start tries that
  // one first. The token is kept.
  EXPECT_EQ(prefs_json()["port"], port());
  EXPECT_EQ(st.token, "0123456789abcdef0123456789abcdef");
}

// A file that cannot be used is kept aside and replaced with a new token, keeping the on/off
// choice and the port it still states; a usable one is taken as it is and not rewritten.
TEST_F(ObsBridge, CorruptFilesAreReplacedKeepingTheChoiceAndPortTheyStillStateAndOthersAccepted) {
  struct Case {
    std::string text;
    bool corrupt;
    std::optional<bool> enabled;  // what the file still says (corrupt) or says (usable)
    // Left empty when the file states no port or one that cannot be used, such as 70000 or -1.
    std::optional<std::uint16_t> port = std::nullopt;  // the port a corrupt file's fresh preferences keep
  };
  const std::string t = "\"token\": \"0123456789abcdef0123456789abcdef\"";
  // One bad field makes the whole file unusable, yet readable parts survive: with an empty token
  // the choice and port 1 are kept. A key given twice is not trusted, so its choice is lost. A
  // missing or null port and an unknown key are accepted.
  const std::vector<Case> cases = {
      {"{\"enabled\": true, \"token\": \"\", \"port\": 1}", true, true, 1},
      {"{\"enabled\": true, " + t + ", \"port\": 70000}", true, true},
      {"{\"enabled\": false, " + t + ", \"port\": -1}", true, false},
      {"{\"enabled\": true, \"token\": \"0123", true, true},
      {"{\n  \"port\": 34849,\n  \"enabled\": true,\n  \"token\": \"0123", true, true, 34849},
      {"{\n  \"port\": 34849,\n  \"enab", true, std::nullopt, 34849},
      {"not json", true, std::nullopt},
      {"[true, \"0123456789abcdef0123456789abcdef\", null]", true, std::nullopt},
      {"{\"enabled\": true, \"enabled\": true, " + t + "}", true, std::nullopt},
      {"{" + t + "}", true, std::nullopt},
      {"{\"enabled\": \"yes\", " + t + "}", true, std::nullopt},
      {"{\"enabled\": true, " + t + "}", false, true},
      {"{\"enabled\": true, " + t + ", \"port\": null}", false, true},
      {"{\"enabled\": true, " + t + ", \"port\": 4242, \"extra\": 1}", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Copies kept aside in an earlier round are removed too, so each case starts from an empty
    // folder.
    for (const auto& e : std::filesystem::directory_iterator(dir_->path())) std::filesystem::remove(e.path());
    write_file(prefs_file(), c.text);
    testing::CapturedLog log(log::Level::warn);
    std::optional<persist::Replaced> replaced;
    // The second argument is filled in only when the file was replaced; for a usable file it stays
    // empty.
    auto prefs = persist::load(dir_->path(), &replaced);
    ASSERT_TRUE(prefs.has_value());
    EXPECT_EQ(log.contains("[OBS-BRIDGE] streaming prefs missing/corrupt; regenerating"), c.corrupt);
    // Without a readable choice the bridge is off, so damage never turns streaming on by itself.
    EXPECT_EQ(prefs->enabled, c.enabled.value_or(false));
    ASSERT_EQ(replaced.has_value(), c.corrupt);
    if (c.corrupt) {
      EXPECT_EQ(replaced->enabled, c.enabled);
      EXPECT_EQ(prefs->port, c.port);
      EXPECT_EQ(replaced->port, c.port);
      EXPECT_EQ(prefs->token.size(), 32u);
      EXPECT_NE(prefs->token, "0123456789abcdef0123456789abcdef");
      const auto now = prefs_json();
      EXPECT_EQ(now["token"], prefs->token);
      EXPECT_EQ(now["enabled"], prefs->enabled);
      EXPECT_EQ(now["port"], c.port ? nlohmann::json(*c.port) : nlohmann::json(nullptr));
      ASSERT_TRUE(replaced->kept_aside.has_value());
      // The copy kept aside holds the damaged text byte for byte, so nothing the user had is lost.
      EXPECT_EQ(read_file(*replaced->kept_aside), c.text);
    } else {
      EXPECT_EQ(prefs->token, "0123456789abcdef0123456789abcdef");
      EXPECT_EQ(read_file(prefs_file()), c.text);  // a good file is not rewritten
    }
  }
  // An extra key is gone after the next save.
  write_file(prefs_file(), "{\"enabled\": false, " + t + ", \"extra\": 1}");
  // Starting sets the enabled flag and therefore saves the file, which writes only the known keys.
  start();
  EXPECT_FALSE(prefs_json().contains("extra"));
}

// What a damaged file still says of the on/off choice: a top-level "enabled" read whole before the
// damage and given once, nothing else.
TEST(ObsBridgeFile, TheOnOffChoiceIsReadUpToTheDamage) {
  // Reading stops at the damage. "true" at the very end of the text counts because the word is
  // complete, while "tru" does not. A port of 70000 is out of range but still well-formed, so an
  // "enabled" after it is found; after digits running into an "x" it is not.
  const struct {
    const char* text;
    std::optional<bool> enabled;
  } cases[] = {
      {"{\"enabled\": true, \"token\": \"01", true},
      {"{\"enabled\": false, \"tok", false},
      {"{\"enabled\": true", true},
      {"{\n  \"enabled\": true,\n  \"token\": \"0123\"\n}garbage", true},
      {"{\"token\": \"0123\", \"port\": 70000, \"enabled\": true}", true},
      {"{\"other\": {\"enabled\": false}, \"enabled\": true, \"token\": \"\"}", true},
      {"{\"enabled\": tru", std::nullopt},
      {"{\"enab", std::nullopt},
      {"{\"token\": \"0123", std::nullopt},
      {"{\"token\": \"0123\", \"port\": 99999999999999999999x, \"enabled\": true}", std::nullopt},
      {"{\"other\": {\"enabled\": true}}", std::nullopt},
      {"[{\"enabled\": true}]", std::nullopt},
      {"{\"enabled\": 1}", std::nullopt},
      {"{\"enabled\": null}", std::nullopt},
      {"{\"enabled\": true, \"enabled\": false}", std::nullopt},
      {"\"enabled\": true", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe{\"enabled\": true}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(persist::readable_enabled(c.text), c.enabled) << c.text;
}

// The launch's look at the file: only one that cannot be used is replaced, and where the old one
// went and what it still said is what the streamer is told.
TEST_F(ObsBridge, TheLaunchKeepsADamagedFileAsideAndSaysWhere) {
  const std::string good = "{\"enabled\": true, \"token\": \"0123456789abcdef0123456789abcdef\"}";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool replaced;
    bool enabled_after;
    // A piece of the notice that only this kind of damage produces; it is empty where nothing is
    // replaced and so nothing is told.
    const char* told;
  } cases[] = {
      {"no file", std::nullopt, false, false, ""},
      {"good", good, false, true, ""},
      {"cut short after its choice", "{\"enabled\": true, \"token\": \"0123456789abcdef", true, true,
       "has a new address and access token. Copy the new address"},
      {"cut short after an off choice", "{\"enabled\": false, \"token\": \"0123456789abcdef", true, false,
       "has a new address and access token. When you turn it on"},
      {"cut short before its choice", "{\"enab", true, false,
       "has a new address and access token. It is off: turn it on again in Settings → Overlay"},
      {"cut short after its port and choice", "{\n  \"port\": 34849,\n  \"enabled\": true,\n  \"tok", true, true,
       "address has a new access token. Copy the new address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(prefs_file());
    if (c.file) write_file(prefs_file(), *c.file);
    // Unlike load(), which creates settings when there are none, this look at launch leaves an
    // absent file absent.
    const auto replaced = persist::check_at_launch(dir_->path());
    ASSERT_EQ(replaced.has_value(), c.replaced);
    if (!c.file) {
      EXPECT_FALSE(std::filesystem::exists(prefs_file())) << "nothing is written without a file";
      continue;
    }
    const auto now = prefs_json();
    EXPECT_EQ(now["enabled"], c.enabled_after);
    // A usable file must come through unchanged, down to its spacing.
    if (!c.replaced) {
      EXPECT_EQ(read_file(prefs_file()), *c.file);
      continue;
    }
    ASSERT_TRUE(replaced->kept_aside.has_value());
    EXPECT_EQ(read_file(*replaced->kept_aside), *c.file);
    EXPECT_EQ(replaced->kept_aside->parent_path(), dir_->path());
    EXPECT_NE(now["token"], "0123456789abcdef0123456789abcdef");
    // The wording depends on what survived. With the port kept only the token is new, otherwise
    // the address is new as well; and the advice differs for a bridge that is on, was turned off,
    // or whose choice is unknown.
    EXPECT_NE(persist::notice_of(*replaced).find(c.told), std::string_view::npos) << persist::notice_of(*replaced);
    // Kept on, the bridge's new address is offered to copy.
    EXPECT_EQ(persist::notice_id_of(*replaced), c.enabled_after ? "streaming-address-changed" : "streaming-kept-aside");
    // The case's name takes part in the check: one containing "port" expects 34849, the others
    // null. Keep this in mind when renaming or adding cases.
    EXPECT_EQ(now["port"], std::string_view(c.name).find("port") != std::string_view::npos ? nlohmann::json(34849) : nlohmann::json(nullptr));
    std::filesystem::remove(*replaced->kept_aside);
  }
}

// A file damaged while the bridge runs is found at its next read (a start here): it is kept aside
// and handed to whoever tells the player of files kept aside, with the words of what follows, as
// one found at launch is; the bridge comes back on the port it held, the streamer's address.
TEST_F(ObsBridge, AFileDamagedWhileTheBridgeRunsIsHandedOnWithItsWordsAndKeepsItsPort) {
  start();
  // The port has to be read while the bridge is running, since port() gives 0 after the stop.
  const std::uint16_t held = port();
  (void)rt_->block_on(streaming::stop(*bridge_));
  config::on_kept_aside([](const config::KeptAside&) {});  // what earlier tests of this process kept aside is not this test's
  std::vector<config::KeptAside> heard;
  std::mutex heard_m;
  // The handler captures two locals, so it is taken out again before they go out of scope. The
  // lock covers a call from another thread.
  config::on_kept_aside([&](const config::KeptAside& kept) {
    std::lock_guard lock(heard_m);
    heard.push_back(kept);
  });
  // Cut off inside the first key, the file states neither a choice nor a port. A port that
  // survives can only come from the bridge that held it.
  const std::string damaged = "{\n  \"enab";
  write_file(prefs_file(), damaged);
  const StreamingStatus st = start();
  config::on_kept_aside({});
  std::lock_guard lock(heard_m);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].file, prefs_file());
  EXPECT_EQ(heard[0].aside.parent_path(), dir_->path());
  EXPECT_TRUE(heard[0].aside.filename().string().starts_with("streaming.json.corrupt-")) << heard[0].aside;
  EXPECT_EQ(read_file(heard[0].aside), damaged);
  // Rebuilds what the bridge must have reported: no choice, but the held port. Comparing with
  // notice_of keeps the test in step with the wording.
  persist::Replaced off;
  off.port = held;
  EXPECT_EQ(heard[0].told, persist::notice_of(off));
  EXPECT_NE(heard[0].told.find("address has a new access token. It is off: turn it on again"), std::string::npos)
      << heard[0].told;
  EXPECT_EQ(heard[0].id, "streaming-kept-aside");
  EXPECT_EQ(port(), held);
  EXPECT_EQ(st.url, "http://127.0.0.1:" + std::to_string(held) + "/obs?token=" + prefs_json()["token"].get<std::string>());
  // The status says it in the notice's words, as the bridge is now: on at the port the address
  // kept, then off; a new token taken, it says nothing of it any more.
  persist::Replaced on;
  // The handed-on notice spoke of an unknown choice, but the status describes the present. The
  // bridge has been started since, so the words are those for a bridge that is on.
  on.enabled = true;
  on.port = held;
  EXPECT_EQ(st.replaced, persist::notice_of(on));
  const StreamingStatus stopped = rt_->block_on(streaming::stop(*bridge_)).value();
  // After the stop only the choice differs, so the same notice is expected with enabled set to
  // false.
  persist::Replaced turned_off = on;
  turned_off.enabled = false;
  EXPECT_EQ(stopped.replaced, persist::notice_of(turned_off));
  EXPECT_NE(stopped.replaced.value_or("").find("When you turn it on in Settings → Overlay"), std::string::npos);
  const auto renewed = rt_->block_on(streaming::regenerate_token(*bridge_)).value();
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  // Taking a new token counts as having dealt with the damage and clears the notice.
  EXPECT_EQ(renewed->replaced, std::nullopt);
}

// What a damaged file still says of the port: a top-level "port" of 1 to 65535 read whole before
// the damage and given once; digits the text ends in may have been cut short.
TEST(ObsBridgeFile, ThePortIsReadUpToTheDamage) {
  // A number counts only when something follows it: "34849," and "34849" before a line break are
  // whole, but a text ending in 3484 may have lost its last digit. Fractions, strings, null,
  // nested keys and a key given twice state no port.
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"{\n  \"port\": 34849,\n  \"enabled\": true,\n  \"token\": \"01", 34849},
      {"{\n  \"port\": 34849,", 34849},
      {"{\n  \"port\": 34849\n", 34849},
      {"{\"enabled\": true, \"token\": \"0123\", \"port\": 4455\n}garbage", 4455},
      {"{\"enabled\": true, \"token\": \"\", \"port\": 65535}", 65535},
      {"{\n  \"port\": 3484", std::nullopt},
      {"{\n  \"port\": ", std::nullopt},
      {"{\"port\": 0, \"enab", std::nullopt},
      {"{\"port\": 70000, \"enab", std::nullopt},
      {"{\"port\": -1, \"enab", std::nullopt},
      {"{\"port\": 80.5, \"enab", std::nullopt},
      {"{\"port\": \"8080\", \"enab", std::nullopt},
      {"{\"port\": null, \"enab", std::nullopt},
      {"{\"port\": 1, \"port\": 2, \"enab", std::nullopt},
      {"{\"other\": {\"port\": 8080}, \"enab", std::nullopt},
      {"[{\"port\": 8080}]", std::nullopt},
      {"{\"enabled\": true, \"token\": \"0123", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(persist::readable_port(c.text), c.port) << c.text;
}

// A file found damaged by the bridge: its status says the address and token are new until the user
// takes a new token, and a choice to stream that the file still states starts the bridge with the
// new token, as a browser source then needs it.
TEST_F(ObsBridge, AReplacedFileIsInTheStatusAndItsChoiceToStreamStartsTheBridge) {
  write_file(prefs_file(), "{\"enabled\": true, \"token\": \"0123456789abcdef01");
  // Asking for the status does not read the file, so the damage is unknown until the automatic
  // start loads it.
  EXPECT_FALSE(status().replaced.has_value());
  rt_->block_on(streaming::auto_start(*bridge_)).value();
  const StreamingStatus st = status();
  ASSERT_TRUE(st.running);
  // (the file kept no port: the address is new as a whole)
  const std::string told =
      "Your streaming settings could not be read, so the OBS browser source has a new address and access token. "
      "Copy the new address into your browser source.";
  EXPECT_EQ(st.replaced, told);
  EXPECT_EQ(st.token->size(), 32u);
  EXPECT_EQ(http_get(port(), "/obs?token=" + *st.token).status, 200);
  EXPECT_EQ(nlohmann::json::parse(st.serialize())["replaced"], told);
  {
    std::lock_guard lock(emitted_m_);
    // The automatic start emits one event, and it carries the same notice, so a listener need not
    // ask for the status to learn of it.
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(emitted_[0].second)["replaced"], told);
  }
  auto renewed = rt_->block_on(streaming::regenerate_token(*bridge_)).value();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_FALSE(renewed->replaced.has_value());
  // Without a notice the key is left out of the JSON altogether, unlike the address and token,
  // which appear as null.
  EXPECT_EQ(renewed->serialize().find("replaced"), std::string::npos);
}

TEST_F(ObsBridge, AutoStartFollowsTheEnabledFlagAndAlwaysEmits) {
  // There is no settings file yet. The bridge stays off, but listeners still get one event with
  // its state.
  rt_->block_on(streaming::auto_start(*bridge_)).value();
  EXPECT_FALSE(status().running);
  {
    std::lock_guard lock(emitted_m_);
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0].first, "streaming-status-changed");
    EXPECT_EQ(emitted_[0].second, "{\"running\":false,\"url\":null,\"address\":null,\"token\":null}");
  }
  // Loading supplies a full set of preferences, token included, so only the flag has to be changed
  // before saving.
  auto prefs = persist::load(dir_->path()).value();
  prefs.enabled = true;
  ASSERT_TRUE(persist::save(dir_->path(), prefs).has_value());
  testing::CapturedLog log(log::Level::info);
  rt_->block_on(streaming::auto_start(*bridge_)).value();
  EXPECT_TRUE(status().running);
  EXPECT_TRUE(log.contains("[OBS-BRIDGE] auto-started from persisted enabled=true"));
  std::lock_guard lock(emitted_m_);
  ASSERT_EQ(emitted_.size(), 2u);
  // Asking for the status emits nothing, so doing it with the lock held does not block on the
  // recording callback.
  EXPECT_EQ(emitted_[1].second, status().serialize());
}

TEST_F(ObsBridge, AServerThatFailedIsReportedAsNotRunning) {
  start();
  const std::uint16_t p = port();
  // The server runs in this process, so its listening socket can be looked up by port and used
  // directly.
  const int fd = kavrel::testing::listening_socket_on(p);
  ASSERT_GE(fd, 0);
  testing::CapturedLog log(log::Level::error);
  // A listener shut down under the server makes its accept fail.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  // Waits up to 200 * 10 ms, two seconds, because the failure is noticed on the server's side and
  // not in this call.
  for (int i = 0; i < 200 && !log.contains("[OBS-BRIDGE] server crashed: "); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.contains("[OBS-BRIDGE] server crashed: "));
  // The log line may come before the status changes, so this gets a wait of its own.
  for (int i = 0; i < 200 && status().running; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(status().running);
  // The user can start it again.
  EXPECT_TRUE(start().running);
  EXPECT_EQ(http_get(port(), "/health").body, "ok");
}

}  // namespace
}  // namespace kavrel::client::obs_bridge

namespace kavrel::client::obs_bridge {
namespace {

// The four streaming commands as the page calls them, through the command table.
TEST_F(ObsBridge, StreamingCommandsThroughTheCommandTable) {
  commands::Handler handler({.runtime = rt_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  // Each command gets a new probe, which then waits for the answer; the result is either the
  // command's JSON or a rejection.
  auto call = [&](const char* command) {
    commands::testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, "{}")));
    return probe.wait();
  };
  // With no bridge installed the commands are still known, but they are rejected with a message
  // instead of a status.
  streaming::install(nullptr);
  auto absent = call("streaming_status");
  EXPECT_EQ(absent.kind, commands::Answer::Kind::Rejected);
  EXPECT_NE(absent.json.find("the OBS bridge service is not available"), std::string::npos) << absent.json;

  // Points to the fixture's bridge without owning it: the empty owner means that dropping the last
  // copy deletes nothing, and bridge_ remains the one that does.
  std::shared_ptr<Bridge> shared(std::shared_ptr<void>{}, bridge_.get());
  streaming::install(shared);
  EXPECT_EQ(call("streaming_status").json, "{\"running\":false,\"url\":null,\"address\":null,\"token\":null}");
  auto started = nlohmann::json::parse(call("streaming_start").json);
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(http_get(port(), "/health").body, "ok");
  auto renewed = nlohmann::json::parse(call("streaming_regenerate_token").json);
  EXPECT_NE(renewed["token"], started["token"]);
  // The restart through the command keeps the address as well; only the token differs.
  EXPECT_EQ(renewed["address"], started["address"]);
  EXPECT_EQ(nlohmann::json::parse(call("streaming_status").json), renewed);
  EXPECT_EQ(nlohmann::json::parse(call("streaming_stop").json)["running"], false);
  // Must come before TearDown destroys the bridge, since the installed pointer does not keep it
  // alive.
  streaming::install(nullptr);
}

}  // namespace
}  // namespace kavrel::client::obs_bridge
