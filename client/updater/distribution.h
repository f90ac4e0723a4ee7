#pragma once
// Who owns the installed copy's version state: the application's own updater
// (standalone) or Steam. Decided once at start-up from the executable's
// folder ("steam_appid.txt" beside it) and kept for the life of the process.

#include <cstdint>
#include <filesystem>

#include "client/updater/channel.h"
#include "core/http/client_identity.h"

namespace kavrel::client::updater {

using Distribution = http::Distribution;

// SteamSideloaded when anything named "steam_appid.txt" is in `dir` (a file,
// a folder, ...; with a warning), else Standalone; never fails. An empty
// `dir` tests the working folder.
Distribution detect_distribution(const std::filesystem::path& dir);
// The folder of the running executable; empty when unknown.
std::filesystem::path executable_dir();

// The process's distribution (the set-once cell): the first set wins; a
// reader before any set gets Standalone.
void set_distribution(Distribution distribution);
Distribution distribution() noexcept;
// Anything but Standalone leaves the version to Steam.
bool managed_by_steam(Distribution distribution) noexcept;

// One line of the updater decision at start-up ("Auto-updater ready: ..." or
// "Auto-updater disabled: ...").
void log_startup_decision(Distribution distribution, Channel channel);

// The Steam application id in "steam_appid.txt" beside the executable
// (decimal, blanks trimmed, one leading "+"); 480 on any problem.
std::uint32_t steam_app_id();
// The same for the file in `dir`.
std::uint32_t steam_app_id_in(const std::filesystem::path& dir);

}  // namespace kavrel::client::updater
