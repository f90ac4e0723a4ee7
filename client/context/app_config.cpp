#include "client/context/app_config.h"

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

std::string updater_endpoint(std::string_view channel) {
  return "https://" + std::string(build::kUpdatesHost) + "/" + std::string(channel) +
         "/{{target}}/{{arch}}/{{current_version}}";
}

std::string_view client_version() { return KAVREL_CLIENT_VERSION; }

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
