// The events table: each name once and well formed, each with its payload;
// the engine, the application and the front end's events module use its
// names and spell none out themselves.

#include "core/contract/events.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ev = kavrel::events;

namespace {

const std::filesystem::path kUiAssets = std::filesystem::path(KAVREL_SOURCE_DIR) / "ui" / "assets";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "translation-result" -> "TRANSLATION_RESULT".
std::string js_constant(std::string_view name) {
  std::string out;
  for (char c : name) out += c == '-' || c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The module's `export const NAME = 'value';` lines, constant to value.
std::map<std::string, std::string> js_exports(const std::string& text) {
  std::map<std::string, std::string> out;
  const std::regex line(R"(export const ([A-Z0-9_]+) = '([^']*)';)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(out.emplace((*it)[1].str(), (*it)[2].str()).second) << "exported twice: " << (*it)[1];
  }
  return out;
}

std::set<std::string> window_events() {
  std::set<std::string> out;
  for (const auto& e : ev::event_table())
    if (e.reaches_window) out.emplace(e.name);
  return out;
}

}  // namespace

TEST(EventsTable, NamesAreUniqueWellFormedAndCarryAPayload) {
  const auto table = ev::event_table();
  ASSERT_FALSE(table.empty());
  std::set<std::string_view> seen;
  for (const auto& e : table) {
    SCOPED_TRACE(std::string(e.name));
    EXPECT_TRUE(seen.insert(e.name).second) << "listed twice";
    ASSERT_FALSE(e.name.empty());
    // Words joined by "-", with at most one "area:" in front ("updater:status-changed").
    EXPECT_TRUE(std::all_of(e.name.begin(), e.name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
    }));
    EXPECT_LE(std::count(e.name.begin(), e.name.end(), ':'), 1);
    EXPECT_EQ(e.name.find(":-"), std::string_view::npos);
    EXPECT_EQ(e.name.find("-:"), std::string_view::npos);
    for (char edge : {e.name.front(), e.name.back()}) {
      EXPECT_NE(edge, '-');
      EXPECT_NE(edge, ':');
    }
    EXPECT_FALSE(e.payload.empty()) << "no payload record";
    EXPECT_EQ(ev::find_event(e.name), &e);
  }
}

TEST(EventsTable, FindsOnlyListedNamesAndKnowsWhoEmitsThem) {
  struct Case {
    std::string_view name;
    bool listed;
    ev::Source source;
    bool reaches_window;
  };
  const Case cases[] = {
      {ev::kTranslationResult, true, ev::Source::Engine, true},
      {ev::kSdkOpResult, true, ev::Source::Engine, false},
      {ev::kUtteranceRecord, true, ev::Source::Engine, false},
      {ev::kSessionStateChanged, true, ev::Source::Application, true},
      {ev::kTrayQuitRequested, true, ev::Source::Application, true},
      {ev::kHotkeysChanged, true, ev::Source::Window, true},
      {"translation_result", false, {}, false},
      {"Translation-Result", false, {}, false},
      {"", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const ev::EventSpec* e = ev::find_event(c.name);
    ASSERT_EQ(e != nullptr, c.listed);
    if (!e) continue;
    EXPECT_EQ(e->source, c.source);
    EXPECT_EQ(e->reaches_window, c.reaches_window);
  }
}

TEST(EventsTable, TheFrontEndModuleExportsExactlyTheWindowEvents) {
  const auto exports = js_exports(read_file(kUiAssets / "core" / "events.js"));
  ASSERT_FALSE(exports.empty()) << "no exports read from events.js";
  std::set<std::string> exported;
  for (const auto& [constant, name] : exports) {
    SCOPED_TRACE(constant);
    EXPECT_EQ(constant, js_constant(name));
    const ev::EventSpec* e = ev::find_event(name);
    ASSERT_NE(e, nullptr) << name << " is not in the events table";
    EXPECT_TRUE(e->reaches_window) << name << " never reaches a page";
    exported.insert(name);
  }
  std::vector<std::string> missing;
  std::ranges::set_difference(window_events(), exported, std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << "not exported by events.js: " << ::testing::PrintToString(missing);
}

TEST(EventsTable, NoEmitterOrListenerSpellsAnEventNameItself) {
  std::set<std::string> names;
  for (const auto& e : ev::event_table()) names.emplace(e.name);
  const std::regex literal(R"re("([a-z0-9]+(?:-[a-z0-9]+)+)")re");
  std::vector<std::string> found;
  for (const char* area : {"engine", "client"}) {
    const auto root = std::filesystem::path(KAVREL_SOURCE_DIR) / area;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::istringstream lines(read_file(entry.path()));
      std::string line;
      for (int number = 1; std::getline(lines, line); ++number) {
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string::npos && (line.compare(first, 2, "//") == 0 || line[first] == '*')) continue;
        const std::string code = line.substr(0, line.find("//"));
        for (auto it = std::sregex_iterator(code.begin(), code.end(), literal); it != std::sregex_iterator(); ++it) {
          if (names.contains((*it)[1].str())) {
            found.push_back(std::filesystem::relative(entry.path(), KAVREL_SOURCE_DIR).string() + ":" +
                            std::to_string(number) + ": " + (*it)[1].str());
          }
        }
      }
    }
  }
  EXPECT_TRUE(found.empty()) << "event names spelled outside core/contract/events.h:\n"
                             << ::testing::PrintToString(found);
}

TEST(EventsTable, NoPageSpellsAnEventNameItself) {
  const std::set<std::string> names = window_events();
  const std::regex literal(R"(['"`]([a-z0-9]+(?:-[a-z0-9]+)+)['"`])");
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kUiAssets)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    if (entry.path().filename() == "events.js") continue;
    std::istringstream lines(read_file(entry.path()));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      const auto comment = line.find("//");
      const std::string code = comment == std::string::npos ? line : line.substr(0, comment);
      for (auto it = std::sregex_iterator(code.begin(), code.end(), literal); it != std::sregex_iterator(); ++it) {
        if (names.contains((*it)[1].str())) {
          found.push_back(std::filesystem::relative(entry.path(), kUiAssets).string() + ":" +
                          std::to_string(number) + ": " + (*it)[1].str());
        }
      }
    }
  }
  EXPECT_TRUE(found.empty()) << "event names spelled outside events.js:\n" << ::testing::PrintToString(found);
}
