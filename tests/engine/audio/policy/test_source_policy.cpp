// Validating the host's application-capture policy and matching names against its lists.

#include "engine/audio/policy/source_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavrel::audio {
namespace {

// "" when the policy is accepted, else its error text.
std::string refusal(const SourcePolicyInput& in) {
  // An accepted policy and an empty error text look alike here, so the table below can state
  // acceptance as "".
  auto r = source_policy::parse(in);
  return r ? std::string() : r.error();
}

std::string repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SourcePolicy, RefusalsAndLimits) {
  // 256 letters and the four of ".exe" make 260 bytes, the longest name accepted; the row that
  // adds one "x" reaches 261 and is refused.
  const std::string name260 = std::string(256, 'a') + ".exe";
  struct Case {
    const char* name;
    SourcePolicyInput in;
    std::string error;
  };
  // Each row names the fields it cares about and leaves the rest at their defaults, so one rule
  // decides it; the last row breaks two and expects the voice_chat error, not the max_sources one.
  // Messages quote the name after trimming and lower-casing: three blanks appear as '' and "A.exe"
  // as 'a.exe'. Label length counts characters, so 64 two-byte letters pass. The NUL row gives its
  // length, 3, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"lone star", {.never_capture = {"*"}},
       "never_capture: '*' is not an executable file name (a trailing '*' makes it a prefix)"},
      {"star in voice chat", {.voice_chat = {"disc*"}}, "voice_chat: 'disc*' is not an executable file name"},
      {"star inside a prefix", {.never_capture = {"o*s*"}},
       "never_capture: 'o*s*' is not an executable file name (a trailing '*' makes it a prefix)"},
      {"colon", {.voice_chat = {"c:app.exe"}}, "voice_chat: 'c:app.exe' is not an executable file name"},
      {"backslash", {.voice_chat = {"a\\b.exe"}}, "voice_chat: 'a\\b.exe' is not an executable file name"},
      {"slash in a label key", {.labels = {{"a/b", "X"}}}, "labels: 'a/b' is not an executable file name"},
      {"NUL", {.voice_chat = {std::string("a\0b", 3)}},
       std::string("voice_chat: 'a") + '\0' + "b' is not an executable file name"},
      {"blank", {.voice_chat = {"   "}}, "voice_chat: '' is not an executable file name"},
      {"260 bytes", {.voice_chat = {name260}}, ""},
      {"261 bytes", {.voice_chat = {name260 + "x"}},
       "voice_chat: '" + name260 + "x' is not an executable file name"},
      {"64-character label", {.labels = {{"a.exe", repeat("\u00e9", 64)}}}, ""},
      {"65-character label of two-byte letters", {.labels = {{"a.exe", repeat("\u00e9", 65)}}},
       "labels: the label of 'a.exe' must be 1 to 64 characters"},
      {"65-character label", {.labels = {{"a.exe", std::string(65, 'x')}}},
       "labels: the label of 'a.exe' must be 1 to 64 characters"},
      {"blank label", {.labels = {{"A.exe", "   "}}}, "labels: the label of 'a.exe' must be 1 to 64 characters"},
      {"no sources", {.max_sources = 0}, "max_sources: 0 is not between 1 and 32"},
      {"too many sources", {.max_sources = 33}, "max_sources: 33 is not between 1 and 32"},
      {"short idle close", {.idle_close_ms = 999}, "idle_close_ms: 999 is not between 1000 and 3600000"},
      {"long idle close", {.idle_close_ms = 3'600'001}, "idle_close_ms: 3600001 is not between 1000 and 3600000"},
      {"first problem wins", {.voice_chat = {"x:"}, .max_sources = 0},
       "voice_chat: 'x:' is not an executable file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full text is compared, so a change of wording in the parser must be matched in the
    // table.
    EXPECT_EQ(refusal(c.in), c.error);
  }
}

TEST(SourcePolicy, NormalisesAndFillsDefaults) {
  // Executable names are trimmed and lower-cased, in the lists and as label keys. A label's text
  // is trimmed but keeps its capitals, since it is for display, and a trailing '*' survives as the
  // prefix mark.
  auto p = source_policy::parse({.voice_chat = {"  Discord.exe  "},
                                 .labels = {{" TS3Client_Win64.EXE", "  TeamSpeak "}},
                                 .never_capture = {"OBS*"}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->voice_chat, std::vector<std::string>{"discord.exe"});
  EXPECT_EQ(p->labels, (std::map<std::string, std::string>{{"ts3client_win64.exe", "TeamSpeak"}}));
  EXPECT_EQ(p->never_capture, std::vector<std::string>{"obs*"});
  // Neither limit was given in the input, so these are the defaults: 12 sources and an idle close
  // of 60 seconds.
  EXPECT_EQ(p->max_sources, 12u);
  EXPECT_EQ(p->idle_close, std::chrono::seconds(60));

  // 32 is the top of one range and 1000 the bottom of the other, so both bounds are inclusive. The
  // milliseconds of the input come back as a duration equal to one second.
  auto q = source_policy::parse({.max_sources = 32, .idle_close_ms = 1000});
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->max_sources, 32u);
  EXPECT_EQ(q->idle_close, std::chrono::seconds(1));
}

TEST(SourcePolicy, ListMatching) {
  // The entries are in lower case, the form parse leaves them in; the names looked up below are
  // not.
  const std::vector<std::string> list = {"obs*", "vlc.exe", "steam"};
  struct Case {
    const char* name;
    bool matches;
  };
  // "obs*" matches from the start of the name, with nothing needed after it, so "obs" fits and
  // "xobs.exe" doesn't. Entries without a star need the whole name: no ".exe" is added or dropped,
  // so "vlc" misses "vlc.exe" and "steam.exe" misses "steam".
  const Case cases[] = {{"obs64.exe", true}, {"OBS.exe", true}, {"obs", true}, {"xobs.exe", false},
                        {"VLC.EXE", true},   {"vlc", false},    {"steam", true}, {"steam.exe", false}};
  for (const auto& c : cases) EXPECT_EQ(source_policy::list_matches(list, c.name), c.matches) << c.name;
  const std::vector<std::string> exact = {"obs"};
  EXPECT_FALSE(source_policy::list_matches(exact, "obs64.exe"));
  EXPECT_TRUE(source_policy::list_matches(exact, "OBS"));
}

// Installing replaces the slot's policy instead of writing into the shared one. A holder that took
// current() earlier keeps reading 12 while the next call to current() gives 3, so nobody sees a
// policy change halfway through its use.
TEST(SourcePolicy, InstallLeavesEarlierHoldersTheirPolicy) {
  SourcePolicySlot slot(std::make_shared<const SourcePolicy>());
  auto held = slot.current();
  auto next = source_policy::parse({.max_sources = 3});
  ASSERT_TRUE(next);
  slot.install(std::move(*next));
  EXPECT_EQ(held->max_sources, 12u);
  EXPECT_EQ(slot.current()->max_sources, 3u);
}

}  // namespace
}  // namespace kavrel::audio
