#pragma once
// Forwarding the engine's log lines to the host that created the newest
// engine with a log callback.

#include <cstdint>
#include <string_view>

namespace kavrel::capi {

// Installs the forwarding once per process; later calls do nothing.
void install_log_forwarding();

// Hands one line to the log hooks of the registry; a line logged while the same thread is
// already forwarding one is dropped.
void forward_log(std::uint32_t level, std::string_view target, std::string_view message);

}  // namespace kavrel::capi
