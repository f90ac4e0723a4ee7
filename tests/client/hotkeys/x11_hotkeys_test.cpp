// Global shortcuts on a real X display: the keybinder facility under a running
// GTK main loop, keys pressed with xdotool, and another X client holding a key.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/hotkeys/hotkey_manager.h"
#include "platform/shell/hotkeys/x11_shortcuts.h"
#include "tests/client/shell/fake_app.h"

namespace hk = kavrel::client::hotkeys;
namespace phk = kavrel::platform::hotkeys;
using hk::HotkeyAction;
using Texts = std::vector<std::string>;

namespace {

// GTK's main loop on a thread of its own, which is the main thread for the facility.
class GtkLoop {
 public:
  bool start() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      g_signal_connect(gdk_keymap_get_for_display(gdk_display_get_default()), "keys-changed",
                       G_CALLBACK(+[](GdkKeymap*, gpointer self) {
                         static_cast<GtkLoop*>(self)->keymap_changes_.fetch_add(1);
                       }),
                       this);
      ready.set_value(true);
      gtk_main();
    });
    return started.get();
  }
  // How often the main loop has heard that the keymap changed.
  int keymap_changes() const { return keymap_changes_.load(); }
  ~GtkLoop() {
    if (!thread_.joinable()) return;
    g_idle_add(
        [](gpointer) -> gboolean {
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<int> keymap_changes_{0};
};

void press(const std::string& keys) {
  const std::string command = "xdotool key " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The event names delivered so far, once `count` have arrived or after 5 s.
Texts wait_for_events(kavrel::client::testing::FakeApp& app, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (app.names().size() < count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return app.names();
}

class X11Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/platform/shell/with-display";
    ASSERT_TRUE(loop_.start()) << "no X display";
    // The first synthetic key after a client opened the display tells that client its keymap
    // changed, and keybinder answers by releasing and grabbing every key it holds again: a press
    // in between reaches nobody (on a loaded machine the regrab outlasted the next press). So a
    // key nothing holds goes first, and the grabs wait until the main loop has heard of the change.
    press("Shift_L");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (loop_.keymap_changes() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(loop_.keymap_changes(), 0) << "the first key did not change the keymap";
    facility_ = phk::make_x11_global_shortcuts();
    app_ = std::make_shared<kavrel::client::testing::FakeApp>();
    manager_.emplace(app_, facility_, /*screenshot_ocr=*/false);
  }
  void TearDown() override {
    manager_.reset();
    facility_.reset();
  }

  GtkLoop loop_;
  std::shared_ptr<phk::GlobalShortcuts> facility_;
  std::shared_ptr<kavrel::client::testing::FakeApp> app_;
  std::optional<hk::HotkeyManager> manager_;
};

}  // namespace

TEST_F(X11Hotkeys, PressedShortcutsEmitTheirActionsEventOnce) {
  const auto failures = manager_->apply_all({{HotkeyAction::Toggle, "Alt+T"},
                                             {HotkeyAction::ToggleLock, "CommandOrControl+Shift+L"},
                                             {HotkeyAction::IncreaseSize, "Alt+Equal"},
                                             {HotkeyAction::ToggleVoiceOut, "F9"},
                                             {HotkeyAction::Screenshot, "Super+X"},
                                             {HotkeyAction::CycleMode, "Alt+Digit2"}});
  for (const auto& f : failures) ADD_FAILURE() << f.hotkey << ": " << f.error;
  press("alt+t");
  press("ctrl+shift+l");
  press("alt+equal");
  press("F9");
  press("super+x");
  press("alt+2");
  // A key the set does not hold, and a held key without its modifier, emit nothing.
  press("alt+q");
  press("t");
  press("F9");
  EXPECT_EQ(wait_for_events(*app_, 7),
            (Texts{"hotkey-toggle", "hotkey-toggle-lock", "hotkey-increase-size", "hotkey-toggle-voice-out",
                   "hotkey-screenshot", "hotkey-cycle-mode", "hotkey-toggle-voice-out"}));

  // Released shortcuts stay quiet; F9 after them shows their presses were seen.
  manager_->unregister("Alt+T", std::nullopt);
  manager_->apply_all({{HotkeyAction::ToggleVoiceOut, "F9"}});
  press("alt+t");
  press("ctrl+shift+l");
  press("F9");
  const Texts after = wait_for_events(*app_, 8);
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after.back(), "hotkey-toggle-voice-out");
  EXPECT_EQ(manager_->get_registered(), Texts{"F9"});
  EXPECT_EQ(facility_->registered().size(), 1u);
}

TEST_F(X11Hotkeys, AKeyAnotherProgramHoldsIsAFailureAndTheRestStillWork) {
  // Another X client grabs Alt+T first.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const Window root = DefaultRootWindow(other);
  const KeyCode t = XKeysymToKeycode(other, XK_t);
  XGrabKey(other, t, Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  const auto failures =
      manager_->apply_all({{HotkeyAction::Toggle, "Alt+T"}, {HotkeyAction::CycleMode, "Alt+M"}});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].action, "toggle");
  EXPECT_EQ(failures[0].error,
            "Failed to register hotkey: Alt+T is taken by another program (the X server refused the grab)");
  EXPECT_FALSE(failures[0].conflict);
  EXPECT_EQ(manager_->get_registered(), Texts{"Alt+M"});

  auto again = manager_->register_hotkey("Alt+T", HotkeyAction::Toggle);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, hk::HotkeyError::Kind::RegisterFailed);

  press("alt+t");
  press("alt+m");
  EXPECT_EQ(wait_for_events(*app_, 1), Texts{"hotkey-cycle-mode"});

  // The refused grab leaves nothing behind: Alt+T with Num Lock or Caps Lock on
  // is still free for the other program.
  static int grab_errors = 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) ++grab_errors;
    return 0;
  });
  for (unsigned extra : {Mod2Mask, LockMask, Mod2Mask | LockMask})
    XGrabKey(other, t, Mod1Mask | extra, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(grab_errors, 0);
  XCloseDisplay(other);
}

TEST(X11ShortcutsWithoutLoop, AMainLoopThatDoesNotAnswerIsAnErrorNotAHang) {
  // No loop serves the default context here: the call gives up after its bound.
  auto facility = phk::make_x11_global_shortcuts(std::chrono::milliseconds(200));
  auto shortcut = facility->parse("Alt+T").value();
  auto registered = facility->register_shortcut(shortcut, nullptr);
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error(), "the desktop's main loop did not answer within 200 ms");
  EXPECT_TRUE(facility->registered().empty());
}
