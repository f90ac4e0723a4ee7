#pragma once
// Bodies of the commands that watch and steer the engine's link to the cloud
// translation service (its WebSocket session, circuit breaker and health) and
// report whether the system is offline and what still works. Each forwards to
// one engine operation; the engine keeps all the state. They reach the engine
// through the engine commands' context (engine_context.h).

#include <optional>

#include "client/commands/dispatch/command_call.h"
#include "core/contract/mt_records.h"
#include "core/json/io.h"

namespace kavrel::commands::offline {

// The engine's account of offline mode ("mt.offline_status"): the contract's record.
using ops::records::OfflineLevel;
using ops::records::OfflineReason;
using ops::records::OfflineStatus;

}  // namespace kavrel::commands::offline

namespace kavrel::commands::mt {

// "websocket_connect", "websocket_disconnect", "websocket_reset_circuit": null.
boost::asio::awaitable<Outcome> websocket_connect(Call& call);
boost::asio::awaitable<Outcome> websocket_disconnect(Call& call);
boost::asio::awaitable<Outcome> websocket_reset_circuit(Call& call);
// "websocket_set_enabled" {enabled}: null.
boost::asio::awaitable<Outcome> websocket_set_enabled(Call& call);
// "websocket_status", "websocket_session", "cloud_check_health": the engine's reply as it is.
boost::asio::awaitable<Outcome> websocket_status(Call& call);
boost::asio::awaitable<Outcome> websocket_session(Call& call);
boost::asio::awaitable<Outcome> cloud_check_health(Call& call);

}  // namespace kavrel::commands::mt

namespace kavrel::commands::offline {

// "get_offline_status": the OfflineStatus record, keys in field order.
boost::asio::awaitable<Outcome> get_offline_status(Call& call);
// "toggle_force_offline" {enabled}, "get_force_offline_status": the engine's boolean.
boost::asio::awaitable<Outcome> toggle_force_offline(Call& call);
boost::asio::awaitable<Outcome> get_force_offline_status(Call& call);

}  // namespace kavrel::commands::offline
