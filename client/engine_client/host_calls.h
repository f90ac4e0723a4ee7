#pragma once
// The application's answers to the engine's host calls.

#include <cstdint>
#include <span>
#include <string_view>

#include "client/engine_binding/hooks.h"
#include "client/engine_client/host_seams.h"

namespace kavrel::client::engine_client::host_calls {

// The engine's host-call handler. Answers (if at all) before it returns.
// "tokens.refresh" holds the engine thread until the refresh on the seams'
// runtime has answered, at most seams.token_refresh_bound; after that the
// call ends unanswered.
void handle(const HostSeams& seams, std::string_view name, const json::Value& args,
            std::span<const std::uint8_t> bytes, engine_binding::HostReply reply);

}  // namespace kavrel::client::engine_client::host_calls
