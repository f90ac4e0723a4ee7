// The pieces behind the server that need no sockets: route matching, answer files,
// command line and option checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "devcloud/answer_table.h"
#include "devcloud/cli_options.h"
#include "devcloud/route_table.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::devcloud {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Two GET patterns overlap on purpose: "/api/v1/packs/installed" fits both the literal route and
// the `{id}` route, which was added first. A table that took the first fit would answer "pack".
TEST(RouteTableTest, FindsByMethodAndPattern) {
  RouteTable<std::string> t;
  t.add("GET", "/api/v1/packs/{id}", "pack");
  t.add("GET", "/api/v1/packs/installed", "installed");
  t.add("POST", "/api/v1/packs/{id}", "update pack");
  t.add("GET", "/stable/{target}/{arch}/{version}", "feed");
  t.add("GET", "/", "root");

  struct Case {
    const char* method;
    const char* path;
    const char* payload;  // null: no match
    std::map<std::string, std::string> params;
  };
  // The literal "installed" is registered for GET alone, so a POST to the same path falls to the
  // placeholder route with id = "installed". A placeholder covers exactly one segment:
  // "/api/v1/packs/a/b" has one too many and "/api/v1/packs" one too few.
  const Case cases[] = {
      {"GET", "/api/v1/packs/p1", "pack", {{"id", "p1"}}},
      {"GET", "/api/v1/packs/installed", "installed", {}},  // literal beats placeholder, whatever the order
      {"POST", "/api/v1/packs/installed", "update pack", {{"id", "installed"}}},
      {"GET", "/stable/linux/x86_64/0.1.0", "feed", {{"target", "linux"}, {"arch", "x86_64"}, {"version", "0.1.0"}}},
      {"GET", "/", "root", {}},
      {"GET", "/api/v1/packs/", nullptr, {}},  // a placeholder needs a non-empty segment
      {"GET", "/api/v1/packs/a/b", nullptr, {}},
      {"GET", "/api/v1/packs", nullptr, {}},
      {"get", "/", nullptr, {}},  // methods are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto [found, miss] = t.find(c.method, c.path);
    if (c.payload == nullptr) {
      EXPECT_FALSE(found);
      // Ends the round here, because there is no match to look into below.
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(*found->payload, c.payload);
    // Compares the whole map, so a stray extra parameter fails as well as a missing one.
    EXPECT_EQ(found->params, c.params);
  }
}

TEST(RouteTableTest, ReplacesTheSameRouteAndReportsAllowedMethods) {
  RouteTable<int> t;
  t.add("GET", "/x/{a}", 1);
  // Same method and same pattern: the payload 2 takes the place of 1 instead of adding a second
  // route that might be hidden behind the first.
  t.add("GET", "/x/{a}", 2);
  // The placeholder names differ between methods, yet the three patterns describe the same path,
  // so a lookup with another method must gather them together.
  t.add("PUT", "/x/{b}", 3);
  t.add("DELETE", "/x/{c}", 4);
  auto [found, miss] = t.find("GET", "/x/1");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->payload, 2);
  // When nothing matches, the second part of the result says why. POST has no route here, but the
  // path is known for other methods.
  auto [none, why] = t.find("POST", "/x/1");
  EXPECT_FALSE(none);
  EXPECT_TRUE(why.path_known);
  // The methods come back in alphabetical order, not in the order added, which was GET, PUT,
  // DELETE.
  EXPECT_THAT(why.allowed, ElementsAre("DELETE", "GET", "PUT"));
  auto [nothing, unknown] = t.find("GET", "/y");
  // No method knows "/y", and this flag is what tells an unknown path from a wrong method.
  EXPECT_FALSE(unknown.path_known);
}

// Gives each test a temporary data folder of its own, empty at first; the tests write into it the
// files that `load_answer_table` then reads.
class AnswerTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = kavrel::testing::TempDir::create();
    ASSERT_TRUE(d) << d.error();
    dir_.emplace(std::move(*d));
  }
  // Creates missing parent folders, so a name such as "answers/blob.bin" needs no preparation.
  // Writing to an existing name replaces its content.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir_->path() / name).parent_path());
    // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of
    // the statement, so the file is complete before a test loads it.
    std::ofstream(dir_->path() / name, std::ios::binary) << text;
  }
  std::optional<kavrel::testing::TempDir> dir_;
};

