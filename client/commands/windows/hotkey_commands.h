#pragma once
// Bodies of the global-shortcut commands. They reach the manager's slot and the
// tray's lock item through the context that install_hotkey_commands installs;
// without one (or with an empty slot) they answer "Hotkey manager not
// initialized", and "get_registered_hotkeys" answers an empty list.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::client::hotkeys {
struct HotkeySlot;
}

namespace kavrel::commands::hotkeys {

struct HotkeyCommandContext {
  std::shared_ptr<client::hotkeys::HotkeySlot> slot;
  // Shows a shortcut text beside the tray's overlay-lock item, or none to clear
  // it. Called after the slot is released. Empty: the tray is not told.
  std::function<void(std::optional<std::string> accelerator)> push_lock_accelerator;
};

// Installs the context (replacing an earlier one).
void install_hotkey_commands(HotkeyCommandContext context);
void uninstall_hotkey_commands();

// "apply_hotkeys" {bindings}: the failures, [{"action", "hotkey", "error", "conflict"}].
boost::asio::awaitable<Outcome> apply_hotkeys(Call& call);
// "register_hotkey" {hotkey, action}: null.
boost::asio::awaitable<Outcome> register_hotkey(Call& call);
// "unregister_hotkey" {hotkey, action (null or absent: any)}: null.
boost::asio::awaitable<Outcome> unregister_hotkey(Call& call);
// "get_registered_hotkeys": the bound shortcut texts in order.
boost::asio::awaitable<Outcome> get_registered_hotkeys(Call& call);

}  // namespace kavrel::commands::hotkeys
