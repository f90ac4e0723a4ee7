// The service's better translation replacing the first one, in the real application on its own
// virtual display, against the stand-in in this process serving the make-run catalogue and a
// private PulseAudio daemon: espeak-ng speech played into the game's output, Whisper tiny told
// the game lane's language, the lines read as the main window, the overlay and an OBS browser
// source show them.
//
// - German from the game for an English player: the first translation is shown at once; the
//   better one, which the stand-in holds back until the test has seen the first, then replaces it
//   in the window, the overlay and the OBS source, and the first is gone from all three.
// - English from the game for a Spanish player, a pair no T5 model serves: the stand-in's upgrader
//   (the tests' tiny SmolLM3, whose answer to any line is "Cubre la puerta") translates it, and the
//   pickers' note says the cloud service translates the pair.
// - An upgrade that never comes (the stand-in takes the request and never answers): once the
//   engine has given up on it the first translation still stands in the window and the overlay.
//
// Screenshots "better-line-<step>.png" are left in the build tree.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kGermanLine = "Achtung, der Scharfschütze ist oben auf dem Dach.";
// The stand-in's two answers for it: a first translation that lost the meaning, and the better one.
constexpr const char* kFirst = "Attention, the shield is above on the roof.";
constexpr const char* kBetter = "Watch out, the sniper is up on the roof.";

// The upgrade route held until the test lets it answer: the requests it took, and whether it may
// answer (with kBetter) yet.
struct HeldUpgrade {
  std::mutex m;
  std::condition_variable changed;
  int asked = 0;
  bool released = false;
  bool answers = true;  // false: it never answers, only lets go of the request when released

  devcloud::Response answer() {
    std::unique_lock lock(m);
    ++asked;
    changed.notify_all();
    // The bound is a stuck test's, never the behaviour under test.
    changed.wait_for(lock, 5min, [&] { return released; });
    if (!answers) {
      devcloud::Response dropped;
      dropped.drop = true;
      return dropped;
    }
    return devcloud::translate_routes::translation(kBetter, R"({"processing_mode": "llm"})");
  }
  bool wait_asked(std::chrono::seconds bound) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, bound, [&] { return asked > 0; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    changed.notify_all();
  }
};

