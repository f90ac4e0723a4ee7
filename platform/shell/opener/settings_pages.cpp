/*
 * Turns a settings page and the desktop list into a fixed argument list, then starts it through
 * the spawner. The choice is a pure function of its arguments; only the opening step reads the
 * environment. An unrecognised desktop and a failed start both come back as a sentence naming the
 * page.
 */
#include "platform/shell/opener/settings_pages.h"

#include <cstdlib>

namespace kavrel::platform::shell {

namespace {

// One entry of XDG_CURRENT_DESKTOP, compared without case.
bool names(std::string_view desktop, std::string_view wanted) {
  while (!desktop.empty()) {
    const auto colon = desktop.find(':');
    const std::string_view entry = desktop.substr(0, colon);
    if (entry.size() == wanted.size()) {
      bool same = true;
      for (std::size_t i = 0; i < entry.size() && same; ++i) {
        // Only the entry is folded to lower case, so `wanted` must already be lower case to match.
        const char a = entry[i] >= 'A' && entry[i] <= 'Z' ? static_cast<char>(entry[i] - 'A' + 'a') : entry[i];
        same = a == wanted[i];
      }
      if (same) return true;
    }
    // Without this stop, npos + 1 would wrap to 0, remove nothing and loop forever. With
    // "ubuntu:GNOME", the first pass drops seven characters and the second compares "GNOME".
    if (colon == std::string_view::npos) break;
    desktop.remove_prefix(colon + 1);
  }
  return false;
}

std::string_view what(SettingsPage page) {
  return page == SettingsPage::Microphone ? "the microphone" : "languages and regions";
}

}  // namespace

std::optional<std::vector<std::string>> settings_page_command(SettingsPage page, std::string_view desktop) {
  if (names(desktop, "gnome") || names(desktop, "ubuntu") || names(desktop, "unity") || names(desktop, "budgie")) {
    return std::vector<std::string>{"gnome-control-center", page == SettingsPage::Microphone ? "microphone" : "region"};
  }
  if (names(desktop, "kde")) {
    return std::vector<std::string>{"systemsettings",
                                    page == SettingsPage::Microphone ? "kcm_pulseaudio" : "kcm_regionandlang"};
  }
  return std::nullopt;
}

std::expected<void, std::string> open_settings_page(Spawner& spawner, SettingsPage page) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  // An unset variable becomes an empty list, which matches no desktop and so gives no command.
  auto command = settings_page_command(page, desktop ? desktop : "");
  if (!command) {
    return std::unexpected("This desktop has no settings page for " + std::string(what(page)) +
                           " that Kavrel can open");
  }
  auto started = spawner.start(*command);
  if (!started) {
    return std::unexpected("The settings page for " + std::string(what(page)) + " could not be opened: " +
                           started.error());
  }
  return {};
}

}  // namespace kavrel::platform::shell
