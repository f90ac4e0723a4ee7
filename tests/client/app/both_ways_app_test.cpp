// Translation both ways on this computer in the real application, on its own virtual display,
// against the stand-in in this process serving the make-run catalogue and a private PulseAudio
// daemon: espeak-ng speech played into the game's output, Whisper tiny told the game lane's
// language, the lines read as the main window and the overlay show them.
//
// - German from the game, for a player whose language is English: the translator into English,
//   downloaded from the catalogue, translates it on this computer while the stand-in refuses
//   every text; the line reads in English, labelled German → English.
// - German from the game, for a player whose language is German: the line stands once, as it was
//   heard, and no translation request leaves the application for it.
// - Two translators into English in the catalogue (FLAN-T5 small standing in for large beside the
//   tests' translator into English): Models and storage lists both with their download, memory
//   and time a sentence, and the better one installed while a session runs translates the next
//   line, with no restart, the log naming it.
// - Spanish from the game, for a player whose language is Japanese, a pair no model here
//   translates (not even through English): the pickers' note says so while the cloud service
//   cannot be asked, the line's notice names both languages once the service refused it, and
//   changing a picker afterwards leaves the line as it was.
//
// - A first day with no translator on this computer: one downloaded in Models and storage while
//   the session runs, the stand-in then stopped: the next spoken line and the next line of the
//   game's screen chat are translated on this computer, with no Stop, Start or restart, the
//   translator loaded as it was installed, and the pickers' note says where the lines go.
// - The translator installed before a Start loads as the session starts, before any line.
// - The stand-in hung mid-session (stopped, so that it accepts and never answers): a typed line and
//   a line of the game are translated on this computer, the overlay shows each once, and the
//   pickers' note says that the service is not answering; it answers again, and the note says so
//   with no line said or typed, and it translates the lines again.
// - The stand-in hung with no translator here: a line of the game says that it is not translated
//   within a typed line's time, and its card is filled in once the service answers.
// - The translator into English converted again into a new form while the application is closed
//   (same id and version, a new digest): the next start fetches it by itself and nothing else,
//   typed German reads in English before, during and after, and the start after that downloads
//   nothing.
//
// Screenshots "both-ways-<step>.png" are left in the build tree.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "devcloud/translation_ws.h"
#include "tests/client/app/both_ways.h"
#include "tests/client/app/chat_window.h"
#include "tests/support/common/build_doors.h"
#include "tests/platform/shell/control_client.h"
#include "tests/support/ocr_models/ocr_models.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSpanishLine = "El equipo enemigo está en el puente.";
// What the log says when a spoken line's own wait of the typed lines' time ran out with its
// translation still to come: the line is shown untranslated until it comes.
constexpr const char* kToldInTheTypedLinesTime = "[MT] No translation within 3500 ms: ";

// Runs sox on `files` (the inputs, then the output) with `effect` after them: "" when it worked,
// else the command that failed.
std::string sox(const std::vector<stdfs::path>& files, const std::string& effect = "") {
  std::string cmd = "sox";
  for (const auto& f : files) cmd += " " + json(f.string()).dump();
  if (!effect.empty()) cmd += " " + effect;
  return std::system(cmd.c_str()) == 0 ? std::string() : cmd;
}

// The into-English model on this computer, the stand-in refusing every text.
TEST_F(BothWays, GermanFromTheGameReadsInEnglishFromTheModelOnThisComputer) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("de-en");
  ASSERT_FALSE(HasFatalFailure());
  // The recognizer and the translator into English from the catalogue, through their rows.
  install_the_german_road();
  ASSERT_FALSE(HasFatalFailure());
  eval("document.querySelectorAll('.toast .toast-dismiss').forEach(b => b.click()); document.querySelector("
       "'[data-resource=\"mt/t5-into-english\"]').scrollIntoView({block: 'center'}); return true");
  EXPECT_THAT(row("mt/t5-into-english").value("text", ""),
              ::testing::HasSubstr("Translation into English on this computer (FLAN-T5 small)"));
  shot("1-into-english-installed");

  // The main page's note: signed in, the game's German goes to the cloud service first, which has
  // not answered for it yet; the model here takes what the service refuses.
  click(".nav-item[data-page=translate]");
  const json pair = expect_pair("de", "en", "service_untried");
  EXPECT_EQ(pair.value("text", ""), "German → English: sent to the Kavrel cloud service to translate") << pair.dump();
  shot("1-pairs-note");

  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<stdfs::path> wavs = german_wavs();
  ASSERT_FALSE(HasFailure());
  // Each finished line of the game is translated into English here; the sentences are played
  // until one was heard well enough to come out in English (a misheard word may stay as it was).
  std::string shown;
  std::string original;
  for (int round = 0; round < 2 && shown.empty(); ++round) {
    for (const auto& wav : wavs) {
      if (!hear_a_new_game_line(wav)) continue;
      const json line = game_lines().back();
      SCOPED_TRACE(line.dump());
      const std::string text = line["shown"].is_string() ? line["shown"].get<std::string>() : "";
      const std::string heard = line["original"].is_string() ? line["original"].get<std::string>() : "";
      std::printf("[both-ways] de → en: heard \"%s\", shown \"%s\"\n", heard.c_str(), text.c_str());
      EXPECT_EQ(line["langs"], "German → English");
      EXPECT_EQ(line["note"], nullptr);
      EXPECT_EQ(line["placeholder"], false);
      EXPECT_FALSE(heard.empty());
      EXPECT_NE(text, heard);
      EXPECT_EQ(text.find("[en]"), std::string::npos);
      if (reads_as_english(text)) {
        shown = text;
        original = heard;
        break;
      }
    }
  }
  shot("1-translated");
  ASSERT_FALSE(shown.empty()) << "no line came out in English: " << game_lines().dump() << "\n" << apps_->log_text();
  // The service refused the pair: the note now says where its lines are translated, here.
  const json refused_here = expect_pair("de", "en", "on_device");
  EXPECT_EQ(refused_here.value("text", ""), "German → English: translated on this computer") << refused_here.dump();

  // The overlay shows the same English, with the German under it.
  EXPECT_TRUE(until("return [...document.querySelectorAll('.ov-line')].some(l => !l.classList.contains('is-interim') && "
                    "l.querySelector('.ov-primary')?.textContent === " + json(shown).dump() + ")",
                    30s, "overlay"))
      << overlay_lines().dump();
  const json overlay = overlay_lines();
  ASSERT_FALSE(overlay.empty());
  EXPECT_EQ(overlay.back()["primary"], shown) << overlay.dump();
  EXPECT_EQ(overlay.back()["secondary"], original) << overlay.dump();
  EXPECT_EQ(eval_as<std::string>("return document.body.innerText", "overlay").find("cannot translate"),
            std::string::npos);
  shot("1-overlay", "overlay");

  // The model on this computer made it: the stand-in answered no translation, and the final says
  // which route ran.
  EXPECT_EQ(asked_->answered(), 0U) << asked_->dump();
  const json finals = game_finals();
  ASSERT_FALSE(finals.empty());
  std::printf("[both-ways] the final: %s\n[both-ways] the stand-in's translation requests:\n%s", finals.back().dump().c_str(),
              asked_->dump().c_str());
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr("Fallback to local MT successful"));
  for (const std::string& line : log_lines_with({"Cloud MT", "local MT", "Local MT", "circuit breaker", "[MT"}))
    std::printf("[both-ways] log: %s\n", line.c_str());
  quit(app);
}

// The catalogue with a second, better translator into English: the tests' one again (FLAN-T5
// small stands in for large, whose download CI cannot afford), served as the larger one's
// resource, named and described as make run's catalogue names the better one.
class BetterIntoEnglish : public BothWays {
 protected:
  static constexpr const char* kBetter = "mt/t5-into-english-large";
  void start_cloud() override {
    BothWays::start_cloud();
    ASSERT_FALSE(HasFatalFailure());
    const auto base = std::ranges::find(catalogue_.entries, std::string("mt/t5-into-english"),
                                        &devcloud::catalogue::Entry::id);
    ASSERT_NE(base, catalogue_.entries.end());
    ASSERT_TRUE(devcloud::catalogue::source_of(*base));
    devcloud::catalogue::Entry better = *base;
    better.id = kBetter;
    better.display_name =
        "Translation into English on this computer (FLAN-T5 large): the better translation, recommended; about 1.3 GB "
        "of memory, 0.2 s a sentence";
    better.file = "t5-into-english-large.zip";
    served_.files->put(better.file, devcloud::catalogue::source_of(better));
    catalogue_.entries.push_back(better);
    ids_.push_back(better.id);
    catalogue_.version += 1;
    served_.manifest->publish(devcloud::catalogue::manifest_json(catalogue_, local_cloud_->base_url(), *served_.manifest));
  }

  // The German sentences played until one more line comes out in English; that line.
  std::string one_more_english_line(const std::vector<stdfs::path>& wavs) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& wav : wavs) {
        if (!hear_a_new_game_line(wav)) continue;
        const json line = game_lines().back();
        std::printf("[both-ways] better into English: %s\n", line.dump().c_str());
        const std::string shown = line["shown"].is_string() ? line["shown"].get<std::string>() : "";
        if (line["placeholder"] == false && reads_as_english(shown)) return shown;
      }
    }
    return {};
  }
};

TEST_F(BetterIntoEnglish, ABetterTranslatorInstalledDuringTheSessionTranslatesFromTheNextLineAndTheModelsPanelSaysWhatEachCosts) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("better");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("en", "en", "de", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());

  // Models and storage lists both translators into English, each with its download, the memory
  // it adds, its time a sentence and which is the better.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  for (const char* id : {kBetter, "mt/t5-into-english"})
    ASSERT_TRUE(until("return !!document.querySelector(" + json("[data-resource=\"" + std::string(id) + "\"]").dump() + ")"))
        << id << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  struct Row {
    const char* id;
    const char* name;
    const char* costs;
  };
  for (const Row& r : {Row{kBetter, "(FLAN-T5 large): the better translation", "about 1.3 GB of memory, 0.2 s a sentence"},
                       Row{"mt/t5-into-english", "(FLAN-T5 small)", "about 0.2 GB of memory, 0.04 s a sentence"}}) {
    SCOPED_TRACE(r.id);
    const std::string text = row(r.id).value("text", "");
    EXPECT_THAT(text, ::testing::HasSubstr(std::string("Translation into English on this computer ") + r.name));
    EXPECT_THAT(text, ::testing::HasSubstr(r.costs));
    EXPECT_THAT(text, ::testing::ContainsRegex("[0-9]+ MB")) << "no download size";
  }
  eval("document.querySelectorAll('.toast .toast-dismiss').forEach(b => b.click()); "
       "document.querySelector('[data-resource=\"mt/t5-into-english\"]').scrollIntoView({block: 'center'}); return true");
  shot("5-two-translators-into-english");

  // The first one installed translates the session's lines.
  install_models({std::string(kRecognizerId), "mt/t5-into-english"}, 240s);
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=translate]");
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<stdfs::path> wavs = german_wavs();
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(one_more_english_line(wavs).empty()) << game_lines().dump() << "\n" << apps_->log_text();
  const std::string base = "MT model configured: FLAN-T5 base (into English)";
  const std::string large = "MT model configured: FLAN-T5 large (into English)";
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr(base));
  EXPECT_THAT(apps_->log_text(), ::testing::Not(::testing::HasSubstr(large)));
  shot("5-first-translator");

  // The better one, installed while the session runs, translates the next line: no restart.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  install_models({kBetter}, 240s);
  ASSERT_FALSE(HasFatalFailure());
  eval("document.querySelectorAll('.toast .toast-dismiss').forEach(b => b.click()); document.querySelector(" +
       json("[data-resource=\"" + std::string(kBetter) + "\"]").dump() + ").scrollIntoView({block: 'center'}); return true");
  shot("5-better-installed");
  click(".nav-item[data-page=translate]");
  EXPECT_TRUE(eval_as<bool>("return document.querySelector('.start-btn').classList.contains('is-running')"));
  ASSERT_FALSE(one_more_english_line(wavs).empty()) << game_lines().dump() << "\n" << apps_->log_text();
  const std::string log = apps_->log_text();
  EXPECT_THAT(log, ::testing::HasSubstr(large)) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("MT model released: FLAN-T5 base (into English)")) << log;
  EXPECT_GT(log.find(large), log.find(base));
  EXPECT_EQ(asked_->answered(), 0U) << asked_->dump();
  EXPECT_TRUE(eval_as<bool>("return document.querySelector('.start-btn').classList.contains('is-running')"))
      << "the session did not run through";
  for (const std::string& line : log_lines_with({"MT model", "Pipeline started", "pipeline start"}))
    std::printf("[both-ways] log: %s\n", line.c_str());
  shot("5-better-translates");
  quit(app);
}

// A line in the player's own language asks nothing of any translator, the stand-in echoing what
// it is given (so that a request would show on the page too).
class OwnLanguage : public BothWays {
 protected:
  OwnLanguage() { echo_ = true; }
};

TEST_F(OwnLanguage, GermanFromTheGameToAGermanPlayerStandsOnceAsHeardAndAsksNoTranslation) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("de-de");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("de", "en", "de", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  const json pair = expect_pair("de", "de", "same_language");
  EXPECT_EQ(pair.value("text", ""), "German → German: the same language, nothing to translate") << pair.dump();
  shot("2-pairs-note");

  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<stdfs::path> wavs = german_wavs();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(hear_a_game_line(wavs)) << game_lines().dump() << "\n" << apps_->log_text();
  shot("2-same-language");

  // The line as heard (the final's text), once: no original under it, no notice, one label.
  const json finals = game_finals();
  ASSERT_FALSE(finals.empty());
  const json final_result = finals.back();
  const std::string heard = final_result.value("originalText", "");
  std::printf("[both-ways] de → de: heard \"%s\"; the final: %s\n", heard.c_str(), final_result.dump().c_str());
  ASSERT_FALSE(heard.empty()) << final_result.dump();
  EXPECT_EQ(final_result.value("processingMode", ""), "same_language_bypass") << final_result.dump();
  const json lines = game_lines();
  ASSERT_EQ(lines.size(), 1U) << lines.dump();
  EXPECT_EQ(lines[0], json({{"status", "complete"}, {"langs", "German"}, {"shown", heard}, {"placeholder", false},
                            {"original", nullptr}, {"note", nullptr}}));
  EXPECT_EQ(eval_as<std::string>("return document.querySelector('.history-list').innerText").find("[de]"),
            std::string::npos);

  // The overlay shows it once too.
  EXPECT_TRUE(until("const l = [...document.querySelectorAll('.ov-line')]; return l.length === 1 && "
                    "!l[0].classList.contains('is-interim')",
                    30s, "overlay"))
      << overlay_lines().dump();
  EXPECT_EQ(overlay_lines(), json::array({json{{"primary", heard}, {"secondary", nullptr}, {"interim", false}}}));
  shot("2-overlay", "overlay");

  // Nothing went to the stand-in's translation paths: the main route, the platform's, the
  // improved translation's and the WebSocket's.
  EXPECT_EQ(asked_->seen().size(), 0U) << asked_->dump();
  namespace tr = devcloud::translate_routes;
  std::size_t sockets = 0;
  for (const auto& r : local_cloud_->server().requests()) {
    for (const char* path : {tr::kTranslatePath, tr::kPlatformPath, tr::kUpgradePath})
      EXPECT_NE(r.path, path) << r.method << " " << r.target;
    sockets += r.path == devcloud::translation_ws::kPath ? 1 : 0;
  }
  // (The WebSocket opens at the sign-in, before any line: what counts is that no text went over it.)
  std::printf("[both-ways] translation WebSocket connections: %zu, texts sent over them: %zu\n", sockets,
              static_cast<std::size_t>(std::ranges::count_if(asked_->seen(), [](const auto& s) {
                return s.first == devcloud::translation_ws::kPath;
              })));
  quit(app);
}

