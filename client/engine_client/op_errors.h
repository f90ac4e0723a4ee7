#pragma once
// How engine call failures become OpErrors, how the reply of an asynchronous
// call is delivered, and the error text a webview command gives.

#include <memory>
#include <string>
#include <string_view>

#include "client/engine_binding/error.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::engine_client {

struct Pending;

// The engine's own error body comes through unchanged; any other binding
// error becomes code "engine" with "{op}: {error}".
ops::OpError call_error(std::string_view op, const engine_binding::Error& error);
// Reads an OpError document; anything else is code "engine",
// "unreadable error: {the value as compact JSON}". Never fails.
ops::OpError read_op_error(const json::Value& value);
// Completes the call waiting for this "sdk-op-result" payload.
void resolve_op_result(Pending& pending, const json::Value& payload);

}  // namespace kavrel::client::engine_client

// Beside OpError itself (the command bodies call it as ops::to_cmd_error).
namespace kavrel::ops {

inline constexpr std::string_view kMtNotAllowedText =
    "MT model downloads are not available in this build. Please use cloud translation.";

// The error text a webview command rejects with: the message, or one fixed
// text for the detail {"ui_token": "mt_not_allowed"}.
std::string to_cmd_error(const OpError& error);

}  // namespace kavrel::ops
