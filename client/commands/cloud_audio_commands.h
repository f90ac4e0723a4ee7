#pragma once
// The developer's cloud-audio override: "dev_cloud_audio_override_get" and
// "dev_cloud_audio_override_set" show and force the engine's cloud-audio route
// (setting it needs debug mode). Audio only leaves the machine when the engine
// holds the player's consent; the override never stands in for it in a
// release build of the engine.

#include "client/commands/command_call.h"

namespace kavrel::commands::cloud_audio {

boost::asio::awaitable<Outcome> dev_cloud_audio_override_get(Call& call);
boost::asio::awaitable<Outcome> dev_cloud_audio_override_set(Call& call);

}  // namespace kavrel::commands::cloud_audio
