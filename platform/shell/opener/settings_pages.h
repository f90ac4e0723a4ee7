#pragma once
// Opening a page of the desktop's own settings program: GNOME's Settings or
// KDE's System Settings, started with an argument list through a Spawner.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/spawn/spawner.h"

namespace kavrel::platform::shell {

enum class SettingsPage {
  Microphone,  // which applications may use the microphone (the sound page where there is none)
  Languages,   // the system's languages and regions
};

// The argument list that opens `page` on the desktop named by
// XDG_CURRENT_DESKTOP (`desktop`, a colon-separated list), or none when that
// desktop has no settings program we know.
std::optional<std::vector<std::string>> settings_page_command(SettingsPage page, std::string_view desktop);

// Starts the settings program of the current desktop on `page`. The error is
// a sentence for the user.
std::expected<void, std::string> open_settings_page(Spawner& spawner, SettingsPage page);

}  // namespace kavrel::platform::shell
