#pragma once
// Where the DNS-over-HTTPS fallback sends its questions.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "network/dns/address.h"

namespace kavrel::dns {

struct DohProvider {
  std::string host;  // TLS is verified against this name
  std::string path;  // "/dns-query", "/resolve"
  // The provider's own addresses: its name is never looked up. All share one
  // port (443 for the real providers).
  std::vector<SocketAddress> bootstrap;

  // "https://" + host + path.
  std::string endpoint() const { return "https://" + host + path; }
};

struct DohSettings {
  std::vector<DohProvider> providers;  // asked at the same time; two in production
  // Extra trust anchor (PEM); the system's trust store when empty.
  std::optional<std::filesystem::path> ca_file;
};

// The two providers of this build (build settings), trusted through the
// system's store.
DohSettings default_doh_settings();

}  // namespace kavrel::dns
