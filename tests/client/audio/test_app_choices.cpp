// The desktop-application capture choices: cleaning, the file format both
// ways, damaged and older files, the move out of config.json, and saves.

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/audio/app_choices.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::audio::app_choices {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

struct Folder {
  kavrel::testing::TempDir tmp = *kavrel::testing::TempDir::create("kavrel-choices-");
  stdfs::path file() const { return tmp.path() / "desktop_apps.json"; }
  // The copy kept aside ("desktop_apps.json.corrupt-<time>"); empty when there is none or several.
  stdfs::path aside() const {
    stdfs::path found;
    int count = 0;
    for (const auto& e : stdfs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("desktop_apps.json.corrupt-")) found = e.path(), ++count;
    return count == 1 ? found : stdfs::path();
  }
  void write(std::string_view name, std::string_view text) const {
    std::ofstream(tmp.path() / name, std::ios::binary) << text;
  }
  std::string read(const stdfs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

using Entries = std::vector<TurnedOff>;

TEST(AppChoicesNormalise, CleansMergesAndSorts) {
  const std::string too_long(256, 'x');
  struct Case {
    const char* name;
    Entries in;
    Entries out;
  };
  const Case cases[] = {
      {"twice: capitals without a path, then spaced with one",
       {{"SPOTIFY.EXE", std::nullopt}, {"  spotify.exe ", "/opt/spotify/spotify.exe"}},
       {{"spotify.exe", "/opt/spotify/spotify.exe"}}},
      {"the first path stays",
       {{"a.exe", "/one"}, {"A.exe", "/two"}},
       {{"a.exe", "/one"}}},
      {"unusable names dropped",
       {{"", "/p"}, {"   ", std::nullopt}, {too_long, std::nullopt}, {".", std::nullopt}, {"..", std::nullopt},
        {"a*", std::nullopt}, {"a/b", std::nullopt}, {"a:b", std::nullopt}, {"a\\b", std::nullopt},
        {std::string("a\0b", 3), std::nullopt}, {"ok.exe", std::nullopt}},
       {{"ok.exe", std::nullopt}}},
      {"own family dropped",
       {{"kavrel-client", std::nullopt}, {"KavRel", std::nullopt}, {"MSEDGEWEBVIEW2.EXE", std::nullopt}},
       {}},
      {"blank paths are absent; kept paths are not trimmed",
       {{"b.exe", " \t "}, {"a.exe", " /with space "}, {"c.exe", ""}},
       {{"a.exe", " /with space "}, {"b.exe", std::nullopt}, {"c.exe", std::nullopt}}},
      {"a blank path does not block a later one",
       {{"b.exe", "  "}, {"B.exe", "/later"}},
       {{"b.exe", "/later"}}},
      {"byte order, prefix first",
       {{"game2.exe", std::nullopt}, {"game", std::nullopt}, {"Game.exe", std::nullopt}, {"_x", std::nullopt}},
       {{"_x", std::nullopt}, {"game", std::nullopt}, {"game.exe", std::nullopt}, {"game2.exe", std::nullopt}}},
  };
  for (const Case& c : cases) {
    Choices got = normalized(Choices{c.in, {}, 7});
    EXPECT_EQ(got.turned_off, c.out) << c.name;
    EXPECT_EQ(got.version, 7u) << c.name;
  }
}

TEST(AppChoicesFile, ReadsWhatItAcceptsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    Entries entries = {};
    std::uint32_t version = 0;
  };
  const Case cases[] = {
      {R"({"turned_off":[{"exe":"b.exe","path":"/b"},{"exe":"a.exe","path":null,"seen":3}],"version":2})", true,
       {{"b.exe", "/b"}, {"a.exe", std::nullopt}}, 2},
      {R"({})", true},
      {R"( {"version":4294967295} )", true, {}, 4294967295u},
      {R"({"turned_off":[["c.exe"],["d.exe","/d"]]})", true, {{"c.exe", std::nullopt}, {"d.exe", "/d"}}},
      {R"({"other":{"exe":1,"exe":2}})", true},  // only the format's own members must be unique
      {R"([])", false},
      {"null", false},
      {R"({"version":1} {})", false},
      {R"({"version":1}x)", false},
      {R"({"version":-1})", false},
      {R"({"version":4294967296})", false},
      {R"({"version":1.5})", false},
      {R"({"version":"1"})", false},
      {R"({"turned_off":{}})", false},
      {R"({"turned_off":[{"path":"/p"}]})", false},
      {R"({"turned_off":[[]]})", false},
      {R"({"turned_off":[["a","b","c"]]})", false},
      {R"({"turned_off":[[1]]})", false},
      {R"({"turned_off":["a.exe"]})", false},
      {R"({"turned_off":[{"exe":5}]})", false},
      {R"({"turned_off":[{"exe":"a","path":5}]})", false},
      {R"({"version":1,"version":1})", false},
      {R"({"turned_off":[],"turned_off":[]})", false},
      {R"({"turned_off":[{"exe":"a","exe":"b"}]})", false},
      {R"({"turned_off":[{"exe":"a","path":"/x","path":"/y"}]})", false},
      {R"({"version":1)", false},
  };
  for (const Case& c : cases) {
    auto got = parse(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : ": " + got.error());
    if (!got) continue;
    EXPECT_EQ(got->turned_off, c.entries) << c.text;
    EXPECT_EQ(got->version, c.version) << c.text;
  }
}

TEST(AppChoicesFile, WritesVersionListThenOtherMembersInNameOrder) {
  Choices c{{{"b.exe", std::nullopt}, {"A.exe", "/a"}}, {{"zeta", "1"}, {"alpha", "[]"}, {"mid", R"({"k":"v"})"}}, 0};
  auto text = serialize(normalized(c));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"turned_off\": [\n"
            "    {\n"
            "      \"exe\": \"a.exe\",\n"
            "      \"path\": \"/a\"\n"
            "    },\n"
            "    {\n"
            "      \"exe\": \"b.exe\"\n"
            "    }\n"
            "  ],\n"
            "  \"alpha\": [],\n"
            "  \"mid\": {\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"zeta\": 1\n"
            "}");
  EXPECT_EQ(*serialize(Choices{{}, {}, 9}), "{\n  \"version\": 9,\n  \"turned_off\": []\n}");
}

TEST(AppChoicesLoad, AFileIsReadNormalisedAndLeftAsItWas) {
  Folder f;
  const std::string text =
      R"({"keep":{"x":[1,2]},"turned_off":[{"exe":"Zed.exe","note":"gone later"},["a.exe","/a"]]})";
  f.write("desktop_apps.json", text);
  Choices got = load_from(f.tmp.path());
  EXPECT_EQ(got.turned_off, (Entries{{"a.exe", "/a"}, {"zed.exe", std::nullopt}}));
  EXPECT_EQ(got.exes(), (std::vector<std::string>{"a.exe", "zed.exe"}));
  EXPECT_EQ(got.version, 0u);
  EXPECT_EQ(f.read(f.file()), text);  // not rewritten

  // A save keeps the other top-level member, drops the entry's own extra one
  // and writes version 1 for an older file.
  ASSERT_TRUE(save_to(f.tmp.path(), got));
  Json saved = Json::parse(f.read(f.file()));
  EXPECT_EQ(saved["version"], 1);
  EXPECT_EQ(saved["keep"], Json::parse(R"({"x":[1,2]})"));
  EXPECT_EQ(saved["turned_off"], Json::parse(R"([{"exe":"a.exe","path":"/a"},{"exe":"zed.exe"}])"));
  EXPECT_EQ(normalized(load_from(f.tmp.path())).turned_off, got.turned_off);
}

TEST(AppChoicesLoad, AHigherVersionIsKept) {
  Folder f;
  ASSERT_TRUE(save_to(f.tmp.path(), Choices{{{"a.exe", std::nullopt}}, {}, 5}));
  EXPECT_EQ(load_from(f.tmp.path()).version, 5u);
}

TEST(AppChoicesLoad, ADamagedFileIsSetAsideAndTheNextStartMigratesAgain) {
  for (const char* damaged : {"[]", "null", R"({"version":1} trailing)", R"({"turned_off":7})", "{",
                              "{\"turned_off\":[[\"\xff\"]]}"}) {
    Folder f;
    f.write("config.json", R"({"audio":{"excluded_apps":["game.exe"]}})");
    f.write("desktop_apps.json", damaged);
    kavrel::testing::CapturedLog log(log::Level::warn);
    Choices got = load_from(f.tmp.path());
    EXPECT_TRUE(got.turned_off.empty()) << damaged;
    EXPECT_EQ(got.version, 0u) << damaged;
    EXPECT_FALSE(stdfs::exists(f.file())) << damaged;
    EXPECT_EQ(f.read(f.aside()), damaged);
    EXPECT_TRUE(log.contains("[APP-CAPTURE] The application list could not be read (")) << damaged;
    EXPECT_TRUE(log.contains("; set aside as " + f.aside().string())) << damaged;

    Choices next = load_from(f.tmp.path());
    EXPECT_EQ(next.exes(), std::vector<std::string>{"game.exe"}) << damaged;
    EXPECT_TRUE(stdfs::exists(f.file())) << damaged;
  }
}

TEST(AppChoicesLoad, AFileSetAsideEarlierIsLeftAlone) {
  Folder f;
  f.write("desktop_apps.json.unreadable", "old");  // the name an earlier version used
  f.write("desktop_apps.json", "[1]");
  (void)load_from(f.tmp.path());
  EXPECT_EQ(f.read(f.aside()), "[1]");
  EXPECT_EQ(f.read(f.tmp.path() / "desktop_apps.json.unreadable"), "old");
}

TEST(AppChoicesLoad, AFileThatCannotBeOpenedIsLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const Folder&);
  };
  const Case cases[] = {
      {"a folder in its place", [](const Folder& f) { stdfs::create_directory(f.file()); }},
  };
  for (const Case& c : cases) {
    Folder f;
    f.write("config.json", R"({"audio":{"excluded_apps":["game.exe"]}})");
    c.make(f);
    kavrel::testing::CapturedLog log(log::Level::warn);
    Choices got = load_from(f.tmp.path());
    EXPECT_TRUE(got.turned_off.empty()) << c.name;
    EXPECT_EQ(got.version, 0u) << c.name;
    EXPECT_TRUE(log.contains("[APP-CAPTURE] The application list could not be opened: ")) << c.name;
    EXPECT_FALSE(stdfs::exists(f.aside())) << c.name;  // neither moved nor migrated
    EXPECT_TRUE(stdfs::exists(f.file())) << c.name;
  }
}