TEST_F(AnswerTableTest, ReadsBodiesFromJsonTextAndFiles) {
  write("answers/manifest.json", R"({"models":[]})");
  // The length is given because the text begins with a null byte; built from the plain literal,
  // the string would be empty.
  write("answers/blob.bin", std::string("\x00\x01", 2));
  // The entries cover the sources a body can have: a JSON value, a string, a file with and without
  // its own Content-Type, and no body at all. Fields left out take their defaults.
  write("routes.json", R"([
    {"method": "GET", "path": "/a", "body": {"k": [1, 2]}},
    {"method": "GET", "path": "/b", "status": 418, "body": "short and stout", "delay_ms": 5},
    {"method": "GET", "path": "/c", "body_file": "answers/manifest.json", "headers": {"ETag": "\"1\""}},
    {"method": "GET", "path": "/d", "body_file": "answers/blob.bin", "headers": {"Content-Type": "x/y"}},
    {"method": "DELETE", "path": "/e"}
  ])");
  auto table = load_answer_table(dir_->path());
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->size(), 5u);
  const auto& t = *table;
  // The JSON body is written out again in compact form, so the spaces from the routes file are
  // gone.
  EXPECT_EQ(t[0].response.body, R"({"k":[1,2]})");
  EXPECT_THAT(t[0].response.headers, ElementsAre(Pair("Content-Type", "application/json")));
  EXPECT_EQ(t[1].response.status, 418);
  EXPECT_EQ(t[1].response.body, "short and stout");
  EXPECT_EQ(t[1].response.delay, std::chrono::milliseconds(5));
  // A string body is sent as plain text, whereas the object in the first entry was labelled as
  // JSON.
  EXPECT_THAT(t[1].response.headers, ElementsAre(Pair("Content-Type", "text/plain; charset=utf-8")));
  EXPECT_EQ(t[2].response.body, R"({"models":[]})");
  // The default Content-Type is added after the headers the entry lists, and ElementsAre checks
  // that order too.
  EXPECT_THAT(t[2].response.headers, ElementsAre(Pair("ETag", "\"1\""), Pair("Content-Type", "application/json")));
  EXPECT_EQ(t[3].response.body, std::string("\x00\x01", 2));
  // An entry that names its own Content-Type keeps it, and no second one is added.
  EXPECT_THAT(t[3].response.headers, ElementsAre(Pair("Content-Type", "x/y")));
  EXPECT_EQ(t[4].method, "DELETE");
  // The last entry gives neither status nor body, which makes it an empty 200.
  EXPECT_EQ(t[4].response.status, 200);
  EXPECT_TRUE(t[4].response.body.empty());
}

TEST_F(AnswerTableTest, RefusesMistakesWithTheEntryAndTheReason) {
  write("inside.json", "{}");
  // The name "link.json" has no ".." and no leading slash, so the checks on the path's text let it
  // pass. Its target shows up outside the folder once the link is followed.
  std::filesystem::create_symlink("/etc/hostname", dir_->path() / "link.json");
  struct Case {
    const char* routes;
    const char* message;
  };
  // Mistakes that a lenient reader would let pass are errors here: a misspelt field such as `bdoy`
  // is not ignored, and a repeated key does not quietly win over the first. Entries are counted
  // from 0, so a bad status in the second one is reported as "entry 1".
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {R"({"method": "GET"})", "expected a sequence"},
      {R"([{"method": "GET", "path": "/a", "bdoy": "x"}])", "unknown field `bdoy`"},
      {R"([{"method": "GET"}])", "missing field `path`"},
      {R"([{"method": "", "path": "/a"}])", "entry 0: `method` must be a non-empty string"},
      {R"([{"method": "GET", "path": "a"}])", "`path` must begin with \"/\""},
      {R"([{"method": "GET", "path": "/a", "path": "/b"}])", "duplicate field `path` at line 1"},
      {R"([{"method": "GET", "path": "/a", "status": 200, "status": 201}])", "duplicate field `status`"},
      {R"([{"method": "GET", "path": "/a", "headers": {"X-A": "1", "X-A": "2"}}])", "duplicate field `X-A`"},
      {R"([{"method": "GET", "path": "/a", "body": {"ok": true, "ok": false}}])", "duplicate field `ok`"},
      {R"([{"method": "GET", "path": "/a"}, {"method": "GET", "path": "/b", "status": 1000}])",
       "entry 1: `status` must be an integer from 100 to 999"},
      {R"([{"method": "GET", "path": "/a", "delay_ms": -1}])", "`delay_ms` must be an integer from 0 to 600000"},
      {R"([{"method": "GET", "path": "/a", "delay_ms": 1.5}])", "expected i64"},
      {R"([{"method": "GET", "path": "/a", "headers": {"X": 1}}])", "expected a string"},
      {R"([{"method": "GET", "path": "/a", "body": "x", "body_file": "inside.json"}])", "not both"},
      {R"([{"method": "GET", "path": "/a", "body_file": "../routes.json"}])", "must not contain \"..\""},
      {R"([{"method": "GET", "path": "/a", "body_file": "/etc/hostname"}])", "must be a relative path"},
      {R"([{"method": "GET", "path": "/a", "body_file": "link.json"}])", "leads out of the data folder"},
      {R"([{"method": "GET", "path": "/a", "body_file": "missing.json"}])", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routes);
    // Overwrites the file from the round before, so each case is loaded by itself.
    write("routes.json", c.routes);
    auto table = load_answer_table(dir_->path());
    ASSERT_FALSE(table);
    EXPECT_THAT(table.error(), HasSubstr(c.message));
    // The file name must appear beside the reason, so that a reader of the message knows where to
    // look.
    EXPECT_THAT(table.error(), HasSubstr("routes.json"));
  }
}

