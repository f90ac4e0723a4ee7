#pragma once
// A window of the running application as its tests drive it through the test
// control socket: scripts evaluated in the page (their JSON answer), waits for
// a script to hold, the page's commands, and clicks and choices made the way a
// user makes them (the element must be there and enabled).
#include <chrono>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/account_routes.h"
#include "tests/platform/shell/control_client.h"

namespace kavrel::testing {

namespace page {

using json = nlohmann::json;

// `text`, cut to its first `most` characters (with how much more there was).
inline std::string shortened(const std::string& text, std::size_t most = 600) {
  if (text.size() <= most) return text;
  return text.substr(0, most) + "... (" + std::to_string(text.size() - most) + " more characters)";
}

// Runs `script` in `window`; its JSON answer (null, with a test failure, when the call failed).
inline json eval(kavrel::test::ControlClient& control, const std::string& script, const std::string& window = "main") {
  auto answer = control.eval(window, script);
  EXPECT_TRUE(answer) << "the script in the " << window << " window brought no answer: "
                      << (answer ? std::string() : answer.error()) << "\n" << shortened(script);
  if (!answer) return json();
  return json::parse(*answer, nullptr, false);
}

// `script`'s answer as a T; when it is none (no answer, an element not there), a test failure
// naming the script and what it answered, and T{}, so that a test body reads on instead of throwing.
template <class T>
T eval_as(kavrel::test::ControlClient& control, const std::string& script, const std::string& window = "main") {
  const json answer = eval(control, script, window);
  try {
    return answer.get<T>();
  } catch (const json::exception& e) {
    ADD_FAILURE() << "the script in the " << window << " window answered " << shortened(answer.dump(), 400) << " ("
                  << e.what() << "): " << shortened(script);
    return T{};
  }
}

// How a wait ended: whether its condition came to hold within its bound and, when it did not, what
// it waited for and the last answer it had. It serves as a bool; ASSERT_TRUE and EXPECT_TRUE print
// what it waited for, before the caller's own message.
struct Waited {
  bool held = false;
  std::string waited_for;

  operator bool() const noexcept { return held; }
  operator ::testing::AssertionResult() const {
    if (held) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << waited_for;
  }
};

// Evaluates `script` in `window` until it answers true or `bound` has passed. A wait that times out
// says which script it waited for, in which window, and the last answer (or why the last call failed).
inline Waited until(kavrel::test::ControlClient& control, const std::string& script,
                    std::chrono::milliseconds bound = std::chrono::seconds(30), const std::string& window = "main") {
  std::string last = "no answer: the bound passed before the first call";
  if (control.wait_true(window, script, bound, &last)) return {true, {}};
  return {false, "timed out after " + std::to_string(bound.count()) + " ms waiting in the " + window +
                     " window for: " + shortened(script) + "\n" + shortened(last, 420)};
}

// A command of the page: {"ok": reply} or {"error": text}. A call that brings no answer at all
// (the page gone, the control socket broken) fails the test and comes back as {"error": ...}
// naming the command, so that the reply can be read as any other.
inline json invoke(kavrel::test::ControlClient& control, const std::string& command, const json& args) {
  const std::string script = "try { return {ok: await window.__KAVREL_IPC__.invoke(" + json(command).dump() + ", " +
                             args.dump() + ")}; } catch (e) { return {error: String(e?.message ?? e)}; }";
  auto answer = control.eval("main", script);
  EXPECT_TRUE(answer) << "the page's command " << command << " " << shortened(args.dump(), 200)
                      << " brought no answer: " << (answer ? std::string() : answer.error());
  if (!answer) return json{{"error", command + ": no answer: " + answer.error()}};
  json reply = json::parse(*answer, nullptr, false);
  if (!reply.is_object() || (!reply.contains("ok") && !reply.contains("error")))
    return json{{"error", command + ": unreadable answer: " + shortened(*answer, 400)}};
  return reply;
}
// The reply of the page's command, or a failure naming the command and its error (then null).
inline json invoke_ok(kavrel::test::ControlClient& control, const std::string& command, const json& args) {
  const json reply = invoke(control, command, args);
  EXPECT_TRUE(reply.contains("ok")) << "the page's command " << command << " " << shortened(args.dump(), 200)
                                    << " failed: " << reply.dump();
  return reply.contains("ok") ? reply["ok"] : json();
}

// Clicks the element `selector` once it is there and enabled.
inline void click(kavrel::test::ControlClient& control, const std::string& selector) {
  const std::string sel = json(selector).dump();
  ASSERT_TRUE(until(control, "const b = document.querySelector(" + sel + "); return !!b && !b.disabled"))
      << "no enabled " << selector << ": " << eval(control, "return document.body.innerText").dump();
  eval(control, "document.querySelector(" + sel + ").click(); return true");
}

// Picks `value` in the select `selector` once it offers it, as a user would.
inline void choose(kavrel::test::ControlClient& control, const std::string& selector, const std::string& value) {
  const std::string sel = json(selector).dump();
  const std::string val = json(value).dump();
  ASSERT_TRUE(until(control, "const s = document.querySelector(" + sel +
                                 "); return !!s && !s.disabled && [...s.options].some(o => o.value === " + val + ")"))
      << selector << " does not offer " << value << ": "
      << eval(control, "return document.querySelector(" + sel + ")?.outerHTML ?? null").dump();
  eval(control, "const s = document.querySelector(" + sel + "); s.value = " + val +
                    "; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
}

// The value (id) of the option of `selector` labelled `label`; empty when there is none.
inline std::string option_labelled(kavrel::test::ControlClient& control, const std::string& selector,
                                   const std::string& label) {
  const json found = eval(control, "const s = document.querySelector(" + json(selector).dump() +
                                       "); const o = [...(s?.options || [])].find(o => o.textContent === " +
                                       json(label).dump() + "); return o ? o.value : null");
  return found.is_string() ? found.get<std::string>() : std::string();
}

// Runs `steps` (awaited statements) in the page, reloads it, and waits until the
// new page is ready and the expression `ready` holds there. The page being left
// is marked first, so what it still shows while the reload is under way is never
// taken for the new page's.
inline Waited reload(kavrel::test::ControlClient& control, const std::string& steps, const std::string& ready = "true",
                     std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const json done = eval(control, steps + "\nwindow.__kavrelLeaving = true; setTimeout(() => location.reload(), 0); return true");
  if (done != json(true))
    return {false, "the steps before the reload answered " + shortened(done.dump(), 400) + ": " + shortened(steps)};
  return until(control, "return !window.__kavrelLeaving && document.getElementById('app')?.dataset.state === 'ready' && !!(" +
                            ready + ")",
               bound);
}

// Marks onboarding as done, reloads the page and waits until it is ready again.
inline Waited skip_onboarding(kavrel::test::ControlClient& control) {
  return reload(control, R"(
      await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});
      localStorage.setItem('kavrel-config', JSON.stringify({state: {onboardingCompleted: true}, version: 29}));)");
}

// Signs the stand-in's test account in through the page: {"ok": reply} or {"error": text}.
inline json sign_in_test_account(kavrel::test::ControlClient& control) {
  return invoke(control, "cloud_login", json{{"email", devcloud::account_routes::kDemoEmail},
                                             {"password", devcloud::account_routes::kDemoPassword},
                                             {"remember", false}});
}

}  // namespace page

}  // namespace kavrel::testing
