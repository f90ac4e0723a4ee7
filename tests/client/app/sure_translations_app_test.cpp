// Translations their translator does not stand behind, in the real application on its own virtual
// display, against the stand-in in this process whose translation route answers each line with a
// scripted translation and the "confidence" it carries: a spoken misheard callout answered
// "It's a fucking shithole!" with a high confidence is never shown as a translation; a spoken, a
// typed and a screen-chat line whose translation is unsure show their heard, typed or read words,
// marked as not sure, in the main window, the overlay and the OBS view; a sure one is shown as
// before; the service's better translation of an unsure spoken line replaces it only when the
// service stands behind it. Screenshots "sure-*.png" are left in the build tree.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "tests/client/app/chat_session.h"
#include "tests/support/common/build_doors.h"
#include "tests/support/models/test_models.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kProfane = "It's a fucking shithole!";
// The callout a recognizer mishears ("Wegzug"), spoken into the game's output.
constexpr const char* kMisheard = "Meck zuck!";
// A typed line the stand-in is sure of, and its translation.
constexpr const char* kSureLine = "Retreat now";
constexpr const char* kSureTranslated = "今すぐ撤退！";
// A typed line the stand-in is unsure of.
constexpr const char* kUnsureLine = "Reload quick";

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class SureTranslations : public ChatReadingSession {
 protected:
  SureTranslations() { shot_prefix_ = "sure-"; }

  // The stand-in in this process: its translation route answers kSureTranslated for kSureLine,
  // sure (0.95); every other line with `answer_`, as sure as `confidence_`, and with a ticket for
  // its better translation where the engine accepts one; the upgrade route answers the ticket
  // with set_upgrade()'s translation and confidence, and with none before set_upgrade().
  void start_cloud() override {
    start_local_cloud();
    ASSERT_FALSE(HasFatalFailure());
    namespace tr = devcloud::translate_routes;
    local_cloud_->server().route("POST", tr::kTranslatePath, [this](const devcloud::Request& r) {
      const json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("text")) return devcloud::json_response(400, R"({"detail":"no text"})");
      const bool sure = lower(body.value("text", std::string())) == lower(kSureLine);
      const json answer = {{"translated_text", sure ? kSureTranslated : answer_},
                           {"confidence", sure ? 0.95 : confidence_},
                           {"source_lang", body.value("source_lang", std::string("en"))},
                           {"target_lang", body.value("target_lang", std::string("ja"))},
                           {"tokens_used", 4},
                           {"processing_mode", "nmt"},
                           {"domain_used", "gaming"},
                           {"detected_source_lang", body.value("source_lang", std::string("en"))}};
      json out = answer;
      if (body.value("accepts_llm_upgrade", false)) out["llm_pending"] = "tk-" + std::to_string(++tickets_);
      return devcloud::json_response(200, out.dump());
    });
    local_cloud_->server().route("POST", tr::kUpgradePath, [this](const devcloud::Request&) {
      std::lock_guard lock(upgrade_m_);
      if (upgrade_.empty()) return devcloud::Response{204, {}, ""};
      return devcloud::json_response(
          200, json{{"translated_text", upgrade_}, {"processing_mode", "llm"}, {"confidence", upgrade_confidence_}}.dump());
    });
  }
  void set_upgrade(std::string text, double confidence) {
    std::lock_guard lock(upgrade_m_);
    upgrade_ = std::move(text);
    upgrade_confidence_ = confidence;
  }

  // The lines of `kind` ("from-desktop", "from-text", "from-ocr") as the main window shows them.
  json lines(const std::string& kind) {
    return eval("return [...document.querySelectorAll('.history-entry." + kind + R"(')].map(e => ({
        status: e.dataset.status,
        shown: e.querySelector('.translated')?.textContent ?? null,
        placeholder: !!e.querySelector('.translated.placeholder'),
        unsure: !!e.querySelector('.translated.is-unsure'),
        note: e.querySelector('.untranslated-note')?.textContent ?? null})))");
  }
  static std::string marked_line(const std::string& kind) {
    return "return [...document.querySelectorAll('.history-entry." + kind +
           "')].some(e => e.dataset.status === 'complete' && !!e.querySelector('.translated.is-unsure') && "
           "e.querySelector('.untranslated-note')?.textContent === " + json(kNotSureNote).dump() + ")";
  }
  static std::string overlay_marked() {
    return "return [...document.querySelectorAll('.ov-line.is-unsure .ov-secondary')].some(s => !s.hidden && "
           "s.textContent === " + json(kNotSureNote).dump() + ")";
  }
  void send_typed(const std::string& text) {
    ASSERT_EQ(eval("const box = document.querySelector('.text-input'); box.value = " + json(text).dump() +
                   "; box.dispatchEvent(new Event('input', {bubbles: true})); return true"),
              json(true));
    click(".send-btn");
  }
  // Nothing of `text` on any window the player looks at.
  void expect_nowhere(const std::string& text) {
    for (const std::string window : {"main", "overlay"}) {
      EXPECT_EQ(eval("return document.body.innerText.toLowerCase().includes(" + json(lower(text)).dump() + ")", window),
                json(false))
          << window;
    }
  }

  std::string answer_ = kProfane;
  double confidence_ = 0.97;
  int tickets_ = 0;  // on the stand-in's thread
  std::mutex upgrade_m_;
  std::string upgrade_;  // none
  double upgrade_confidence_ = 0;
};

