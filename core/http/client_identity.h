#pragma once
// The client's identity towards the service: version, distribution channel and
// installation id. Installed once per process (first one wins); read anywhere.

#include <optional>
#include <string>
#include <string_view>
#include "core/version.h"

namespace kavrel::http {

// How the application was installed.
enum class Distribution { Standalone, SteamSideloaded, Steam };

// Header text of a distribution: "standalone", "steam-sideloaded", "steam".
std::string_view distribution_text(Distribution d) noexcept;

struct ClientIdentity {
  std::string version;
  // Already hashed by the host; passed on as it is.
  std::optional<std::string> install_id;
  Distribution distribution = Distribution::Standalone;
};

// The engine library's own version, reported until a host gives another one.
inline constexpr std::string_view kDefaultClientVersion = kEngineVersion;

// Installs the identity if none is installed yet; later calls are ignored.
void set_client_identity(ClientIdentity identity);

// A copy of the installed identity, or the default one (version "0.1.11", no
// install id, Standalone) while none is installed.
ClientIdentity client_identity();

}  // namespace kavrel::http