// A pair no model here translates: first with no cloud service to ask (the player is not signed
// in yet), then with the stand-in refusing it.
class UntranslatedPair : public BothWays {};

TEST_F(UntranslatedPair, SpanishIntoJapaneseIsNamedInTheNoticeAndThePickersNoteAndTheLineKeepsItsLanguages) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("es-ja");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("ja", "en", "es", /*signed_in=*/false);
  ASSERT_FALSE(HasFatalFailure());

  // Before the start, signed out, the note under the pickers says the game's Spanish is not
  // translated until the sign-in (no session starts signed out).
  const json pair = expect_pair("es", "ja", "signed_out");
  EXPECT_EQ(pair, json({{"status", "signed_out"},
                        {"text", "Spanish → Japanese: not translated until you sign in to your Kavrel account"},
                        {"untranslated", true}}));
  shot("3-pairs-note");

  // Signed in, the cloud service is asked for it (which here, as a make-run stand-in without a
  // model for the pair, refuses it): the note, asked again as the page opens, says that the lines
  // go to the service, which has not answered for the pair yet, and promises no translation.
  std::printf("[both-ways] the note of es → ja before the sign-in: %s\n", pair.dump().c_str());
  const json login = invoke("cloud_login", {{"email", devcloud::account_routes::kDemoEmail},
                                            {"password", devcloud::account_routes::kDemoPassword},
                                            {"remember", false}});
  ASSERT_TRUE(login.contains("ok")) << login.dump();
  reload();
  ASSERT_TRUE(until("return !!document.querySelector('.main-app .start-btn')", 30s))
      << eval("return document.body.innerText").dump();
  const json signed_in = expect_pair("es", "ja", "service_untried");
  EXPECT_EQ(signed_in, json({{"status", "service_untried"},
                             {"text", "Spanish → Japanese: sent to the Kavrel cloud service to translate"},
                             {"untranslated", false}}));

  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  const stdfs::path wav = espeak_wav("es", kSpanishLine, "es");
  ASSERT_FALSE(HasFailure());
  const std::string notice = "Kavrel cannot translate Spanish into Japanese on this computer yet";
  ASSERT_TRUE(hear_a_game_line({wav})) << game_lines().dump() << "\n" << apps_->log_text();
  shot("3-not-translated");
  const json before = game_lines();
  ASSERT_FALSE(before.empty());
  const json line = before.back();
  std::printf("[both-ways] es → ja: %s\n", line.dump().c_str());
  EXPECT_EQ(line["note"], notice) << line.dump();
  EXPECT_EQ(line["langs"], "Spanish → Japanese") << line.dump();
  EXPECT_EQ(line["placeholder"], true) << line.dump();
  EXPECT_THAT(line["shown"].is_string() ? line["shown"].get<std::string>() : "", ::testing::Not(::testing::IsEmpty()));
  EXPECT_TRUE(until("return document.querySelector('.ov-lines')?.innerText.includes(" + json(notice).dump() + ")", 30s,
                    "overlay"))
      << overlay_lines().dump();
  shot("3-overlay", "overlay");

  // The service refused the pair: the note says so at once, and still after the session, before
  // the next start.
  const json refused = {{"status", "refused"},
                        {"text", "Spanish → Japanese: not translated (the Kavrel cloud service does not offer this pair)"},
                        {"untranslated", true}};
  EXPECT_EQ(expect_pair("es", "ja", "refused"), refused);
  click(".start-btn.is-running");
  ASSERT_TRUE(until("return !document.querySelector('.start-btn').classList.contains('is-running') && "
                    "!document.querySelector('.start-btn').disabled", 60s))
      << apps_->log_text();
  reload();
  ASSERT_TRUE(until("return !!document.querySelector('.main-app .start-btn')", 30s));
  EXPECT_EQ(expect_pair("es", "ja", "refused"), refused);
  shot("3-refused-before-start");
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());

  // The pickers change while the session runs, one after the other: the line keeps its languages
  // and its notice; the note follows the pickers.
  const json before_changes = game_lines();
  for (const auto& [picker, code, source, target] :
       {std::tuple{"#partner-language", "en", "en", "ja"}, std::tuple{"#own-language", "de", "en", "de"}}) {
    SCOPED_TRACE(std::string(picker) + " " + code);
    choose(picker, code);
    expect_pair(source, target, "service_untried");
    const json after = game_lines();
    ASSERT_GE(after.size(), before_changes.size()) << after.dump();
    for (std::size_t i = 0; i < before_changes.size(); ++i) EXPECT_EQ(after[i], before_changes[i]) << after.dump();
  }
  shot("3-pickers-changed");
  EXPECT_TRUE(until("return document.querySelector('.ov-lines')?.innerText.includes(" + json(notice).dump() + ")", 30s,
                    "overlay"))
      << overlay_lines().dump();
  EXPECT_EQ(asked_->answered(), 0U) << asked_->dump();

  // The service starts to translate the pair (a stand-in answering with its own translation):
  // the next line is translated by it, and the note names the service from then on.
  choose("#partner-language", "es");
  choose("#own-language", "ja");
  EXPECT_EQ(expect_pair("es", "ja", "refused"), refused);
  namespace tr = devcloud::translate_routes;
  local_cloud_->server().route("POST", tr::kTranslatePath, [log = asked_](const devcloud::Request& r) {
    const json body = json::parse(r.body, nullptr, false);
    const std::string text = body.is_object() ? body.value("text", "") : "";
    log->add(tr::kTranslatePath, 200);
    return tr::translation("[ja] " + text, R"({"processing_mode":"nmt"})");
  });
  ASSERT_TRUE(hear_a_game_line({wav})) << game_lines().dump() << "\n" << apps_->log_text();
  const json translated = game_lines().back();
  std::printf("[both-ways] es → ja translated by the service: %s\n", translated.dump().c_str());
  EXPECT_EQ(translated["placeholder"], false) << translated.dump();
  EXPECT_THAT(translated["shown"].get<std::string>(), ::testing::StartsWith("[ja] ")) << translated.dump();
  EXPECT_EQ(translated["note"], nullptr) << translated.dump();
  EXPECT_EQ(expect_pair("es", "ja", "service"),
            json({{"status", "service"}, {"text", "Spanish → Japanese: translated by the Kavrel cloud service"},
                  {"untranslated", false}}));
  shot("3-translated-by-the-service");
  quit(app);
}

// Lines that could have been shown and were not translated or not shown: each leaves a trace that
// says why, in the window and the overlay, and never shows words made up from noise.
class LinesThatStayUntranslated : public BothWays {
 protected:
  // The toasts' messages the window showed since this was called, kept by the page itself.
  void keep_toasts(const std::string& window = "main") {
    eval(R"(window.__toasts = [];
        const seen = () => { for (const m of document.querySelectorAll('.toast-message')) {
          const text = m.closest('.toast')?.innerText ?? m.textContent;
          if (!window.__toasts.includes(text)) window.__toasts.push(text); } };
        new MutationObserver(seen).observe(document.body, {childList: true, subtree: true, characterData: true});
        return true)", window);
  }
  json toasts(const std::string& window = "main") { return eval("return window.__toasts", window); }
  // Onboarded as an English player whose others speak German, a session started and `said`
  // (espeak-ng's German, as "<name>.wav") played into the game's output: its one finished line.
  void hear_one_callout(const std::string& said, const std::string& name, json& line) {
    onboard_by_commands("en", "en", "de", /*signed_in=*/true);
    ASSERT_FALSE(HasFatalFailure());
    const stdfs::path wav = espeak_wav("de", said, name);
    start_and_wait();
    ASSERT_FALSE(HasFatalFailure());
    const std::string complete = "return document.querySelectorAll('.history-entry.from-desktop[data-status=complete]').length";
    ASSERT_EQ(eval_as<int>(complete), 0);
    ASSERT_FALSE(play_for_hearing(kGameSink, wav).empty());
    ASSERT_TRUE(until(complete + " === 1", 60s)) << game_lines().dump() << "\n"
                                                 << json(log_lines_with({"[CONF-GATE]", "[ASR]"})).dump();
    line = game_lines().back();
  }
};

// The stand-in's model ran on the text and gave nothing (its 500): the line shows what was said and
// says that its translation failed, at once, without asking the service the same three times more.
TEST_F(LinesThatStayUntranslated, ALineWhoseTranslationFailedSaysWhy) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("failed");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("en", "en", "de", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  namespace tr = devcloud::translate_routes;
  local_cloud_->server().route("POST", tr::kTranslatePath, [log = asked_](const devcloud::Request&) {
    log->add(tr::kTranslatePath, 500);
    return devcloud::json_response(
        500, R"({"detail":{"code":"TRANSLATION_FAILED","message":"the translation model failed on this text"}})");
  });
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(hear_a_game_line(german_wavs())) << game_lines().dump() << "\n" << apps_->log_text();
  const std::string why = "Not translated: the translation failed on this line";
  ASSERT_TRUE(until("const l = [...document.querySelectorAll('.history-entry.from-desktop')].at(-1); "
                    "return l?.querySelector('.untranslated-note')?.textContent === " + json(why).dump(), 30s))
      << game_lines().dump();
  const json line = game_lines().back();
  std::printf("[both-ways] a failed translation: %s\n", line.dump().c_str());
  EXPECT_EQ(line["langs"], "German → English") << line.dump();
  EXPECT_EQ(line["placeholder"], true) << line.dump();
  EXPECT_THAT(line["shown"].get<std::string>(), ::testing::Not(::testing::IsEmpty())) << line.dump();
  EXPECT_EQ(line["note"], why) << line.dump();
  shot("4-failed");
  EXPECT_TRUE(until("return [...document.querySelectorAll('.ov-line.is-untranslated .ov-secondary')].some(s => "
                    "!s.hidden && s.textContent === " + json(why).dump() + ")", 30s, "overlay"))
      << overlay_lines().dump();
  shot("4-failed-overlay", "overlay");
  // The service's answer was taken as it is: never asked again for the same text.
  EXPECT_EQ(log_lines_with({"Cloud MT retry attempt"}), std::vector<std::string>{}) << asked_->dump();
  EXPECT_FALSE(log_lines_with({"Cloud MT request failed (attempt 1)"}).empty()) << apps_->log_text();
  quit(app);
}

// Speech the recognizer is too unsure of (speech played backwards on the game's lane, Russian as
// espeak-ng says it): no words are shown for it; its utterance ends in a line of its own that says
// speech was heard but not clearly enough to show, in the window and the overlay, and stays there
// as the game's other lines do.
TEST_F(LinesThatStayUntranslated, SpeechTooUnsureToShowEndsInALineSayingSoWithoutWords) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("unsure");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("en", "en", "ru", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<stdfs::path> wavs;
  for (const auto& [language, text] : {std::pair{"ru", "Держись рядом со мной, я тебя вылечу."},
                                       std::pair{"de", "Bleib bei mir, ich heile dich."}}) {
    const stdfs::path wav = espeak_wav(language, text, language);
    const stdfs::path backwards = wav.parent_path() / (std::string(language) + "-backwards.wav");
    ASSERT_EQ(sox({wav, backwards}, "reverse"), "");
    wavs.push_back(backwards);
    wavs.push_back(wav);
  }
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  keep_toasts();
  const std::string unsure = "Speech heard, but not clearly enough to show";
  const std::string complete = "return document.querySelectorAll('.history-entry.from-desktop[data-status=complete]').length";
  const auto complete_now = [&] {
    const json n = eval(complete);
    return n.is_number_integer() ? n.get<int>() : -1;
  };
  // The game's finished lines that say so, in the window and in the overlay.
  const std::string notices = "return [...document.querySelectorAll('.history-entry.from-desktop[data-status=complete]')]"
                              ".filter(e => e.querySelector('.translated.is-unheard')?.textContent === " +
                              json(unsure).dump() + ").length";
  const std::string overlay_notices = "return [...document.querySelectorAll('.ov-line.is-unheard .ov-primary')]"
                                      ".filter(p => !p.hidden && p.textContent === " + json(unsure).dump() + ").length";
  bool gated = false;
  for (const auto& wav : wavs) {
    SCOPED_TRACE(wav.filename().string());
    const int lines = complete_now();
    ASSERT_GE(lines, 0);
    const std::size_t before = gated_in_log();
    const int notices_before = eval_as<int>(notices);
    ASSERT_FALSE(play_for_hearing(kGameSink, wav).empty());
    // Until the game's lane has ended the clip in a line (the clip's whole utterance heard, or its
    // final gated).
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end && !ended;
         std::this_thread::sleep_for(100ms)) {
      ended = (complete_now() > lines && heard_and_shown()) || eval_as<int>(notices) > notices_before;
    }
    ASSERT_TRUE(ended) << "the clip ended in no line: " << game_lines().dump() << "\n"
                       << json(log_lines_with({"[CONF-GATE]", "too unsure"})).dump();
    if (gated_in_log() == before) continue;  // heard well enough: a line in words
    // A live line shown before the gate held the final back stays as a line that says why (the
    // held-back case below): this clip was not one heard without words.
    if (eval_as<int>(notices) == notices_before) continue;
    gated = true;
    const json line = game_lines().back();
    std::printf("[both-ways] speech not made out: %s\n", line.dump().c_str());
    EXPECT_EQ(line["shown"], unsure) << line.dump();
    EXPECT_EQ(line["original"], nullptr) << "no words of it: " << line.dump();
    EXPECT_EQ(line["note"], nullptr) << "said once: " << line.dump();
    EXPECT_EQ(complete_now(), lines + 1) << "one line: " << game_lines().dump();
    shot("4-unsure");
    EXPECT_TRUE(until(overlay_notices + " > 0", 30s, "overlay")) << overlay_lines().dump();
    shot("4-unsure-overlay", "overlay");
    EXPECT_FALSE(log_lines_with({"was too unsure to show; its line says that speech was heard"}).empty())
        << apps_->log_text();
    // The line stays: no notice that goes by itself stands for it.
    EXPECT_EQ(toasts().dump().find(unsure), std::string::npos) << toasts().dump();
    break;
  }
  std::printf("[both-ways] gated finals: %s\n", json(log_lines_with({"[CONF-GATE]"})).dump().c_str());
  EXPECT_TRUE(gated) << "none of the clips was too unsure to show: " << game_lines().dump();
  quit(app);
}