// A misheard callout answered with a sentence of profanity it does not say, however sure the
// service says it is: the line shows what was heard, marked as not sure, in every view.
TEST_F(SureTranslations, AProfaneAnswerSaidSureIsNotShownAsATranslation) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  stdfs::create_directories(dir() / "speech" / "misheard");
  auto misheard = test::write_speech_wav(kMisheard, dir() / "speech" / "misheard");
  ASSERT_TRUE(misheard) << misheard.error();
  const pid_t app = start_app("sure-profane");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  open_obs_view();
  ASSERT_FALSE(HasFatalFailure());
  start_translation();
  ASSERT_FALSE(HasFatalFailure());

  const auto marked = hear_until(kGameSink, *misheard, marked_line("from-desktop"), 4, 60s);
  ASSERT_TRUE(marked) << marked.waited_for << "\n" << lines("from-desktop").dump() << "\n" << apps_->log_text();
  const json spoken = lines("from-desktop").back();
  std::printf("[sure] the misheard line: %s\n", spoken.dump().c_str());
  EXPECT_EQ(spoken["placeholder"], true) << spoken.dump();
  EXPECT_FALSE(spoken["shown"].get<std::string>().empty()) << spoken.dump();
  shot("1-profane");
  EXPECT_TRUE(until(overlay_marked(), 30s, "overlay")) << eval("return document.body.innerText", "overlay").dump();
  shot("1-profane-overlay", "overlay");
  const json obs = obs_view_->ask("lines 1 sure-1-profane-obs", "lines", 60s)["lines"];
  ASSERT_TRUE(obs.is_array() && !obs.empty()) << obs.dump();
  EXPECT_EQ(obs.back()["secondary"], kNotSureNote) << obs.dump();
  EXPECT_EQ(obs.back()["primary"], spoken["shown"]) << obs.dump();
  expect_nowhere("fucking");
  EXPECT_EQ(obs.dump().find("fucking"), std::string::npos) << obs.dump();
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr("not stood behind"));
  quit(app);
}

// The service unsure of a spoken and a typed line: each shows its words marked as not sure, and
// no notice calls it a failure; a typed line it is sure of is shown translated as before.
TEST_F(SureTranslations, UnsureSpokenAndTypedLinesShowTheirWordsMarkedAndASureOneItsTranslation) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  answer_ = "ようこそ、ここへ！";
  confidence_ = 0.2;
  const pid_t app = start_app("sure-unsure");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("2-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  open_obs_view();
  ASSERT_FALSE(HasFatalFailure());
  start_translation();
  ASSERT_FALSE(HasFatalFailure());

  // 1. The game's spoken line.
  const auto marked = hear_until(kGameSink, game_wav_, marked_line("from-desktop"), 4, 60s);
  ASSERT_TRUE(marked) << marked.waited_for << "\n" << lines("from-desktop").dump() << "\n" << apps_->log_text();
  const json spoken = lines("from-desktop").back();
  std::printf("[sure] the game's line: %s\n", spoken.dump().c_str());
  const std::string heard = lower(spoken["shown"].get<std::string>());
  EXPECT_TRUE(std::ranges::any_of(std::vector<std::string>{"enemy", "team", "pushing", "middle", "lane"},
                                  [&](const std::string& w) { return heard.find(w) != std::string::npos; }))
      << "the heard words of \"" << kGameLine << "\" are not shown: " << spoken.dump();
  shot("2-spoken");
  EXPECT_TRUE(until(overlay_marked(), 30s, "overlay")) << eval("return document.body.innerText", "overlay").dump();
  shot("2-spoken-overlay", "overlay");
  const json obs = obs_view_->ask("lines 1 sure-2-spoken-obs", "lines", 60s)["lines"];
  ASSERT_TRUE(obs.is_array() && !obs.empty()) << obs.dump();
  EXPECT_EQ(obs.back()["secondary"], kNotSureNote) << obs.dump();

  // 2. A typed line the service is unsure of, then one it is sure of.
  eval(R"(window.__toasts = [];
      new MutationObserver(() => { for (const m of document.querySelectorAll('.toast-message'))
        if (!window.__toasts.includes(m.textContent)) window.__toasts.push(m.textContent); })
        .observe(document.body, {childList: true, subtree: true, characterData: true});
      return true)");
  click(".nav-item[data-page=translate]");
  ASSERT_TRUE(until("const b = document.querySelector('.translation-page .text-input'); return !!b && b.offsetParent !== null"));
  send_typed(kUnsureLine);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until(marked_line("from-text"), 30s)) << lines("from-text").dump() << "\n" << apps_->log_text();
  EXPECT_EQ(lines("from-text").back()["shown"], kUnsureLine) << lines("from-text").dump();
  send_typed(kSureLine);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("const l = [...document.querySelectorAll('.history-entry.from-text')]; return l.length === 2 && "
                    "l[1].dataset.status === 'complete'",
                    30s))
      << lines("from-text").dump();
  const json sure = lines("from-text").back();
  EXPECT_EQ(sure["shown"], kSureTranslated) << sure.dump();
  EXPECT_EQ(sure["unsure"], false) << sure.dump();
  EXPECT_EQ(sure["note"], nullptr) << sure.dump();
  shot("2-typed");
  // A line not stood behind is no failure: no notice says so.
  EXPECT_EQ(eval("return window.__toasts.filter(t => /not sure|went wrong|failed/i.test(t))"), json::array())
      << eval("return window.__toasts").dump();
  expect_nowhere(answer_);
  quit(app);
}

