/*
 * Checks the log filter from its text form to the decision whether a line is written. A filter
 * text is parsed into a default level and per-tag levels, and the tag comes from the bracketed
 * word that opens a message. The installed filter then combines the two: a line passes if its
 * level is within the one set for its tag, or within the default if the tag has none.
 */
#include "core/log/filter.h"

#include <gtest/gtest.h>

namespace kavrel::log {
namespace {

using Targets = std::vector<std::pair<std::string, Level>>;

struct GoodFilter {
  std::string_view text;
  Level default_level;
  Targets targets;
};

TEST(LogFilter, ParsesValidFilters) {
  // Without a bare level the default is info, and of several bare levels the last one wins. Blanks
  // around names and levels are ignored, as are empty entries between commas. A repeated target
  // keeps its first spelling and takes the later level, so TTS and tts leave one entry.
  const GoodFilter cases[] = {
      {"info", Level::info, {}},
      {"DEBUG", Level::debug, {}},
      {"  warn ", Level::warn, {}},
      {"off", Level::off, {}},
      {"trace", Level::trace, {}},
      {"info,TTS=debug,OBS-BRIDGE=trace", Level::info, {{"TTS", Level::debug}, {"OBS-BRIDGE", Level::trace}}},
      {"TTS=debug", Level::info, {{"TTS", Level::debug}}},
      {"error, TTS = trace ,tts=warn", Level::error, {{"TTS", Level::warn}}},  // later one wins, any case
      {"debug,info", Level::info, {}},
      {"info,,ENGINE=off,", Level::info, {{"ENGINE", Level::off}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = parse_filter(c.text);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->default_level, c.default_level);
    // Targets are compared as a list, so they must keep the order of the text.
    EXPECT_EQ(f->targets, c.targets);
  }
}

TEST(LogFilter, RejectsInvalidFilters) {
  // An entry splits at its first "=", so "TTS=debug=trace" asks for a level called "debug=trace".
  // A semicolon does not separate entries and ends up inside the target name. Text with commas but
  // no entry is an error, not a default filter.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"verbose", "unknown level \"verbose\""},
      {"info,TTS=loud", "unknown level \"loud\""},
      {"=debug", "missing target"},
      {"[TTS]=debug", "invalid target \"[TTS]\""},
      {"TTS=", "unknown level \"\""},
      {"TTS=debug=trace", "unknown level \"debug=trace\""},
      {"info;TTS=debug", "invalid target \"info;TTS\""},
      {"MY TAG=debug", "invalid target"},
      {" , ", "no directives"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto f = parse_filter(text);
    ASSERT_FALSE(f.has_value());
    // Only part of the message is compared, so the wording around the reason may change.
    EXPECT_NE(f.error().find(reason), std::string::npos) << f.error();
  }
}

TEST(LogFilter, LevelForTagIsExactAndCaseInsensitive) {
  auto f = parse_filter("warn,TTS=debug,obs-bridge=trace,ENGINE=off");
  ASSERT_TRUE(f.has_value());
  // A target does not act as a prefix: "TTS-CACHE" and "OBS" both fall back to warn.
  const std::pair<std::string_view, Level> cases[] = {
      {"TTS", Level::debug},       {"tts", Level::debug},  {"OBS-BRIDGE", Level::trace},
      {"OBS", Level::warn},        {"TTS-CACHE", Level::warn}, {"ENGINE", Level::off},
      {"", Level::warn},
  };
  for (const auto& [tag, level] : cases) EXPECT_EQ(f->level_for(tag), level) << tag;
  // The most verbose level of all counts, here trace from one target although the default is warn.
  EXPECT_EQ(f->max_level(), Level::trace);
}

TEST(LogFilter, TagIsTheLeadingBracketedToken) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[ENGINE] created", "ENGINE"}, {"[OBS-BRIDGE] x", "OBS-BRIDGE"}, {"[TTS]", "TTS"},
      {"no tag [TTS]", ""},           {"[not a tag] x", ""},             {"[unclosed", ""},
      {"", ""},
  };
  for (const auto& [text, tag] : cases) EXPECT_EQ(tag_of(text), tag) << text;
}

TEST(LogFilter, EnabledFollowsTheInstalledFilter) {
  // enabled takes no filter argument, so this setting is shared state that remains until the next
  // set_filter.
  set_filter(*parse_filter("warn,TTS=debug"));
  EXPECT_TRUE(enabled(Level::debug, "[TTS] synthesising {}"));
  EXPECT_FALSE(enabled(Level::trace, "[TTS] chunk {}"));
  EXPECT_FALSE(enabled(Level::info, "[ENGINE] created"));
  EXPECT_TRUE(enabled(Level::warn, "[ENGINE] slow"));
  EXPECT_FALSE(enabled(Level::info, "untagged"));
  // off is a threshold, not a level for messages, so a line logged at off is refused even for a
  // listed tag.
  EXPECT_FALSE(enabled(Level::off, "[TTS] never"));

  set_filter(*parse_filter("off"));
  EXPECT_FALSE(enabled(Level::error, "[ENGINE] failed"));
}

TEST(LogFilter, HostLevels) {
  const std::pair<Level, int> cases[] = {{Level::off, 0},   {Level::error, 1}, {Level::warn, 2},
                                         {Level::info, 3},  {Level::debug, 4}, {Level::trace, 5}};
  for (const auto& [level, host] : cases) EXPECT_EQ(to_host_level(level), host) << level_name(level);
}

}  // namespace
}  // namespace kavrel::log