// A callout the recognizer writes as filler only (whisper-tiny told the game lane's German writes
// "Hm." or "Thank you." for some of espeak-ng's short calls in the game's output): speech was
// heard, so its utterance ends in a line of its own that says so, without words, as a final too
// unsure to show does (or, where its live line was showing, that line ends as heard, saying why);
// it is not dropped as noise.
TEST_F(LinesThatStayUntranslated, ACalloutHeardAsFillerEndsInALineSayingSpeechWasHeard) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("filler");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("en", "en", "de", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<stdfs::path> wavs;
  for (const auto& [language, text] : {std::pair{"de", "Hm, hm."}, std::pair{"en", "Thank you!"},
                                       std::pair{"de", "Mhm."}, std::pair{"en", "Thanks for watching!"},
                                       std::pair{"de", "Hm."}, std::pair{"en", "Thank you."}})
    wavs.push_back(espeak_wav(language, text, "filler-" + std::to_string(wavs.size())));
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  keep_toasts();
  const std::string unsure = "Speech heard, but not clearly enough to show";
  const std::string complete = "return document.querySelectorAll('.history-entry.from-desktop[data-status=complete]').length";
  const std::string notices = "return [...document.querySelectorAll('.history-entry.from-desktop[data-status=complete]')]"
                              ".filter(e => e.querySelector('.translated.is-unheard')?.textContent === " +
                              json(unsure).dump() + ").length";
  const std::string filler_log = "held only captions or filler; its line says that speech was heard";
  bool heard_as_filler = false;
  for (const auto& wav : wavs) {
    SCOPED_TRACE(wav.filename().string());
    const int lines = eval_as<int>(complete);
    const std::size_t fillers = log_lines_with({filler_log}).size();
    const int notices_before = eval_as<int>(notices);
    ASSERT_FALSE(play_for_hearing(kGameSink, wav).empty());
    // Until the clip has ended in a line: its words, or the notice.
    ASSERT_TRUE(until(complete + " > " + std::to_string(lines) + " && (" + std::string("(() => { ") +
                          "const d = [...document.querySelectorAll('.history-entry.from-desktop')]; " +
                          "return d.every(e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending') })())",
                      120s))
        << "the clip ended in no line: " << game_lines().dump() << "\n"
        << json(log_lines_with({"[CONF-GATE]", "[ASR-MT]", "[ASR]"})).dump();
    if (log_lines_with({filler_log}).size() == fillers) continue;  // heard as words, or gated
    // A live line already showing ends as heard, untranslated, saying why, as one held back does.
    const std::string held_note = "Not translated: Kavrel did not hear this clearly enough";
    const json line = game_lines().back();
    std::printf("[both-ways] a callout heard as filler: %s\n", line.dump().c_str());
    EXPECT_EQ(eval_as<int>(complete), lines + 1) << "one line: " << game_lines().dump();
    heard_as_filler = true;
    if (line["note"] != held_note) {
      ASSERT_TRUE(until(notices + " > " + std::to_string(notices_before), 30s)) << game_lines().dump();
      EXPECT_EQ(game_lines().back()["shown"], unsure) << game_lines().dump();
      EXPECT_EQ(game_lines().back()["original"], nullptr) << "no words of it: " << game_lines().dump();
    }
    shot("6-filler");
    break;
  }
  EXPECT_TRUE(heard_as_filler) << "none of the clips was heard as filler: " << game_lines().dump() << "\n"
                               << json(log_lines_with({"[CONF-GATE]", "[ASR-MT]"})).dump();
  quit(app);
}

// A short callout played into the game's output, in the game lane's German: the lane ends it in
// a line, here in words (a short callout is judged by what a callout can show, not by a sentence's
// measures, which held back whisper-tiny's words of this one).
TEST_F(LinesThatStayUntranslated, AShortCalloutInTheGamesOutputIsALine) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("callout");
  ASSERT_FALSE(HasFatalFailure());
  json line;
  ASSERT_NO_FATAL_FAILURE(hear_one_callout("Achtung, Granate!", "de-callout", line));
  std::printf("[both-ways] a short callout: %s\n", line.dump().c_str());
  EXPECT_EQ(line["langs"], "German → English") << line.dump();
  EXPECT_NE(line["shown"], "Speech heard, but not clearly enough to show") << "shown in words: " << line.dump();
  EXPECT_THAT(line["shown"].get<std::string>(), ::testing::Not(::testing::IsEmpty())) << line.dump();
  shot("5-short-callout");
  shot("5-short-callout-overlay", "overlay");
  quit(app);
}

// The player's own lines typed into the main window's text box with the real keyboard, the stand-in
// translating each ("[<target>] <text>") but holding the first until the test lets it go, and
// failing a line that asks for it: nothing typed is lost, while a line is translated or after.
class TypedLines : public BothWays {
 protected:
  // The texts the stand-in was asked to translate, and the gate that holds the first answer.
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> asked;
  };

  void SetUp() override {
    BothWays::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    namespace tr = devcloud::translate_routes;
    local_cloud_->server().route("POST", tr::kTranslatePath, [held = held_](const devcloud::Request& r) {
      const json body = json::parse(r.body, nullptr, false);
      const std::string text = body.is_object() ? body.value("text", "") : "";
      const std::string target = body.is_object() ? body.value("target_lang", "") : "";
      std::unique_lock lock(held->m);
      held->asked.push_back(text);
      // Bounded, so that a test that stops early leaves no request hanging.
      if (held->asked.size() == 1) held->cv.wait_for(lock, 90s, [&] { return held->open; });
      if (text.find("fail") != std::string::npos)
        return devcloud::json_response(
            500, R"({"detail":{"code":"TRANSLATION_FAILED","message":"the translation model failed on this text"}})");
      return tr::translation("[" + target + "] " + text, R"({"processing_mode":"nmt"})");
    });
  }
  void TearDown() override {
    let_the_first_go();
    BothWays::TearDown();
  }
  void let_the_first_go() {
    {
      std::lock_guard lock(held_->m);
      held_->open = true;
    }
    held_->cv.notify_all();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(held_->m);
    return held_->asked;
  }

  // Puts the pointer on the text box and clicks, as the player does before typing (near its left
  // end, and with the notices put away: they stand over the box's right part).
  void click_into_the_text_box() {
    eval("for (const b of document.querySelectorAll('.toast-dismiss')) b.click(); return true");
    ASSERT_TRUE(until("return document.querySelectorAll('.toast').length === 0", 10s));
    const std::string info = kavrel::test::run_tool("xwininfo -name 'Kavrel' 2>&1");
    auto field = [&](const std::string& key) {
      const auto at = info.find(key);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
    };
    const int x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
    ASSERT_GE(x, 0) << info;
    // Scrolled into view first, as the player scrolls to it where the conversation is long.
    const json at = eval("const box = document.querySelector('.text-input'); box.scrollIntoView({block: 'center'}); "
                         "const r = box.getBoundingClientRect(); "
                         "return [Math.round(r.left + 24), Math.round(r.top + r.height / 2)]");
    ASSERT_TRUE(at.is_array()) << at.dump();
    const std::string clicked = kavrel::test::run_tool("xdotool mousemove " + std::to_string(x + at[0].get<int>()) + " " +
                                                       std::to_string(y + at[1].get<int>()) + " click 1 2>&1");
    ASSERT_TRUE(until("return document.activeElement === document.querySelector('.text-input')", 10s))
        << info << "\nat " << at.dump() << ": " << clicked << "\n"
        << eval("const p = " + at.dump() + "; const e = document.elementFromPoint(p[0], p[1]); return [document.activeElement?.outerHTML?.slice(0, 80), innerWidth, innerHeight, e?.outerHTML?.slice(0, 200)]").dump();
  }
  static void keys(const std::string& xdotool) { kavrel::test::run_tool(xdotool + " 2>&1"); }

  // The typed lines as the conversation shows them: status, text shown, the original under it and a note.
  json typed_lines() {
    return eval(R"(return [...document.querySelectorAll('.history-entry.from-text')].map(e => ({
        status: e.dataset.status,
        shown: e.querySelector('.translated')?.textContent ?? null,
        original: e.querySelector('.original')?.textContent ?? null,
        note: e.querySelector('.untranslated-note')?.textContent ?? null})))");
  }
  std::string box() { return eval_as<std::string>("return document.querySelector('.text-input').value"); }

  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

TEST_F(TypedLines, WhatIsTypedWhileALineIsTranslatedStaysInTheBoxAndEveryLineIsTranslated) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("typed");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("en", "en", "de", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  // (The first sign-in's hint may have opened the screen translation settings.)
  click(".nav-item[data-page=translate]");
  ASSERT_TRUE(until("const b = document.querySelector('.translation-page .text-input'); return !!b && b.offsetParent !== null"));
  click_into_the_text_box();
  ASSERT_FALSE(HasFatalFailure());

  // A line sent with Enter, and the next typed at once while the first is still being translated
  // (the stand-in holds it): the box keeps every key of the next line.
  keys("xdotool type --delay 20 'We need one more player' && xdotool key Return && "
       "xdotool type --delay 20 'We push now'");
  for (auto end = std::chrono::steady_clock::now() + 60s; asked().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(asked(), std::vector<std::string>{"We need one more player"}) << apps_->log_text();
  EXPECT_TRUE(until("return document.querySelector('.text-input').value === 'We push now'", 10s)) << box();
  // The sent line is in the conversation already, as typed; its translation does not come (the
  // stand-in holds it), and within a few seconds the line says so instead of waiting without end.
  EXPECT_TRUE(until("const l = document.querySelector('.history-entry.from-text'); "
                    "return l?.querySelector('.translated').textContent === 'We need one more player'", 10s))
      << typed_lines().dump();
  shot("5-typed-while-translating");
  EXPECT_TRUE(until("const l = document.querySelector('.history-entry.from-text'); return l?.dataset.status === 'complete' && "
                    "l.querySelector('.untranslated-note')?.textContent === 'Not translated: the translation took too long'",
                    10s))
      << typed_lines().dump();
  shot("5-typed-too-long");

  // Its translation comes after all: the line shows it instead, and the box still holds what was
  // typed meanwhile.
  let_the_first_go();
  ASSERT_TRUE(until("const l = document.querySelector('.history-entry.from-text'); return !l.querySelector('.untranslated-note') && "
                    "l.querySelector('.translated').textContent.endsWith('] We need one more player')", 30s))
      << typed_lines().dump() << apps_->log_text();
  EXPECT_EQ(box(), "We push now");

  // Enter, and the next line typed within a blink of it; then a line the stand-in fails on.
  keys("xdotool key Return && xdotool type --delay 20 'Stay together' && xdotool key Return && "
       "xdotool type --delay 20 'please fail this' && xdotool key Return");
  ASSERT_TRUE(until("const l = [...document.querySelectorAll('.history-entry.from-text')]; "
                    "return l.length === 4 && l.every(e => e.dataset.status === 'complete')", 60s))
      << typed_lines().dump() << apps_->log_text();
  const json lines = typed_lines();
  std::printf("[both-ways] typed lines: %s\n", lines.dump().c_str());
  const std::vector<std::string> typed = {"We need one more player", "We push now", "Stay together"};
  ASSERT_EQ(lines.size(), 4U) << lines.dump();
  for (std::size_t i = 0; i < typed.size(); ++i) {
    SCOPED_TRACE(typed[i]);
    // Into the others' German, the line as typed under it.
    EXPECT_THAT(lines[i]["shown"].get<std::string>(), ::testing::EndsWith("] " + typed[i])) << lines.dump();
    EXPECT_EQ(lines[i]["original"], typed[i]) << lines.dump();
    EXPECT_EQ(lines[i]["note"], nullptr) << lines.dump();
  }
  // The failed line stays as typed and says that its translation failed.
  EXPECT_EQ(lines[3]["shown"], "please fail this") << lines.dump();
  EXPECT_EQ(lines[3]["note"], "Not translated: the translation failed on this line") << lines.dump();
  EXPECT_EQ(box(), "");
  std::vector<std::string> sent = asked();
  std::erase_if(sent, [](const std::string& t) { return t == "please fail this"; });
  EXPECT_EQ(sent, typed);
  shot("5-typed-lines");
  quit(app);
}

// While the game's speech goes on, the main window's live line shows the words heard so far, as the
// overlay does, and says that their translation is on its way (here none comes: the stand-in
// refuses Spanish into Japanese and no model here translates it).
class LiveLine : public BothWays {};

TEST_F(LiveLine, WhileTheGameSpeaksTheWindowShowsTheWordsHeardSoFar) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("live");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("ja", "en", "es", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  // Long enough for the recognizer to show what it heard before the sentence ends.
  const stdfs::path wav = espeak_wav("es", "El equipo enemigo está en el puente, vamos todos juntos por la izquierda "
                                           "ahora mismo y después volvemos a la base.", "es-long");
  ASSERT_FALSE(HasFailure());
  const std::string live = R"(const l = [...document.querySelectorAll('.history-entry.from-desktop.is-streaming')].at(-1);
      return l ? {id: l.dataset.id, shown: l.querySelector('.translated')?.textContent ?? null,
                  waiting: l.querySelector('.waiting-note')?.textContent ?? null,
                  pill: l.querySelector('.live-pill')?.textContent ?? null} : null)";
  const std::string interim = "return [...document.querySelectorAll('.ov-line.is-interim .ov-primary')].map(p => p.textContent)";
  json seen = json::array();
  bool pictured = false;
  ASSERT_FALSE(play_for_hearing(kGameSink, wav).empty());
  // The live line is watched until the game's lane has heard the sentence to its end.
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    const json line = eval(live);
    if (line.is_object()) {
      seen.push_back(line);
      if (!pictured && line["waiting"].is_string()) {
        shot("6-live-line");
        shot("6-live-line-overlay", "overlay");
        std::printf("[both-ways] the overlay's interim line then: %s\n", eval(interim, "overlay").dump().c_str());
        pictured = true;
      }
    }
    if (heard_to_its_end()) break;
  }
  std::printf("[both-ways] the live line as it was seen: %s\n", seen.dump().c_str());
  EXPECT_TRUE(until_heard(10s)) << game_lines().dump();
  ASSERT_FALSE(seen.empty()) << "no live line was seen: " << game_lines().dump() << "\n" << apps_->log_text();
  for (const json& line : seen) {
    // The words heard, never the waiting text alone; the waiting text under them.
    ASSERT_TRUE(line["shown"].is_string()) << line.dump();
    EXPECT_THAT(line["shown"].get<std::string>(), ::testing::Not(::testing::IsEmpty())) << line.dump();
    EXPECT_NE(line["shown"], "Waiting for translation…") << line.dump();
    EXPECT_EQ(line["waiting"], "Waiting for translation…") << line.dump();
    EXPECT_EQ(line["pill"], "Live") << line.dump();
  }
  EXPECT_TRUE(pictured);
  // The line shown while it was heard is the line then shown as heard to its end: the same line,
  // finished in place, holding at least the words it showed while it was heard. (Which words the
  // small recognizer of the test spells alike in both is not judged.)
  ASSERT_TRUE(until("return [...document.querySelectorAll('.history-entry.from-desktop')].some(e => "
                    "e.dataset.status === 'complete')", 60s))
      << game_lines().dump();
  const std::string live_id = seen.front()["id"].get<std::string>();
  const json finished_line = eval("const e = [...document.querySelectorAll('.history-entry.from-desktop')].find(e => "
                                  "e.dataset.id === " + json(live_id).dump() + "); return e ? {status: e.dataset.status, "
                                  "streaming: e.classList.contains('is-streaming'), "
                                  "shown: e.querySelector('.translated')?.textContent ?? null} : null");
  std::printf("[both-ways] the live line once heard: %s\n", finished_line.dump().c_str());
  ASSERT_TRUE(finished_line.is_object()) << live_id << " / " << game_lines().dump();
  EXPECT_EQ(finished_line["status"], "complete") << finished_line.dump();
  EXPECT_EQ(finished_line["streaming"], false) << finished_line.dump();
  ASSERT_TRUE(finished_line["shown"].is_string()) << finished_line.dump();
  EXPECT_GE(ascii_words(finished_line["shown"].get<std::string>()).size(),
            ascii_words(seen.front()["shown"].get<std::string>()).size())
      << finished_line.dump() << " / " << seen.dump();
  quit(app);
}

