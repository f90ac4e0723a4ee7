// The events table: each name once and well formed, each with its payload;
// the engine, the application and the front end's events module use its
// names and spell none out themselves.

#include "core/contract/events.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

// An event name as the code would spell one: words joined by "-", or an
// "area:" in front ("resource:state-changed"). Single words ("null", "main",
// "idle") are payloads, labels and phases, never event names.
bool looks_like_event(std::string_view text) {
  static const std::regex form(R"([a-z0-9]+(?:[-:][a-z0-9]+)+)");
  return std::regex_match(text.begin(), text.end(), form);
}

// The text of a quoted literal ("..." or, in scripts, '...' and `...`), or
// nothing when `arg` is anything else.
std::optional<std::string> literal_of(std::string_view arg) {
  while (!arg.empty() && std::isspace(static_cast<unsigned char>(arg.front()))) arg.remove_prefix(1);
  while (!arg.empty() && std::isspace(static_cast<unsigned char>(arg.back()))) arg.remove_suffix(1);
  if (arg.size() < 2) return std::nullopt;
  const char quote = arg.front();
  if ((quote != '"' && quote != '\'' && quote != '`') || arg.back() != quote) return std::nullopt;
  const std::string_view inner = arg.substr(1, arg.size() - 2);
  if (inner.find(quote) != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

// The first `count` arguments of the call whose text starts right after its
// "(": split at the commas outside brackets and quotes, up to the closing ")"
// or the end of the line.
std::vector<std::string_view> leading_args(std::string_view rest, std::size_t count) {
  std::vector<std::string_view> args;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < rest.size() && args.size() < count; ++i) {
    const char c = rest[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') quote = c;
    else if (c == '(' || c == '{' || c == '[') ++depth;
    else if ((c == ')' || c == '}' || c == ']') && depth-- == 0) {
      args.push_back(rest.substr(start, i - start));
      return args;
    } else if (c == ',' && depth == 0) {
      args.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  if (args.size() < count && start < rest.size()) args.push_back(rest.substr(start));
  return args;
}

// The event names one line of code spells where an event is raised or heard:
// a literal among the first two arguments of an emit or listen call (the
// first names the target window or the state in some calls), a literal an
// event's name is compared with, and a literal an event constant is set to.
// `script` reads the pages' calls (on, once, emit, emitTo, listen) instead of
// the C++ ones (emit*, *emit*, listen*).
std::vector<std::string> names_at_event_calls(std::string_view line, bool script) {
  static const std::regex cpp_call(R"(\b([A-Za-z_]*(?:emit|listen)[A-Za-z_]*)\s*\()");
  static const std::regex js_call(R"((?:^|[^\w$])(on|once|emit|emitTo|listen)\s*\()");
  static const std::regex compared(R"re(\b(?:name|event|event_name)\s*[!=]==?\s*(["'`][^"'`]*["'`]))re");
  static const std::regex constant(R"re(\b(?:k\w*Event\w*|[A-Z_]*EVENT[A-Z_]*)\s*(?:\[\])?\s*=\s*(["'`][^"'`]*["'`]))re");
  std::vector<std::string> out;
  if (line.find_first_of("\"'`") == std::string_view::npos) return out;  // no literal on the line
  const std::string text(line);
  auto keep = [&](std::string_view arg) {
    if (auto name = literal_of(arg); name && looks_like_event(*name)) out.push_back(*name);
  };
  const std::regex& call = script ? js_call : cpp_call;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
    // A pipeline's status names its component, not an event.
    if ((*it)[1] == "emit_status") continue;
    const std::size_t after = static_cast<std::size_t>(it->position(0) + it->length(0));
    for (std::string_view arg : leading_args(std::string_view(text).substr(after), 2)) keep(arg);
  }
  for (const std::regex* re : {&compared, &constant})
    for (auto it = std::sregex_iterator(text.begin(), text.end(), *re); it != std::sregex_iterator(); ++it)
      keep((*it)[1].str());
  return out;
}

