#pragma once
// Records of the gaming ("game.") operations and their "npc." names: the
// filter settings of gaming mode, the arguments and replies of the operations
// that change them, the game context and gaming mode's state (also the
// payload of "gaming-mode-state-changed" and, wrapped, of "npc-state").

#include <optional>
#include <string>

#include "core/contract/enums.h"
#include "core/json/io.h"

namespace kavrel::ops::records {

// The NPC-filter settings in force. Every key may be left out: "activation_mode"
// is then "auto", "auto_download" true and "manual_enabled" false.
struct GameUiSettings {
  ActivationMode activation_mode = ActivationMode::Auto;
  bool auto_download = true;
  bool manual_enabled = false;
  friend bool operator==(const GameUiSettings&, const GameUiSettings&) = default;
};

// The reply of "npc.set_enabled", "npc.set_activation_mode" and
// "npc.set_auto_download": both keys required.
struct SettingsReply {
  GameUiSettings ui_settings;
  bool persist = false;
  friend bool operator==(const SettingsReply&, const SettingsReply&) = default;
};

// The arguments of "game.set_ui_settings": unknown keys refused, none may be null.
struct GamingUiSettingsArgs {
  ActivationMode activation_mode = ActivationMode::Auto;
  bool auto_download = true;
  bool manual_enabled = false;
  // The host re-applies its saved settings at start-up.
  bool restore = false;
  friend bool operator==(const GamingUiSettingsArgs&, const GamingUiSettingsArgs&) = default;
};

// The arguments of "game.set_activation_mode": "mode" required, unknown keys refused.
struct ActivationModeArgs {
  ActivationMode mode = ActivationMode::Auto;
  friend bool operator==(const ActivationModeArgs&, const ActivationModeArgs&) = default;
};

// The arguments of "game.set_manual_game": absent or null clears the manual choice.
struct ManualGameArgs {
  std::optional<std::string> game_id;
  friend bool operator==(const ManualGameArgs&, const ManualGameArgs&) = default;
};

// The reply of "game.context".
struct GameContextReply {
  bool gaming = false;  // a game is current or gaming mode is on
  std::optional<std::string> game_id;
  friend bool operator==(const GameContextReply&, const GameContextReply&) = default;
};

// Gaming mode's state ("game.ui_status"); absent ids are written as null.
struct NpcState {
  bool enabled = false;
  ActivationMode activation_mode = ActivationMode::Auto;
  bool auto_download = true;
  std::optional<std::string> current_game_id;
  bool is_game_running = false;
  bool manual_override = false;
  std::optional<std::string> manual_game_id;
  friend bool operator==(const NpcState&, const NpcState&) = default;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::GameUiSettings);
KAVREL_JSON_DECLARE(kavrel::ops::records::SettingsReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::GamingUiSettingsArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::ActivationModeArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::ManualGameArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::GameContextReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::NpcState);
