// The capture source policy: the executable-name rules, the document, the
// engine's own check of that document, and what set_at_create stores, sends
// and logs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/audio/source_policy.h"
#include "core/contract/audio_records.h"
#include "core/log/filter.h"
#include "engine/audio/policy/source_policy.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::audio::source_policy {
namespace {

using Json = nlohmann::json;

TEST(SourcePolicyNames, NormaliseOrRefuse) {
  // 255 characters is the longest name accepted; the case with one more is refused.
  const std::string longest(255, 'a');
  struct Case {
    std::string in;
    // No value means that the name is refused. Trimming comes before the checks, so " .. " is
    // refused like "..", while "..." is an ordinary name. The case with an embedded zero byte
    // passes its length, because the literal alone would end at the "a".
    std::optional<std::string> out;
  } cases[] = {
      {"Spotify.EXE", "spotify.exe"},
      {"  vlc.exe\t", "vlc.exe"},
      {"\u00a0Game.exe\u2003", "game.exe"},     // Unicode white space trimmed
      {"\u00c9DITEUR.exe", "\u00c9diteur.exe"},  // only ASCII letters fold
      {longest, longest},
      {longest + "b", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {".", std::nullopt},
      {" .. ", std::nullopt},
      {"...", "..."},
      {"app*", std::nullopt},
      {"dir/app", std::nullopt},
      {"c:app", std::nullopt},
      {"dir\\app", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_exe(c.in), c.out) << c.in;
}

TEST(SourcePolicyNames, OwnFamily) {
  // Letter case does not matter in either rule: "kavrel" matches as a prefix, but the webview's
  // name must match whole.
  for (const char* own : {"kavrel", "kavrel-client", "KAVREL-helper", "msedgewebview2.exe", "MSEdgeWebView2.exe"})
    EXPECT_TRUE(is_own_family(own)) << own;
  // These are the near misses: the prefix not at the start, extra text after the whole name, a
  // shorter name, and a prefix one letter short.
  for (const char* other : {"my-kavrel", "msedgewebview2.exe.bak", "msedge.exe", "kavre"})
    EXPECT_FALSE(is_own_family(other)) << other;
}

// The engine reads the document as its operation arguments and checks it.
std::expected<kavrel::audio::SourcePolicy, std::string> engine_check(const Json& doc) {
  // There are two stages: this one fails when a member is missing or has the wrong type, and parse
  // below applies the policy's own rules. A document has to pass both.
  auto args = json::from_value<ops::records::SourcePolicyArgs>(doc);
  if (!args) return std::unexpected(args.error().text());
  kavrel::audio::SourcePolicyInput input{args->voice_chat, args->labels, args->never_capture, args->max_sources,
                                         args->idle_close_ms};
  return kavrel::audio::source_policy::parse(input);
}

TEST(SourcePolicyDocument, TheEngineAcceptsItAsWritten) {
  // The last name has the full 255 characters. The document adds a star to it, so the engine has
  // to accept 256.
  const std::vector<std::string> turned_off = {"game.exe", "spotify.exe", std::string(255, 'z')};
  const Json doc = policy_with(turned_off, 60'000);
  auto checked = engine_check(doc);
  ASSERT_TRUE(checked) << checked.error();
  // The client's own two entries come first, followed by the user's names in the order given. Each
  // of those gets a star, which makes it a prefix pattern, while the webview's entry stays exact.
  EXPECT_EQ(checked->never_capture, (std::vector<std::string>{"kavrel*", "msedgewebview2.exe", "game.exe*",
                                                              "spotify.exe*", std::string(255, 'z') + "*"}));
  EXPECT_EQ(checked->voice_chat,
            (std::vector<std::string>{"discord.exe", "discordptb.exe", "discordcanary.exe", "teamspeak.exe",
                                      "ts3client_win64.exe", "ts3client_win32.exe", "mumble.exe"}));
  EXPECT_EQ(checked->labels.size(), 14u);
  EXPECT_EQ(checked->labels.at("steamwebhelper.exe"), "Steam");
  EXPECT_EQ(checked->max_sources, 12u);
  EXPECT_EQ(checked->idle_close, std::chrono::milliseconds(60'000));
  // Every name the client's rules accept, the engine's accept too.
  for (const char* name : {"a", "...", "x y.exe", "\u00e9.exe"}) {
    auto n = normalize_exe(name);
    ASSERT_TRUE(n) << name;
    // Each name goes through alone, so a refusal by the engine points to that name.
    std::vector<std::string> one{*n};
    EXPECT_TRUE(engine_check(policy_with(one, 60'000))) << name;
  }
}

TEST(SourcePolicyDocument, MembersInNameOrderAndTheIdleTimeCarriedUnchanged) {
  const Json a = policy_with({}, 60'000);
  std::vector<std::string> keys;
  // nlohmann::json keeps object members sorted by key, so the loop gives them in name order
  // however the document was built.
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"idle_close_ms", "labels", "max_sources", "never_capture", "voice_chat"}));
  EXPECT_EQ(a["never_capture"], Json({"kavrel*", "msedgewebview2.exe"}));
  Json b = policy_with({}, 1'234);
  EXPECT_EQ(b["idle_close_ms"], 1'234);
  // With the one differing member set back, equality shows that the idle time affects nothing else
  // in the document.
  b["idle_close_ms"] = 60'000;
  EXPECT_EQ(a, b);
}

struct Sent {
  std::vector<std::pair<std::string, Json>> calls;
  // By default the engine answers with an empty object, which counts as success. A test sets an
  // error here before the call to play a refusal.
  std::expected<json::Value, ops::OpError> reply = Json::object();
  BlockingInvoke invoke() {
    // The function captures this and records into calls, so the Sent object has to outlive what
    // invoke returns.
    return [this](std::string_view op, const json::Value& args) -> std::expected<json::Value, ops::OpError> {
      calls.emplace_back(std::string(op), args);
      return reply;
    };
  }
};

TEST(SourcePolicyAtCreate, CleansStoresSendsAndLogs) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> stored;
    const char* count_line;  // nullptr: no "turned off" line
  };
  // In the sorting case the order is that of the bytes after folding to lower case: "_" comes
  // before "a", and "b.exe" before "b2.exe" because "." is less than "2". The last case follows
  // one that stored five names, so its empty result also shows that each call replaces the whole
  // list.
  const Case cases[] = {
      {"none", {}, {}, nullptr},
      {"case and space repeats count once",
       {"Spotify.exe", " spotify.exe ", "SPOTIFY.EXE", "vlc.exe"},
       {"spotify.exe", "vlc.exe"},
       "[APP-CAPTURE] Applications turned off by the user count=2"},
      {"own family and bad names dropped",
       {"KAVREL-client", "kavrel", "msedgewebview2.exe", "a/b", "", "game.exe"},
       {"game.exe"},
       "[APP-CAPTURE] Applications turned off by the user count=1"},
      {"sorted by bytes", {"b.exe", "B2.exe", "a.exe", "Zed.exe", "_x"}, {"_x", "a.exe", "b.exe", "b2.exe", "zed.exe"},
       "count=5"},
      {"only dropped names", {"kavrel-x", "*"}, {}, nullptr},
  };
  for (const Case& c : cases) {
    kavrel::testing::CapturedLog log(log::Level::debug);
    Sent sent;
    set_at_create(sent.invoke(), c.in);
    EXPECT_EQ(excluded(), c.stored) << c.name;
    // The policy is sent exactly once per call, even when no name is left, since the fixed entries
    // still have to reach the engine.
    ASSERT_EQ(sent.calls.size(), 1u) << c.name;
    EXPECT_EQ(sent.calls[0].first, "audio.set_source_policy");
    // What is sent is built from the cleaned list, so the engine and excluded() agree.
    EXPECT_EQ(sent.calls[0].second, policy_with(c.stored, 60'000)) << c.name;
    EXPECT_TRUE(engine_check(sent.calls[0].second)) << c.name;
    // The line with the count is written only when at least one name survives the cleaning; a list
    // of dropped names alone logs nothing about it.
    EXPECT_EQ(log.contains("Applications turned off by the user"), c.count_line != nullptr) << c.name;
    if (c.count_line) {
      EXPECT_TRUE(log.contains(c.count_line)) << c.name;
    }
    EXPECT_TRUE(log.contains("[APP-CAPTURE] Source policy set at engine creation")) << c.name;
  }
}

TEST(SourcePolicyAtCreate, EngineFailuresAreLoggedByKindAndTheListStays) {
  // The first case expects a debug line, so the filter has to let that level through before
  // anything is captured.
  log::set_filter(*log::parse_filter("debug"));
  struct Case {
    ops::OpError error;
    log::Level level;
    const char* line;
  };
  // An engine that does not know the operation falls back on its own lists, so that is only a
  // debug line. A real refusal is a warning with the error's text and code.
  const Case cases[] = {
      {ops::OpError::unknown_op("audio.set_source_policy"), log::Level::debug,
       "[APP-CAPTURE] The engine library has no source policy; it uses its own lists"},
      {ops::OpError::invalid_args("never_capture: bad"), log::Level::warn,
       "[APP-CAPTURE] The engine refused the source policy: never_capture: bad code=invalid_args"},
      {ops::OpError::engine("boom"), log::Level::warn,
       "[APP-CAPTURE] The engine refused the source policy: boom code=engine"},
  };
  for (const Case& c : cases) {
    kavrel::testing::CapturedLog log(c.level);
    Sent sent;
    sent.reply = std::unexpected(c.error);
    set_at_create(sent.invoke(), std::vector<std::string>{"game.exe"});
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_FALSE(log.contains("Source policy set at engine creation"));
    // The list is kept whatever the engine answers, so a refusal does not lose the user's choice.
    EXPECT_EQ(excluded(), std::vector<std::string>{"game.exe"});
  }
}

}  // namespace
}  // namespace kavrel::client::audio::source_policy
