// The host contract that does not need a display: the answer-once reply, the
// event rules, and the scripted host's start-up, close and exit order.
#include "platform/shell/fake_host.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavrel::platform::shell {
namespace {

// Keeps the answers in the order they are delivered, so a case compares their number as well as
// their content: a second delivery would show as an extra entry.
class RecordingSink final : public ReplySink {
 public:
  void deliver(bool ok, std::string json) override { answers.emplace_back(ok, std::move(json)); }
  std::vector<std::pair<bool, std::string>> answers;
};

TEST(ShellReply, AnswersExactlyOnceAndADroppedReplyRejects) {
  struct Case {
    const char* name;
    std::function<void(Reply&)> act;
    std::vector<std::pair<bool, std::string>> delivered;
  };
  // The expected answers are JSON text, hence the inner quotes: reject_message("no") arrives as a
  // quoted string, while resolve("1") takes JSON and arrives unchanged. In the last case resolve()
  // returns true although a rejection is delivered, so its result tells that the answer was used
  // up, not that it succeeded.
  const std::vector<Case> cases = {
      {"resolve then reject", [](Reply& r) { EXPECT_TRUE(r.resolve("1")); EXPECT_FALSE(r.reject("2")); },
       {{true, "1"}}},
      {"reject then resolve", [](Reply& r) { EXPECT_TRUE(r.reject_message("no")); EXPECT_FALSE(r.resolve("1")); },
       {{false, "\"no\""}}},
      {"dropped", [](Reply&) {}, {{false, "\"command ended without an answer\""}}},
      {"moved, then dropped", [](Reply& r) { Reply other = std::move(r); }, {{false, "\"command ended without an answer\""}}},
      {"overwritten by assignment", [](Reply& r) { r = Reply(); }, {{false, "\"command ended without an answer\""}}},
      {"answer that is not JSON", [](Reply& r) { EXPECT_TRUE(r.resolve("{oops")); },
       {{false, "\"the command's answer is not JSON\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingSink>();
    {
      // The inner scope destroys the reply before the answers are compared; "dropped" gets its
      // rejection from that destruction alone. In "moved, then dropped" the new owner rejects
      // inside the lambda, and the emptied reply must add nothing when it goes here.
      Reply reply(sink);
      c.act(reply);
    }
    EXPECT_EQ(sink->answers, c.delivered);
  }
}

TEST(ShellEventRules, NamesAndPayloads) {
  struct Case {
    std::string name;
    std::string payload;
    std::optional<HostError::Kind> refused;
  };
  // A payload must be one whole JSON value: "null" passes, but empty text, text after the value
  // and a byte that is not UTF-8 are refused.
  const std::vector<Case> cases = {
      {"session-state-changed", R"({"phase":"idle"})", std::nullopt},
      {"updater:status-changed", "null", std::nullopt},
      {"a/b_c", "[1,2]", std::nullopt},
      {"has space", "{}", HostError::Kind::InvalidName},
      {"", "{}", HostError::Kind::InvalidName},
      {"dot.name", "{}", HostError::Kind::InvalidName},
      {"ok", "", HostError::Kind::InvalidPayload},
      {"ok", "{\"a\":1} trailing", HostError::Kind::InvalidPayload},
      {"ok", "\"\xff\"", HostError::Kind::InvalidPayload},
  };
  // One host takes every case and is never started: events are accepted before the start, and the
  // count at the end covers them all.
  FakeHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload);
    auto result = host.emit(c.name, c.payload);
    EXPECT_EQ(result.has_value(), !c.refused);
    // Both sides are checked so that a mismatch, already reported above, does not read a missing
    // error or an empty optional.
    if (!result && c.refused) {
      EXPECT_EQ(result.error().kind, *c.refused);
    }
  }
  // Three of the nine cases are accepted; a refused event leaves no record.
  EXPECT_EQ(host.events().size(), 3u);
}

TEST(ShellAppUrl, PathsBelowTheApplicationOrigin) {
  // With or without a leading slash in the path, exactly one slash follows the host.
  EXPECT_EQ(app_url("index.html"), "kavrel-app://localhost/index.html");
  EXPECT_EQ(app_url("/overlay"), "kavrel-app://localhost/overlay");
}

WindowSpec spec(std::string label, bool visible = true) {
  WindowSpec s;
  s.label = std::move(label);
  s.visible = visible;
  return s;
}

TEST(ShellFakeHost, StartupWindowsExistBeforeSetupAndReadyComesAfterIt) {
  FakeHost host;
  std::vector<std::string> order;
  HostConfig config;
  config.windows = {spec("main"), spec("overlay", false), spec("later")};
  // Declared but not created at the start, so setup finds two windows of the three.
  config.windows[2].create_at_start = false;
  config.setup = [&](Host& h) {
    order.push_back("setup");
    EXPECT_EQ(h.window_labels(), (std::vector<std::string>{"main", "overlay"}));
    EXPECT_EQ(h.is_visible("overlay").value(), false);
  };
  config.on_run_event = [&](Host&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::Ready) order.push_back("ready");
  };
  ASSERT_TRUE(host.start(config));
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready"}));

  FakeHost failing;
  // The failure strikes the first start-up window, so start() gives up before it reaches setup.
  failing.fail_next(FakeHost::Op::CreateWindow, "no display");
  bool setup_ran = false;
  config.setup = [&](Host&) { setup_ran = true; };
  EXPECT_FALSE(failing.start(config));
  EXPECT_FALSE(setup_ran);
  EXPECT_EQ(failing.exit_status(), kSetupFailedStatus);
}

TEST(ShellFakeHost, PreventedExitIsRenewedAndTheLoopEndsOnce) {
  FakeHost host;
  std::vector<std::string> log;
  HostConfig config;
  config.windows = {spec("main")};
  // Trace: exit(4) logs "request 4", the hook prevents it and asks again with 0; "request 0" finds
  // two log entries, passes, and the loop ends with status 0.
  config.on_run_event = [&](Host& h, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::ExitRequested) {
      log.push_back("request " + std::to_string(e.code().value_or(-1)));
      if (log.size() == 1) {
        e.prevent_exit();
        h.exit(0);
      }
    } else if (e.kind() == RunEvent::Kind::Exit) {
      log.push_back("exit");
    }
  };
  // The request comes from another thread and before run(); the join fixes that order, so the host
  // has to keep the request until its loop starts.
  std::thread other([&] { host.exit(4); });
  other.join();
  EXPECT_EQ(host.run(config), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"request 4", "request 0", "exit"}));
  EXPECT_TRUE(host.ended());
  EXPECT_TRUE(host.window_labels().empty());
  // Name and payload are valid, so the refusal comes only from the host having ended.
  EXPECT_EQ(host.emit("late", "{}").error().kind, HostError::Kind::NotRunning);
}

