// The hotkey manager and its four commands, over the scripted shortcut
// facility: what gets bound, what comes back as a failure, what the tray is
// told, and what a press emits.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/commands/dispatch/handler.h"
#include "client/commands/windows/hotkey_commands.h"
#include "client/hotkeys/hotkey_manager.h"
#include "core/log/filter.h"
#include "core/runtime/runtime.h"
#include "platform/shell/hotkeys/fake_shortcuts.h"
#include "tests/client/commands/probe.h"
#include "tests/client/shell/fake_app.h"
#include "tests/support/common/captured_log.h"

namespace cmd = kavrel::commands;
namespace hk = kavrel::client::hotkeys;
namespace phk = kavrel::platform::hotkeys;
namespace rt = kavrel::runtime;
using cmd::Answer;
using hk::HotkeyAction;

namespace {

class Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::RuntimeOptions options;
    options.name = "hotkey-test";
    options.worker_threads = 2;
    runtime_ = std::move(rt::Runtime::create(std::move(options)).value());
    app_ = std::make_shared<kavrel::client::testing::FakeApp>();
    facility_ = std::make_shared<phk::FakeGlobalShortcuts>();
    slot_ = std::make_shared<hk::HotkeySlot>();
    slot_->manager.emplace(app_, facility_, /*screenshot_ocr=*/false);
    cmd::hotkeys::install_hotkey_commands(
        {slot_, [this](std::optional<std::string> accelerator) { tray_.push_back(std::move(accelerator)); }});
  }
  void TearDown() override { cmd::hotkeys::uninstall_hotkey_commands(); }

  Answer call(const std::string& command, const std::string& payload) {
    cmd::testing::Probe probe;
    cmd::Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    return probe.wait();
  }
  std::string ok(const std::string& command, const std::string& payload) {
    Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << command << " " << payload << " -> " << a.json;
    return a.json;
  }
  std::string rejected(const std::string& command, const std::string& payload) {
    Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Rejected) << command << " " << payload << " -> " << a.json;
    return a.json;
  }
  std::string registered() { return ok("get_registered_hotkeys", "{}"); }

  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<kavrel::client::testing::FakeApp> app_;
  std::shared_ptr<phk::FakeGlobalShortcuts> facility_;
  std::shared_ptr<hk::HotkeySlot> slot_;
  std::vector<std::optional<std::string>> tray_;
};

using Texts = std::vector<std::string>;

}  // namespace

TEST(HotkeyAction, NamesMapExactlyAndCarryTheirEventAndLogNames) {
  EXPECT_EQ(HotkeyAction::from_command_name("toggle-lock"), HotkeyAction(HotkeyAction::ToggleLock));
  for (const char* other : {"Toggle-Lock", "toggle_lock", "toggle-lock ", "", "hotkey-toggle"})
    EXPECT_FALSE(HotkeyAction::from_command_name(other).has_value()) << other;
  // Every action reads back from its own name, with "hotkey-" before it as the event.
  std::vector<std::string> logs;
  for (std::size_t i = 0; i < HotkeyAction::kCount; ++i) {
    const HotkeyAction action(static_cast<HotkeyAction::Value>(i));
    EXPECT_EQ(HotkeyAction::from_command_name(action.command_name()), action);
    EXPECT_EQ(action.event_name(), "hotkey-" + std::string(action.command_name()));
    logs.emplace_back(action.log_name());
  }
  EXPECT_EQ(logs, (Texts{"Toggle", "CycleMode", "IncreaseSize", "DecreaseSize", "ToggleOriginal", "ToggleLock",
                         "Screenshot", "ToggleChatOcr", "SelectOcrRegion", "ToggleVoiceOut"}));
}

