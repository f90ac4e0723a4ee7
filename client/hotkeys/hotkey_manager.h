#pragma once
// The player's global shortcuts: the ten actions they drive, the bindings held
// with the desktop's global-shortcut facility, and the events a press emits
// ("hotkey-" and the action name, null payload, to every window).
//
// HotkeySlot is where the application keeps its one manager: empty until the
// set-up step puts a manager in; every command locks it for its whole call.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/io.h"
#include "platform/shell/hotkeys/shortcut.h"

namespace kavrel::client {
class AppHandle;
}

namespace kavrel::client::hotkeys {

class HotkeyAction {
 public:
  enum Value : std::uint8_t {
    Toggle,
    CycleMode,
    IncreaseSize,
    DecreaseSize,
    ToggleOriginal,
    ToggleLock,
    Screenshot,
    ToggleChatOcr,
    SelectOcrRegion,
    ToggleVoiceOut,
  };
  static constexpr std::size_t kCount = 10;

  constexpr HotkeyAction(Value value) : value_(value) {}  // NOLINT: an action is its value

  // The action of a name sent by the front end ("toggle-lock"); exact, case-sensitive.
  static std::optional<HotkeyAction> from_command_name(std::string_view name);

  std::string_view command_name() const;  // "toggle-lock"
  std::string_view event_name() const;    // "hotkey-toggle-lock"
  std::string_view log_name() const;      // "ToggleLock"
  constexpr Value value() const { return value_; }

  friend constexpr bool operator==(HotkeyAction a, HotkeyAction b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

struct HotkeyError {
  enum class Kind : std::uint8_t { RegisterFailed, UnregisterFailed, InvalidFormat, AlreadyBound };
  Kind kind;
  // The facility's error text (RegisterFailed, UnregisterFailed), the shortcut
  // text, ": " and the parse error (InvalidFormat), the shortcut text (AlreadyBound).
  std::string detail;

  // "Failed to register hotkey: {}", "Failed to unregister hotkey: {}",
  // "Invalid hotkey format: {}", "{} is already bound to another action".
  std::string text() const;
};

// One binding of "apply_hotkeys": read from {"action", "hotkey"} or ["action", "hotkey"].
struct HotkeyBinding {
  std::string action;
  std::string hotkey;
  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// One binding "apply_hotkeys" could not register.
struct HotkeyFailure {
  std::string action;
  std::string hotkey;
  std::string error;
  bool conflict = false;  // the shortcut was already bound to an earlier action
  friend bool operator==(const HotkeyFailure&, const HotkeyFailure&) = default;
};

// What a registered shortcut's handler does: on a press (never a release),
// emits `event_name` with a null payload to every window. A refused emit is
// logged; the press is then lost.
void on_triggered(AppHandle& app, std::string_view shortcut_text, std::string_view event_name,
                  platform::hotkeys::KeyState state);

class HotkeyManager {
 public:
  // `screenshot_ocr`: whether this platform offers the screen-OCR features;
  // without them the chat-OCR and OCR-region actions are not registered at all.
  HotkeyManager(std::shared_ptr<AppHandle> app, std::shared_ptr<platform::hotkeys::GlobalShortcuts> facility,
                bool screenshot_ocr);

  // Binds `text` to `action`. Fails when the text is bound already, does not
  // parse, or the facility refuses it.
  std::expected<void, HotkeyError> register_hotkey(std::string_view text, HotkeyAction action);
  // Releases `text` (only when it is held for `action`, if one is given).
  // Never fails: what goes wrong is logged, and the bindings of the text are
  // removed even when the facility did not hold it.
  void unregister(std::string_view text, std::optional<HotkeyAction> action);
  // Releases everything the facility holds and binds `pairs` in order; the
  // pairs that could not be bound, in order.
  std::vector<HotkeyFailure> apply_all(const std::vector<std::pair<HotkeyAction, std::string>>& pairs);
  // The bound shortcut texts, in the order they were bound.
  std::vector<std::string> get_registered() const;

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<platform::hotkeys::GlobalShortcuts> facility_;
  bool screenshot_ocr_;
  std::vector<std::pair<std::string, HotkeyAction>> bindings_;
};

struct HotkeySlot {
  std::mutex lock;
  std::optional<HotkeyManager> manager;
};

// The set-up step's part: a new manager with no bindings in the slot
// (replacing an earlier one), for this platform's capabilities.
void install_manager(HotkeySlot& slot, std::shared_ptr<AppHandle> app,
                     std::shared_ptr<platform::hotkeys::GlobalShortcuts> facility);

}  // namespace kavrel::client::hotkeys

KAVREL_JSON_DECLARE(kavrel::client::hotkeys::HotkeyBinding);
KAVREL_JSON_DECLARE(kavrel::client::hotkeys::HotkeyFailure);
