// The language-mismatch watch over the desktop stream's finals: echo and
// native-language evidence, the three rules, the latch, the window and the
// session totals.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/pipeline/language/lang_mismatch.h"

namespace kavrel::pipeline::lang_mismatch {
namespace {

struct Final {
  std::string original;
  std::string translated;
  std::string source;
  std::optional<std::string> mode;
};

class LangMismatchTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  std::optional<MismatchVerdict> offer(const Final& f) {
    const std::string id = "r-" + std::to_string(next_++);
    return offer_as(id, f);
  }
  static std::optional<MismatchVerdict> offer_as(const std::string& id, const Final& f) {
    FinalView v{id, f.original, f.translated, f.source,
                f.mode ? std::optional<std::string_view>(*f.mode) : std::nullopt};
    return observe_final(v);
  }

  int next_ = 0;
};

const Final kTranslated{"guten morgen alle", "good morning all", "de", std::nullopt};
const Final kUnresolved{"bonjour", "bonjour.", "fr", std::string("cloud+echo-unresolved")};
const Final kNative{"good game everyone", "gutes spiel", "en", std::nullopt};

TEST_F(LangMismatchTest, RulesFireOnTheirEvidence) {
  struct Case {
    const char* name;
    std::vector<Final> finals;
    std::size_t verdict_at;  // index of the final that yields the verdict; finals.size(): none
    const char* rule;
    const char* kind;
  } cases[] = {
      {"four unresolved echoes: r1, nothing detected", {kUnresolved, kUnresolved, kUnresolved, kUnresolved}, 3, "r1",
       "not_desktop_lang"},
      {"three echoes in four is not yet r2", {kTranslated, {"hello there", "Hello, there!", "en", std::nullopt},
                                              {"hello there", "hello there", "en", std::nullopt},
                                              {"hello there", "HELLO THERE", "en", std::nullopt}}, 4, "", ""},
      {"five finals in the native language: r3, detected native",
       {kNative, kNative, kNative, kNative, kNative}, 4, "r3", "already_target"},
      {"echo targets tagged: detected native",
       {{"ok", "ok", "de", std::string("x+echo-target-lang")}, {"ok", "ok", "de", std::string("x+echo-target-lang")},
        {"ok", "ok", "de", std::string("x+echo-target-lang")}, kTranslated},
       3, "r1", "already_target"},
      {"short words never echo as text", {{"ja ok", "ja ok", "de", std::nullopt}, {"ja ok", "ja ok", "de", std::nullopt},
                                          {"ja ok", "ja ok", "de", std::nullopt}, {"ja ok", "ja ok", "de", std::nullopt},
                                          {"ja ok", "ja ok", "de", std::nullopt}}, 5, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    set_context("de", "en", false);
    for (std::size_t i = 0; i < c.finals.size(); ++i) {
      auto v = offer(c.finals[i]);
      if (i != c.verdict_at) {
        EXPECT_FALSE(v.has_value()) << "final " << i;
        continue;
      }
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->rule, c.rule);
      EXPECT_EQ(kind_name(v->kind), c.kind);
      EXPECT_EQ(v->desktop_language, "de");
      EXPECT_EQ(v->native_language, "en");
    }
  }
}

TEST_F(LangMismatchTest, FourUnresolvedEchoesCountAsThePartSays) {
  set_context("de", "en", false);
  std::optional<MismatchVerdict> v;
  for (int i = 0; i < 4; ++i) v = offer(kUnresolved);
  ASSERT_TRUE(v);
  EXPECT_EQ((std::array{v->finals, v->mt_finals, v->echo_tagged, v->echo_target_lang, v->echo_any, v->native_verdicts}),
            (std::array<std::uint32_t, 6>{4, 4, 4, 0, 4, 0}));
  // Latched: nothing more until a reset, though the totals go on.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(offer(kUnresolved));
  EXPECT_EQ(totals(), (Totals{8, 8, 0, true}));
  reset();
  EXPECT_EQ(totals(), Totals{});
}

TEST_F(LangMismatchTest, BypassTranscriptionOnlyAndMultiLanguage) {
  set_context("de", "en", false);
  const Final bypass{"good game", "good game", "en", std::string("same_language_bypass")};
  const Final transcription{"good game", "", "en", std::string("transcription_only")};
  for (int i = 0; i < 3; ++i) offer(bypass);
  offer(transcription);
  EXPECT_EQ(totals(), (Totals{0, 0, 3, false}));
  // Two more bypasses: five native finals of five -> r3, with no translation counted.
  offer(bypass);
  auto v = offer(bypass);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->rule, "r3");
  EXPECT_EQ(v->mt_finals, 0U);

  reset();
  set_context("de", "en", true);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(offer(kUnresolved));
  EXPECT_EQ(totals(), (Totals{6, 6, 0, false}));
}

