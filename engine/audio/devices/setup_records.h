#pragma once
// Small records the capture, the session start-up and the voice-out set-up
// share: the built-in table of voice-chat applications, the printed forms of
// the virtual-microphone driver installation outcome, and the keep rule of the
// per-game voice filter profiles.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/json/io.h"

namespace kavrel::audio::devices {

// Built once per process and never changed. The window and count are carried for the readers.
struct VoiceChatTable {
  std::vector<std::string> executables;
  std::unordered_set<std::string> executable_set;
  // Process patterns to ignore; a trailing '*' matches any ending.
  std::vector<std::string> ignored_patterns;
  std::chrono::seconds window{60};
  std::uint32_t count = 12;
};

namespace setup_check {
// A new copy of the table.
std::unique_ptr<VoiceChatTable> voice_chat_table();
}  // namespace setup_check

// The outcome of installing the virtual-microphone driver.
struct DriverInstallOutcome {
  struct Installed {};
  struct Uninstalled {};
  struct AlreadyInstalled {};
  struct Refused {
    std::string text;
  };
  struct Cancelled {};
  struct HelperMissing {};
  struct Failed {
    std::int32_t code = 0;
    std::string detail;
  };
  std::variant<Installed, Uninstalled, AlreadyInstalled, Refused, Cancelled, HelperMissing, Failed> value;
};

// The log form: `Installed`, `Refused("text")`, `Failed { code: -5, detail: "text" }`; the pretty
// form puts each payload on its own line indented by four spaces, each followed by a comma.
std::string debug_form(const DriverInstallOutcome& outcome, bool pretty = false);

// The keep rule of a voice filter profile ("keep_rule", "residual_keep_rule"): read from an
// object (unknown keys skipped, a missing key takes its default, a repeated key is an error) or
// from an array of at most four values in field order.
struct KeepRule {
  float cutoff_hz_max = 6000.0f;
  float crest_db_min = 18.0f;
  float mod_depth_min = 0.8f;
  std::uint8_t votes_required = 2;
  friend bool operator==(const KeepRule&, const KeepRule&) = default;
};

}  // namespace kavrel::audio::devices

KAVREL_JSON_DECLARE(kavrel::audio::devices::KeepRule);
