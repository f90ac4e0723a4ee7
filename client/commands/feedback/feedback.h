#pragma once
// The feedback commands: one diagnostics document of the running session for
// support and quality feedback.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "client/commands/dispatch/command_call.h"
#include "core/json/value_fwd.h"

namespace kavrel::commands::feedback {

// The three counter records of a "session.diagnostics" reply in their fixed
// key lists ({"lang_mismatch","capture","asr_drops"}, every counter 0 when
// `reply` is null), or the missing record's name.
std::expected<json::Value, std::string> engine_counters(const json::Value& reply);

// "submit_quality_feedback" {payload}: the report sent as it came; the service's feedback id.
boost::asio::awaitable<Outcome> submit_quality_feedback(Call& call);
// The id of a 2xx answer body ({"id": signed 64-bit integer}), or "missing feedback id" / the reader's error.
std::expected<std::int64_t, std::string> feedback_id(std::string_view body);

// "get_session_diagnostics": never fails.
boost::asio::awaitable<Outcome> get_session_diagnostics(Call& call);

}  // namespace kavrel::commands::feedback
