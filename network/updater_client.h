#pragma once
// The updater's HTTP clients: the update checker creates its own builder for
// every check and download and passes it through this hook just before the
// client is built, so those clients resolve names like every other client.

#include "network/http_client.h"

namespace kavrel::network {

// The connection bound of the updater's clients.
inline constexpr std::chrono::seconds kUpdaterConnectTimeout{15};

// Installs a new resolver with the values of client_builder() (a new network
// lookup, 2 s per system attempt, 250 ms pause, 4 s for the fallback) in place
// of any earlier one, and a connection bound of 15 s. Every other setting is
// left as the updater made it. No I/O, no failure.
ClientBuilder configure_updater_client(ClientBuilder builder);

}  // namespace kavrel::network
