#pragma once
// The application's shell configuration: constant data of the build, never
// read from disk and never changed while the application runs. The shell
// creates the windows (declared as the webview host's window specs), serves
// the pages and sets up the updater and the deep-link scheme from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/window_spec.h"

namespace kavrel::context {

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
  // The windows the shell creates at launch, in the webview host's own terms:
  // "main", then "overlay".
  std::vector<platform::shell::WindowSpec> windows;
  SecurityConfig security;
  AppFlags app;
  BuildConfig build;
  BundleConfig bundle;
  // Facility name -> its settings as compact JSON object text, keys in the
  // order the facility's reader documents ("updater", "deep-link").
  std::vector<std::pair<std::string, std::string>> plugins;

  const platform::shell::WindowSpec* window(std::string_view label) const;
  // The settings object of one facility, or nothing.
  std::optional<std::string_view> plugin(std::string_view name) const;
};

// The configuration of this build.
// The application's running version: an installed tree's share/kavrel/VERSION
// beside bin/, else the build's KAVREL_CLIENT_VERSION.
std::string_view client_version();

AppConfig build_app_config();

// The updater endpoint template on the updates host for a release channel:
// "https://<updates host>/<channel>/{{target}}/{{arch}}/{{current_version}}".
std::string updater_endpoint(std::string_view channel);

// The uninstall survey page on the web application's host: "https://<web app host>/uninstall/".
std::string uninstall_survey_base();

}  // namespace kavrel::context