class BetterLine : public PlayerSession {
 protected:
  // Each case's stand-in, by the case's name: the held upgrade for the German line's cases, the
  // tests' tiny upgrader for the Spanish player's.
  BetterLine() {
    shot_prefix_ = "better-line-";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.find("Spanish") != std::string::npos) {
      native_language_ = "es";
      upgrader_dir_ = kavrel::test::test_model_dir("smollm3_upgrader");
    } else {
      held_ = std::make_shared<HeldUpgrade>();
      held_->answers = name.find("NeverComes") == std::string::npos;
    }
  }

  void TearDown() override {
    if (held_) held_->release();
    PlayerSession::TearDown();
  }

  // The make-run stand-in refusing what no model translates; with `held_`, its main route's first
  // translation of a final is kFirst with an upgrade ticket, and its upgrade route is held_.
  void start_cloud() override {
    devcloud::testing::DevcloudOptions options;
    options.server.echo_untranslated = false;
    options.server.upgrader_dir = upgrader_dir_;
    serve_make_run_catalogue(std::move(options));
    ASSERT_FALSE(HasFatalFailure());
    if (!held_) return;
    namespace tr = devcloud::translate_routes;
    local_cloud_->server().route("POST", tr::kTranslatePath, [n = std::make_shared<std::atomic<int>>(0)](const devcloud::Request& r) {
      const json asked = json::parse(r.body, nullptr, false);
      json extra = {{"processing_mode", "nmt"}, {"source_lang", "de"}, {"detected_source_lang", "de"},
                    {"target_lang", asked.value("target_lang", "en")}};
      if (asked.is_object() && asked.value("accepts_llm_upgrade", false)) extra["llm_pending"] = "held-" + std::to_string(++*n);
      return tr::translation(kFirst, extra.dump());
    });
    local_cloud_->server().route("POST", tr::kUpgradePath, [held = held_](const devcloud::Request&) { return held->answer(); });
  }

  // An English player whose game speaks German, signed in, translating, the overlay up.
  void translate_the_german_game() {
    onboard_by_commands("en", "en", "de", /*signed_in=*/true);
    ASSERT_FALSE(HasFatalFailure());
    start_translation({"translation-result"});
    ASSERT_FALSE(HasFatalFailure());
    if (!until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true", 3s)) click(".overlay-tile");
    ASSERT_TRUE(until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true")) << apps_->log_text();
  }

  // Plays the German line until the game's finished line reads `shown`.
  void hear_the_german_line_as(const std::string& shown) {
    const stdfs::path wav = espeak_wav("de", kGermanLine, "german");
    ASSERT_FALSE(HasFailure());
    const auto heard = hear_until(kGameSink, wav, game_line_reads(shown), 4, 60s);
    ASSERT_TRUE(heard) << heard.waited_for << "\n" << history().dump() << "\n" << apps_->log_text();
  }
  static std::string game_line_reads(const std::string& text) {
    return "return [...document.querySelectorAll('.history-entry.from-desktop')].some(e => e.dataset.status === 'complete' "
           "&& e.querySelector('.translated:not(.placeholder)')?.textContent === " + json(text).dump() + ")";
  }
  // The texts of the game's lines in the window, the overlay's first lines, the OBS source's.
  json window_lines() {
    return eval("return [...document.querySelectorAll('.history-entry.from-desktop .translated:not(.placeholder)')]"
                ".map(e => e.textContent)");
  }
  json overlay_lines() {
    return eval("return [...document.querySelectorAll('.ov-line .ov-primary')].map(e => e.textContent)", "overlay");
  }
  // Whether every one of `lines` (a JSON list of texts, one at least) is `text`.
  static bool all_read(const json& lines, const std::string& text) {
    return lines.is_array() && !lines.empty() && std::ranges::all_of(lines, [&](const json& l) { return l == text; });
  }
  json obs_lines(const std::string& shot_name) {
    json out = json::array();
    for (const json& l : obs_view_->ask("lines 1 " + shot_prefix_ + shot_name, "lines", 60s).value("lines", json::array()))
      out.push_back(l.value("primary", ""));
    return out;
  }
  bool overlay_shows_only(const std::string& text) {
    return until("const l = [...document.querySelectorAll('.ov-line .ov-primary')].map(e => e.textContent); "
                 "return l.length > 0 && l.every(t => t === " + json(text).dump() + ")",
                 30s, "overlay");
  }

  std::shared_ptr<HeldUpgrade> held_;
  std::optional<stdfs::path> upgrader_dir_;
};

TEST_F(BetterLine, AGermanLinesFirstTranslationIsReplacedByTheUpgradeInTheWindowTheOverlayAndTheObsSource) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("better");
  ASSERT_FALSE(HasFatalFailure());
  translate_the_german_game();
  ASSERT_FALSE(HasFatalFailure());
  open_obs_view();
  ASSERT_FALSE(HasFatalFailure());

  // The first translation is shown at once, and the better one is asked for while it stands.
  hear_the_german_line_as(kFirst);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(held_->wait_asked(60s)) << apps_->log_text();
  EXPECT_TRUE(all_read(window_lines(), kFirst)) << window_lines().dump();
  EXPECT_TRUE(overlay_shows_only(kFirst)) << overlay_lines().dump();
  const json first_obs = obs_lines("1-first-obs");
  EXPECT_TRUE(all_read(first_obs, kFirst)) << first_obs.dump();
  shot("1-first");
  shot("1-first-overlay", "overlay");

  // The better one comes: it takes the first one's place in all three, and the first is gone.
  held_->release();
  EXPECT_TRUE(until("const l = [...document.querySelectorAll('.history-entry.from-desktop .translated:not(.placeholder)')]"
                    ".map(e => e.textContent); return l.length > 0 && l.every(t => t === " + json(kBetter).dump() + ")", 60s))
      << window_lines().dump();
  EXPECT_TRUE(overlay_shows_only(kBetter)) << overlay_lines().dump();
  json obs = obs_lines("2-better-obs");
  for (auto end = std::chrono::steady_clock::now() + 30s; !all_read(obs, kBetter) && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms))
    obs = obs_lines("2-better-obs");
  EXPECT_TRUE(all_read(obs, kBetter)) << obs.dump();
  EXPECT_EQ(eval("return document.querySelector('.history-list').innerText.includes(" + json(kFirst).dump() + ")"), false);
  shot("2-better");
  shot("2-better-overlay", "overlay");
  quit(app);
}

TEST_F(BetterLine, AnUpgradeThatNeverComesLeavesTheFirstLine) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("never");
  ASSERT_FALSE(HasFatalFailure());
  translate_the_german_game();
  ASSERT_FALSE(HasFatalFailure());
  hear_the_german_line_as(kFirst);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(held_->wait_asked(60s)) << apps_->log_text();
  // The engine gives up on the upgrade; the first translation stands where it was.
  ASSERT_TRUE(wait_for_log("[CLOUD-MT] LLM upgrade fetch failed", 60s)) << apps_->log_text();
  EXPECT_TRUE(all_read(window_lines(), kFirst)) << window_lines().dump();
  EXPECT_TRUE(overlay_shows_only(kFirst)) << overlay_lines().dump();
  shot("3-never");
  shot("3-never-overlay", "overlay");
  quit(app);
}

TEST_F(BetterLine, AnEnglishLineIntoSpanishIsTranslated) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("spanish");
  ASSERT_FALSE(HasFatalFailure());
  onboard_by_commands("es", "en", "en", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  // The pickers' note says the cloud service translates the pair (the catalogue lists it).
  const std::string note = "const l = document.querySelector('.pairs-note-line[data-source=\"en\"][data-target=\"es\"]'); ";
  start_translation({"translation-result"});
  ASSERT_FALSE(HasFatalFailure());
  const auto heard = hear_until(kGameSink, game_wav_, game_line_reads("Cubre la puerta"), 4, 60s);
  ASSERT_TRUE(heard) << heard.waited_for << "\n" << history().dump() << "\n" << apps_->log_text();
  EXPECT_TRUE(until(note + "return !!l && l.dataset.status === 'service'")) << eval(note + "return l?.outerHTML ?? null").dump();
  EXPECT_THAT(eval_as<std::string>(note + "return l?.textContent ?? ''"), ::testing::HasSubstr("translated by the Kavrel cloud service"));
  shot("4-spanish");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