// The folder exists but is still empty. The loader must report the missing file by name instead of
// returning an empty table.
TEST_F(AnswerTableTest, AFolderWithoutRoutesIsAnError) {
  auto table = load_answer_table(dir_->path());
  ASSERT_FALSE(table);
  EXPECT_THAT(table.error(), HasSubstr("routes.json"));
}

TEST(CliTest, ReadsFlagsInBothForms) {
  // Mixes "--flag value" with "--flag=value" to show that the two forms can stand side by side.
  // `--no-echo` comes last and takes no value. The views point at string literals, so they stay
  // valid for the whole test.
  const std::vector<std::string_view> args = {"--host",      "::1",          "--port=8443", "--tls-cert", "c.pem",
                                              "--tls-key=k.pem", "--port-file", "p",         "--data",     "d",
                                              "--catalogue", "cat",          "--signing-key=key", "--voice-pace", "50",
                                              "--voice-model", "vm", "--espeak-data=ed", "--no-echo"};
  auto o = parse_cli(args);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 8443);
  EXPECT_EQ(o->tls_cert, std::filesystem::path("c.pem"));
  EXPECT_EQ(o->tls_key, std::filesystem::path("k.pem"));
  EXPECT_EQ(o->port_file, std::filesystem::path("p"));
  EXPECT_EQ(o->data_dir, std::filesystem::path("d"));
  EXPECT_EQ(o->catalogue_dir, std::filesystem::path("cat"));
  EXPECT_EQ(o->signing_key, std::filesystem::path("key"));
  // The flag is called `--voice-pace`, but its value ends up in a field named for milliseconds per
  // point.
  EXPECT_EQ(o->voice_ms_per_point, 50U);
  EXPECT_EQ(o->voice_model, std::filesystem::path("vm"));
  EXPECT_EQ(o->espeak_data, std::filesystem::path("ed"));
  EXPECT_TRUE(o->no_echo);
  EXPECT_FALSE(o->help);

  // An empty command line is valid. Options without a default value stay unset, so the caller can
  // tell "not given" from a given value.
  auto defaults = parse_cli({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->host, "127.0.0.1");
  // Port 0 asks the system for a free port when the server binds.
  EXPECT_EQ(defaults->port, 0);
  EXPECT_FALSE(defaults->tls_cert);
  EXPECT_FALSE(defaults->voice_ms_per_point);  // the server's own pace
  EXPECT_FALSE(defaults->voice_model);         // the tone
  EXPECT_FALSE(defaults->no_echo);             // tests keep the fixed echo
}

