#pragma once
// The developer page's cloud tools: the engine's cloud speech route (status,
// route mode, reconnect, disconnect, notice reset, gateway address) and the
// cloud-audio override, which goes through the engine's own override when it
// has one and otherwise through the user's cloud-audio choice (the choice in
// force before is kept in memory to be put back).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "client/commands/dispatch/command_call.h"
#include "core/json/value_fwd.h"

namespace kavrel::commands::dev_cloud {

// The reply of "asr.set_cloud_route" ({"mode","connect_requested"} or the two
// in an array): its mode, or the reader's reason.
std::expected<std::string, std::string> read_set_route_reply(const json::Value& reply);
enum class ConnectState { Requested, NoBackend, Disabled };
// The reply of "asr.cloud_connect": "requested"/"no_backend"/"disabled", plain
// or as {"<variant>": null}; or the reader's reason.
std::expected<ConnectState, std::string> read_connect_state(const json::Value& reply);

boost::asio::awaitable<Outcome> dev_cloud_assist_status(Call& call);
boost::asio::awaitable<Outcome> dev_cloud_assist_set_route(Call& call);  // {mode}
boost::asio::awaitable<Outcome> dev_cloud_assist_reconnect(Call& call);
boost::asio::awaitable<Outcome> dev_cloud_assist_disconnect(Call& call);
boost::asio::awaitable<Outcome> dev_cloud_assist_reset_notice(Call& call);
boost::asio::awaitable<Outcome> dev_cloud_assist_gateway_url(Call& call);
boost::asio::awaitable<Outcome> dev_cloud_audio_override_get(Call& call);
boost::asio::awaitable<Outcome> dev_cloud_audio_override_set(Call& call);  // {forced}

}  // namespace kavrel::commands::dev_cloud
