#pragma once
// System-wide keyboard shortcuts: the shortcut texts the front end writes
// ("Alt+T", "Ctrl+Shift+F5", "F9"), their parsed form, and the desktop facility
// that grabs them and calls a handler when they are pressed.
//
// Grammar: tokens joined by "+", the modifiers first, then exactly one key.
// Modifiers: "Ctrl" ("Control", "CommandOrControl", "CmdOrCtrl"), "Alt"
// ("Option"), "Shift", "Super" ("Meta", "Cmd", "Command"). Keys: "A".."Z",
// "Digit0".."Digit9" (or "0".."9"), "F1".."F24", "Numpad0".."Numpad9" and the
// numpad operators, the punctuation keys by name ("Equal", "Minus",
// "BracketLeft", "Comma", ...), the arrows ("Up", or "ArrowUp"), the editing
// and navigation keys. Tokens are compared without regard to case. A key
// without a modifier is accepted only for the F keys and Insert, Home, End,
// PageUp, PageDown, Delete, Pause and ScrollLock: grabbing a plain letter
// would take it away from every other program.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform::hotkeys {

enum Modifier : std::uint8_t {
  kCtrl = 1,
  kAlt = 2,
  kShift = 4,
  kSuper = 8,
};

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // the key's canonical name ("T", "F5", "Equal", "Numpad0")
  std::string keysym;          // the X keysym name of the key ("t", "F5", "equal", "KP_0")

  // "Ctrl+Alt+Shift+Super+Key" with the modifiers that are set, in that order.
  std::string text() const;
  // The toolkit's accelerator form: "<Ctrl><Alt>t".
  std::string accelerator() const;

  friend bool operator==(const Shortcut& a, const Shortcut& b) {
    return a.modifiers == b.modifiers && a.key == b.key;
  }
};

// The parsed shortcut, or why the text is not one (e.g. "unknown key `Foo`").
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

enum class KeyState : std::uint8_t { Pressed, Released };

// Called on the desktop's main thread each time the keys of `shortcut` go down
// or up. Platforms that only report presses never pass Released.
using ShortcutHandler = std::function<void(const Shortcut& shortcut, KeyState state)>;

// The desktop's global-shortcut facility. Every call may come from any thread:
// the work is carried out on the main thread and the caller waits for its
// outcome (a bounded wait; a main loop that does not answer is an error).
// Errors are texts for the user and the log.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  std::expected<Shortcut, std::string> parse(std::string_view text) const { return parse_shortcut(text); }

  // Grabs the shortcut for this program. Refused when it is registered here
  // already, when the keyboard has no such key, or when another program holds it.
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  // Releases one shortcut; an error when it was not registered here.
  virtual std::expected<void, std::string> unregister(const Shortcut& shortcut) = 0;
  // Releases each of `shortcuts` (their handlers are dropped); the ones that
  // were released stay released when others fail, whose errors make up the text.
  virtual std::expected<void, std::string> unregister_all(const std::vector<Shortcut>& shortcuts) = 0;
  // The shortcuts registered here, in the order of registration.
  virtual std::vector<Shortcut> registered() const = 0;
};

}  // namespace kavrel::platform::hotkeys