TEST(AppChoicesMigration, TheLegacyListMovesOutOfConfigJson) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.json
    Entries saved;       // empty: no desktop_apps.json afterwards
    std::uint32_t version;
    const char* info;  // the info line, nullptr for none
  };
  const Case cases[] = {
      {"mixed case finds its lower-case path",
       R"({"audio":{"excluded_apps":["Spotify.EXE"],"excluded_app_paths":{"spotify.exe":"/s"}}})",
       {{"spotify.exe", "/s"}}, 1, "[APP-CAPTURE] The application list moved out of config.json count=1"},
      {"full Unicode lower case for the path key",
       R"({"audio":{"excluded_apps":["\u00c9DIT.exe"],"excluded_app_paths":{"\u00e9dit.exe":"/e"}}})",
       {{"\u00c9dit.exe", "/e"}}, 1, "count=1"},
      {"odd members skipped",
       R"({"audio":{"excluded_apps":["a.exe",7,null,{"x":1},"b.exe"],"excluded_app_paths":{"a.exe":5,"b.exe":"  "}},"other":true})",
       {{"a.exe", std::nullopt}, {"b.exe", std::nullopt}}, 1, "count=2"},
      {"paths table of the wrong type",
       R"({"audio":{"excluded_apps":["a.exe"],"excluded_app_paths":["a.exe","/a"]}})",
       {{"a.exe", std::nullopt}}, 1, "count=1"},
      {"only names that are dropped", R"({"audio":{"excluded_apps":["kavrel-client"," ","x/y"]}})", {}, 1, nullptr},
      {"no list", R"({"audio":{"mic_device_id":"m"}})", {}, 1, nullptr},
      {"list of the wrong type", R"({"audio":{"excluded_apps":"a.exe"}})", {}, 1, nullptr},
      {"audio of the wrong type", R"({"audio":[1]})", {}, 1, nullptr},
      {"not an object", R"([{"audio":{}}])", {}, 1, nullptr},
      {"not JSON", R"({"audio":)", {}, 0, nullptr},
      {"no config.json", nullptr, {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    Folder f;
    if (c.config) f.write("config.json", c.config);
    kavrel::testing::CapturedLog log(log::Level::info);
    Choices got = load_from(f.tmp.path());
    EXPECT_EQ(got.turned_off, c.saved) << c.name;
    EXPECT_EQ(got.version, c.version) << c.name;
    EXPECT_EQ(stdfs::exists(f.file()), !c.saved.empty()) << c.name;
    if (!c.saved.empty()) {
      EXPECT_EQ(normalized(load_from(f.tmp.path())).turned_off, c.saved) << c.name;
    }
    if (c.info) {
      EXPECT_TRUE(log.contains(c.info)) << c.name;
    } else {
      EXPECT_TRUE(log.snapshot().empty()) << c.name;
    }
    if (c.config) {
      EXPECT_EQ(f.read(f.tmp.path() / "config.json"), c.config) << c.name;  // never changed
    }
  }
}

TEST(AppChoicesSave, ConcurrentSavesEachComplete) {
  Folder f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Choices c{{{"app" + std::to_string(i) + ".exe", std::nullopt}}, {}, 1};
      for (int n = 0; n < 5; ++n) EXPECT_TRUE(save_to(f.tmp.path(), c));
    });
  for (auto& t : threads) t.join();
  auto final = parse(f.read(f.file()));
  ASSERT_TRUE(final);
  ASSERT_EQ(final->turned_off.size(), 1u);
  EXPECT_TRUE(final->turned_off[0].exe.starts_with("app"));
  for (const auto& e : stdfs::directory_iterator(f.tmp.path()))
    EXPECT_EQ(e.path().filename(), "desktop_apps.json");  // no temporary file left
}

TEST(AppChoicesSave, CreatesTheFolderAndLeavesTheCallersValueAlone) {
  Folder f;
  const stdfs::path nested = f.tmp.path() / "a" / "b";
  Choices c{{{"  B.exe ", std::nullopt}, {"a.exe", std::nullopt}}, {}, 0};
  const Choices before = c;
  ASSERT_TRUE(save_to(nested, c));
  EXPECT_EQ(c.turned_off, before.turned_off);
  EXPECT_EQ(load_from(nested).exes(), (std::vector<std::string>{"a.exe", "b.exe"}));
}

}  // namespace
}  // namespace kavrel::client::audio::app_choices
