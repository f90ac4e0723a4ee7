// The language-mismatch watch behind emission: finals go through the real
// result loop and segment stages, whose emission asks the watch about each
// final desktop message. Each case starts a session (the watch is reset) and
// reads the host's shown finals and notices as a table.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "engine/pipeline/language/lang_mismatch.h"
#include "tests/engine/pipeline/npc/npc_run.h"

namespace kavrel::pipeline::npc::testing {
namespace {

using Rows = std::vector<std::string>;

// Shown finals (without their ids) and notices; translations left out.
Rows finals_and_notes(const Rows& rows) {
  static const std::regex id(R"(^(asr F \d+) \S+ )");
  Rows out;
  for (const auto& r : rows) {
    if (r.starts_with("asr F")) out.push_back(std::regex_replace(r, id, "$1 "));
    if (r.starts_with("note")) out.push_back(r);
  }
  return out;
}

// A desktop final in French that the translator hands back unchanged (an echo).
Said desktop_final(std::string text) { return {.stream = 1, .text = std::move(text), .final = true, .language = "fr"}; }

// Says each result and, for a translated final, waits for its final message.
void say_all(NpcRun& run, const std::vector<Said>& said) {
  for (const auto& s : said) {
    if (s.language == "fr") run.translator->script(s.text, {.answer = s.text});
    run.say(s);
    if (s.language != "fr") continue;
    const std::string needle = "f1 '" + s.text + "'";
    const auto until = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      const auto rows = run.sink->rows();
      if (std::ranges::any_of(rows, [&](const std::string& r) { return r.find(needle) != std::string::npos; })) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no final message for " << s.text;
      std::this_thread::yield();
    }
  }
}

TEST(MismatchWatch, FinalDesktopMessagesRaiseOneWarningPerSession) {
  struct Case {
    const char* name;
    bool multi_language;
    std::vector<Said> said;
    Rows rows;
  };
  std::vector<Said> five;
  Rows five_shown;
  for (int i = 1; i <= 5; ++i) {
    five.push_back(desktop_final("Bonjour numero " + std::to_string(i)));
    five_shown.push_back("asr F 1 'Bonjour numero " + std::to_string(i) + "'");
  }
  const auto then = [](std::vector<Said> a, const std::vector<Said>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto rows_then = [](Rows a, const Rows& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The user's own speech in the partner's language is shown untranslated.
  const Said mic_same{.stream = 0, .text = "ありがとう", .final = true, .language = "ja"};
  const Case cases[] = {
      {"the fifth echoed desktop final raises the warning before its message, once",
       false,
       then(five, {desktop_final("Bonjour numero 6")}),
       rows_then(five_shown, {"note lang-mismatch-suspected", "asr F 1 'Bonjour numero 6'"})},
      {"with several recognition languages the watch gives no verdict", true, five, five_shown},
      {"microphone finals are not watched; their same-language notice comes once",
       false,
       {mic_same, mic_same, mic_same, mic_same, mic_same},
       {"asr F 0 'ありがとう'", "note mt-same-language", "asr F 0 'ありがとう'", "asr F 0 'ありがとう'", "asr F 0 'ありがとう'",
        "asr F 0 'ありがとう'"}},
      {"once the watch has warned, the loop raises no same-language notice",
       false,
       then(five, {mic_same}),
       rows_then(five_shown, {"note lang-mismatch-suspected", "asr F 0 'ありがとう'"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lang_mismatch::reset();  // a session start
    NpcRun run({.filter = false, .watch_mismatch = true});
    run.languages->multi_language = c.multi_language;
    say_all(run, c.said);
    EXPECT_EQ(finals_and_notes(run.sink->rows()), c.rows);
  }
}

// A session start resets the watch, so a new session may warn again; without
// the reset the latch holds.
TEST(MismatchWatch, ASessionStartLetsTheWatchWarnAgain) {
  lang_mismatch::reset();
  NpcRun run({.filter = false, .watch_mismatch = true});
  const auto warnings = [&] {
    return std::ranges::count(run.sink->rows(), std::string("note lang-mismatch-suspected"));
  };
  std::vector<Said> first, second;
  for (int i = 0; i < 10; ++i) first.push_back(desktop_final("Bonjour premier " + std::to_string(i)));
  for (int i = 0; i < 5; ++i) second.push_back(desktop_final("Bonjour second " + std::to_string(i)));
  say_all(run, first);
  EXPECT_EQ(warnings(), 1);
  lang_mismatch::reset();
  say_all(run, second);
  EXPECT_EQ(warnings(), 2);
  EXPECT_TRUE(lang_mismatch::totals().mismatch_prompt_shown);
}

}  // namespace
}  // namespace kavrel::pipeline::npc::testing