TEST_F(Hotkeys, ApplyBindsInOrderAndReportsEachFailureWithoutStoppingTheRest) {
  facility_->refuse_register("Alt+X", "Alt+X is taken by another program");
  const std::string failures = ok("apply_hotkeys", R"({"bindings": [
      {"action": "toggle", "hotkey": "Alt+T"},
      {"action": "cycle-mode", "hotkey": "Alt+T"},
      ["increase-size", "Alt+Equal"],
      {"action": "decrease-size", "hotkey": "Alt+Foo"},
      {"action": "screenshot", "hotkey": "Alt+X"},
      {"action": "toggle-chat-ocr", "hotkey": "Alt+C"},
      {"action": "select-ocr-region", "hotkey": "Alt+B"},
      {"action": "toggle-original", "hotkey": "O"},
      {"action": "toggle-voice-out", "hotkey": "Alt+V"}]})");
  EXPECT_EQ(failures,
            R"([{"action":"cycle-mode","hotkey":"Alt+T","error":"Alt+T is already bound to another action","conflict":true},)"
            R"({"action":"decrease-size","hotkey":"Alt+Foo","error":"Invalid hotkey format: Alt+Foo: unknown key `Foo`","conflict":false},)"
            R"({"action":"screenshot","hotkey":"Alt+X","error":"Failed to register hotkey: Alt+X is taken by another program","conflict":false},)"
            R"({"action":"toggle-original","hotkey":"O","error":"Invalid hotkey format: O: `O` needs a modifier (Ctrl, Alt, Shift or Super); only the F keys, Insert, Home, End, PageUp, PageDown, Delete, Pause and ScrollLock work alone","conflict":false}])");
  // The screen-OCR actions are neither bound nor failures on a platform without screen OCR.
  EXPECT_EQ(registered(), R"(["Alt+T","Alt+Equal","Alt+V"])");
  EXPECT_EQ(facility_->registered_texts(), (Texts{"Alt+T", "Alt+Equal", "Alt+V"}));
  // No lock shortcut in the set: the tray item shows none.
  EXPECT_EQ(tray_, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(Hotkeys, ApplyReplacesTheWholeSetAndAnEmptySetReleasesEverything) {
  ok("apply_hotkeys", R"({"bindings": [["toggle", "Alt+T"], ["toggle-lock", "Alt+L"]]})");
  ok("apply_hotkeys", R"({"bindings": [["toggle", "Alt+M"]]})");
  EXPECT_EQ(registered(), R"(["Alt+M"])");
  EXPECT_EQ(facility_->registered_texts(), Texts{"Alt+M"});
  EXPECT_EQ(ok("apply_hotkeys", R"({"bindings": []})"), "[]");
  EXPECT_EQ(registered(), "[]");
  EXPECT_TRUE(facility_->registered().empty());
  EXPECT_EQ(facility_->calls(), (Texts{"register Alt+T", "register Alt+L", "unregister_all Alt+T,Alt+L",
                                       "register Alt+M", "unregister_all Alt+M"}));
  EXPECT_EQ(tray_, (std::vector<std::optional<std::string>>{"Alt+L", std::nullopt, std::nullopt}));
}

TEST_F(Hotkeys, ApplyGoesOnWhenTheOldSetCannotBeReleased) {
  ok("apply_hotkeys", R"({"bindings": [["toggle", "Alt+T"]]})");
  facility_->refuse_unregister("Alt+T", "the grab is gone");
  kavrel::testing::CapturedLog log(kavrel::log::Level::warn);
  ok("apply_hotkeys", R"({"bindings": [["toggle", "Alt+M"]]})");
  EXPECT_TRUE(log.contains("Failed to unregister hotkeys before applying: the grab is gone"));
  EXPECT_EQ(registered(), R"(["Alt+M"])");
}

TEST_F(Hotkeys, TheTrayShowsTheLockShortcutOnlyWhenItIsBound) {
  struct Case {
    const char* command;
    const char* payload;
    std::vector<std::optional<std::string>> pushed;
  };
  const Case cases[] = {
      {"apply_hotkeys", R"({"bindings": [["toggle", "Alt+T"], ["toggle-lock", "Alt+L"]]})", {"Alt+L"}},
      // The first lock binding counts; a failure of any lock binding withholds it.
      {"apply_hotkeys", R"({"bindings": [["toggle-lock", "Alt+L"], ["toggle-lock", "Alt+K"]]})", {"Alt+L"}},
      {"apply_hotkeys", R"({"bindings": [["toggle-lock", "Alt+L"], ["toggle-lock", "Alt+L"]]})", {std::nullopt}},
      {"apply_hotkeys", R"({"bindings": [["toggle", "Alt+L"], ["toggle-lock", "Alt+L"]]})", {std::nullopt}},
      {"apply_hotkeys", R"({"bindings": [["toggle-lock", "Alt+Nope"]]})", {std::nullopt}},
      {"register_hotkey", R"({"hotkey": "Ctrl+L", "action": "toggle-lock"})", {"Ctrl+L"}},
      {"register_hotkey", R"({"hotkey": "Ctrl+T", "action": "toggle"})", {}},
      {"unregister_hotkey", R"({"hotkey": "Alt+L", "action": "toggle-lock"})", {std::nullopt}},
      {"unregister_hotkey", R"({"hotkey": "Alt+L"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ok("apply_hotkeys", R"({"bindings": []})");
    tray_.clear();
    ok(c.command, c.payload);
    EXPECT_EQ(tray_, c.pushed);
  }
}

TEST_F(Hotkeys, AnUnknownActionRejectsTheWholeCommandAndChangesNothing) {
  ok("apply_hotkeys", R"({"bindings": [["toggle", "Alt+T"]]})");
  const auto calls_before = facility_->calls();
  tray_.clear();
  EXPECT_EQ(rejected("apply_hotkeys", R"({"bindings": [["toggle", "Alt+M"], ["Toggle", "Alt+N"]]})"),
            R"("Unknown action: Toggle")");
  EXPECT_EQ(rejected("register_hotkey", R"({"hotkey": "Alt+M", "action": "zoom"})"), R"("Unknown action: zoom")");
  EXPECT_EQ(rejected("unregister_hotkey", R"({"hotkey": "Alt+T", "action": "zoom"})"), R"("Unknown action: zoom")");
  EXPECT_EQ(registered(), R"(["Alt+T"])");
  EXPECT_EQ(facility_->calls(), calls_before);
  EXPECT_TRUE(tray_.empty());
}

TEST_F(Hotkeys, RegisterAnswersWithTheErrorText) {
  facility_->refuse_register("Alt+X", "Alt+X is taken by another program");
  ok("register_hotkey", R"({"hotkey": "Alt+T", "action": "toggle"})");
  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {R"({"hotkey": "Alt+T", "action": "cycle-mode"})", R"("Alt+T is already bound to another action")"},
      {R"({"hotkey": "Alt+T", "action": "toggle"})", R"("Alt+T is already bound to another action")"},
      {R"({"hotkey": "Alt+", "action": "toggle"})",
       R"("Invalid hotkey format: Alt+: a \"+\" without a key name beside it")"},
      {R"({"hotkey": "Alt+X", "action": "screenshot"})",
       R"("Failed to register hotkey: Alt+X is taken by another program")"},
      // Two texts of one shortcut are two bindings; the facility refuses the second grab.
      {R"({"hotkey": "alt+t", "action": "cycle-mode"})", R"("Failed to register hotkey: Alt+T is already registered")"},
      {R"({"action": "toggle"})",
       R"("invalid args `hotkey` for command `register_hotkey`: command register_hotkey missing required key hotkey")"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected("register_hotkey", c.payload), c.error) << c.payload;
  EXPECT_EQ(registered(), R"(["Alt+T"])");
}

TEST_F(Hotkeys, MalformedBindingListsAreRejectedBeforeAnythingChanges) {
  ok("apply_hotkeys", R"({"bindings": [["toggle", "Alt+T"]]})");
  for (const char* payload : {R"({"bindings": "Alt+T"})", R"({"bindings": [["toggle"]]})",
                              R"({"bindings": [["toggle", "Alt+M", "extra"]]})", R"({"bindings": [{"action": "toggle"}]})",
                              R"({"bindings": [["toggle", 5]]})", R"({})"}) {
    const std::string error = rejected("apply_hotkeys", payload);
    EXPECT_TRUE(error.starts_with(R"("invalid args `bindings` for command `apply_hotkeys`: )")) << payload << error;
  }
  EXPECT_EQ(registered(), R"(["Alt+T"])");
}

TEST_F(Hotkeys, UnregisterKeepsAShortcutHeldForAnotherActionAndOtherwiseAlwaysDropsIt) {
  ok("apply_hotkeys", R"({"bindings": [["toggle", "Alt+T"], ["cycle-mode", "Alt+M"], ["toggle-lock", "Alt+L"]]})");
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);

  ok("unregister_hotkey", R"({"hotkey": "Alt+T", "action": "cycle-mode"})");
  EXPECT_EQ(registered(), R"(["Alt+T","Alt+M","Alt+L"])");
  EXPECT_TRUE(log.contains("Not unregistering Alt+T: it is held for Toggle, not CycleMode"));

  // A null action means any.
  ok("unregister_hotkey", R"({"hotkey": "Alt+T", "action": null})");
  EXPECT_EQ(registered(), R"(["Alt+M","Alt+L"])");
  EXPECT_TRUE(log.contains("Unregistered hotkey: Alt+T"));

  // The facility no longer holds Alt+M: the binding is dropped all the same.
  facility_->refuse_unregister("Alt+M", "the grab is gone");
  ok("unregister_hotkey", R"({"hotkey": "Alt+M", "action": "cycle-mode"})");
  EXPECT_EQ(registered(), R"(["Alt+L"])");
  EXPECT_TRUE(log.contains("Unregister of Alt+M reported the grab is gone; it is not held"));

  // Text that does not parse is never handed to the facility.
  const auto calls_before = facility_->calls();
  ok("unregister_hotkey", R"({"hotkey": "Alt++"})");
  EXPECT_EQ(facility_->calls(), calls_before);
  EXPECT_TRUE(log.contains("Removing Alt++, which does not parse (a \"+\" without a key name beside it): nothing to release"));

  // A shortcut nobody bound is still asked to be released.
  ok("unregister_hotkey", R"({"hotkey": "Alt+Z"})");
  EXPECT_EQ(facility_->calls().back(), "unregister Alt+Z");
  EXPECT_EQ(registered(), R"(["Alt+L"])");
}

TEST_F(Hotkeys, WithoutAManagerTheCommandsFailAndTheListIsEmpty) {
  ok("register_hotkey", R"({"hotkey": "Alt+T", "action": "toggle"})");
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    if (installed) {
      std::lock_guard held(slot_->lock);
      slot_->manager.reset();
    } else {
      cmd::hotkeys::uninstall_hotkey_commands();
    }
    EXPECT_EQ(rejected("apply_hotkeys", R"({"bindings": []})"), R"("Hotkey manager not initialized")");
    EXPECT_EQ(rejected("register_hotkey", R"({"hotkey": "Alt+T", "action": "toggle"})"),
              R"("Hotkey manager not initialized")");
    EXPECT_EQ(rejected("unregister_hotkey", R"({"hotkey": "Alt+T"})"), R"("Hotkey manager not initialized")");
    EXPECT_EQ(registered(), "[]");
  }
  // The action is checked first.
  EXPECT_EQ(rejected("apply_hotkeys", R"({"bindings": [["nope", "Alt+T"]]})"), R"("Unknown action: nope")");
  EXPECT_TRUE(tray_.empty());
}

TEST_F(Hotkeys, APressEmitsTheActionsEventOnceAndAReleaseNothing) {
  ok("apply_hotkeys", R"({"bindings": [["toggle", "Alt+T"], ["toggle-voice-out", "Shift+F5"]]})");
  ASSERT_TRUE(facility_->press("Alt+T"));
  ASSERT_TRUE(facility_->release("Alt+T"));
  ASSERT_TRUE(facility_->press("Shift+F5"));
  ASSERT_TRUE(facility_->release("Shift+F5"));
  ASSERT_EQ(app_->events.size(), 2u);
  EXPECT_EQ(app_->events[0].target, "*");
  EXPECT_EQ(app_->events[0].name, "hotkey-toggle");
  EXPECT_EQ(app_->events[0].payload, "null");
  EXPECT_EQ(app_->events[1].name, "hotkey-toggle-voice-out");
  // Released shortcuts emit nothing.
  ok("apply_hotkeys", R"({"bindings": []})");
  EXPECT_FALSE(facility_->press("Alt+T"));
  EXPECT_EQ(app_->events.size(), 2u);
}

TEST(HotkeyTrigger, ARefusedEmitIsLogged) {
  struct RefusingApp : kavrel::client::testing::FakeApp {
    std::expected<void, std::string> emit_all(std::string_view, std::string_view) override {
      return std::unexpected("the windows are gone");
    }
  } app;
  kavrel::testing::CapturedLog log(kavrel::log::Level::error);
  hk::on_triggered(app, "Alt+T", "hotkey-toggle", phk::KeyState::Pressed);
  EXPECT_TRUE(log.contains("Failed to emit hotkey event: the windows are gone"));
}

TEST(HotkeyManager, ScreenOcrActionsAreBoundWhereThePlatformHasScreenOcr) {
  auto facility = std::make_shared<phk::FakeGlobalShortcuts>();
  auto app = std::make_shared<kavrel::client::testing::FakeApp>();
  kavrel::log::set_filter(*kavrel::log::parse_filter("debug"));
  kavrel::testing::CapturedLog log(kavrel::log::Level::debug);
  for (bool ocr : {false, true}) {
    hk::HotkeyManager manager(app, facility, ocr);
    const auto failures = manager.apply_all({{HotkeyAction::ToggleChatOcr, "Alt+C"},
                                             {HotkeyAction::SelectOcrRegion, "Alt+Foo"}});
    if (ocr) {
      EXPECT_EQ(manager.get_registered(), Texts{"Alt+C"});
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].action, "select-ocr-region");
    } else {
      EXPECT_TRUE(manager.get_registered().empty());
      EXPECT_TRUE(failures.empty());
      EXPECT_TRUE(facility->registered().empty());
    }
  }
  kavrel::log::set_filter(*kavrel::log::parse_filter("info"));
  EXPECT_TRUE(log.contains("Skipping hotkey Alt+C -> ToggleChatOcr: not available here"));
  ASSERT_TRUE(facility->press("Alt+C"));
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_EQ(app->events[0].name, "hotkey-toggle-chat-ocr");
}