TEST(ShellFakeHost, ClosePreventedByTheHookKeepsTheWindowAndTheLastWindowAsksToExit) {
  FakeHost host;
  HostConfig config;
  config.windows = {spec("main"), spec("picker")};
  std::vector<std::string> events;
  config.on_window_event = [&](Host&, WindowEvent& e) {
    events.push_back(e.label() + ":" + std::to_string(static_cast<int>(e.kind())));
    if (e.kind() == WindowEvent::Kind::CloseRequested && e.label() == "main") e.prevent_close();
  };
  // No request here carries 99, so an empty value at the end proves that the hook ran and got a
  // request without a code.
  std::optional<int> requested_code = 99;
  config.on_run_event = [&](Host&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::ExitRequested) requested_code = e.code();
  };
  ASSERT_TRUE(host.start(config));
  // Succeeds although the hook keeps the window: the result covers the request, not the closing.
  ASSERT_TRUE(host.close("main"));
  ASSERT_TRUE(host.close("picker"));
  EXPECT_EQ(host.window_labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE(host.ended());
  // destroy() does not ask the hook: "main" gets Destroyed with no second CloseRequested. As it is
  // the last window, the exit request follows.
  ASSERT_TRUE(host.destroy("main"));
  EXPECT_TRUE(host.ended());
  EXPECT_EQ(requested_code, std::nullopt);
  using K = WindowEvent::Kind;
  auto ev = [](const char* l, K k) { return std::string(l) + ":" + std::to_string(static_cast<int>(k)); };
  EXPECT_EQ(events, (std::vector<std::string>{ev("main", K::CloseRequested), ev("picker", K::CloseRequested),
                                              ev("picker", K::Destroyed), ev("main", K::Destroyed)}));
}

