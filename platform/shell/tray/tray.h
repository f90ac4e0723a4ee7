#pragma once
// The desktop tray: one status item with an icon, a tooltip and a menu of
// normal, check, submenu and separator items. One interface, two
// implementations: the StatusNotifier item of the session bus
// (`make_indicator_tray()`, Ayatana AppIndicator with a GTK menu) and a
// scripted tray for tests (`FakeTray`, fake_tray.h).
//
// Threads: every call, on the facility, an item or the status item, belongs to
// the main thread (the toolkit's); the click handlers are called there too.
// Items are created first, then handed to the status item's menu (or to a
// submenu); a click reaches the handler of the status item that holds the item.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform::shell::tray {

struct Error {
  std::string message;
};
template <typename T = void>
using Result = std::expected<T, Error>;

// A menu accelerator: modifiers and one key. `key` is the toolkit's key name
// ("q", "comma", "F5", "Page_Up").
struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Reads an accelerator text: tokens joined by "+", modifiers first ("Ctrl",
// "Control", "Shift", "Alt", "Option", "Super", "Cmd", "Command", "Meta",
// "CmdOrCtrl", "CommandOrControl"; any case), then exactly one key: a letter,
// a digit, "Digit0".."Digit9", "F1".."F24", "Numpad0".."Numpad9", a punctuation
// character ("," "." "-" "=" ...) or its name ("Comma", "Equal", "BracketLeft",
// ...), or a named key ("Space", "Enter", "Tab", "Escape", "Up", "PageDown",
// "Home", "Delete", "ScrollLock", ...). None when the text does not read.
std::optional<Accelerator> parse_accelerator(std::string_view text);

enum class ItemKind : std::uint8_t { Normal, Check, Submenu, Separator };

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual ItemKind kind() const = 0;
  // What a click on the item reports; empty for submenus and separators.
  virtual const std::string& id() const = 0;
  virtual Result<> set_text(std::string_view text) = 0;
  virtual Result<> set_enabled(bool enabled) = 0;
  // Check items only. A click does not flip the mark: the item shows what was
  // last set here.
  virtual Result<> set_checked(bool checked) = 0;
  // None removes the accelerator.
  virtual Result<> set_accelerator(const std::optional<Accelerator>& accelerator) = 0;
};
using Item = std::shared_ptr<MenuItem>;

struct ItemSpec {
  ItemKind kind = ItemKind::Normal;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items
  std::optional<Accelerator> accelerator;
  std::vector<Item> children;  // submenus, in order
};

// 8-bit RGBA pixels, rows top to bottom (width * height * 4 bytes).
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const unsigned char> rgba;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };

struct IconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  bool released = true;  // clicks: the button went up (false: it went down)
};

struct StatusItemSpec {
  std::string id;
  std::optional<Icon> icon;  // none: no icon
  std::string tooltip;
  std::vector<Item> menu;
  bool menu_on_left_click = true;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const IconEvent&)> on_icon;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual Result<> set_tooltip(std::string_view text) = 0;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  virtual Result<Item> create_item(ItemSpec spec) = 0;
  // Fails when the desktop takes no status item now (no tray host).
  virtual Result<std::shared_ptr<StatusItem>> create_status_item(StatusItemSpec spec) = 0;
};

// The StatusNotifier item over the session bus. Its status item needs a host
// (a "org.kde.StatusNotifierWatcher" owner) when it is created; without one
// `create_status_item` fails. The icon is written as a PNG file into the
// user's runtime folder. The toolkit must be initialised.
std::shared_ptr<TrayFacility> make_indicator_tray();

}  // namespace kavrel::platform::shell::tray
