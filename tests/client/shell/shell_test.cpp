/*
 * Checks the shell's window closing, render switching, deep links, second launches and exit work
 * against a fake host that records events, window calls and delayed jobs. A test triggers an entry
 * point, runs the queued jobs if the behaviour is delayed, and compares the records. The pending
 * sign-in state, the render states and the exit work's run-once mark outlive a single test, so the
 * tests that depend on them reset them first. Sign-in tests go through the `SignIn` fixture, which
 * runs the account's coroutines on a real runtime and waits for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/auth/oauth_state.h"
#include "client/shell/deep_link.h"
#include "client/shell/exit_work.h"
#include "client/shell/window_close.h"
#include "core/runtime/runtime.h"
#include "fake_app.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client {
namespace {

using testing::FakeApp;
using Json = nlohmann::json;

TEST(WindowClose, MainAndOverlayAskTheirPageOthersCloseNormally) {
  FakeApp app;
  // False lets the window close normally; true means that the close is held back and the page has
  // been asked.
  EXPECT_FALSE(window_close::on_close_requested(app, "ocr-result"));
  EXPECT_TRUE(app.events.empty());

  ASSERT_TRUE(window_close::on_close_requested(app, "main"));
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].target, "main");
  EXPECT_EQ(app.events[0].name, "window-close-requested");
  Json payload = Json::parse(app.events[0].payload);
  EXPECT_EQ(payload["label"], "main");
  // The id links the event to its answer. `answer` returns true just for a request that is still
  // open, so a second answer with the same id is refused.
  auto id = payload["id"].get<std::uint64_t>();
  ASSERT_EQ(app.jobs.size(), 1u);
  EXPECT_EQ(app.jobs[0].first, window_close::kFallBackDelay);

  // The page answered in time: the fall-back finds the request closed.
  EXPECT_TRUE(window_close::answer(id));
  EXPECT_FALSE(window_close::answer(id));
  app.run_jobs();
  EXPECT_TRUE(app.windows["main"].visible);

  // The overlay's page does not answer: hidden, and the pages are told.
  ASSERT_TRUE(window_close::on_close_requested(app, "overlay"));
  auto overlay_id = Json::parse(app.events.back().payload)["id"].get<std::uint64_t>();
  // Both windows draw their ids from one counter, so the answer for one can never close the
  // request of the other.
  EXPECT_EQ(overlay_id, id + 1);
  // Set explicitly, so that the hidden state checked below must come from the fall-back job.
  app.windows["overlay"].visible = true;
  app.run_jobs();
  EXPECT_FALSE(app.windows["overlay"].visible);
  EXPECT_EQ(app.events.back().name, "overlay-closed-by-toolbar");
  // The fall-back closed the request itself, so an answer that arrives after it comes too late.
  EXPECT_FALSE(window_close::answer(overlay_id));
}

// The expected calls trace as follows: the first sync turns drawing on, the second changes nothing
// and makes no call, minimizing turns it off, restoring tries to turn it on and fails, and the
// last sync tries again. The failed attempt is recorded too, hence two "render-on:main" at the
// end.
TEST(MainWindowRender, AppliesOnlyChangesAndRetriesFailures) {
  FakeApp app;
  auto& state = main_window_render::main_state();
  // The state remembers what was last applied; a value left by another test would suppress the
  // first call.
  main_window_render::reset(state);
  main_window_render::sync(app, state);
  main_window_render::sync(app, state);
  app.windows["main"].minimized = true;
  main_window_render::sync(app, state);
  app.windows["main"].minimized = false;
  app.fail_rendering = true;
  main_window_render::sync(app, state);
  app.fail_rendering = false;
  main_window_render::sync(app, state);
  EXPECT_EQ(app.calls, (std::vector<std::string>{"render-on:main", "render-off:main", "render-on:main",
                                                 "render-on:main"}));
  // A window the host cannot describe keeps drawing.
  app.windows.erase("main");
  // Forgets the applied value, so that the next sync has to make a call and shows which value it
  // chose for the missing window.
  main_window_render::reset(state);
  main_window_render::sync(app, state);
  EXPECT_EQ(app.calls.back(), "render-on:main");
}

TEST(MainWindowRender, DelayedSyncRunsOnceForAWindowThatStillExists) {
  FakeApp app;
  main_window_render::reset(main_window_render::main_state());
  // Both windows start with nothing applied, so a sync for the overlay would show up as a call if
  // it ran.
  main_window_render::reset(main_window_render::overlay_state());
  main_window_render::sync_later(app, "main");
  main_window_render::sync_later(app, "overlay");
  ASSERT_EQ(app.jobs.size(), 2u);
  EXPECT_EQ(app.jobs[0].first, std::chrono::milliseconds(150));
  EXPECT_TRUE(app.calls.empty());  // nothing before the delay
  // The overlay closes during the wait: its sync finds no window and does nothing.
  app.windows.erase("overlay");
  app.run_jobs();
  EXPECT_EQ(app.calls, std::vector<std::string>{"render-on:main"});
}

// The account's side of a browser sign-in: the take-up answers from `refusal`,
// and each step is written down with the thread it ran on.
boost::asio::awaitable<std::expected<std::string, std::string>> adopt_for_test(std::vector<std::string>* adopted,
                                                                                 std::vector<std::thread::id>* threads,
                                                                                 std::string refusal,
                                                                                 deep_link::TokenSet t) {
  // Recorded before the refusal is looked at, so a refused sign-in appears here as well. A missing
  // refresh token is written as "-", which tells it apart from an empty one: "a|-|bearer" against
  // "a||bearer".
  adopted->push_back(t.access_token + "|" + t.refresh_token.value_or("-") + "|" + t.token_type);
  // Taken inside the coroutine body, so this is the thread that executes the task and not the one
  // that created it.
  threads->push_back(std::this_thread::get_id());
  if (!refusal.empty()) co_return std::unexpected(refusal);
  co_return std::string("player@example.com");
}

boost::asio::awaitable<void> follow_for_test(std::vector<std::string>* steps, std::string method) {
  steps->push_back("after-sign-in:" + method);
  co_return;
}

// The services' callbacks hold `this`, so a fixture must stay where it was built for as long as
// they may be called.
struct SignIn {
  FakeApp app;
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::create().value();
  std::vector<std::string> failures;  // "method/reason"
  std::vector<std::string> adopted;
  std::vector<std::thread::id> threads;
  std::vector<std::string> steps;
  std::string refusal;
  deep_link::SignInServices services;
  SignIn() {
    app.run_jobs_at_once = true;
    // The test waits for the sign-in's task where it is started.
    services.spawn = [this](boost::asio::awaitable<void> task) { (void)rt->block_on(std::move(task)); };
    // `refusal` is read when the callback is called, so a test can set it after building the
    // fixture.
    services.adopt_external_token = [this](deep_link::TokenSet t) {
      return adopt_for_test(&adopted, &threads, refusal, std::move(t));
    };
    services.after_sign_in = [this](std::string method) { return follow_for_test(&steps, std::move(method)); };
    services.emit_auth_success = [this] {
      steps.push_back("auth-success");
      (void)app.emit_all("auth-success", "{}");
    };
    services.auth_failed = [this](std::string_view m, std::string_view r) {
      failures.push_back(std::string(m) + "/" + std::string(r));
    };
    // The pending state is shared by the whole process. Each new fixture discards what was pending
    // and arms "nonce1" again, so a fixture's callbacks have to be handled before the next fixture
    // is built.
    oauth_state::clear_for_tests();
    oauth_state::set_pending_for_tests("nonce1");
  }
  std::vector<std::string> names() { return app.names(); }
};

// A browser sign-in ends as a password sign-in does: the tokens are taken up as
// a task of the account's runtime (not on the thread that delivered the link),
// then the follow-ups of every fresh sign-in run under the provider the start
// noted, and only then do the pages hear "auth-success".
TEST(DeepLink, SignInRunsOffTheCallersThreadAndThenTheSignInFollowUps) {
  SignIn s;
  s.services.take_pending_provider = [] { return std::string("google"); };
  deep_link::handle_callback(s.app, s.services, "kavrel://auth/callback#access_token=a&state=nonce1");
  ASSERT_EQ(s.threads.size(), 1u);
  // The caller is blocked until the task ends, so the records can be read without a lock, but the
  // work itself ran on another thread.
  EXPECT_NE(s.threads[0], std::this_thread::get_id());
  EXPECT_EQ(s.steps, (std::vector<std::string>{"after-sign-in:google", "auth-success"}));

  // Without a callback that names the provider, the follow-ups run under "other".
  SignIn other;
  deep_link::handle_callback(other.app, other.services, "kavrel://auth/callback#access_token=a&state=nonce1");
  EXPECT_EQ(other.steps, (std::vector<std::string>{"after-sign-in:other", "auth-success"}));

  SignIn refused;
  // A refused take-up must reach neither the follow-ups nor the success event.
  refused.refusal = "no";
  deep_link::handle_callback(refused.app, refused.services, "kavrel://auth/callback#access_token=a&state=nonce1");
  EXPECT_TRUE(refused.steps.empty());
}

// The rows also fix which rule wins. An error is reported even when the state is wrong, and a link
// ticket is taken instead of an access token beside it. The state may stand in the query, but
// tokens there are not accepted. Decoding turns "a%2Bb+c" into "a+b c", an empty refresh token
// counts as absent, and a missing token type becomes "bearer".
TEST(DeepLink, CallbackOutcomes) {
  struct Case {
    const char* url;
    const char* event;
    const char* payload;  // JSON; nullptr: not checked
    const char* adopted;  // nullptr: no sign-in
  } cases[] = {
      {"kavrel://auth/callback#access_token=a&refresh_token=r&token_type=t&state=nonce1", "auth-success", nullptr,
       "a|r|t"},
      {"kavrel://auth/callback#access_token=a%2Bb+c&refresh_token=&state=nonce1", "auth-success", nullptr,
       "a+b c|-|bearer"},
      {"kavrel://auth/callback?state=nonce1#access_token=a", "auth-success", nullptr, "a|-|bearer"},
      {"kavrel://auth/callback#access_token=a&state=wrong", "auth-error", R"("invalid_state")", nullptr},
      {"kavrel://auth/callback#access_token=a", "auth-error", R"("invalid_state")", nullptr},
      {"kavrel://auth/callback#error=access_denied&state=wrong", "auth-error", R"("access_denied")", nullptr},
      {"kavrel://auth/callback?access_token=a&state=nonce1", "auth-error", R"("missing_tokens")", nullptr},
      {"kavrel://auth/callback#access_token=&state=nonce1", "auth-error", R"("missing_access_token")", nullptr},
      {"kavrel://auth/callback#steam_link_ticket=T&access_token=a&state=nonce1", "steam-link-ticket",
       R"({"linkTicket":"T","personaName":null})", nullptr},
      {"kavrel://auth/callback#google_link_ticket=G&google_account_email=x%40y.z&state=nonce1",
       "google-link-ticket", R"({"linkTicket":"G","accountEmail":"x@y.z"})", nullptr},
      {"http://[bad/auth/callback", "auth-error", R"("invalid_callback_url")", nullptr},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, because a successful row uses up the state.
    SignIn s;
    deep_link::handle_callback(s.app, s.services, c.url);
    // Has to stop the test, since `back()` on an empty list is undefined.
    ASSERT_FALSE(s.app.events.empty()) << c.url;
    EXPECT_EQ(s.app.events.back().name, c.event) << c.url;
    if (c.payload) {
      // Both sides are parsed, so key order and spacing do not matter.
      EXPECT_EQ(Json::parse(s.app.events.back().payload), Json::parse(c.payload)) << c.url;
    }
    if (c.adopted) {
      EXPECT_EQ(s.adopted, std::vector<std::string>{c.adopted}) << c.url;
    } else {
      EXPECT_TRUE(s.adopted.empty()) << c.url;
    }
  }
}

TEST(DeepLink, StateIsConsumedOnceAndErrorsLeaveItUsable) {
  SignIn s;
  // The error link carries the right state but must not consume it: the second link still succeeds
  // with it, and the third finds it gone.
  deep_link::handle_callback(s.app, s.services, "kavrel://auth/callback#error=x&state=nonce1");
  deep_link::handle_callback(s.app, s.services, "kavrel://auth/callback#access_token=a&state=nonce1");
  deep_link::handle_callback(s.app, s.services, "kavrel://auth/callback#access_token=b&state=nonce1");
  EXPECT_EQ(s.names(), (std::vector<std::string>{"auth-error", "auth-success", "auth-error"}));
  EXPECT_EQ(Json::parse(s.app.events.back().payload), "invalid_state");
  EXPECT_EQ(s.failures, (std::vector<std::string>{"other/x", "other/invalid_state"}));
}

TEST(DeepLink, RefusedTokensAndMissingState) {
  SignIn s;
  s.refusal = "account locked";
  deep_link::handle_callback(s.app, s.services, "kavrel://auth/callback#access_token=a&state=nonce1");
  // The page gets the reason with its detail, while the failure callback gets the bare
  // "adopt_failed".
  EXPECT_EQ(Json::parse(s.app.events.back().payload), "adopt_failed:account locked");
  EXPECT_EQ(s.failures, std::vector<std::string>{"other/adopt_failed"});

  SignIn t;
  // An empty callback means that there is no account to take the tokens, which is reported as an
  // error of its own.
  t.services.adopt_external_token = nullptr;
  deep_link::handle_callback(t.app, t.services, "kavrel://auth/callback#access_token=a&state=nonce1");
  EXPECT_EQ(Json::parse(t.app.events.back().payload), "app_state_missing");
}

TEST(DeepLink, ExpiredStateIsDiscarded) {
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local `now` by reference, so the test moves time by changing that
  // variable.
  oauth_state::set_clock_for_tests([&] { return now; });
  oauth_state::clear_for_tests();
  oauth_state::set_pending_for_tests("n");
  // Exactly the lifetime, not a moment more: a state of that age already counts as expired.
  now += oauth_state::kLifetime;
  EXPECT_FALSE(oauth_state::take_valid("n"));
  now -= oauth_state::kLifetime;
  EXPECT_FALSE(oauth_state::take_valid("n"));  // gone, not just stale
  // Has to happen before the test returns, as the installed clock refers to a local variable.
  oauth_state::set_clock_for_tests({});
  std::string fresh = oauth_state::begin();
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, oauth_state::begin());
}

TEST(DeepLink, UrlListBringsMainForwardAndIgnoresBadPayloads) {
  SignIn s;
  s.app.windows["main"].visible = false;
  // The second entry is no sign-in link of the application, but it contains the callback path, so
  // it is handled as a callback and fails.
  deep_link::on_deep_link_urls(s.app, s.services, R"(["kavrel://open", "x:/?q=auth/callback"])");
  EXPECT_TRUE(s.app.windows["main"].visible);
  EXPECT_TRUE(s.app.windows["main"].focused);
  EXPECT_EQ(s.names(), std::vector<std::string>{"auth-error"});  // the second URL mentions the callback

  SignIn t;
  // An object, a list holding a number, text that is not JSON, and a bare string instead of a
  // list. The last one names the callback, yet it must not be handled either.
  for (const char* bad : {"{}", "[1]", "nope", "\"kavrel://auth/callback#x\""}) {
    deep_link::on_deep_link_urls(t.app, t.services, bad);
  }
  EXPECT_TRUE(t.app.events.empty());
  // No window call at all: a bad payload does not bring the main window forward.
  EXPECT_TRUE(t.app.calls.empty());
}

TEST(SecondInstance, BringsMainForwardWhenItExists) {
  FakeApp app;
  app.windows["main"].minimized = true;
  deep_link::on_second_instance(app, {"kavrel-client", "--debug"}, "/tmp");
  // The order counts: the window is shown and restored before it gets the focus.
  EXPECT_EQ(app.calls, (std::vector<std::string>{"show:main", "unminimize:main", "focus:main"}));
  app.windows.erase("main");
  app.calls.clear();
  deep_link::on_second_instance(app, {}, "/");
  EXPECT_TRUE(app.calls.empty());
}

// A host whose runtime is a real thread, so steps that never finish leave the
// waiting thread to its deadline.
class ThreadApp : public FakeApp {
 public:
  // Ignores the delay and starts the job at once. The thread is detached, so a job that hangs
  // cannot block the end of the test.
  void spawn_after(std::chrono::milliseconds, std::function<void()> job) override {
    std::thread(std::move(job)).detach();
  }
};

TEST(ExitWork, RunsOnceWithinItsBounds) {
  // The exit work runs once per process; without the reset an earlier test would turn this run
  // into a no-op.
  exit_work::reset_for_tests();
  ThreadApp app;
  std::atomic<int> shutdowns{0};
  std::chrono::milliseconds slept{0};
  exit_work::ExitServices services;
  services.shutdown_engine = [&](std::function<void()> done) {
    ++shutdowns;
    done();
  };
  services.collection_enabled = [] { return false; };
  services.flush_collection = [](std::function<void()>) { FAIL() << "collection is off"; };
  // Stays empty if the exit work never sleeps; the time is then measured after the run instead.
  std::optional<std::chrono::steady_clock::duration> before_sleep;
  const auto start = std::chrono::steady_clock::now();
  services.sleep = [&](std::chrono::milliseconds d) {
    before_sleep = std::chrono::steady_clock::now() - start;
    slept = d;
  };
  // False means that no staged update was installed; the next test covers the other result.
  EXPECT_FALSE(exit_work::run(app, services));
  EXPECT_EQ(shutdowns.load(), 1);
  // The work lasts at least 500 ms: it sleeps what is left of them once its steps are
  // done (whole milliseconds), and not at all when a loaded machine took longer.
  const auto worked = before_sleep.value_or(std::chrono::steady_clock::now() - start);
  // The extra millisecond makes up for the sleep being cut to whole milliseconds. With 3.4 ms of
  // work, 496.6 ms are left and 496 are slept, which adds up to 499.4 ms and would miss 500 by
  // itself.
  EXPECT_GE(worked + slept + std::chrono::milliseconds(1), exit_work::kMinimumDuration);
  // The second run returns at once, without another shutdown.
  EXPECT_FALSE(exit_work::run(app, services));
  EXPECT_EQ(shutdowns.load(), 1);
}

TEST(ExitWork, HungEngineDoesNotKeepTheApplication) {
  exit_work::reset_for_tests();
  ThreadApp app;
  exit_work::ExitServices services;
  // The engine would answer only long after the bound; the test learns when that moment
  // has come without the answer ever reaching the exit work.
  auto engine_answered = std::make_shared<std::atomic<bool>>(false);
  // Its destructor requests a stop and joins, so the thread ends with the test instead of waiting
  // out its long timeout.
  std::jthread late_engine;
  // The completion callback is dropped, so the exit work can get past this step through its own
  // deadline alone.
  services.shutdown_engine = [&](std::function<void()>) {
    late_engine = std::jthread([engine_answered](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is always false, so the wait returns false both on timeout and on a stop
      // request; the second check tells them apart. The flag is set just when the full forty
      // bounds have passed, which leaves a wide margin on a slow machine.
      if (!cv.wait_for(lock, stop, 40 * exit_work::kShutdownBound, [] { return false; }) && !stop.stop_requested())
        *engine_answered = true;
    });
  };
  bool installed = false;
  services.install_staged_update = [&] { return installed = true; };
  kavrel::testing::CapturedLog log(kavrel::log::Level::warn);
  auto start = std::chrono::steady_clock::now();
  // True comes from the installed update: the staged update is still installed although the engine
  // never answered.
  EXPECT_TRUE(exit_work::run(app, services));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(installed);
  // It waited for the engine its whole bound, then quit without it, before the engine answered.
  EXPECT_GE(took, exit_work::kShutdownBound);
  EXPECT_TRUE(log.contains("[SDK] Shutdown did not come back in time; quitting without it"));
  EXPECT_FALSE(*engine_answered) << "the exit work waited for the engine's late answer";
}

}  // namespace
}  // namespace kavrel::client