// A final the confidence gate holds back after its interim line was shown: the line stays as it was
// heard and says why it has no translation, in the window and in the overlay; the gate's words
// never replace it, and a preview translation the line showed while it was heard (made for earlier
// words) does not stay as its translation. (Speech that turns into the same speech played
// backwards, on the game's lane: the recognizer shows what it heard of the start and is too unsure
// of the whole.)
TEST_F(LinesThatStayUntranslated, AFinalHeldBackAfterItsInterimLeavesTheLineSayingWhy) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("held-back");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("en", "en", "ru", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<stdfs::path> wavs;
  for (const auto& [language, text] : {std::pair{"ru", "Держись рядом со мной, я тебя вылечу, а потом мы пойдём вместе."},
                                       std::pair{"de", "Bleib bei mir, ich heile dich, und dann gehen wir zusammen weiter."}}) {
    const stdfs::path wav = espeak_wav(language, text, language);
    const stdfs::path turned = wav.parent_path() / (std::string(language) + "-then-backwards.wav");
    // The sentence's start as said, then the whole sentence backwards, without a pause between.
    const stdfs::path start = wav.parent_path() / (std::string(language) + "-start.wav");
    const stdfs::path back = wav.parent_path() / (std::string(language) + "-back.wav");
    ASSERT_EQ(sox({wav, start}, "trim 0 2.2"), "");
    ASSERT_EQ(sox({wav, back}, "reverse"), "");
    ASSERT_EQ(sox({start, back, turned}), "");
    wavs.push_back(turned);
  }
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  keep_toasts();
  const std::string why = "Not translated: Kavrel did not hear this clearly enough";
  {
    // The engine's events of a held-back final after an interim that already had its preview
    // translation, as the windows receive them (the recognizer, under load, may show no interim
    // before such a final: the speech below then leaves the case out): the window and the overlay
    // show the line as heard, saying why, and never the preview as its translation.
    const json interim = {{"message", {{"id", "stream-1-held-preview"}, {"utteranceId", "stream-1-held-preview"},
                                       {"timestamp", 1}, {"originalText", "Das Leben von mir ist heilig"},
                                       {"originalLanguage", "de"}, {"translatedText", "Life by me"},
                                       {"targetLanguage", "en"}, {"isFinal", false}, {"asrFinal", false},
                                       {"source", "desktop"}}}};
    const json closing = {{"stream_id", 1}, {"message_id", "stream-1-held-preview"}, {"held_back", true}};
    for (const auto& [name, payload] : {std::pair{"translation-result", interim},
                                        std::pair{"finalize-current-messages", closing}}) {
      ASSERT_EQ(eval("return await window.__KAVREL_IPC__.invoke('plugin:event|emit', {event: " + json(name).dump() +
                     ", payload: " + payload.dump() + "}) === null"),
                json(true));
      if (std::string_view(name) == "translation-result") {
        ASSERT_TRUE(until("return !!document.querySelector('.history-entry[data-id=\"stream-1-held-preview\"]')", 30s));
      }
    }
    const std::string line = "document.querySelector('.history-entry[data-id=\"stream-1-held-preview\"]')";
    EXPECT_TRUE(until("const e = " + line + "; return !!e && e.dataset.status === 'complete' && "
                      "e.querySelector('.untranslated-note')?.textContent === " + json(why).dump() +
                      " && !e.querySelector('.translated:not(.placeholder)') && !e.innerText.includes('Life by me')", 30s))
        << game_lines().dump();
    EXPECT_TRUE(until("return [...document.querySelectorAll('.ov-line')].some(l => l.querySelector('.ov-primary')"
                      "?.textContent === 'Das Leben von mir ist heilig' && l.querySelector('.ov-secondary')?.textContent === " +
                      json(why).dump() + ") && !document.body.innerText.includes('Life by me')", 30s, "overlay"))
        << overlay_lines().dump();
    shot("4-held-back-after-preview");
    shot("4-held-back-after-preview-overlay", "overlay");
  }
  // The page's results and closings in the order they came, to tell which lines the held-back
  // final left open and which of those showed a preview translation.
  eval(R"(window.__lines = [];
      window.__KAVREL_IPC__.listen('translation-result', e => { const m = e.payload?.message;
        if (m) window.__lines.push({id: m.id, final: !!m.isFinal, held: m.translationError === 'held_back',
                                    text: m.translatedText || ''}); });
      window.__KAVREL_IPC__.listen('finalize-current-messages', e => window.__lines.push({closed: e.payload}));
      return true)");
  // Of each held-back closing since `from`: the lines it found open (their last result was not a
  // final, or the final the held-back final gave them, as heard) and the preview translations they
  // had shown.
  const std::string held_lines = R"(const seen = window.__lines; const out = [];
      seen.forEach((c, at) => { if (at < from || !c.closed?.held_back || !c.closed.message_id) return;
        const id = c.closed.message_id; const last = new Map();
        for (const r of seen.slice(0, at)) if (r.id === id || r.id?.startsWith(id + '-seg-')) {
          const l = last.get(r.id) || {previews: []};
          l.final = r.final && !r.held; if (!r.final && r.text) l.previews.push(r.text);
          last.set(r.id, l); }
        for (const [line, l] of last) if (!l.final) out.push({id: line, previews: l.previews}); });
      return out)";
  const std::string streaming = "return [...document.querySelectorAll('.history-entry.from-desktop.is-streaming')]"
                                ".map(e => e.dataset.id)";
  bool after_interim = false;
  bool after_preview = false;
  for (int round = 0; round < 3 && !after_interim; ++round) {
    for (const auto& wav : wavs) {
      SCOPED_TRACE(wav.filename().string());
      const std::size_t before = gated_in_log();
      const json lines_so_far = eval("return window.__lines.length");
      ASSERT_TRUE(lines_so_far.is_number_unsigned()) << lines_so_far.dump();
      const std::size_t from = lines_so_far.get<std::size_t>();
      ASSERT_FALSE(play_for_hearing(kGameSink, wav).empty());
      bool gated = false;
      std::set<std::string> shown;  // the live lines seen while it was heard
      for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(100ms)) {
        const json live = eval(streaming);
        for (const json& id : live)
          if (id.is_string()) shown.insert(id.get<std::string>());
        gated = gated || gated_in_log() > before;
        // Once the game's lane has heard the clip to its end (the log says which final the gate held
        // back), until the page has no live line left.
        if ((gated || heard_to_its_end()) && live.is_array() && live.empty()) break;
      }
      const json open = eval("const from = " + std::to_string(from) + "; " + held_lines);
      std::printf("[both-ways] %s: gated %zu, live lines %s, closings %s, lines left open %s\n",
                  wav.filename().string().c_str(), gated_in_log() - before, json(shown).dump().c_str(),
                  eval("return window.__lines.slice(" + std::to_string(from) + ").filter(c => c.closed)").dump().c_str(),
                  open.dump().c_str());
      if (!open.is_array() || open.empty()) continue;
      after_interim = true;
      json ids = json::array();
      json previews = json::array();
      for (const json& l : open) {
        ids.push_back(l["id"]);
        for (const json& p : l["previews"]) previews.push_back(p);
      }
      if (!previews.empty()) after_preview = true;
      // Each has its final for the host: as heard, untranslated, or its translation the patcher
      // delivers for words already shown.
      EXPECT_TRUE(until("const ids = " + ids.dump() + "; return ids.every(id => window.__lines.some(r => r.id === id && r.final))",
                        30s))
          << eval("return window.__lines").dump();
      // Each line the held-back final left open: finished, as heard, with why it is not translated.
      const std::string line = "[...document.querySelectorAll('.history-entry.from-desktop')].filter(e => " +
                               ids.dump() + ".includes(e.dataset.id))";
      const std::string said = "return " + line + ".length === " + std::to_string(ids.size()) + " && " + line +
                               ".every(e => e.dataset.status === 'complete' && !e.querySelector('.translated:not(.placeholder)') "
                               "&& e.querySelector('.untranslated-note')?.textContent === " + json(why).dump() + ")";
      EXPECT_TRUE(until(said, 30s)) << game_lines().dump() << "\n" << open.dump() << "\n"
                                    << json(log_lines_with({"[CONF-GATE]", "Finalize marker"})).dump();
      shot(previews.empty() ? "4-held-back" : "4-held-back-after-a-preview");
      EXPECT_TRUE(until("return [...document.querySelectorAll('.ov-line.is-untranslated .ov-secondary')].some(s => "
                        "!s.hidden && s.textContent === " + json(why).dump() + ")", 30s, "overlay"))
          << overlay_lines().dump();
      EXPECT_TRUE(until("return [...document.querySelectorAll('.ov-line.is-interim')].length === 0", 30s, "overlay"))
          << overlay_lines().dump();
      // No preview of those lines stands anywhere as a translation.
      for (const json& l : overlay_lines())
        for (const json& p : previews) EXPECT_NE(l["primary"], p) << overlay_lines().dump();
      for (const json& l : game_lines()) {
        if (l["placeholder"].get<bool>()) continue;
        for (const json& p : previews) EXPECT_NE(l["shown"], p) << game_lines().dump();
      }
      shot(previews.empty() ? "4-held-back-overlay" : "4-held-back-after-a-preview-overlay", "overlay");
      break;
    }
  }
  std::printf("[both-ways] gated finals: %s\n", json(log_lines_with({"[CONF-GATE]"})).dump().c_str());
  const json heard = after_interim ? json() : game_lines();
  quit(app);
  // On a busy machine the recognizer may show no live line of these clips before their final (it
  // skips interims it has no time for): then the case this test is about did not arise.
  if (!after_interim) GTEST_SKIP() << "no final was held back after its line was shown: " << heard.dump();
  if (after_interim && !after_preview) std::printf("[both-ways] the line held back had shown no preview translation\n");
}

// What the player is told in words: a damaged screen translation set-up is kept aside and said so,
// and Start works with the defaults; the close button while a session runs says that it runs.
class InWords : public LinesThatStayUntranslated {};