TEST(CliTest, RefusesMalformedArguments) {
  struct Case {
    std::vector<std::string_view> args;
    const char* message;
  };
  // "80x" shows that the whole text must be a number, not just its beginning. "--port=" with
  // nothing after it and "--data" as the last word are both a missing value. Flags that depend on
  // each other are refused when one comes alone, and the catalogue pair is tried from both sides.
  const Case cases[] = {
      {{"--port", "-1"}, "--port must be a number from 0 to 65535"},
      {{"--port", "80x"}, "--port must be a number"},
      {{"--port="}, "--port needs a value"},
      {{"--data"}, "--data needs a value"},
      {{"--tls-key", "k"}, "--tls-cert and --tls-key go together"},
      {{"--catalogue", "c"}, "--catalogue and --signing-key go together"},
      {{"--signing-key", "k"}, "--catalogue and --signing-key go together"},
      {{"serve"}, "unknown argument \"serve\""},
      {{"--help=yes"}, "--help takes no value"},
      {{"--no-echo=1"}, "--no-echo takes no value"},
      {{"--voice-pace", "0"}, "--voice-pace must be a number from 1 to 200, not \"0\""},
      {{"--voice-pace=201"}, "--voice-pace must be a number from 1 to 200"},
      {{"--voice-pace", "slow"}, "--voice-pace must be a number"},
      {{"--voice-pace"}, "--voice-pace needs a value"},
      {{"--voice-model"}, "--voice-model needs a value"},
      {{"--espeak-data", "ed"}, "--espeak-data goes with --voice-model"},
  };
  for (const auto& c : cases) {
    // Takes the first argument as the label, so a case needs at least one argument.
    SCOPED_TRACE(c.args.front());
    auto o = parse_cli(c.args);
    ASSERT_FALSE(o);
    EXPECT_THAT(o.error(), HasSubstr(c.message));
  }
}

TEST(ServerOptionsTest, StartRefusesUnsafeOrUnusableOptions) {
  struct Case {
    const char* name;
    ServerOptions options;
    ServerErrc code;
  };
  // Starts from the default options and changes one field, so a refusal can be traced to that
  // field. The parameter is generic because each case passes a lambda of its own type.
  auto with = [](auto change) {
    ServerOptions o;
    change(o);
    return o;
  };
  // The wildcard addresses are well formed but would listen beyond this machine, so they have an
  // error code of their own. A host name is an invalid option, as the host must be an address. The
  // value 201 lies one past the upper bound of 200 that the command line also applies.
  const Case cases[] = {
      {"wildcard address", with([](auto& o) { o.host = "0.0.0.0"; }), ServerErrc::not_loopback},
      {"IPv6 wildcard", with([](auto& o) { o.host = "::"; }), ServerErrc::not_loopback},
      {"host name", with([](auto& o) { o.host = "devcloud.test"; }), ServerErrc::invalid_option},
      {"no body", with([](auto& o) { o.body_limit = 0; }), ServerErrc::invalid_option},
      {"tiny header cap", with([](auto& o) { o.header_limit = 10; }), ServerErrc::invalid_option},
      {"no time to read", with([](auto& o) { o.read_timeout = std::chrono::milliseconds(0); }), ServerErrc::invalid_option},
      {"no connections", with([](auto& o) { o.max_connections = 0; }), ServerErrc::invalid_option},
      {"no handler threads", with([](auto& o) { o.handler_threads = 0; }), ServerErrc::invalid_option},
      {"voice without a pace", with([](auto& o) { o.voice_ms_per_point = 0; }), ServerErrc::invalid_option},
      {"voice slower than its bound", with([](auto& o) { o.voice_ms_per_point = 201; }), ServerErrc::invalid_option},
      {"missing data folder", with([](auto& o) { o.data_dir = "/nonexistent/kavrel"; }), ServerErrc::data_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusal means that no server comes back at all, so there is nothing to stop after a case.
    auto server = Server::start(c.options);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().code, c.code) << server.error().message();
  }
}

TEST(ServerOptionsTest, PortInUseIsReported) {
  // Default options let the system pick the port, so the test does not depend on a fixed number
  // being free.
  auto first = Server::start({});
  ASSERT_TRUE(first) << first.error().message();
  ServerOptions same;
  // Reads the port actually bound, not the 0 that was asked for. `first` stays in scope until the
  // end, so the port is still taken when the second start tries it.
  same.port = (*first)->port();
  auto second = Server::start(same);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ServerErrc::listen_failed);
  // The message must name the address and port, so that someone who meets the clash can see which
  // one was taken.
  EXPECT_THAT(second.error().message(), HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(same.port)));
}

}  // namespace
}  // namespace kavrel::devcloud