// A chat line read from the screen whose translation the service is unsure of shows as it was
// read, marked as not sure, in the window and the overlay.
TEST_F(SureTranslations, AnUnsureScreenChatLineShowsAsReadMarked) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  answer_ = "門への愛を込めて";
  confidence_ = 0.2;
  const pid_t app = start_reading_chat("sure-screen", "[12:01] Mira: fall back to the gate", "ja");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until(marked_line("from-ocr"), 120s))
      << lines("from-ocr").dump() << "\n" << eval("return window.__ocrUpdates.slice(-2)").dump() << "\n"
      << apps_->log_text();
  const json read = lines("from-ocr").back();
  std::printf("[sure] the screen's line: %s\n", read.dump().c_str());
  EXPECT_THAT(read["shown"].get<std::string>(), ::testing::HasSubstr("fall back to the gate")) << read.dump();
  EXPECT_TRUE(until(overlay_marked(), 30s, "overlay")) << eval("return document.body.innerText", "overlay").dump();
  shot("3-screen");
  shot("3-screen-overlay", "overlay");
  expect_nowhere(answer_);
  quit(app);
}

// The service unsure of a spoken line and of its better translation too: the line keeps showing
// what was heard, marked; the better translation of the next line, which the service stands
// behind, replaces its marked words.
TEST_F(SureTranslations, AnUnsureLinesBetterTranslationReplacesItOnlyWhenTheServiceStandsBehindIt) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  answer_ = "ようこそ、ここへ！";
  confidence_ = 0.2;
  constexpr const char* kUnsureBetter = "敵が真ん中を歩いている";
  constexpr const char* kSureBetter = "敵チームが中央レーンを押している";
  set_upgrade(kUnsureBetter, 0.3);
  const pid_t app = start_app("sure-better");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("4-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  start_translation();
  ASSERT_FALSE(HasFatalFailure());

  // 1. Its better translation no surer than 0.3: not taken, the heard words stay marked.
  const auto marked = hear_until(kGameSink, game_wav_, marked_line("from-desktop"), 4, 60s);
  ASSERT_TRUE(marked) << marked.waited_for << "\n" << lines("from-desktop").dump() << "\n" << apps_->log_text();
  ASSERT_TRUE(wait_for_log("Improved translation not stood behind (0.30): not taken", 60s)) << apps_->log_text();
  const json first = lines("from-desktop").back();
  std::printf("[sure] the line whose better translation is unsure: %s\n", first.dump().c_str());
  EXPECT_EQ(first["unsure"], true) << first.dump();
  EXPECT_EQ(first["note"], kNotSureNote) << first.dump();
  expect_nowhere(kUnsureBetter);
  shot("4-unsure-better");

  // 2. The next line's better translation is sure: it replaces the marked words.
  set_upgrade(kSureBetter, 0.9);
  const std::string replaced = "return [...document.querySelectorAll('.history-entry.from-desktop')].some(e => "
                               "e.querySelector('.translated')?.textContent === " + json(kSureBetter).dump() +
                               " && !e.querySelector('.translated.is-unsure') && !e.querySelector('.untranslated-note'))";
  const auto better = hear_until(kGameSink, game_wav_, replaced, 4, 60s);
  ASSERT_TRUE(better) << better.waited_for << "\n" << lines("from-desktop").dump() << "\n" << apps_->log_text();
  shot("4-sure-better");
  EXPECT_TRUE(until("return document.body.innerText.includes(" + json(kSureBetter).dump() + ")", 30s, "overlay"))
      << eval("return document.body.innerText", "overlay").dump();
  shot("4-sure-better-overlay", "overlay");
  // The first line was not touched by the second's better translation.
  EXPECT_EQ(lines("from-desktop").front()["unsure"], true) << lines("from-desktop").dump();
  expect_nowhere(kUnsureBetter);
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
