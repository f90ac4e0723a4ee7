#pragma once
// The application's shell configuration: constant data of the build, never
// read from disk and never changed while the application runs. The shell
// creates the windows, serves the pages and sets up the updater and the
// deep-link scheme from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::context {

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

enum class TitleBarStyle { visible, transparent, overlay };

// One window the shell creates at launch. A property left unset (nullopt)
// takes the shell's default; theme, background colour, background throttling,
// window effects, parent, developer tools, user agent, proxy, data folder,
// data-store identifier, traffic-light position, tabbing identifier, extra
// browser arguments, window class and overflow prevention are never set and
// so are not carried.
struct WindowConfig {
  std::string label;
  bool create = true;  // created at launch
  std::string url;     // the page, an application path
  std::string title;
  std::optional<LogicalPosition> position;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;      // takes focus when shown
  bool focusable = true;
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool allow_link_preview = true;
  bool scripts_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool disable_input_accessory_view = false;
};

struct SecurityConfig {
  std::string csp;                  // applied to every page (see csp.h)
  bool freeze_prototype = false;
  bool asset_csp_modification = true;  // the shell may add hashes and nonces
  bool asset_protocol_enabled = false;  // no local files served to pages
  std::vector<std::string> asset_protocol_scope;  // empty
};

struct AppFlags {
  bool macos_private_api = true;  // transparent overlay
  bool with_global_api = false;   // pages use only the invoke bridge
  bool enable_gtk_app_id = false;
  // No tray icon: the tray is built by code.
};

struct BuildConfig {
  std::string dev_url;          // the front end's development server
  std::string frontend_dist;    // relative to the configuration folder
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;  // "main", then "overlay"
  SecurityConfig security;
  AppFlags app;
  BuildConfig build;
  BundleConfig bundle;
  // Facility name -> its settings as compact JSON object text, keys in the
  // order the facility's reader documents ("updater", "deep-link").
  std::vector<std::pair<std::string, std::string>> plugins;

  const WindowConfig* window(std::string_view label) const;
  // The settings object of one facility, or nothing.
  std::optional<std::string_view> plugin(std::string_view name) const;
};

// The configuration of this build.
AppConfig build_app_config();

// The updater endpoint template on the updates host for a release channel:
// "https://<updates host>/<channel>/{{target}}/{{arch}}/{{current_version}}".
std::string updater_endpoint(std::string_view channel);

}  // namespace kavrel::context
