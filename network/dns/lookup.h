#pragma once
// The two sources of addresses behind the resolver: the system resolver and
// the DNS-over-HTTPS fallback.

#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "network/dns/address.h"
#include "network/dns/doh_settings.h"
#include "network/dns/errors.h"

namespace kavrel::dns {

using LookupResult = std::expected<AddressList, LookupError>;

// Shared by every lookup of a resolver and used from any thread at once.
// Both operations may block; the resolver runs them on a LookupPool
// under its time limits and requests `stop` when it gives up on one, so an
// implementation that can end early should watch the token.
class Lookup {
 public:
  virtual ~Lookup() = default;
  virtual LookupResult system(const std::string& host, std::stop_token stop) const = 0;
  virtual LookupResult fallback(const std::string& host, std::stop_token stop) const = 0;
};

// The production sources: getaddrinfo, and the two HTTPS providers.
class NetworkLookup final : public Lookup {
 public:
  // Providers and trust from the build settings.
  NetworkLookup();
  explicit NetworkLookup(DohSettings settings);

  // Every address the system gives for `host` (port 0), in its order,
  // unfiltered. An IP literal gives itself. Errors carry the system's text.
  LookupResult system(const std::string& host, std::stop_token stop) const override;
  // Asks both providers at once; the first non-empty answer wins.
  LookupResult fallback(const std::string& host, std::stop_token stop) const override;

 private:
  DohSettings settings_;
};

}  // namespace kavrel::dns