// The code of a line: nothing for a comment line, else the text before a "//".
std::string code_of(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos || line.compare(first, 2, "//") == 0 || line[first] == '*') return {};
  return line.substr(0, line.find("//"));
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
  const std::regex literal(R"re("([a-z0-9]+(?:[-:][a-z0-9]+)+)")re");
  std::vector<std::string> found;
  std::vector<std::string> unlisted;
  for (const char* area : {"engine", "client"}) {
    const auto root = std::filesystem::path(KAVREL_SOURCE_DIR) / area;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::istringstream lines(read_file(entry.path()));
      std::string line;
      for (int number = 1; std::getline(lines, line); ++number) {
        const std::string code = code_of(line);
        if (code.find('"') == std::string::npos) continue;
        const std::string where =
            std::filesystem::relative(entry.path(), KAVREL_SOURCE_DIR).string() + ":" + std::to_string(number) + ": ";
        for (auto it = std::sregex_iterator(code.begin(), code.end(), literal); it != std::sregex_iterator(); ++it) {
          if (names.contains((*it)[1].str())) found.push_back(where + (*it)[1].str());
        }
        for (const auto& name : names_at_event_calls(code, false))
          if (!names.contains(name)) unlisted.push_back(where + name);
      }
    }
  }
  EXPECT_TRUE(found.empty()) << "event names spelled outside core/contract/events.h:\n"
                             << ::testing::PrintToString(found);
  EXPECT_TRUE(unlisted.empty()) << "events raised or heard under a name the events table does not list:\n"
                                << ::testing::PrintToString(unlisted);
}

TEST(EventsTable, NoPageSpellsAnEventNameItself) {
  const std::set<std::string> names = window_events();
  const std::regex literal(R"(['"`]([a-z0-9]+(?:[-:][a-z0-9]+)+)['"`])");
  std::vector<std::string> found;
  std::vector<std::string> unlisted;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kUiAssets)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    if (entry.path().filename() == "events.js") continue;
    std::istringstream lines(read_file(entry.path()));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      const std::string code = code_of(line);
      const std::string where =
          std::filesystem::relative(entry.path(), kUiAssets).string() + ":" + std::to_string(number) + ": ";
      for (auto it = std::sregex_iterator(code.begin(), code.end(), literal); it != std::sregex_iterator(); ++it) {
        if (names.contains((*it)[1].str())) found.push_back(where + (*it)[1].str());
      }
      for (const auto& name : names_at_event_calls(code, true))
        if (!names.contains(name)) unlisted.push_back(where + name);
    }
  }
  EXPECT_TRUE(found.empty()) << "event names spelled outside events.js:\n" << ::testing::PrintToString(found);
  EXPECT_TRUE(unlisted.empty()) << "pages follow or send events no window receives:\n"
                                << ::testing::PrintToString(unlisted);
}

// The reader of emit and listen calls the two checks above rely on: it must
// find a name wherever code raises or hears an event, and take no label,
// payload or component for one.
TEST(EventsTable, TheCallReaderFindsTheNamesRaisedAndHeard) {
  struct Case {
    std::string_view line;
    bool script;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"(service::emit_event(shared, "voice-out-learning", payload);)", false, {"voice-out-learning"}},
      {R"(  emit("tts-done", payload);)", false, {"tts-done"}},
      {R"(hooks->emit_event("ocr-status", payload.dump(-1, ' ')))", false, {"ocr-status"}},
      {R"(core_.emit_event("resource:state-changed", payload);)", false, {"resource:state-changed"}},
      {R"(app_.emit_to("main", "made-up-event", body);)", false, {"made-up-event"}},
      {R"(h.listen("session-over", [](std::string_view) {});)", false, {"session-over"}},
      {R"(if (name == "tts-synthesizing") {)", false, {"tts-synthesizing"}},
      {R"(inline constexpr std::string_view kStoppedEvent = "auto-ocr-stopped";)", false, {"auto-ocr-stopped"}},
      // payloads, labels, phases and a pipeline's component are not names
      {R"(app_.emit_all(events::kOverlayVisibilityChanged, "false");)", false, {}},
      {R"(emit_status("pipeline-asr", "loading", "Initializing...");)", false, {}},
      {R"(emit(events::kVoiceOutSynthesizing, events::synthesizing(text, "en-us"));)", false, {}},
      {R"(if (label == "ocr-region" && destroyed) {)", false, {}},
      {R"(if (name.starts_with("voice-out-")) return true;)", false, {}},
      {R"(offs.push(ctx.transport.on('voice-out-speaking', (p) => show(p)));)", true, {"voice-out-speaking"}},
      {R"(transport.emitTo('overlay', 'overlay-preview-x', payload);)", true, {"overlay-preview-x"}},
      {R"(const on = (name, fn) => offs.push(transport.on(name, fn));)", true, {}},
      {R"(if (event === 'resource:error') retry();)", true, {"resource:error"}},
      {R"(const PREVIEW_EVENT = 'studio-preview';)", true, {"studio-preview"}},
      {R"(h('button', { class: 'icon-btn' }, icon('close'));)", true, {}},
      {R"(transport.on(VOICE_OUT_STOPPED, () => idle());)", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(names_at_event_calls(c.line, c.script), c.names);
  }
}