TEST_F(InWords, ADamagedChatSetUpIsKeptAsideAndTheCloseQuestionSaysASessionRuns) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const stdfs::path data = dir() / "data" / "kavrel";
  stdfs::create_directories(data);
  std::ofstream(data / "chat-ocr.json") << "null";
  const pid_t app = start_app("in-words");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("en", "en", "de", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  keep_toasts();

  // Settings > Screen translation: no record's error, Start can be pressed, the notice says what happened.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=screen]");
  ASSERT_TRUE(until("return !!document.querySelector('[data-config=none]')", 30s))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  const std::string panel = eval_as<std::string>("return document.querySelector('.kv-settings-content').innerText");
  EXPECT_THAT(panel, ::testing::Not(::testing::HasSubstr("SavedChatOcr"))) << panel;
  EXPECT_THAT(panel, ::testing::Not(::testing::HasSubstr("invalid type"))) << panel;
  // Start is not greyed out for the file (only where this build cannot read the screen, with its reason).
  EXPECT_EQ(eval("const b = [...document.querySelectorAll('.kv-settings-content button')].find(b => "
                 "b.textContent === 'Start screen translation'); return !!b && (!b.disabled || b.dataset.unavailable === 'true')"),
            json(true));
  const std::string told = "Your saved screen translation set-up could not be read";
  EXPECT_TRUE(until("return window.__toasts.some(t => t.includes(" + json(told).dump() + "))", 30s)) << toasts().dump();
  shot("7-chat-set-up-kept-aside");
  std::vector<stdfs::path> aside;
  for (const auto& e : stdfs::directory_iterator(data))
    if (e.path().filename().string().starts_with("chat-ocr.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_FALSE(stdfs::exists(data / "chat-ocr.json"));
  EXPECT_THAT(toasts().dump(), ::testing::HasSubstr(aside[0].filename().string())) << toasts().dump();
  EXPECT_FALSE(log_lines_with({"chat-ocr.json", "kept aside"}).empty()) << apps_->log_text();

  // The window's close button while translating: the question says that a session runs.
  click(".nav-item[data-page=translate]");
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  click(".window-control.close");
  ASSERT_TRUE(until("return !!document.querySelector('.dialog .close-dialog-body')", 10s));
  const json dialog = eval("const d = document.querySelector('.dialog'); return {body: d.querySelector('.close-dialog-body')"
                           ".textContent, keep: d.querySelector('[data-action=minimize]')?.textContent ?? "
                           "[...d.querySelectorAll('button')].map(b => b.textContent).join('|')}");
  std::printf("[both-ways] the close question while translating: %s\n", dialog.dump().c_str());
  EXPECT_THAT(dialog["body"].get<std::string>(), ::testing::HasSubstr("Kavrel is translating right now")) << dialog.dump();
  EXPECT_THAT(dialog["keep"].get<std::string>(), ::testing::HasSubstr("Keep translating")) << dialog.dump();
  // Pictured once it has faded in.
  EXPECT_TRUE(until("const b = document.querySelector('.dialog-backdrop'); return !!b && b.getAnimations({subtree: true})"
                    ".every(a => a.playState === 'finished') && getComputedStyle(b).opacity === '1'", 10s));
  shot("7-close-while-translating");
  eval("[...document.querySelectorAll('.dialog button')].find(b => b.textContent === 'Cancel').click(); return true");
  ASSERT_TRUE(until("return !document.querySelector('.dialog')", 10s));
  EXPECT_TRUE(until("return document.querySelector('.start-btn').classList.contains('is-running')"));
  quit(app);
}

// A first day: no translator on this computer when the session starts; the game's chat box in a
// window of its own, in German, and the OCR models where the resource manager installs them.
class FirstTranslator : public BothWays {
 protected:
  // Where the chat box stands on the display, away from the main window (moved aside).
  static constexpr int kChatX = 460;
  static constexpr int kChatY = 704;

  void SetUp() override {
    BothWays::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const stdfs::path models = dir() / "data" / "kavrel" / "content" / "screen" / "text";
    stdfs::create_directories(models);
    stdfs::copy(kavrel::test::ocr_model_dir(), models, stdfs::copy_options::recursive);
    stdfs::create_directories(dir() / "chat");
    auto chat = ChatWindow::open(dir() / "chat", kChatX, kChatY, {"[12:01] Mira: Wir gewinnen das Spiel heute"});
    ASSERT_TRUE(chat) << chat.error();
    chat_.emplace(std::move(*chat));
  }
  void TearDown() override {
    BothWays::TearDown();
    chat_.reset();
  }

  // The screen-chat run on the chat box, into English; the page keeps its updates.
  void read_chat() {
    const json moved = invoke("plugin:window|set_position", json{{"label", "main"}, {"x", -300}, {"y", 0}});
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    ASSERT_TRUE(eval(R"(window.__ocrUpdates = [];
        window.__KAVREL_IPC__.listen('auto-ocr-update', e => window.__ocrUpdates.push(e.payload));
        return true)").get<bool>());
    const json area{{"x", kChatX}, {"y", kChatY}, {"width", ChatWindow::kWidth}, {"height", ChatWindow::kHeight}};
    const json config{{"monitorIndex", 0}, {"region", area},  {"intervalMs", 500}, {"targetLanguage", "en"},
                      {"translate", true}, {"mode", "chat"}, {"output", "app"}};
    const json started = invoke("auto_ocr_start", json{{"config", config}});
    ASSERT_TRUE(started.contains("ok")) << started.dump() << apps_->log_text();
  }
  // The chat lines the run has settled so far: what it read, its translation and their status.
  json chat_results() {
    return eval(R"(const byId = new Map();
        for (const u of window.__ocrUpdates) for (const b of (u.batches ?? [])) {
          const s = b?.result?.translationStatus;
          if (s && s !== 'pending' && s !== 'translating')
            byId.set(u.sessionId + '/' + b.id, {ocr: b.result.ocrText, translated: b.result.translatedText ?? null,
                                                status: s});
        }
        return [...byId.values()])");
  }

  std::optional<ChatWindow> chat_;
};

TEST_F(FirstTranslator, ATranslatorDownloadedMidSessionTranslatesTheNextSpokenAndChatLineOnThisComputer) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("first-translator");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("en", "en", "de", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<stdfs::path> wavs = german_wavs();
  ASSERT_FALSE(HasFailure());

  // The recognizer alone: the session starts with no translator on this computer.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  install_models({std::string(kRecognizerId)}, 240s);
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=translate]");
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_THAT(apps_->log_text(), ::testing::Not(::testing::HasSubstr("MT model configured")));

  // The translator into English, downloaded while the session runs: it loads as it is installed.
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  install_models({"mt/t5-into-english"}, 240s);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_for_log("MT model configured: FLAN-T5 base (into English)", 120s)) << apps_->log_text();
  shot("6-translator-installed");
  click(".nav-item[data-page=translate]");
  EXPECT_TRUE(eval_as<bool>("return document.querySelector('.start-btn').classList.contains('is-running')"));

  // The stand-in stops: nothing answers on its address any more.
  local_cloud_->stop();

  // The next line of the game comes out in English, translated here.
  std::string shown;
  for (int round = 0; round < 2 && shown.empty(); ++round) {
    for (const auto& wav : wavs) {
      if (!hear_a_new_game_line(wav)) continue;
      const json line = game_lines().back();
      std::printf("[both-ways] first translator, spoken: %s\n", line.dump().c_str());
      // A misheard sentence whose translation the translator here did not stand behind shows what
      // was heard: the next sentence judges.
      if (line["note"] == json(kNotSureNote)) continue;
      EXPECT_EQ(line["note"], nullptr) << line.dump();
      EXPECT_EQ(line["placeholder"], false) << line.dump();
      const std::string text = line["shown"].is_string() ? line["shown"].get<std::string>() : "";
      if (reads_as_english(text)) {
        shown = text;
        break;
      }
    }
  }
  shot("6-spoken-translated");
  ASSERT_FALSE(shown.empty()) << game_lines().dump() << "\n" << apps_->log_text();
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr("Fallback to local MT successful"));
  // The pickers' note says where the lines go now, and why: this computer, not the stopped service.
  const json note = expect_pair("de", "en", "service_not_answering");
  EXPECT_EQ(note.value("text", ""),
            "German → English: the Kavrel cloud service is not answering: translated on this computer")
      << note.dump();

  // The next line of the screen chat: read, and translated here as well.
  read_chat();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(until("return window.__ocrUpdates.some(u => (u.batches ?? []).some(b => "
                    "b?.result?.translationStatus === 'ok'))",
                    120s))
      << chat_results().dump() << "\n" << apps_->log_text();
  const json chat = chat_results();
  std::printf("[both-ways] first translator, screen chat: %s\n", chat.dump().c_str());
  ASSERT_FALSE(chat.empty());
  const json first = chat.front();
  EXPECT_EQ(first.value("status", ""), "ok") << chat.dump();
  EXPECT_THAT(first.value("ocr", ""), ::testing::HasSubstr("Spiel")) << chat.dump();
  EXPECT_TRUE(reads_as_english(first.value("translated", ""))) << chat.dump();
  shot("6-chat-translated");
  const json stopped = invoke("auto_ocr_stop", json::object());
  EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_TRUE(eval_as<bool>("return document.querySelector('.start-btn').classList.contains('is-running')"))
      << "the session did not run through";
  for (const std::string& line : log_lines_with({"MT model", "local MT", "Local MT", "Translator for"}))
    std::printf("[both-ways] log: %s\n", line.c_str());
  quit(app);
}

// The translator installed before the session: it loads as the session starts, before any line
// is heard, and the first line does not load it again.
TEST_F(BothWays, TheTranslatorLoadsAsTheSessionStartsNotOnItsFirstLine) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("start-loads");
  ASSERT_FALSE(HasFatalFailure());
  install_the_german_road();
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=translate]");
  const std::string loading = "Loading FLAN-T5 base (into English) ONNX inference engine";
  EXPECT_THAT(apps_->log_text(), ::testing::Not(::testing::HasSubstr(loading)));

  const std::vector<stdfs::path> wavs = german_wavs();
  ASSERT_FALSE(HasFailure());
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  // Nothing has been said yet, and the translator is in memory.
  EXPECT_TRUE(wait_for_log("MT model configured: FLAN-T5 base (into English)", 120s)) << apps_->log_text();
  EXPECT_EQ(eval_as<int>("return document.querySelectorAll('.history-entry.from-desktop').length"), 0);

  ASSERT_TRUE(hear_a_game_line(wavs)) << game_lines().dump() << "\n" << apps_->log_text();
  std::printf("[both-ways] first line after the start: %s\n", game_lines().back().dump().c_str());
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr("Fallback to local MT successful"));
  // The load ran once, at the start.
  const std::vector<std::string> loads = log_lines_with({loading});
  EXPECT_EQ(loads.size(), 1U) << ::testing::PrintToString(loads);
  quit(app);
}

// The service hung before the Start: the start's words of it ("The Kavrel cloud service is not
// answering") are under the status where the player looks once the session runs; lines typed while the pickers' note grows to say that the service is not
// answering each come into view as they come, and a player who scrolled up to read gets a
// "New lines" cue that takes them to the newest line.
TEST_F(HungService, WithTheServiceHungAtTheStartTheStatusSaysSoAndTheConversationFollowsItsLines) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("hung-start");
  ASSERT_FALSE(HasFatalFailure());
  install_the_german_road();
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=translate]");
  expect_pair("de", "en", "service_untried");
  hang();
  ASSERT_FALSE(HasFatalFailure());
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  const std::string words = "The Kavrel cloud service is not answering";
  // Where the player looks: under the status, on the screen, not under anything else.
  const std::string status_note = R"(const n = document.querySelector('.status-stack .start-note');
      if (!n || n.hidden) return null;
      const r = n.getBoundingClientRect();
      return {text: n.textContent, seen: r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight &&
              document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === n,
              status: document.querySelector('.status-pill').textContent,
              readiness: document.querySelector('.readiness').textContent})";
  EXPECT_TRUE(until("return (() => { " + status_note + " })()?.text === " + json(words).dump(), 60s))
      << eval(status_note).dump() << "\n" << log_lines_with({"pipeline-init-status", "not answering"}).size()
      << apps_->log_text();
  const json shown = eval(status_note);
  EXPECT_EQ(shown.value("seen", false), true) << shown.dump();
  EXPECT_THAT(shown.value("status", ""), ::testing::HasSubstr("Translating")) << shown.dump();
  shot("10-hung-start-status");
  EXPECT_TRUE(wait_for_log("MT model configured: FLAN-T5 base (into English)", 120s)) << apps_->log_text();
  type_from_german();
  ASSERT_FALSE(HasFatalFailure());

  // The newest line in view: inside the conversation's visible part and inside the window.
  const std::string newest_in_view = R"(const all = document.querySelectorAll('.history-entry');
      const last = all[all.length - 1]; if (!last) return false;
      const l = last.getBoundingClientRect(), box = document.querySelector('.history-scroll').getBoundingClientRect();
      return l.bottom <= Math.min(box.bottom, window.innerHeight) + 1 && l.top >= box.top - 1)";
  // What the note says of German → English, and how tall it is, before the lines and after each
  // (the log's record of when it turned).
  const std::string note_now = "const n = document.querySelector('.pairs-note'); "
                               "const l = n?.querySelector('.pairs-note-line[data-source=\"de\"][data-target=\"en\"]'); "
                               "return {status: l?.dataset.status ?? null, height: n ? n.getBoundingClientRect().height : null}";
  const json note_before = eval(note_now);
  std::printf("[both-ways] hung start, the note before the lines: %s\n", note_before.dump().c_str());
  const std::vector<std::string> lines = {"Wir gewinnen das Spiel heute.", "Der Gegner ist auf der Brücke.",
                                          "Achtung, das Spiel beginnt in zwei Minuten.", "Wir brauchen noch einen Spieler.",
                                          "Ich bin gleich wieder da.", "Haltet die Mitte.", "Gut gemacht, alle zusammen.",
                                          "Noch eine Runde, dann höre ich auf."};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const json line = settled_typed(send_typed(lines[i]), 60s);
    ASSERT_TRUE(line.is_object()) << typed_lines_dump() << apps_->log_text();
    EXPECT_TRUE(until("return (() => { " + std::string(newest_in_view) + " })()", 10s))
        << eval("const s = document.querySelector('.history-scroll'); return {top: s.scrollTop, height: s.scrollHeight, "
                "client: s.clientHeight, window: window.innerHeight, note: document.querySelector('.pairs-note').innerText}")
               .dump();
    std::printf("[both-ways] hung start, the note after line %zu: %s\n", i + 1, eval(note_now).dump().c_str());
  }
  // The note says so in words once the lines were translated here (how tall it grows depends on
  // where its lines wrap, not on what they say).
  const json note = expect_pair("de", "en", "service_not_answering");
  EXPECT_EQ(text_at(note, "text"),
            "German → English: the Kavrel cloud service is not answering: translated on this computer")
      << note.dump() << "\n" << note_before.dump();
  EXPECT_TRUE(eval_as<bool>("return document.querySelector('.history-new-lines').hidden"));
  shot("10-hung-conversation-follows");

  // Scrolled up to read, the player is left there; the next line comes with a cue that takes
  // them to it.
  eval("const s = document.querySelector('.history-scroll'); s.scrollTop = 0; return true");
  ASSERT_TRUE(until("return document.querySelector('.history-scroll').scrollTop === 0"));
  const json read_up = settled_typed(send_typed("Wer hat die Flagge?"), 60s);
  ASSERT_TRUE(read_up.is_object()) << typed_lines_dump();
  EXPECT_TRUE(until("const c = document.querySelector('.history-new-lines'); return !!c && !c.hidden && "
                    "c.textContent === 'New lines' && document.querySelector('.history-scroll').scrollTop === 0"))
      << eval("return document.querySelector('.history-host').innerHTML.length").dump();
  shot("10-hung-new-lines-cue");
  click(".history-new-lines");
  EXPECT_TRUE(until("return (() => { " + std::string(newest_in_view) + " })() && "
                    "document.querySelector('.history-new-lines').hidden"));
  quit(app);
}

