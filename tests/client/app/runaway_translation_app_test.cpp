// A translation that runs away, in the real application on its own virtual display, against the
// stand-in in this process answering every line with the same phrase over and over ("The symbiosis
// of the symbiosis of the symbiosis of the symbiosis", what the stand-in's model said for a
// misheard "Rückzug!"): the game's spoken line and a typed line show the words heard or typed,
// marked not translated with the reason, in the main window and the overlay, and never the runaway
// text; a typed line that says its words three times itself gets its translation that does too.
// A chat line read from the screen whose translation repeats itself shows as it was read, marked
// the same way. Screenshots "runaway-*.png" are left in the build tree.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "tests/client/app/chat_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRunaway = "The symbiosis of the symbiosis of the symbiosis of the symbiosis";
constexpr const char* kWhy = "Not translated: the translation repeated itself";
// A line that says its words three times, and the stand-in's translation that says them three times.
constexpr const char* kThrice = "go go go";
constexpr const char* kThriceTranslated = "行け、行け、行け！";

class TrueStatus : public ChatReadingSession {
 protected:
  TrueStatus() { shot_prefix_ = "runaway-"; }

  // The stand-in in this process, its translation route answering kThriceTranslated for kThrice and
  // kRunaway for every other line, each text it was asked kept.
  void start_cloud() override {
    start_local_cloud();
    ASSERT_FALSE(HasFatalFailure());
    namespace tr = devcloud::translate_routes;
    local_cloud_->server().route("POST", tr::kTranslatePath, [](const devcloud::Request& r) {
      const json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("text")) return devcloud::json_response(400, R"({"detail":"no text"})");
      std::string text = body.value("text", std::string());
      std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const json answer = {{"translated_text", text == kThrice ? kThriceTranslated : kRunaway},
                           {"source_lang", body.value("source_lang", std::string("en"))},
                           {"target_lang", body.value("target_lang", std::string("ja"))},
                           {"tokens_used", 4},
                           {"processing_mode", "nmt"},
                           {"domain_used", "gaming"},
                           {"detected_source_lang", body.value("source_lang", std::string("en"))}};
      return devcloud::json_response(200, answer.dump());
    });
  }

  // The lines of `kind` ("from-desktop", "from-text") as the main window shows them: status, the
  // text shown in place of the translation (and whether it stands for a missing one), the
  // original under it and the notice of an untranslated line.
  json lines(const std::string& kind) {
    return eval("return [...document.querySelectorAll('.history-entry." + kind + R"(')].map(e => ({
        status: e.dataset.status,
        shown: e.querySelector('.translated')?.textContent ?? null,
        placeholder: !!e.querySelector('.translated.placeholder'),
        original: e.querySelector('.original')?.textContent ?? null,
        note: e.querySelector('.untranslated-note')?.textContent ?? null})))");
  }
  // Sends `text` from the text box, as the player does with the send button.
  void send_typed(const std::string& text) {
    ASSERT_EQ(eval("const box = document.querySelector('.text-input'); box.value = " + json(text).dump() +
                   "; box.dispatchEvent(new Event('input', {bubbles: true})); return true"),
              json(true));
    click(".send-btn");
  }
  // The window's notices shown since keep_toasts().
  void keep_toasts() {
    eval(R"(window.__toasts = [];
        const seen = () => { for (const m of document.querySelectorAll('.toast-message')) {
          const text = m.closest('.toast')?.innerText ?? m.textContent;
          if (!window.__toasts.includes(text)) window.__toasts.push(text); } };
        new MutationObserver(seen).observe(document.body, {childList: true, subtree: true, characterData: true});
        return true)");
  }
};

