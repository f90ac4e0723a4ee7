#pragma once
// The feedback commands: one diagnostics document of the running session for
// support and quality feedback.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "client/commands/command_call.h"
#include "core/json/value_fwd.h"

namespace kavrel::commands::feedback {

// The three counter records of a "session.diagnostics" reply in their fixed
// key lists ({"lang_mismatch","capture","asr_drops"}, every counter 0 when
// `reply` is null), or the missing record's name.
std::expected<json::Value, std::string> engine_counters(const json::Value& reply);

// "get_session_diagnostics": never fails.
boost::asio::awaitable<Outcome> get_session_diagnostics(Call& call);

}  // namespace kavrel::commands::feedback
