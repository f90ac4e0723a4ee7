#pragma once
// A window of the webview host as a value: its label, its page and every
// property it is created with. Kept apart from host.h so that the
// application's configuration can declare its windows without the host.

#include <cstdint>
#include <optional>
#include <string>

namespace kavrel::platform::shell {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  int x = 0;
  int y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class TitleBarStyle : std::uint8_t { visible, transparent, overlay };

// One window the host creates: the one declaration of a window's properties,
// which the application's configuration fills. Properties a platform cannot
// honour are carried and ignored there (the title bar style and the ones after
// `javascript`, for instance, mean nothing to the GTK host). Theme, background
// colour, background throttling, window effects, parent, developer tools, user
// agent, proxy, data folder, data-store identifier, traffic-light position,
// tabbing identifier, extra browser arguments, window class and overflow
// prevention are never set by the application and so are not carried.
struct WindowSpec {
  std::string label;                 // the name every other part addresses the window by
  std::string url = "index.html";    // application path of its page
  std::string title;
  bool create_at_start = true;       // created before the set-up hook runs
  std::optional<Position> position;  // top-left corner; none: the window manager (or `center`) places it
  Size size{800, 600};               // logical pixels
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;       // takes focus when shown
  bool focusable = true;
  bool transparent = false;  // no background behind the page; the page's own transparency shows through
  bool visible = true;       // shown when created
  bool decorations = true;   // title bar and frame
  bool shadow = true;
  bool always_on_top = false;
  // Above the application's own windows as well, a full-screen one among them (which a window
  // manager may stack above every window that is merely kept on top): a utility window of theirs.
  bool over_own_windows = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop = true;     // files may be dropped into the page
  bool javascript = true;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool allow_link_preview = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool disable_input_accessory_view = false;
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

}  // namespace kavrel::platform::shell