TEST_F(LangMismatchTest, SeenIdsAreCheckedOnce) {
  set_context("de", "en", false);
  EXPECT_FALSE(offer_as("same", kTranslated));
  EXPECT_FALSE(offer_as("same", kTranslated));
  EXPECT_EQ(totals().desktop_mt_finals, 1U);
  // A final that came without its translation is counted once that comes under its id.
  EXPECT_FALSE(offer_as("late", {"guten morgen alle", "", "de", std::nullopt}));
  EXPECT_EQ(totals().desktop_mt_finals, 1U);
  EXPECT_FALSE(offer_as("late", kTranslated));
  EXPECT_EQ(totals().desktop_mt_finals, 2U);
  for (int i = 0; i < 64; ++i) offer(kTranslated);
  offer_as("same", kTranslated);  // pushed out of the ring: checked again
  EXPECT_EQ(totals().desktop_mt_finals, 67U);
}

TEST_F(LangMismatchTest, WindowStopsAtThirtyUntilTheLanguagesChange) {
  set_context("de", "en", false);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(offer(kTranslated));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(offer(kNative)) << "window full";
  set_context("de", "en", false);  // same context: the window stays full
  EXPECT_FALSE(offer(kNative));
  set_context("fr", "en", false);  // a new window
  std::optional<MismatchVerdict> v;
  for (int i = 0; i < 5; ++i) v = offer(kNative);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->rule, "r3");
  EXPECT_EQ(v->desktop_language, "fr");
}

TEST_F(LangMismatchTest, NoContextNoVerdict) {
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(offer(kUnresolved));
  EXPECT_EQ(totals().desktop_mt_finals, 6U);
}

TEST_F(LangMismatchTest, DesktopFinalsInTheEmittersForm) {
  set_context("de", "en", false);
  TranslatedMessage m;
  m.source = "desktop";
  m.is_final = true;
  m.original_text = "good game everyone";
  m.translated_text = "gutes spiel";
  m.original_language = "en";
  TranslatedMessage mic = m;
  mic.source = "microphone";
  mic.id = "mic";
  EXPECT_FALSE(check_desktop_final(mic));
  std::optional<MismatchVerdict> v;
  for (int i = 0; i < 5; ++i) {
    m.id = "d-" + std::to_string(i);
    v = check_desktop_final(m);
  }
  ASSERT_TRUE(v);
  EXPECT_EQ(v->rule, "r3");
  EXPECT_EQ(v->kind, MismatchVerdict::Kind::AlreadyTarget);
  EXPECT_EQ(v->detected_language, "en");
  EXPECT_EQ(v->native_verdicts, 5U);
  EXPECT_EQ(totals().desktop_mt_finals, 5U) << "the microphone final was not looked at";
}

TEST(LangMismatchText, NormaliseAndEcho) {
  struct Case {
    const char* original;
    const char* translated;
    bool echo;
  } cases[] = {
      {"Hello, World!", "hello world", true},
      {"ÉTÉ chaud", "été CHAUD", true},
      {"ab cd", "ab cd", false},  // no run of four letters
      {"Straße", "STRASSE", false},  // lower-case mapping only: ß stays ß, SS becomes ss
      {"gg 123", "gg 124", false},
      {"привет мир", "Привет, мир", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    EXPECT_EQ(is_echo(c.original, c.translated), c.echo);
  }
  EXPECT_EQ(normalise("A-b_C 9!"), "abc9");
}

TEST(LangMismatchText, NativeVerdictAndRules) {
  EXPECT_TRUE(native_verdict("EN-us", "en", "de"));
  EXPECT_FALSE(native_verdict("en", "en", "en-GB"));
  EXPECT_FALSE(native_verdict("auto", "en", "de"));
  EXPECT_FALSE(native_verdict("eng", "en", "de"));
  EXPECT_EQ(verdict_rule(4, 4, 3, 0, 0), std::optional<std::string_view>("r1"));
  EXPECT_EQ(verdict_rule(4, 4, 2, 4, 0), std::nullopt);  // four translations never make r2
  EXPECT_EQ(verdict_rule(5, 5, 0, 3, 0), std::optional<std::string_view>("r2"));
  EXPECT_EQ(verdict_rule(10, 10, 3, 0, 0), std::optional<std::string_view>("r1"));
  EXPECT_EQ(verdict_rule(11, 11, 3, 0, 0), std::nullopt);
  EXPECT_EQ(verdict_rule(5, 0, 0, 0, 4), std::optional<std::string_view>("r3"));
  EXPECT_EQ(verdict_rule(5, 0, 0, 0, 3), std::nullopt);
}

}  // namespace
}  // namespace kavrel::pipeline::lang_mismatch
