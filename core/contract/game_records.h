#pragma once
// Reply records of the NPC-filter ("npc.") operations: the filter settings of
// gaming mode and the reply of the operations that change them.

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

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::GameUiSettings);
KAVREL_JSON_DECLARE(kavrel::ops::records::SettingsReply);