TEST(ShellFakeHost, CommandsEventsListenersAndScriptedFailures) {
  FakeHost host;
  HostConfig config;
  config.windows = {spec("main"), spec("overlay", false)};
  // Any other command leaves the reply unanswered, and it is rejected when `call` goes out of
  // scope.
  config.on_command = [](Invocation call) {
    if (call.name == "echo") call.reply.resolve(call.payload);
  };
  ASSERT_TRUE(host.start(config));

  auto echoed = host.invoke("main", "echo", R"({"x":1})");
  auto dropped = host.invoke("main", "other", "{}");
  // A missing window still yields an answer, a rejection, so get() does not wait forever.
  auto nowhere = host.invoke("gone", "echo", "{}");
  EXPECT_TRUE(echoed.get().ok);
  auto d = dropped.get();
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.json, "\"command ended without an answer\"");
  EXPECT_FALSE(nowhere.get().ok);

  std::vector<std::string> heard;
  auto id = host.listen("tick", [&](std::string_view p) { heard.emplace_back(p); });
  ASSERT_TRUE(host.emit("tick", "1"));
  ASSERT_TRUE(host.emit_to("overlay", "tick", "2"));  // one window only: not an in-process event
  EXPECT_TRUE(heard.empty());                         // listeners run on the main thread
  host.run_pending();
  EXPECT_EQ(heard, std::vector<std::string>{"1"});
  host.unlisten(id);
  // Still recorded among the host's events, though no listener hears it any more.
  ASSERT_TRUE(host.emit("tick", "3"));
  host.run_pending();
  EXPECT_EQ(heard.size(), 1u);
  // The first field is the target window, empty for an event sent to all.
  EXPECT_EQ(host.events(), (std::vector<FakeHost::Event>{{std::nullopt, "tick", "1"},
                                                         {"overlay", "tick", "2"},
                                                         {std::nullopt, "tick", "3"}}));

  // The scripted failure is used up by one call: the first changes nothing, the same call repeated
  // succeeds.
  host.fail_next(FakeHost::Op::SetWebviewVisible, "refused");
  EXPECT_FALSE(host.set_webview_visible("main", false));
  EXPECT_TRUE(host.window("main")->webview_visible);
  EXPECT_TRUE(host.set_webview_visible("main", false));
  EXPECT_FALSE(host.window("main")->webview_visible);
  EXPECT_EQ(host.show("nope").error().kind, HostError::Kind::WindowNotFound);
  ASSERT_TRUE(host.set_minimized("main", true));
  EXPECT_TRUE(host.is_minimized("main").value());
}

TEST(ShellHost, ManagedStateByType) {
  struct AppState {
    int value = 0;
  };
  FakeHost host;
  EXPECT_EQ(host.state<AppState>(), nullptr);
  host.manage(std::make_shared<AppState>(AppState{42}));
  ASSERT_NE(host.state<AppState>(), nullptr);
  EXPECT_EQ(host.state<AppState>()->value, 42);
  // Lookup goes by the exact registered type; the int inside AppState does not count.
  EXPECT_EQ(host.state<int>(), nullptr);
}

}  // namespace
}  // namespace kavrel::platform::shell