TEST_F(HungService, WithTheServiceHungMidSessionLinesAreTranslatedOnThisComputerAndTheNoteSaysSo) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = 0;
  std::vector<stdfs::path> wavs;
  start_translating_typed_german("hung-service", app, wavs);
  ASSERT_FALSE(HasFatalFailure());

  // The service translated the first typed line, and the note says so.
  EXPECT_EQ(text_at(expect_pair("de", "en", "service"), "text"), "German → English: translated by the Kavrel cloud service");

  // The service hangs mid-session: the next typed line is translated on this computer within a few
  // seconds, and the note says why.
  hang();
  ASSERT_FALSE(HasFatalFailure());
  const std::string second = "Der Gegner ist auf der Brücke.";
  const auto sent = std::chrono::steady_clock::now();
  const json local = settled_typed(send_typed(second), 30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("[both-ways] hung service, typed: %s after %lld ms\n", local.dump().c_str(),
              static_cast<long long>(took.count()));
  ASSERT_TRUE(local.is_object()) << typed_lines_dump() << apps_->log_text();
  EXPECT_TRUE(reads_as_english(text_at(local, "shown"))) << local.dump();
  EXPECT_EQ(local["note"], nullptr) << local.dump();
  EXPECT_EQ(text_at(local, "original"), second) << local.dump();
  const json note = expect_pair("de", "en", "service_not_answering");
  EXPECT_EQ(text_at(note, "text"),
            "German → English: the Kavrel cloud service is not answering: translated on this computer")
      << note.dump();
  shot("8-hung-typed");

  // A line of the game: translated here as well, shown once in the overlay.
  ASSERT_TRUE(hear_a_translated_game_line(wavs)) << game_lines().dump() << "\n" << apps_->log_text();
  const json spoken = game_lines().back();
  std::printf("[both-ways] hung service, spoken: %s\n", spoken.dump().c_str());
  EXPECT_EQ(spoken["note"], nullptr) << spoken.dump() << "\n" << game_finals().dump();
  EXPECT_TRUE(reads_as_english(text_at(spoken, "shown"))) << spoken.dump();
  const json overlay = overlay_lines();
  shot("8-hung-overlay", "overlay");
  std::printf("[both-ways] hung service, overlay: %s\n", overlay.dump().c_str());
  std::map<std::string, int> shown_times;
  for (const auto& l : overlay)
    if (l["primary"].is_string()) ++shown_times[l["primary"].get<std::string>()];
  for (const auto& [text, times] : shown_times) EXPECT_EQ(times, 1) << text << "\n" << game_finals().dump();
  expect_pair("de", "en", "service_not_answering");
  shot("8-hung-spoken");

  // The service answers again: with no line said or typed, the engine asks it again in the
  // background and the note says that it translates the lines, within moments of its return.
  const auto lines_now = [&] { return eval_as<int>("return document.querySelectorAll('.history-entry').length"); };
  const int lines_before = lines_now();
  answer_again();
  const auto back_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(until("return document.querySelector('.pairs-note-line[data-source=\"de\"][data-target=\"en\"]')"
                    "?.dataset.status === 'service'",
                    30s))
      << pair_line("de", "en").dump() << "\n" << log_lines_with({"Cloud MT"}).size() << apps_->log_text();
  const auto note_took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back_at);
  std::printf("[both-ways] service back: the pickers' note said so after %lld ms, no line\n",
              static_cast<long long>(note_took.count()));
  EXPECT_EQ(text_at(pair_line("de", "en"), "text"), "German → English: translated by the Kavrel cloud service");
  EXPECT_EQ(lines_now(), lines_before) << "no line was said or typed";
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr("Cloud MT answers again: live lines go to it again"));
  shot("8-service-back-note");
  // And the lines are its own again.
  EXPECT_TRUE(typed_lines_come_from_the_service_again(5s)) << typed_lines_dump();
  EXPECT_EQ(text_at(expect_pair("de", "en", "service"), "text"), "German → English: translated by the Kavrel cloud service");
  shot("8-service-back");
  quit(app);
}

// No translator on this computer for the game's German, the service hung: a line of the game
// says, within the time a typed line waits, that its translation is late, where it would otherwise
// stay a "Live" card waiting in silence, and once the engine knows the service not to answer,
// that it waits for it; once the service answers, the same card is filled in with its translation.
TEST_F(HungService, ASpokenLineWithNoTranslatorHereSaysInTheTypedLinesTimeThatItWaitsThenIsFilledIn) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = 0;
  std::vector<stdfs::path> wavs;
  start_without_a_translator("hung-no-translator", app, wavs);
  ASSERT_FALSE(HasFatalFailure());

  hang();
  ASSERT_FALSE(HasFatalFailure());
  // The first final of the game's lane that says why it has no translation, with when the page
  // had it and when the lane's recognition closed its utterance.
  const std::string late_line = R"(const n = window.__events.find(e => e.name === 'translation-result' &&
        e.payload?.message?.isFinal && e.payload.message.source === 'desktop' && !e.payload.message.translatedText &&
        typeof e.payload.message.translationError === 'string');
      if (!n) return null;
      const m = n.payload.message;
      const heard = (window.__heard ?? []).find(r => r.kind === 'final' && r.id === m.utteranceId);
      return {id: m.id, error: m.translationError, original: m.originalText, at: n.at,
              waited_ms: heard ? n.at - heard.at : null})";
  json late;
  for (int round = 0; round < 2 && !late.is_object(); ++round)
    for (const auto& wav : wavs) {
      if (!play_and_hear(kGameSink, wav)) continue;
      if (until("return (() => { " + late_line + " })() !== null", 60s)) {
        late = eval(late_line);
        break;
      }
    }
  ASSERT_TRUE(late.is_object()) << game_lines().dump() << "\n" << game_finals().dump() << "\n" << apps_->log_text();
  std::printf("[both-ways] hung service, no translator here: %s\n", late.dump().c_str());
  // Late, or waiting for the service once the engine counts it as not answering.
  EXPECT_THAT(late.value("error", ""), ::testing::AnyOf("timeout", "waiting_for_service")) << late.dump();
  // Told by the line's own wait of the typed lines' time, not by the end of the engine's client's
  // wait for one answer (10 s) that ended the silence before: the log says that the line had no
  // translation in that time and is shown untranslated until it comes (how long it took is
  // bench/road/service_gone's figure).
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr(kToldInTheTypedLinesTime)) << late.dump();
  // Where the player looks: the card says so, and no card of the game waits in silence.
  const std::string card =
      "document.querySelector(" + json(".history-entry[data-id=\"" + late.value("id", "") + "\"]").dump() + ")";
  const std::string card_state = "const e = " + card + "; return e ? {status: e.dataset.status, "
                                 "shown: e.querySelector('.translated')?.textContent ?? null, "
                                 "placeholder: !!e.querySelector('.translated.placeholder'), "
                                 "original: e.querySelector('.original')?.textContent ?? null, "
                                 "note: e.querySelector('.untranslated-note')?.textContent ?? null} : null";
  EXPECT_TRUE(until("const e = " + card + "; return e?.dataset.status === 'complete' && "
                    "e.querySelector('.untranslated-note')?.textContent === "
                    "'The Kavrel cloud service is not answering: translated once it answers'",
                    15s))
      << eval(card_state).dump() << "\n" << game_lines().dump();
  EXPECT_EQ(eval_as<int>("return document.querySelectorAll('.history-entry.from-desktop .waiting-note').length"), 0)
      << game_lines().dump();
  const int cards = eval_as<int>("return document.querySelectorAll('.history-entry.from-desktop').length");
  shot("11-hung-no-translator-waits");

  // The service answers again: the same card is filled in with its translation (or the improved
  // one the service sends after it). The line said so while the service still hung.
  EXPECT_LT(late.value("at", std::int64_t{0}), eval_as<std::int64_t>("return Date.now()")) << late.dump();
  answer_again();
  const std::string expected = devcloud::translate_routes::stand_in_translation(late.value("original", ""), "en");
  EXPECT_TRUE(until("const e = " + card + "; return e?.dataset.status === 'complete' && !e.querySelector('.untranslated-note') && "
                    "!!e.querySelector('.translated:not(.placeholder)')?.textContent.startsWith(" + json(expected).dump() + ")",
                    60s))
      << eval(card_state).dump() << "\n" << game_finals().dump() << "\n" << apps_->log_text();
  const json filled = eval(card_state);
  std::printf("[both-ways] service back, the line filled in: %s\n", filled.dump().c_str());
  EXPECT_EQ(filled.value("original", ""), late.value("original", "")) << filled.dump();
  // Its final with the service's own translation came under the line's id.
  EXPECT_EQ(eval_as<int>("return window.__events.filter(e => e.name === 'translation-result' && e.payload?.message?.id === " +
                         json(late.value("id", "")).dump() + " && e.payload.message.isFinal && "
                         "e.payload.message.translatedText === " + json(expected).dump() + ").length"),
            1)
      << game_finals().dump();
  EXPECT_EQ(eval_as<int>("return document.querySelectorAll('.history-entry.from-desktop').length"), cards)
      << game_lines().dump();
  shot("11-hung-no-translator-filled-in");
  quit(app);
}

// No translator on this computer for the game's German, the service hung for half a minute (longer
// where a loaded machine needs it to tell two lines), then let go. Each line of the hang says, in the typed lines' time from the end of its speech, that it
// is not translated; soon after the first, the pickers' note and the status say that the service
// is not answering, for every pair it serves, and keep saying so while it hangs; once it answers
// again they turn back with no line said, and every line of the hang is filled in with its
// translation, however long it waited.
TEST_F(HungService, WithNoTranslatorHereEveryLineOfALongHangIsFilledInAndThePageSaysTheServiceIsNotAnswering) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = 0;
  std::vector<stdfs::path> wavs;
  start_without_a_translator("hung-long", app, wavs);
  ASSERT_FALSE(HasFatalFailure());
  const std::string waiting = "German → English: the Kavrel cloud service is not answering: translated once it answers";
  const std::string title = "The Kavrel cloud service is not answering";
  // What the note and the status under the title say, kept with the page's time whenever it changes.
  eval(R"(window.__said = []; let last = null;
      const read = () => {
        const lines = [...document.querySelectorAll('.pairs-note-line')].map(l => ({status: l.dataset.status, text: l.textContent}));
        const n = document.querySelector('.status-stack .start-note');
        return JSON.stringify({lines, title: n && !n.hidden ? n.textContent : null}); };
      const look = () => { const now = read(); if (now !== last) { last = now; window.__said.push({...JSON.parse(now), at: Date.now()}); } };
      look();
      new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
      return true)");
  const std::string said_now = "return window.__said[window.__said.length - 1]";
  const auto says_not_answering = [&](const json& said) {
    if (said.value("title", json()) != json(title) || !said["lines"].is_array() || said["lines"].empty()) return false;
    bool german = false;
    for (const json& l : said["lines"]) {
      const std::string status = l.value("status", "");
      if (status == "service" || status == "service_untried") return false;
      if (l.value("text", "") == waiting) german = l.value("status", "") == "waiting_for_service";
    }
    return german;
  };
  const auto says_answering = [](const json& said) {
    if (!said["title"].is_null() || !said["lines"].is_array()) return false;
    for (const json& l : said["lines"])
      if (l.value("text", "").starts_with("German → English"))
        return l.value("status", "") == "service" || l.value("status", "") == "service_untried";
    return false;
  };
  EXPECT_TRUE(says_answering(eval(said_now))) << eval(said_now).dump();

  hang();
  ASSERT_FALSE(HasFatalFailure());
  const auto hung_at = std::chrono::steady_clock::now();
  // The finals of the game's lane that say that no translation came in time, with when the page had them.
  const std::string notices = R"(return window.__events.filter(e => e.name === 'translation-result' &&
        e.payload?.message?.isFinal && e.payload.message.source === 'desktop' && !e.payload.message.translatedText &&
        ['timeout', 'waiting_for_service'].includes(e.payload.message.translationError)).map(e => ({id: e.payload.message.id,
        utterance: e.payload.message.utteranceId, original: e.payload.message.originalText, at: e.at}))
        .filter((n, i, all) => all.findIndex(o => o.id === n.id) === i))";
  std::int64_t first_notice_at = 0;
  int plays = 0;
  // Lines for the hang's first 30 s; past them, where a loaded machine has not told two lines by
  // then, the hang lasts until it has.
  const auto lines_told = [&] { return eval(notices).size(); };
  for (std::size_t i = 0; plays < 12 && (std::chrono::steady_clock::now() - hung_at < 30s || lines_told() < 2); ++i) {
    ++plays;
    const page::Waited heard = play_and_hear(kGameSink, wavs[i % wavs.size()], 60s);
    const std::int64_t voice_end = last_voice_end_ms_;
    const json finals = heard ? last_heard()["finals"] : json();
    if (!finals.is_array() || finals.empty()) {
      std::printf("[both-ways] long hang, line %d: not heard as a line (%s)\n", plays, heard.waited_for.c_str());
      continue;
    }
    // Each utterance of the sentence says so; the last one ended with the voice.
    const std::string all_told = "const told = (() => { " + notices + " })(); return " + finals.dump() +
                                 ".every(u => told.some(n => n.utterance === u))";
    EXPECT_TRUE(until(all_told, 20s)) << finals.dump() << "\n" << game_finals().dump();
    std::int64_t told_at = 0;
    for (const json& n : eval(notices))
      if (std::find(finals.begin(), finals.end(), n["utterance"]) != finals.end()) told_at = std::max(told_at, n.value("at", std::int64_t{0}));
    if (told_at == 0) continue;
    if (first_notice_at == 0) first_notice_at = told_at;
    const json last_final = eval("return (window.__heard ?? []).filter(r => r.kind === 'final' && r.id === " +
                                 finals.back().dump() + ").map(r => r.at)[0] ?? null");
    std::printf("[both-ways] long hang, line %d: the final %lld ms and the notice %lld ms after the end of its speech\n",
                plays, last_final.is_number() ? static_cast<long long>(last_final.get<std::int64_t>() - voice_end) : -1LL,
                static_cast<long long>(told_at - voice_end));
  }
  ASSERT_NE(first_notice_at, 0) << game_finals().dump() << "\n" << apps_->log_text();
  // The lines said so by their own wait of the typed lines' time while the service hung (how long
  // after the end of their speech is bench/road/service_gone's figure), not at the end of the
  // engine's client's wait for one answer.
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr(kToldInTheTypedLinesTime));
  while (std::chrono::steady_clock::now() - hung_at < 30s) std::this_thread::sleep_for(200ms);

  // The note and the status said so while the service hung, and kept it until it answered (how
  // soon after the first line left unanswered is bench/road/service_gone's status_turn_ms).
  const json said = eval("return window.__said");
  std::int64_t turned_at = 0;
  for (const json& s : said) {
    if (turned_at == 0 && says_not_answering(s)) turned_at = s.value("at", std::int64_t{0});
    if (turned_at != 0) {
      EXPECT_TRUE(says_not_answering(s)) << s.dump();
    }
  }
  ASSERT_NE(turned_at, 0) << said.dump() << "\n" << log_lines_with({"Cloud MT"}).size();
  std::printf("[both-ways] long hang: the note and the status said that the service is not answering %lld ms after "
              "the first line's notice\n", static_cast<long long>(turned_at - first_notice_at));
  shot("12-long-hang-not-answering");

  // Let go: with no line said, they turn back (how soon is bench/road/service_gone's status_back_ms).
  // The let-go is marked in the page's own record, so that what the page said is judged by its
  // place before or after it (the turn above was read from the record before the mark).
  const json told = eval(notices);
  const int cards = eval_as<int>("return document.querySelectorAll('.history-entry.from-desktop').length");
  const json mark = eval("window.__said.push({letGo: true, at: Date.now()}); return {index: window.__said.length - 1, "
                         "at: window.__said[window.__said.length - 1].at}");
  const std::string after_let_go = "window.__said.slice(" + std::to_string(mark.value("index", 0) + 1) + ")";
  answer_again();
  EXPECT_TRUE(until("return " + after_let_go + ".some(s => s.title === null)", 30s)) << eval(said_now).dump();
  std::int64_t answering_at = 0;
  for (const json& s : eval("return " + after_let_go))
    if (says_answering(s)) {
      answering_at = s.value("at", std::int64_t{0});
      break;
    }
  ASSERT_NE(answering_at, 0) << eval("return window.__said").dump();
  std::printf("[both-ways] long hang over: the note and the status turned back %lld ms after the service answered\n",
              static_cast<long long>(answering_at - mark.value("at", std::int64_t{0})));
  // Before any line came: no card was added since the service answered.
  EXPECT_EQ(eval_as<int>("return document.querySelectorAll('.history-entry.from-desktop').length"), cards)
      << game_lines().dump();

  // Every line of the hang is filled in on its own card with the service's translation.
  ASSERT_GE(told.size(), 2U) << told.dump();
  for (const json& n : told) {
    SCOPED_TRACE(n.dump());
    EXPECT_TRUE(card_filled_in(n)) << game_finals().dump() << "\n" << log_lines_with({"[MT]"}).size() << apps_->log_text();
  }
  EXPECT_EQ(eval_as<int>("return document.querySelectorAll('.history-entry.from-desktop').length"), cards)
      << game_lines().dump();
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr("came late: the line is filled in"));
  shot("12-long-hang-filled-in");
  quit(app);
}

