#pragma once
// The overlay configuration and studio commands: read and change the overlay
// configuration, switch the position lock, read and replace the studio
// presets, and export or import a studio bundle file.
//
// The bodies reach the application through a context installed once at start
// (install_context); until then they answer that the overlay configuration
// service is not available.
//
// Bundle files: only the main window may use them, and the file is always the
// one the user picks in the command's own file dialog. A path a page sends is
// never opened; at most its file name is offered as the suggested name.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/commands/dispatch/command_call.h"
#include "client/overlay/studio_sync.h"
#include "platform/shell/dialog/dialogs.h"

namespace kavrel::commands::overlay_config {

inline constexpr std::size_t kMaxBundleBytes = 1'048'576;

// Asks the user for a file with the dialog `request` describes and calls
// `done` once with the chosen path (none: cancelled). Dialogs belong to the
// main thread, so the application posts the request there.
using FileChooser = std::function<void(platform::shell::FileRequest request,
                                       std::function<void(std::optional<std::filesystem::path>)> done)>;

struct OverlayConfigContext {
  // The configuration, the presets store, the account and the event outlets.
  client::overlay::StudioSyncContext studio;
  // Makes the overlay window ignore (true) or accept (false) the mouse.
  std::function<void(bool locked)> apply_click_through;
  // The bundle commands' file dialog; empty: they answer "not available".
  FileChooser choose_file;
};

void install_context(OverlayConfigContext context);
void clear_context();

// A FileChooser over `dialogs`, run on the main thread through `post_to_main`.
FileChooser dialog_chooser(std::function<void(std::function<void()>)> post_to_main,
                           std::shared_ptr<platform::shell::Dialogs> dialogs);

// The checked bundle path, or "bundle path must be absolute" / "bundle path must end in .json".
std::expected<std::filesystem::path, std::string> bundle_path(std::string_view text);

// The one-line summary of "overlay_config_set" that follows "[OVERLAY-CONFIG] set: ".
std::string config_summary(const json::Value& document);

boost::asio::awaitable<Outcome> overlay_config_get(Call& call);
boost::asio::awaitable<Outcome> overlay_config_set(Call& call);
boost::asio::awaitable<Outcome> overlay_lock_set(Call& call);
boost::asio::awaitable<Outcome> studio_presets_get(Call& call);
boost::asio::awaitable<Outcome> studio_presets_set(Call& call);
boost::asio::awaitable<Outcome> studio_bundle_write(Call& call);
boost::asio::awaitable<Outcome> studio_bundle_read(Call& call);

}  // namespace kavrel::commands::overlay_config
