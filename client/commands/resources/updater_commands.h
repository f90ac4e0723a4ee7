#pragma once
// Bodies of the updater commands that drive the standalone self-updater. They
// reach it through the environment install_updater_commands installs; without
// one (a build or distribution without the self-updater) they answer
// "updater not available on this distribution".

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::client::updater::standalone {
struct Environment;
}

namespace kavrel::commands::updater {

// Installs the self-updater's environment (replacing an earlier one; null removes it).
void install_updater_commands(std::shared_ptr<const client::updater::standalone::Environment> env);

// "updater_check_now": runs one whole check and waits for it; null, or
// "update check failed: {error}".
boost::asio::awaitable<Outcome> updater_check_now(Call& call);

// "updater_set_channel" {channel}: stores the channel in install.json; on a
// change tells the windows ("updater:channel-changed",
// "updater:pending-channel-switch"), rebuilds the updater, abandons a download
// or staged package of the old channel and starts a check. Null.
boost::asio::awaitable<Outcome> updater_set_channel(Call& call);
// "updater_get_channel": "stable" or "beta" ("stable" when the record cannot be read).
boost::asio::awaitable<Outcome> updater_get_channel(Call& call);
// "get_distribution": the distribution detected afresh for the program's folder.
boost::asio::awaitable<Outcome> get_distribution(Call& call);
// "updater_get_distribution": {"distribution", "updaterEnabled"} of the process's distribution.
boost::asio::awaitable<Outcome> updater_get_distribution(Call& call);
// "updater_upgrade_required": the retired status object, or null when no 426 was seen.
boost::asio::awaitable<Outcome> updater_upgrade_required(Call& call);

// "updater_report_js_error" {message, stack?}: a crash report of type "js";
// null (also while crash reporting is off, which records nothing).
boost::asio::awaitable<Outcome> updater_report_js_error(Call& call);

// "updater_open_steam_page": the Steam copy's library page; "not a Steam
// distribution" on a standalone copy.
boost::asio::awaitable<Outcome> updater_open_steam_page(Call& call);

// Installs the opener of "steam://" addresses (the desktop's registered
// handler); none: "Failed to open Steam: ..." on a Steam copy.
void install_steam_opener(std::function<std::expected<void, std::string>(std::string_view address)> open);

// "updater_set_ui_language" {lang}: tells the overlay pages the resolved
// code ("ui-language-resolved"), stores it in install.json and in the
// account's language holder. Null, or "invalid ui language tag: ...".
boost::asio::awaitable<Outcome> updater_set_ui_language(Call& call);

// "zh-Hant" for a Traditional Chinese tag; otherwise the primary subtag,
// trimmed and lower-cased, when it is 1 to 8 ASCII letters; else the error
// text "invalid ui language tag: \"<primary>\"".
std::expected<std::string, std::string> normalize_ui_language(std::string_view tag);

// Stores the code as install.json's "ui_language" in `dir` under the record
// lock: none when it already holds it (nothing written), `dir` when it stored
// it, or the error text.
std::expected<std::optional<std::filesystem::path>, std::string> save_ui_language(const std::filesystem::path& dir,
                                                                                  std::string_view code);

}  // namespace kavrel::commands::updater