TEST_F(TrueStatus, ARunawayTranslationShowsTheHeardWordsMarkedNotTranslated) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("runaway");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  start_translation();
  ASSERT_FALSE(HasFatalFailure());
  keep_toasts();

  // 1. The game's line: its heard words, marked not translated with the reason, in the window.
  const auto marked = hear_until(kGameSink, game_wav_,
                                 "return [...document.querySelectorAll('.history-entry.from-desktop')].some(e => "
                                 "e.dataset.status === 'complete' && e.querySelector('.untranslated-note')?.textContent === " +
                                     json(kWhy).dump() + ")",
                                 4, 60s);
  ASSERT_TRUE(marked) << marked.waited_for << "\n" << lines("from-desktop").dump() << "\n" << apps_->log_text();
  const json spoken = lines("from-desktop").back();
  std::printf("[runaway] the game's line: %s\n", spoken.dump().c_str());
  EXPECT_EQ(spoken["placeholder"], true) << spoken.dump();
  const std::string shown = spoken["shown"].is_string() ? spoken["shown"].get<std::string>() : "";
  std::string lower = shown;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_TRUE(std::ranges::any_of(std::vector<std::string>{"enemy", "team", "pushing", "middle", "lane"},
                                  [&](const std::string& w) { return lower.find(w) != std::string::npos; }))
      << "the heard words of \"" << kGameLine << "\" are not shown: " << spoken.dump();
  shot("1-spoken");
  // The overlay shows the same words with the reason under them.
  EXPECT_TRUE(until("return [...document.querySelectorAll('.ov-line.is-untranslated .ov-secondary')].some(s => "
                    "!s.hidden && s.textContent === " + json(kWhy).dump() + ")",
                    30s, "overlay"))
      << eval("return document.body.innerText", "overlay").dump();
  shot("1-spoken-overlay", "overlay");

  // 2. A typed line: kept as typed, marked the same way, and the notice says why in words.
  click(".nav-item[data-page=translate]");
  ASSERT_TRUE(until("const b = document.querySelector('.translation-page .text-input'); return !!b && b.offsetParent !== null"));
  send_typed("Fall back now");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("const l = document.querySelector('.history-entry.from-text'); return l?.dataset.status === 'complete' && "
                    "l.querySelector('.untranslated-note')?.textContent === " + json(kWhy).dump(),
                    30s))
      << lines("from-text").dump() << "\n" << apps_->log_text();
  const json typed = lines("from-text").back();
  EXPECT_EQ(typed["shown"], "Fall back now") << typed.dump();
  EXPECT_TRUE(until("return window.__toasts.some(t => t.includes('The translation repeated itself'))", 10s))
      << eval("return window.__toasts").dump();
  EXPECT_EQ(eval("return window.__toasts.filter(t => t.includes('Something went wrong'))"), json::array());

  // 3. A typed line that says its words three times gets its translation, which does too.
  send_typed(kThrice);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("const l = [...document.querySelectorAll('.history-entry.from-text')]; return l.length === 2 && "
                    "l[1].dataset.status === 'complete'",
                    30s))
      << lines("from-text").dump();
  const json thrice = lines("from-text").back();
  EXPECT_EQ(thrice["shown"], kThriceTranslated) << thrice.dump();
  EXPECT_EQ(thrice["note"], nullptr) << thrice.dump();
  shot("2-typed");

  // The runaway text is nowhere on screen, and the log says why without the player's words.
  for (const std::string window : {"main", "overlay"}) {
    EXPECT_EQ(eval("return document.body.innerText.includes('symbiosis')", window), json(false)) << window;
  }
  const std::string log = apps_->log_text();
  EXPECT_THAT(log, ::testing::HasSubstr("repeated a phrase 4 times in a row, its source at most 1: not taken"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("symbiosis")));
  quit(app);
}

// A line of the game's text chat, read from the screen and translated into the player's Japanese:
// the stand-in's answer repeats itself, and the line shows as it was read, marked not translated
// with the reason, in the window and the overlay.
TEST_F(TrueStatus, ARunawayTranslationOfAScreenChatLineShowsTheLineAsReadMarkedNotTranslated) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // The text reader's models where the resource manager installs them, the chat box on the
  // display (near its bottom right corner) and the player's saved set-up for it.
  const pid_t app = start_reading_chat("runaway-screen", "[12:01] Mira: fall back to the gate", "ja");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return [...document.querySelectorAll('.history-entry.from-ocr')].some(e => "
                    "e.querySelector('.untranslated-note')?.textContent === " + json(kWhy).dump() + ")",
                    120s))
      << lines("from-ocr").dump() << "\n" << eval("return window.__ocrUpdates.slice(-2)").dump() << "\n"
      << apps_->log_text();
  const json read = lines("from-ocr").back();
  std::printf("[runaway] the screen's line: %s\n", read.dump().c_str());
  EXPECT_THAT(read["shown"].get<std::string>(), ::testing::HasSubstr("fall back to the gate")) << read.dump();
  EXPECT_EQ(read["placeholder"], true) << read.dump();
  EXPECT_TRUE(until("return [...document.querySelectorAll('.ov-line.is-untranslated .ov-secondary')].some(s => "
                    "!s.hidden && s.textContent === " + json(kWhy).dump() + ")",
                    30s, "overlay"))
      << eval("return document.body.innerText", "overlay").dump();
  shot("3-screen");
  shot("3-screen-overlay", "overlay");
  for (const std::string window : {"main", "overlay"}) {
    EXPECT_EQ(eval("return document.body.innerText.includes('symbiosis')", window), json(false)) << window;
  }
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
