// The Kavrel service restarts and has forgotten the player's sign-in, as the real application meets
// it: the stand-in's program killed by its pid mid-session and started again on its port, knowing
// none of the tokens it gave out. The player opens the Account page: the application renews the
// refused token once, the renewal is refused too, and the player is signed out in words on the
// Account page and on the main page's banner, never "Signed in" beside a refusal. Signed in again
// on the Account page, the game's next line is translated by the service.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/account_routes.h"
#include "devcloud/translate_routes.h"
#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class ServiceGone : public PlayerSession {
 protected:
  ServiceGone() { shot_prefix_ = "service-gone-session-"; }

  // The game's sentence played until its line is translated: the history's newest game line then.
  json game_line_translated(std::size_t lines_before) {
    const std::string script = "const ls = [...document.querySelectorAll('.history-entry.from-desktop')]; return ls.length > " +
                               std::to_string(lines_before) +
                               " && ls.slice(" + std::to_string(lines_before) +
                               ").some(e => e.dataset.status === 'complete' && "
                               "!!e.querySelector('.translated:not(.placeholder)'))";
    EXPECT_TRUE(hear_until(kGameSink, game_wav_, script, 3, 60s)) << history().dump() << "\n" << apps_->log_text();
    json out;
    for (const json& entry : history())
      if (entry["kind"] == "from-desktop") out = entry;
    return out;
  }
  std::size_t game_lines() {
    std::size_t n = 0;
    for (const json& entry : history()) n += entry["kind"] == "from-desktop";
    return n;
  }
  static void expect_translated_by_the_service(const json& line) {
    SCOPED_TRACE(line.dump());
    ASSERT_TRUE(line.is_object());
    const std::string original = line["original"].is_string() ? line["original"].get<std::string>() : "";
    const std::string translated = line["translated"].is_string() ? line["translated"].get<std::string>() : "";
    EXPECT_FALSE(original.empty());
    EXPECT_THAT(translated, ::testing::StartsWith(devcloud::translate_routes::stand_in_translation(original, "ja")));
  }
};

TEST_F(ServiceGone, AServiceThatForgetsTheSessionSignsThePlayerOutInWordsAndSigningInAgainTranslates) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("session-refused");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id, desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  start_translation();
  ASSERT_FALSE(HasFatalFailure());
  expect_translated_by_the_service(game_line_translated(0));
  ASSERT_FALSE(HasFatalFailure());
  shot("1-translating");

  // The stand-in dies and comes back on its port, knowing no session.
  const std::string url = cloud_url();
  const std::uint16_t port = cloud_->port();
  auto killed = cloud_->stop(1s, SIGKILL);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(*killed, 128 + SIGKILL);
  cloud_.reset();
  devcloud::testing::DevcloudProcessOptions again;
  again.extra_args = {"--port", std::to_string(port)};
  spawn_cloud(again);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(cloud_url(), url);

  // From here on the page keeps whether the Account page ever showed the account signed in beside
  // a refusal of it.
  eval(R"(window.__signedInBesideRefusal = [];
      const look = () => {
        const c = document.querySelector('.kv-settings-content[data-panel="account"]');
        const text = c?.innerText ?? '';
        if (/Signed in as/.test(text) && /Could not be loaded|Invalid token|could not read/.test(text))
          window.__signedInBesideRefusal.push(text);
      };
      new MutationObserver(look).observe(document.body, {childList: true, subtree: true, characterData: true});
      return true)");
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=account]");
  const std::string ended = "Your Kavrel session has ended: the Kavrel service no longer accepts it. Sign in again to translate.";
  ASSERT_TRUE(until("const s = document.querySelector('.kv-settings-content .kv-account-status'); "
                    "return s?.dataset.account === 'ended' && s.textContent === " + json(ended).dump() +
                    " && !!document.getElementById('kv-account-email')", 30s))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump() << apps_->log_text();
  const std::string account_page = eval_as<std::string>("return document.querySelector('.kv-settings-content').innerText");
  EXPECT_THAT(account_page, ::testing::Not(::testing::HasSubstr("Signed in as")));
  EXPECT_THAT(account_page, ::testing::Not(::testing::HasSubstr("Verified")));
  EXPECT_THAT(account_page, ::testing::Not(::testing::HasSubstr("could not read")));
  shot("2-account-session-ended");

  click(".nav-item[data-page=translate]");
  const std::string banner = "Your Kavrel session has ended. Sign in again to translate.";
  EXPECT_TRUE(until("const b = document.querySelector('.signin-banner'); return !!b && !b.hidden && "
                    "b.dataset.ended === 'true' && b.querySelector('.signin-banner-text')?.textContent === " +
                    json(banner).dump()))
      << eval("return document.querySelector('.signin-banner')?.outerHTML").dump();
  shot("3-banner-session-ended");
  EXPECT_EQ(eval("return window.__signedInBesideRefusal"), json::array());

  // What the application did: one renewal, refused; never an answer it could not read.
  const std::string log = apps_->log_text();
  EXPECT_THAT(log, ::testing::HasSubstr("[AUTH] the service refused the access token; renewing it once"));
  EXPECT_THAT(log, ::testing::HasSubstr("Refresh token request failed: 401 Unauthorized"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Failed to fetch user profile")));

  // The banner's way to the sign-in; signed in again, the banner goes and the game is translated.
  click(".signin-banner [data-action=sign-in]");
  type_sign_in("#kv-account-email", "#kv-account-password", devcloud::account_routes::kDemoEmail,
               devcloud::account_routes::kDemoPassword);
  click(".kv-settings-content [data-action=sign-in]");
  ASSERT_TRUE(until("return !!document.querySelector('[data-account-email=" +
                    json(std::string(devcloud::account_routes::kDemoEmail)).dump() + "]')"))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump() << apps_->log_text();
  shot("4-signed-in-again");
  click(".nav-item[data-page=translate]");
  EXPECT_TRUE(until("return document.querySelector('.signin-banner')?.hidden === true"));
  ASSERT_TRUE(until("return document.querySelector('.start-btn').classList.contains('is-running')"))
      << eval("return document.querySelector('.header-actions')?.innerText").dump();
  expect_translated_by_the_service(game_line_translated(game_lines()));
  shot("5-translating-again");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
