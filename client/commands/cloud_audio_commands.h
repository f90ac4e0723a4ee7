#pragma once
// The player's cloud-audio choice and the developer's cloud-audio override:
// "privacy_set_cloud_audio" passes the choice (with the version of the consent
// text the player was shown) to the engine; "dev_cloud_audio_override_get" and
// "dev_cloud_audio_override_set" show and force the engine's cloud-audio route
// (setting it needs debug mode). Audio only leaves the machine when the engine
// holds the player's consent; the override never stands in for it in a
// release build of the engine.

#include <optional>
#include <string>

#include "client/commands/command_call.h"
#include "core/json/value_fwd.h"

namespace kavrel::commands::cloud_audio {

// The page's cloud-processing state from the engine's "cloud_audio" snapshot:
// {"available", "choice", "active", "offerPending"} in that order, compact;
// "null" when the snapshot is not an object.
std::string cloud_audio_state_json(const json::Value& snapshot);

// The arguments of "asr.set_cloud_audio" for the command's choice and copy
// version, or the command's error text.
std::expected<json::Value, std::string> set_cloud_audio_args(const std::optional<std::string>& choice,
                                                             const std::optional<std::uint32_t>& copy_version);

boost::asio::awaitable<Outcome> privacy_set_cloud_audio(Call& call);
boost::asio::awaitable<Outcome> dev_cloud_audio_override_get(Call& call);
boost::asio::awaitable<Outcome> dev_cloud_audio_override_set(Call& call);

}  // namespace kavrel::commands::cloud_audio
