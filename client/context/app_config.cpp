#include "client/context/app_config.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/context/build_settings.h"
#include "client/context/csp.h"

namespace kavrel::context {

namespace {

platform::shell::WindowSpec main_window() {
  platform::shell::WindowSpec w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Kavrel";
  w.size = {700, 840};
  w.min_size = platform::shell::Size{620, 600};
  w.center = true;
  w.resizable = true;
  w.transparent = false;
  w.visible = true;
  w.decorations = false;  // the page draws its own title bar and buttons
  w.shadow = true;
  w.always_on_top = false;
  w.skip_taskbar = false;
  return w;
}

platform::shell::WindowSpec overlay_window() {
  platform::shell::WindowSpec w;
  w.label = "overlay";
  w.url = "/overlay";
  w.title = "Kavrel Overlay";
  w.position = platform::shell::Position{10, 10};
  w.size = {800, 240};
  w.center = false;
  w.resizable = false;
  w.transparent = true;
  w.visible = false;  // shown only by the overlay commands
  w.decorations = false;
  w.shadow = false;
  w.always_on_top = true;
  w.over_own_windows = true;  // a main window filling the screen does not cover it
  w.skip_taskbar = true;
  return w;
}

// JSON string content: the values here are build settings without quotes or
// control characters, but escape anyway.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string uninstall_survey_base() { return "https://" + std::string(build::kWebAppHost) + "/uninstall/"; }

std::string updater_endpoint(std::string_view channel) {
  return "https://" + std::string(build::kUpdatesHost) + "/" + std::string(channel) +
         "/{{target}}/{{arch}}/{{current_version}}";
}

namespace {

// "MAJOR.MINOR.PATCH" with an optional "-..." or "+..." tail, as the build checks it.
bool is_version_text(std::string_view v) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    if (i == start) return false;
    if (part < 2) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+') return false;
  if (++i == v.size()) return false;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

// An installed program runs as <prefix>/bin/kavrel-client; its tree names its
// version in <prefix>/share/kavrel/VERSION, the file the updater's installer
// checks a package by. None off an installed tree (the build folder) or when
// the file does not hold a version.
std::optional<std::string> installed_tree_version() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
  std::ifstream in(exe.parent_path().parent_path() / "share" / "kavrel" / "VERSION");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(text.begin());
  if (text.size() > 64 || !is_version_text(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string_view client_version() {
  // One tree is built once and installed as any version: the installed
  // tree's own version file wins over the value the build was made with.
  static const std::string version = installed_tree_version().value_or(KAVREL_CLIENT_VERSION);
  return version;
}

AppConfig build_app_config() {
  AppConfig c;
  c.product_name = "Kavrel";
  c.version = std::string(client_version());
  c.identifier = "com.kavrel.client";
  c.windows.push_back(main_window());
  c.windows.push_back(overlay_window());
  c.security.csp = content_security_policy();
  c.build.dev_url = "http://localhost:" + std::string(build::kDevServerPort) + "/";
  c.build.frontend_dist = "../../dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.macos_minimum_system_version = "14.0";
  c.plugins.emplace_back("updater", "{\"active\":true,\"dialog\":false,\"endpoints\":[" +
                                        json_string(updater_endpoint("stable")) + "],\"pubkey\":" +
                                        json_string(build::kUpdatePublicKey) +
                                        ",\"windows\":{\"installMode\":\"basicUi\"}}");
  c.plugins.emplace_back("deep-link", R"({"desktop":{"schemes":["kavrel"]},"mobile":[]})");
  return c;
}

const platform::shell::WindowSpec* AppConfig::window(std::string_view label) const {
  for (const platform::shell::WindowSpec& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::optional<std::string_view> AppConfig::plugin(std::string_view name) const {
  for (const auto& [key, value] : plugins) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace kavrel::context
