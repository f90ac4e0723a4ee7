// The command handler: which calls it takes, and that every call it takes is
// answered exactly once.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/commands/dispatch/handler.h"
#include <nlohmann/json.hpp>

#include "client/support/platform_capabilities.h"
#include "core/runtime/runtime.h"
#include "platform/keychain/keychain.h"
#include "tests/client/commands/probe.h"

namespace cmd = kavrel::commands;
namespace rt = kavrel::runtime;
namespace kc = kavrel::platform::keychain;
using cmd::Answer;
using cmd::testing::Probe;

namespace {

// The worker count is the caller's lever: with a single worker, one blocked task holds back the
// tasks spawned after it, which the tests that keep a gate closed depend on.
std::unique_ptr<rt::Runtime> make_runtime(std::size_t workers) {
  rt::RuntimeOptions options;
  options.name = "cmd-test";
  options.worker_threads = workers;
  return std::move(rt::Runtime::create(std::move(options)).value());
}

}  // namespace

TEST(CommandHandler, UnknownNamesAreNotHandledAndLeftToTheShell) {
  auto runtime = make_runtime(1);
  cmd::Handler handler({.runtime = runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  // Names must match exactly. The first three differ from quit_app by a capital, a trailing space
  // and a hyphen; the others are empty, short, very long or simply not in the command table.
  for (const std::string& name : std::vector<std::string>{"Quit_app", "quit_app ", "quit-app", "", "abcdefg", std::string(40, 'x'), "listen",
                           "emit_to", "no_such_command"}) {
    Probe probe;
    EXPECT_FALSE(handler.invoke_handler(probe.json(name, "{}"))) << name;
    // Released without an answer and without the dropped notice: the shell rejects it.
    EXPECT_EQ(probe.count(), 0u) << name;
  }
  // The handler itself says nothing for an unknown name, so the wording for that case is checked
  // on its own here.
  EXPECT_EQ(cmd::not_found_text("quit-app"), "Command quit-app not found");
}

TEST(CommandHandler, CommandsWithoutABodyRejectThatTheirServiceIsMissing) {
  auto runtime = make_runtime(2);
  cmd::Handler handler({.runtime = runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  struct Case {
    const char* command;
    const char* rejection;
  };
  // Each expected text is the whole JSON answer, so the quotes belong to it: command name, colon,
  // service name, then a fixed tail.
  const Case cases[] = {
      {"quit_app", R"("quit_app: the overlay, tray, hotkeys and obs bridge service is not available in this build")"},
      {"start_translation",
       R"("start_translation: the translation and engine commands service is not available in this build")"},
      {"cloud_get_identities", R"("cloud_get_identities: the account and sign-in service is not available in this build")"},
      // Synchronous ones answer before the handler returns.
      {"cloud_auth_status", R"("cloud_auth_status: the account and sign-in service is not available in this build")"},
      {"overlay_restore_pending",
       R"("overlay_restore_pending: the overlay, tray, hotkeys and obs bridge service is not available in this build")"},
      {"acquisition_signup_params",
       R"("acquisition_signup_params: the telemetry service is not available in this build")"},
  };
  // The payload carries a key that no command asks for. The missing service is still what gets
  // reported, so these commands do not complain about arguments first. wait() covers both the
  // synchronous and the asynchronous ones.
  for (const auto& c : cases) {
    Probe probe;
    ASSERT_TRUE(handler.invoke_handler(probe.json(c.command, R"({"any": 1})"))) << c.command;
    const Answer answer = probe.wait();
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected) << c.command;
    EXPECT_EQ(answer.json, c.rejection);
  }
  // A synchronous command has answered by the time the handler returns.
  Probe sync;
  ASSERT_TRUE(handler.invoke_handler(sync.json("arm_overlay_restore", "null")));
  EXPECT_TRUE(sync.answered_yet());
}

TEST(CommandHandler, ShellCommandsAnswerWithTheirBodies) {
  auto runtime = make_runtime(1);
  cmd::Handler handler({.runtime = runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  // json_start is only a prefix: the font list depends on the machine, and the text after the last
  // colon of a type error comes from the argument reader.
  struct Case {
    const char* command;
    const char* payload;
    Answer::Kind kind;
    const char* json_start;
  } cases[] = {
      {"list_system_fonts", "{}", Answer::Kind::Resolved, "["},
      {"window_close_handled", R"({"id": 12345})", Answer::Kind::Resolved, "null"},
      {"window_close_handled", "{}", Answer::Kind::Rejected,
       R"("invalid args `id` for command `window_close_handled`: command window_close_handled missing required key id")"},
      {"window_close_handled", R"({"id": "seven"})", Answer::Kind::Rejected,
       R"("invalid args `id` for command `window_close_handled`: )"},
  };
  for (const auto& c : cases) {
    Probe probe;
    ASSERT_TRUE(handler.invoke_handler(probe.json(c.command, c.payload))) << c.command;
    // Checked before wait(), which would otherwise sit out a late answer and hide that the command
    // was not synchronous.
    ASSERT_TRUE(probe.answered_yet()) << c.command;  // synchronous: answered before the handler returned
    const Answer answer = probe.wait();
    EXPECT_EQ(answer.kind, c.kind) << c.command << " " << c.payload;
    EXPECT_TRUE(answer.json.starts_with(c.json_start)) << answer.json;
  }
}

// The capability record answers at once with the keychain's last answer, and
// has the keychain asked again off the delivering thread for the next call.
TEST(CommandHandler, PlatformCapabilitiesCarryTheKeychainsLastAnswer) {
  auto runtime = make_runtime(1);
  cmd::Handler handler({.runtime = runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  auto keychain = std::make_shared<kc::MemoryKeychain>();
  // The failure text is set up front because it must come back word for word as keychainError.
  keychain->fail_with(kc::Error{kc::Error::Kind::Failure, "the keychain has no default collection"});
  kc::set_default_keychain(keychain);
  // The remembered answer outlives a single test. Without this, an answer left by earlier code in
  // the process could replace the null expected from the first ask.
  kavrel::support::forget_keychain_answer();
  // Each ask does two things: it returns the last known answer and starts another query. Calling
  // it in a loop is therefore enough to see a change arrive.
  const auto ask = [&] {
    Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json("get_platform_capabilities", "{}")));
    EXPECT_TRUE(probe.answered_yet());  // synchronous
    return nlohmann::json::parse(probe.wait().json);
  };
  EXPECT_EQ(ask()["keychain"], nullptr);  // not asked yet
  nlohmann::json caps;
  // Polls for about five seconds at most, 500 rounds of 10 ms. The reply is assigned inside the
  // condition, so caps still holds the last one when the loop ends and the checks below can print
  // it.
  for (int i = 0; i < 500 && !(caps = ask())["keychain"].is_boolean(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(caps["keychain"], false) << caps.dump();
  EXPECT_EQ(caps["keychainError"], "the keychain has no default collection");
  keychain->clear_failure();
  // Compares with true instead of asking for any boolean, since the old false may still be served
  // for a while after the failure is cleared.
  for (int i = 0; i < 500 && (caps = ask())["keychain"] != true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(caps["keychain"], true) << caps.dump();
  EXPECT_EQ(caps["keychainError"], nullptr);
  EXPECT_EQ(keychain->calls().set, 0);  // asking writes nothing
  // Waits for a blocking task to finish before the keychain is swapped, because the last ask may
  // have left a query running in the background.
  ASSERT_TRUE(runtime->spawn_blocking([] {}).join());
  // The default keychain and its remembered answer are shared by the process, so both are put back
  // for the tests that follow.
  kc::set_default_keychain(nullptr);
  kavrel::support::forget_keychain_answer();
}

TEST(CommandHandler, AsynchronousCommandIsAnsweredAfterTheHandlerReturns) {
  auto runtime = make_runtime(1);
  cmd::Handler handler({.runtime = runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  // Hold the only worker, so that the command's task cannot run before the handler returns.
  std::promise<void> release;
  auto held = runtime->spawn([gate = release.get_future().share()] { gate.wait(); });

  Probe probe;
  EXPECT_TRUE(handler.invoke_handler(probe.json("tray_sync_state", "{}")));
  // The rejection below is about a missing argument, yet even that is not delivered during the
  // call: it has to wait for the worker that the gate still holds.
  EXPECT_FALSE(probe.answered_yet());
  release.set_value();
  const Answer answer = probe.wait();
  EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
  EXPECT_EQ(answer.json,
            R"("invalid args `payload` for command `tray_sync_state`: command tray_sync_state missing required key payload")");
  ASSERT_TRUE(held.join());
}

TEST(CommandHandler, EveryCallIsAnsweredOnceEvenWhenTheRuntimeStops) {
  auto runtime = make_runtime(1);
  cmd::Handler handler({.runtime = runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  std::promise<void> release;
  auto held = runtime->spawn([gate = release.get_future().share()] { gate.wait(); });
  // All twenty calls queue up behind the held task, so none can be answered before the gate opens.
  std::vector<Probe> probes(20);
  for (auto& probe : probes) ASSERT_TRUE(handler.invoke_handler(probe.json("start_translation", "{}")));
  // The gate opens before the runtime is destroyed, so that the held worker can finish during the
  // teardown.
  release.set_value();
  runtime.reset();  // the tasks not yet run are dropped with their calls
  for (auto& probe : probes) {
    // Read straight after the reset with no waiting: by the time the runtime is gone, each call
    // must have had its one answer.
    ASSERT_EQ(probe.count(), 1u);
    const Answer answer = probe.wait();
    // How many tasks run between the release and the reset is a matter of timing. A call whose
    // task ran is rejected for the missing service; one whose task was discarded is dropped.
    EXPECT_TRUE(answer.kind == Answer::Kind::Rejected || answer.kind == Answer::Kind::Dropped);
  }
}

TEST(Invocation, AnsweredAtMostOnce) {
  {
    Probe probe;
    auto call = probe.json("quit_app", "{}");
    EXPECT_FALSE(call.answered());
    // The first answer wins and returns true. The reject and resolve after it return false and
    // never reach the probe, so its count stays at 1 and its answer stays null.
    EXPECT_TRUE(call.resolve("null"));
    EXPECT_FALSE(call.reject(R"("late")"));
    EXPECT_FALSE(call.resolve("1"));
    EXPECT_TRUE(call.answered());
    EXPECT_EQ(probe.count(), 1u);
    EXPECT_EQ(probe.wait().kind, Answer::Kind::Resolved);
    EXPECT_EQ(probe.wait().json, "null");
  }
  {
    // Destroyed unanswered: the shell hears of it.
    Probe probe;
    { auto call = probe.json("quit_app", "{}"); }
    ASSERT_EQ(probe.count(), 1u);
    EXPECT_EQ(probe.wait().kind, Answer::Kind::Dropped);
  }
  {
    // Moved: only the last holder answers; assigning over an unanswered call drops it.
    Probe first, second;
    auto a = first.json("quit_app", "{}");
    auto b = std::move(a);
    // b holds the first probe's call at this point, still unanswered, so overwriting it delivers
    // the dropped notice at once. The moved-from a is still alive and adds nothing to the count.
    b = second.json("quit_app", "{}");
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(first.wait().kind, Answer::Kind::Dropped);
    EXPECT_TRUE(b.reject(R"("no")"));
    EXPECT_EQ(second.count(), 1u);
  }
  {
    Probe probe;
    auto call = probe.bytes("tray_sync_state", {1, 2, 3});
    EXPECT_TRUE(call.has_bytes_payload());
    EXPECT_EQ(call.bytes_payload().size(), 3u);
    EXPECT_TRUE(call.json_payload().empty());
    // Gives the call up without the dropped notice that plain destruction would send. This is the
    // state the handler leaves an unknown command in, hence a count of 0.
    std::move(call).release_unanswered();
    EXPECT_EQ(probe.count(), 0u);
  }
}
