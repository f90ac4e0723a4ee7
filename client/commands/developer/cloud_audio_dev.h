#pragma once
// What the cloud-audio developer commands share: the user's cloud-audio
// choice that was in force before an override through the choice (so ending
// the override can put it back), the decision what to send the engine, and
// the route report.

#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "client/records/cloud_audio_route.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::commands::cloud_audio_dev {

// The consent-text version sent with a cloud or local choice.
inline constexpr int kCopyVersion = 3;

// Empty: no override through the choice is in force. Holding a value: one is,
// and the value ("cloud", "local" or none) is the choice to put back.
using SavedChoice = std::optional<std::optional<std::string>>;

// The process-wide saved choice under its lock; never stored in a file.
struct ChoiceBefore {
  std::mutex m;
  SavedChoice value;
};
ChoiceBefore& choice_before();

struct NothingToDo {};
// Set the choice "cloud"; remember the one to put back later.
struct Apply {
  std::optional<std::string> remember;
};
// Put the remembered choice back.
struct Restore {
  std::optional<std::string> choice;
};
using ChoiceChange = std::variant<NothingToDo, Apply, Restore>;

// The arguments of "asr.set_cloud_audio" for an apply or a restore
// ({"choice": "cloud", "copy_version": 3} or restore_choice_args); null for
// nothing to do.
json::Value set_cloud_audio_args(const ChoiceChange& change);

// "cloud" or "local" exactly.
bool is_valid_choice(const json::Value& value);

// {"choice": p, "copy_version": 3} for a valid choice, else {"choice": null}.
json::Value restore_choice_args(const std::optional<std::string>& choice);

// forced and nothing saved: apply "cloud", remembering the status's valid
// choice; not forced with a saved value: restore it; otherwise nothing.
ChoiceChange choice_change(bool forced, const SavedChoice& saved, const json::Value& status);

// The report, or none when the status is not an object.
std::optional<CloudAudioRouteStatus> override_state(const json::Value& status, bool engine_knows_override,
                                                    bool choice_override_in_force);

}  // namespace kavrel::client::commands::cloud_audio_dev