// Once a spoken line has met the hung service, the typed lines do not wait for it: the engine keeps
// one memory of the service for every road, and learns that it is back from a line nobody waits for.
TEST_F(HungService, ATypedLineAfterTheFirstSpokenLineOfAHangIsTranslatedHereWithoutAskingTheService) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = 0;
  std::vector<stdfs::path> wavs;
  start_translating_typed_german("hung-after-spoken", app, wavs);
  ASSERT_FALSE(HasFatalFailure());

  // The service hangs; a line of the game meets it first and is translated here (a misheard one
  // whose translation is not stood behind hands the judgement to the next).
  hang();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(hear_a_translated_game_line(wavs)) << game_lines().dump() << "\n" << apps_->log_text();
  const json spoken = game_finals().back();
  std::printf("[both-ways] hung service, first spoken line: %s\n", spoken.dump().c_str());
  EXPECT_EQ(spoken.value("processingMode", ""), "local") << spoken.dump();
  EXPECT_THAT(spoken.value("fallbackReason", ""), ::testing::AnyOf("timeout", "circuit_open")) << spoken.dump();
  expect_pair("de", "en", "service_not_answering");

  // The typed line after it is translated here at once: the engine does not ask the service it
  // knows to be hung (its log says so), and the note says why. The engine knows it once the line's
  // own wait and its look at the service's health have both gone unanswered.
  ASSERT_TRUE(wait_for_log("Cloud MT left a live line unanswered: live lines go to this computer", 60s))
      << apps_->log_text();
  const auto held_lines = [&] { return log_lines_with({"Cloud MT has left a live line unanswered"}).size(); };
  const std::size_t held_before = held_lines();
  const std::string second = "Der Gegner ist auf der Brücke.";
  const json local = settled_typed(send_typed(second), 30s);
  std::printf("[both-ways] hung service, typed after the spoken line: %s\n", local.dump().c_str());
  ASSERT_TRUE(local.is_object()) << typed_lines_dump() << apps_->log_text();
  EXPECT_TRUE(reads_as_english(text_at(local, "shown"))) << local.dump();
  EXPECT_EQ(local["note"], nullptr) << local.dump();
  EXPECT_GT(held_lines(), held_before) << apps_->log_text();
  const json note = expect_pair("de", "en", "service_not_answering");
  EXPECT_EQ(text_at(note, "text"),
            "German → English: the Kavrel cloud service is not answering: translated on this computer")
      << note.dump();
  // The same command's answer names the reason: the service was not asked ("circuit_open"), where
  // a line that waited for it says "timeout".
  const json reply = eval("return await window.__KAVREL_IPC__.invoke('translate_text', {text: 'Wir brauchen Munition.', "
                          "sourceLang: 'de', targetLang: 'en'})");
  std::printf("[both-ways] hung service, typed line's answer: %s\n", reply.dump().c_str());
  EXPECT_EQ(reply.value("processingMode", ""), "local") << reply.dump();
  EXPECT_EQ(reply.value("fallbackReason", ""), "circuit_open") << reply.dump();
  shot("9-hung-typed-after-spoken");

  // The service answers again: a later line is its own again, typed and spoken.
  answer_again();
  EXPECT_TRUE(typed_lines_come_from_the_service_again(2s)) << typed_lines_dump();
  EXPECT_EQ(text_at(expect_pair("de", "en", "service"), "text"), "German → English: translated by the Kavrel cloud service");
  ASSERT_TRUE(hear_a_game_line(wavs)) << game_lines().dump() << "\n" << apps_->log_text();
  // The line's first final translation (an improvement the service sends later follows it).
  const json finals = game_finals();
  const std::string last_line = finals.back().value("utteranceId", "");
  json again;
  for (const auto& m : finals)
    if (m.value("utteranceId", "") == last_line) {
      again = m;
      break;
    }
  std::printf("[both-ways] service back, spoken: %s\n", again.dump().c_str());
  EXPECT_NE(again.value("processingMode", "local"), "local") << again.dump();
  EXPECT_FALSE(again.contains("fallbackReason") && again["fallbackReason"].is_string()) << again.dump();
  shot("9-service-back");
  quit(app);
}


// The translator into English converted again into a new form while the application is closed:
// the stand-in's catalogue lists it under the same id and version string with a new digest, in a
// catalogue made later at a higher version (as scripts/make-catalogue makes one), everything else
// as it was. The next start fetches the new form by itself, with nothing asked of the player, and
// nothing else; the old form translates while the new one is on its way, the translator's folder
// then holds the new files, and typed German reads in English from the model on this computer
// before, during, after, and at the start after that, which downloads nothing and finds every
// model installed.
class ReconvertedTranslator : public BothWays {
 protected:
  static constexpr const char* kTranslatorId = "mt/t5-into-english";

  // The catalogue's translator archive converted again: every file as it was but config.json,
  // written out again (the same settings in other bytes).
  std::string reconverted(const std::string& archive) {
    const stdfs::path old_zip = dir() / "translator-old.zip", new_zip = dir() / "translator-new.zip";
    const stdfs::path script = dir() / "reconvert.py";
    {
      std::ofstream(old_zip, std::ios::binary) << archive;
      std::ofstream(script) << "import json, sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1]) as a, zipfile.ZipFile(sys.argv[2], 'w') as b:\n"
                               "    for info in a.infolist():\n"
                               "        data = a.read(info)\n"
                               "        if info.filename.endswith('/config.json'):\n"
                               "            data = (json.dumps(json.loads(data), indent=1, sort_keys=True) + '\\n').encode()\n"
                               "            open(sys.argv[3], 'wb').write(data)\n"
                               "        b.writestr(info, data)\n";
    }
    const std::string run = "python3 " + json(script.string()).dump() + " " + json(old_zip.string()).dump() + " " +
                            json(new_zip.string()).dump() + " " +
                            json((dir() / "translator-new-config.json").string()).dump() + " 2>&1";
    EXPECT_EQ(std::system(run.c_str()), 0) << run;
    auto bytes = fs::read_file(new_zip, 1u << 30);
    EXPECT_TRUE(bytes) << new_zip;
    return bytes ? *bytes : std::string();
  }
  // Whether `done` holds within `bound`, asked every 200 ms.
  template <class Done>
  static bool within(std::chrono::milliseconds bound, Done done) {
    for (const auto end = std::chrono::steady_clock::now() + bound; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }
  // The translator's new form served, and the catalogue made again around it: a higher version,
  // made now.
  void publish_reconverted_translator() {
    auto entry = std::ranges::find(catalogue_.entries, std::string(kTranslatorId), &devcloud::catalogue::Entry::id);
    ASSERT_NE(entry, catalogue_.entries.end());
    const auto served = devcloud::catalogue::read_bytes(*entry);
    ASSERT_TRUE(served);
    const std::string bytes = reconverted(*served);
    ASSERT_FALSE(bytes.empty());
    ASSERT_NE(bytes, *served);
    const std::string version = entry->version;
    entry->size_bytes = bytes.size();
    entry->sha256 = crypto::sha256_hex(bytes);
    entry->bytes = std::make_shared<const std::string>(bytes);
    ASSERT_EQ(entry->version, version);
    served_.files->put(entry->file, bytes);
    catalogue_.version += 1;
    const std::time_t now = std::time(nullptr);
    char made[32];
    std::strftime(made, sizeof made, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    catalogue_.generated_at = made;
    devcloud::catalogue::Catalogue listed = catalogue_;
    if (!listed.service_pairs) listed.service_pairs = local_cloud_->server().translation_pairs();
    served_.manifest->publish(devcloud::catalogue::manifest_json(listed, local_cloud_->base_url(), *served_.manifest));
  }

  // The folder the translator into English is installed in (empty while there is none).
  stdfs::path translator_folder() {
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(dir() / "data", ec))
      if (e.is_directory() && e.path().filename() == "translate-into-english" && stdfs::exists(e.path() / "config.json"))
        return e.path();
    return {};
  }
  std::string file_text(const stdfs::path& file) {
    auto text = fs::read_file(file, 64u << 20);
    return text ? *text : std::string();
  }
  // The paths the stand-in served downloads on, from the `from`th download request on.
  std::vector<std::string> downloads_from(std::size_t from) {
    std::vector<std::string> out;
    const auto all = requests_to("GET", std::string(devcloud::downloads::kPathPrefix));
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].path);
    return out;
  }
  std::size_t log_count(const std::string& text) const {
    const std::string log = apps_->log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // The state word the application gives for `id` ("" while it gives none).
  std::string state_of(const std::string& id) {
    const json states = invoke("rm_get_all_states", json::object()).value("ok", json());
    return states.is_object() && states.contains(id) ? states[id].value("state", "") : std::string();
  }
  // The ids whose state the application gives as `kind` ("ready", "outdated", ...), once no
  // download is on its way any more (an empty list, with a failure, when one still is after 240 s).
  std::vector<std::string> settled_in(const std::string& kind) {
    json states;
    const bool settled = within(240s, [&] {
      states = invoke("rm_get_all_states", json::object()).value("ok", json());
      if (!states.is_object()) return false;
      for (const auto& [id, state] : states.items())
        if (const std::string k = state.value("state", ""); k == "pending" || k == "downloading" || k == "verifying")
          return false;
      return true;
    });
    EXPECT_TRUE(settled) << states.dump() << apps_->log_text();
    std::vector<std::string> out;
    if (!settled) return out;
    for (const auto& [id, state] : states.items())
      if (state.value("state", "") == kind) out.push_back(id);
    return out;
  }

  // A German line typed into the text box reads in English, translated on this computer: the
  // stand-in answers no text with a translation.
  void typed_german_reads_in_english(const std::string& step) {
    click(".nav-item[data-page=translate]");
    ASSERT_TRUE(until("const b = document.querySelector('.translation-page .text-input'); return !!b && b.offsetParent !== null"));
    type_from_german();
    ASSERT_FALSE(HasFatalFailure());
    const std::string german = "Wir gewinnen das Spiel heute.";
    const json line = settled_typed(send_typed(german), 120s);
    std::printf("[both-ways] reconverted translator, %s: %s\n", step.c_str(), line.dump().c_str());
    EXPECT_EQ(text_at(line, "original"), german) << typed_lines_dump();
    EXPECT_TRUE(reads_as_english(text_at(line, "shown"))) << line.dump() << typed_lines_dump() << apps_->log_text();
    EXPECT_EQ(asked_->answered(), 0U) << asked_->dump();
    shot("11-reconverted-" + step);
  }
  // The application started again, on its main page (onboarding was done in the first run), and
  // signed in to the test account again (the first run's sign-in was not remembered).
  pid_t start_again(const std::string& name) {
    const pid_t app = start_app(name);
    wait_for_page(name);
    EXPECT_TRUE(until("return !!document.querySelector('.main-app .start-btn')", 60s))
        << eval("return document.body.innerText").dump();
    const json signed_in = page::sign_in_test_account(*control_);
    EXPECT_TRUE(signed_in.contains("ok")) << signed_in.dump();
    return app;
  }
};

TEST_F(ReconvertedTranslator, TheNextStartFetchesTheNewFormByItselfAndNothingElse) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // 1. The old form installed and translating, with what the start fetched by itself.
  pid_t app = start_app("reconverted-first");
  ASSERT_FALSE(HasFatalFailure());
  install_the_german_road();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> installed = settled_in("ready");
  ASSERT_THAT(installed, ::testing::Contains(std::string(kTranslatorId))) << apps_->log_text();
  ASSERT_THAT(installed, ::testing::Contains(std::string(kRecognizerId))) << apps_->log_text();
  const stdfs::path folder = translator_folder();
  ASSERT_FALSE(folder.empty());
  const std::string old_config = file_text(folder / "config.json");
  ASSERT_FALSE(old_config.empty());
  typed_german_reads_in_english("1-old-form");
  ASSERT_FALSE(HasFatalFailure());
  quit(app);
  ASSERT_FALSE(HasFatalFailure());

  // 2. The catalogue made again with the translator's new form, while the application is closed.
  publish_reconverted_translator();
  ASSERT_FALSE(HasFatalFailure());
  const std::string new_config = file_text(dir() / "translator-new-config.json");
  ASSERT_FALSE(new_config.empty());
  ASSERT_NE(new_config, old_config);
  std::size_t served = downloads_from(0).size();
  // Its download held back half-way for a while (less than the downloader waits on a silent
  // answer), so that the old form is seen serving while the new one is on its way.
  devcloud::downloads::Step held;
  held.stall_after = catalogue_size("t5-into-english.zip") / 2;
  held.stall_for = 20s;
  served_.files->push("t5-into-english.zip", held);

  // 3. The next start: the player does nothing, and the new form comes by itself; the old one
  //    translates until it is in place.
  app = start_again("reconverted-second");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(within(60s, [&] { return state_of(kTranslatorId) == "downloading"; }))
      << state_of(kTranslatorId) << "\n" << apps_->log_text();
  typed_german_reads_in_english("2-while-updating");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(state_of(kTranslatorId), "downloading");
  EXPECT_EQ(file_text(folder / "config.json"), old_config);
  EXPECT_TRUE(within(240s, [&] { return file_text(folder / "config.json") == new_config; }))
      << "the translator's folder still holds its old files\n" << apps_->log_text();
  EXPECT_EQ(settled_in("ready"), installed) << apps_->log_text();
  // Only the translator came down again (its rest asked for again, should the held answer have
  // outlasted the downloader's patience).
  const std::vector<std::string> fetched = downloads_from(served);
  EXPECT_THAT(std::set<std::string>(fetched.begin(), fetched.end()),
              ::testing::ElementsAre(std::string(devcloud::downloads::kPathPrefix) + "t5-into-english.zip"))
      << apps_->log_text();
  EXPECT_EQ(file_text(folder / "config.json"), new_config);
  typed_german_reads_in_english("3-new-form");
  ASSERT_FALSE(HasFatalFailure());
  quit(app);
  ASSERT_FALSE(HasFatalFailure());

  // 4. The start after that downloads nothing: every model is installed, none waits for an update.
  served = downloads_from(0).size();
  const std::size_t syncs = log_count("[STARTUP-SYNC] Startup resource sync complete");
  app = start_again("reconverted-third");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(within(120s, [&] { return log_count("[STARTUP-SYNC] Startup resource sync complete") > syncs; }))
      << apps_->log_text();
  EXPECT_EQ(settled_in("ready"), installed) << apps_->log_text();
  EXPECT_THAT(settled_in("outdated"), ::testing::IsEmpty());
  EXPECT_THAT(downloads_from(served), ::testing::IsEmpty()) << apps_->log_text();
  EXPECT_EQ(file_text(folder / "config.json"), new_config);
  typed_german_reads_in_english("4-next-start");
  quit(app);
}

// No translator on this computer for the game's German; the stand-in killed for 40 s (its port
// refuses connections; longer where a loaded machine needs it to hear two lines) with four lines of
// the game spoken meanwhile, then started again, and no line spoken after it. Each line of the outage says that it waits for the service, the status
// line, the readiness and the pickers' note say that the service is not answering, soon after the
// first; once it answers again they turn back, and every line of the outage is filled in on its
// own card with the service's translation, with no new line spoken.
TEST_F(ServiceGone, ARefusedOutageWithNothingHereFillsInEveryLineOnceTheServiceIsBack) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = 0;
  std::vector<stdfs::path> wavs;
  start_without_a_translator("gone-refused", app, wavs);
  ASSERT_FALSE(HasFatalFailure());
  keep_what_the_page_says();
  EXPECT_TRUE(until("const s = window.__said[window.__said.length - 1]; return s.title === null && " + std::string(kReadyJs), 60s))
      << said_now().dump();

  kill_cloud();
  ASSERT_FALSE(HasFatalFailure());
  const auto gone_at = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  std::int64_t first_waiting_at = 0;
  // Four lines in the outage's first 35 s; past them, where a loaded machine has not heard two
  // lines by then, the outage lasts until it has.
  for (std::size_t i = 0; ids.size() < 4 && i < 10 && (std::chrono::steady_clock::now() - gone_at < 35s || ids.size() < 2);
       ++i) {
    const page::Waited heard = play_and_hear(kGameSink, wavs[i % wavs.size()], 60s);
    const json finals = heard ? last_heard()["finals"] : json();
    if (!finals.is_array() || finals.empty()) {
      std::printf("[service-gone] refused, line %zu: not heard as a line (%s)\n", i + 1, heard.waited_for.c_str());
      continue;
    }
    // Each utterance of the sentence waits for the service, and says so.
    const std::string all_wait = "const w = (() => { " + std::string(R"(return window.__events.filter(e => e.name === 'translation-result' &&
        e.payload?.message?.isFinal && e.payload.message.translationError === 'waiting_for_service').map(e => e.payload.message.utteranceId))") +
                                 " })(); return " + finals.dump() + ".every(u => w.includes(u))";
    EXPECT_TRUE(until(all_wait, 20s)) << finals.dump() << "\n" << game_finals().dump() << "\n" << apps_->log_text();
    for (const json& n : waiting_finals()) {
      if (std::find(finals.begin(), finals.end(), n["utterance"]) == finals.end()) continue;
      if (std::find(ids.begin(), ids.end(), n.value("id", "")) == ids.end()) ids.push_back(n.value("id", ""));
      if (first_waiting_at == 0) first_waiting_at = n.value("at", std::int64_t{0});
    }
  }
  ASSERT_GE(ids.size(), 2U) << game_finals().dump() << "\n" << apps_->log_text();
  while (std::chrono::steady_clock::now() - gone_at < 40s) std::this_thread::sleep_for(200ms);

  // The status line, the readiness, the note and the cards said so soon after the first line
  // waited, and kept saying it while the service was gone.
  const json during = said();
  std::int64_t turned_at = 0;
  for (const json& s : during) {
    if (turned_at == 0 && says_not_answering(s)) turned_at = s.value("at", std::int64_t{0});
    if (turned_at != 0) {
      EXPECT_TRUE(says_not_answering(s)) << s.dump();
    }
  }
  ASSERT_NE(turned_at, 0) << during.dump() << "\n" << apps_->log_text();
  std::printf("[service-gone] refused: the page said that the service is not answering %lld ms after the first line "
              "waited\n", static_cast<long long>(turned_at - first_waiting_at));
  EXPECT_TRUE(says_not_answering(said_now(), ids)) << said_now().dump();
  EXPECT_EQ(text_at(line_of(said_now(), "de", "en"), "text"),
            "German → English: the Kavrel cloud service is not answering: translated once it answers")
      << said_now().dump();
  EXPECT_THAT(apps_->log_text(), ::testing::Not(::testing::HasSubstr("Giving up reconnecting")));
  shot("1-refused-waiting");

  // Started again: with no line spoken, the page turns back and every line of the outage is
  // filled in on its own card.
  const int cards = eval_as<int>("return document.querySelectorAll('.history-entry.from-desktop').length");
  const std::int64_t back_at = eval_as<std::int64_t>("return Date.now()");
  start_cloud_again();
  ASSERT_FALSE(HasFatalFailure());
  const std::int64_t answering_at = turned_back_since(back_at);
  ASSERT_NE(answering_at, 0) << said().dump() << "\n" << apps_->log_text();
  std::printf("[service-gone] refused outage over: the page turned back %lld ms after the stand-in was started again\n",
              static_cast<long long>(answering_at - back_at));
  for (const json& n : waiting_finals()) {
    SCOPED_TRACE(n.dump());
    EXPECT_TRUE(card_filled_in(n)) << game_lines().dump() << "\n" << apps_->log_text();
  }
  std::int64_t filled_last = 0;
  for (const json& s : said()) {
    if (s.value("at", std::int64_t{0}) < back_at) continue;
    bool all = true;
    for (const std::string& id : ids) {
      bool shown = false;
      for (const json& c : s["cards"]) shown |= c.value("id", "") == id && c["shown"].is_string() && c["note"].is_null();
      all &= shown;
    }
    if (all) {
      filled_last = s.value("at", std::int64_t{0});
      break;
    }
  }
  std::printf("[service-gone] refused outage over: the %zu lines were filled in %lld ms after the stand-in was started again\n",
              ids.size(), filled_last ? static_cast<long long>(filled_last - back_at) : -1LL);
  EXPECT_EQ(eval_as<int>("return document.querySelectorAll('.history-entry.from-desktop').length"), cards)
      << game_lines().dump();
  EXPECT_TRUE(says_answering(said_now())) << said_now().dump();
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr("came late: the line is filled in"));
  shot("2-refused-filled-in");
  quit(app);
}

// A Start while the service hangs, with the translator into English here and nothing here for
// English into German: the status says that the service is not answering (never that a local
// translator is used for every pair), the note does not promise the service for any pair, and
// once the service answers again they turn back with no line spoken.
TEST_F(ServiceGone, AStartDuringAHangSaysWhatIsSoAndTurnsBackOnceTheServiceAnswers) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("gone-hung-start");
  ASSERT_FALSE(HasFatalFailure());
  install_the_german_road();
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=translate]");
  hang();
  ASSERT_FALSE(HasFatalFailure());
  start_and_wait();
  ASSERT_FALSE(HasFatalFailure());
  keep_what_the_page_says();
  EXPECT_TRUE(until("const s = window.__said[window.__said.length - 1]; return s.title === " + json(kNotAnswering).dump() +
                        " && s.readiness !== 'Ready'", 60s))
      << said_now().dump() << "\n" << apps_->log_text();
  EXPECT_TRUE(until("return (window.__said[window.__said.length - 1].lines ?? []).every(l => l.status !== 'service' && "
                    "l.status !== 'service_untried')", 30s))
      << said_now().dump();
  const json hung = said_now();
  std::printf("[service-gone] start during a hang: %s\n", hung.dump().c_str());
  EXPECT_TRUE(says_not_answering(hung)) << hung.dump();
  const std::string everything = eval_as<std::string>("return document.querySelector('.main-app').innerText");
  EXPECT_THAT(everything, ::testing::Not(::testing::HasSubstr("using local"))) << everything;
  const json english_german = line_of(hung, "en", "de");
  if (english_german.is_object()) {
    EXPECT_EQ(english_german.value("status", ""), "waiting_for_service") << hung.dump();
  }
  shot("3-hung-start");

  // The service answers again: with no line spoken the page turns back.
  const std::int64_t back_at = eval_as<std::int64_t>("return Date.now()");
  answer_again();
  const std::int64_t answering_at = turned_back_since(back_at);
  ASSERT_NE(answering_at, 0) << said().dump() << "\n" << apps_->log_text();
  std::printf("[service-gone] start during a hang: the page turned back %lld ms after the service answered\n",
              static_cast<long long>(answering_at - back_at));
  EXPECT_EQ(eval_as<int>("return document.querySelectorAll('.history-entry').length"), 0);
  shot("4-hung-start-back");
  quit(app);
}

// The player's road as the player meets it: every voiced callout ends in a line, and a text the
// service refuses is asked once while every surface keeps saying that the service answers.
class TrueRoad : public LinesThatStayUntranslated {
 protected:
  // The stand-in answers a text it has no model for with the text itself.
  TrueRoad() { echo_ = true; }
  // From now on the main window keeps, in window.__notAnswering, the first text of it that said
  // the service is not answering.
  void watch_for_not_answering() {
    ASSERT_EQ(eval(R"(window.__notAnswering = [];
        const look = () => { const t = document.body.innerText;
          if (t.includes('not answering') && !window.__notAnswering.length) window.__notAnswering.push(t); };
        new MutationObserver(look).observe(document.body, {childList: true, subtree: true, characterData: true,
                                                           attributes: true});
        look(); return true)"),
              json(true));
  }
  // The stand-in's translation requests that asked for `text`.
  std::size_t asked_for(const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : local_cloud_->server().requests())
      n += r.path == devcloud::translate_routes::kTranslatePath && r.body.find(json(text).dump()) != std::string::npos;
    return n;
  }
};

// The stand-in's model decodes "Vorsicht!" for seconds (longer than a line waits on the page) and
// then refuses it, as its translation repeated itself; the player typed it, with no translator
// here for German and no session. The line says why it stands untranslated; the text reaches the
// service once, however long the application then stays open, and nothing on the page says that
// the service is not answering, while the next typed line is the service's translation.
TEST_F(TrueRoad, ATextTheServiceRefusesIsSentOnceAndNothingSaysTheServiceIsNotAnswering) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("refused-once");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("en", "en", "de", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  namespace tr = devcloud::translate_routes;
  std::map<std::string, devcloud::Handler> routes;
  tr::add_routes([&](std::string, std::string path, devcloud::Handler handler) { routes[path] = std::move(handler); },
                 nullptr, echo_);
  const std::string refused = "Vorsicht!";
  local_cloud_->server().route("POST", tr::kTranslatePath,
                               [plain = routes[tr::kTranslatePath], refused](const devcloud::Request& r) {
                                 if (r.body.find(json(refused).dump()) == std::string::npos) return plain(r);
                                 std::this_thread::sleep_for(5s);
                                 return devcloud::json_response(
                                     500, R"({"detail":{"code":"TRANSLATION_FAILED","message":"The translation repeated itself"}})");
                               });
  click(".nav-item[data-page=translate]");
  type_from_german();
  ASSERT_FALSE(HasFatalFailure());
  watch_for_not_answering();
  ASSERT_FALSE(HasFatalFailure());

  const json line = settled_typed(send_typed(refused), 60s);
  ASSERT_FALSE(line.is_null()) << typed_lines_dump() << "\n" << apps_->log_text();
  std::printf("[true-road] the refused line: %s\n", line.dump().c_str());
  EXPECT_EQ(text_at(line, "shown"), refused) << line.dump();
  EXPECT_THAT(text_at(line, "note"), ::testing::HasSubstr("repeated itself")) << line.dump();
  shot("true-road-1-refused");
  EXPECT_EQ(asked_for(refused), 1U);

  // The service answers the next line.
  const std::string next = "Wir sehen uns morgen.";
  const json answered = settled_typed(send_typed(next), 60s);
  EXPECT_FALSE(answered.is_null()) << typed_lines_dump();
  EXPECT_EQ(text_at(answered, "note"), "") << answered.dump();
  // Left open, the application asks nothing more of the refused text (it was asked again every
  // few seconds before).
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(asked_for(refused), 1U) << asked_->dump();
  EXPECT_EQ(eval("return window.__notAnswering"), json::array()) << "a surface said the service was not answering";
  EXPECT_EQ(pair_line("de", "en").value("text", std::string()).find("not answering"), std::string::npos)
      << pair_line("de", "en").dump();
  shot("true-road-1-after");
  quit(app);
}

// A one-syllable German callout ("Dach", under the least audio Whisper's interims read) played into
// the game's output ends in a line: in words, or saying that speech was heard.
TEST_F(TrueRoad, AOneSyllableGermanCalloutEndsInALine) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("one-syllable");
  ASSERT_FALSE(HasFatalFailure());
  json line;
  ASSERT_NO_FATAL_FAILURE(hear_one_callout("Dach", "de-one-syllable", line));
  std::printf("[true-road] a one-syllable callout: %s\n", line.dump().c_str());
  EXPECT_EQ(line["langs"], "German → English") << line.dump();
  EXPECT_THAT(line["shown"].get<std::string>(), ::testing::Not(::testing::IsEmpty())) << line.dump();
  EXPECT_TRUE(log_lines_with({"no line is shown for it"}).empty()) << apps_->log_text();
  shot("true-road-2-one-syllable");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
