#pragma once
// The name resolver under every HTTP client built by network::client_builder.
//
// Names outside the service domain get one plain system lookup. Names in the
// service domain (or below it) get two time-limited system attempts and then
// the DNS-over-HTTPS fallback, so the service stays reachable where the local
// DNS fails, stalls or answers nothing. Nothing is cached.

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "network/dns/address.h"
#include "network/dns/errors.h"
#include "network/dns/lookup.h"

namespace kavrel::dns {

using ResolveResult = std::expected<AddressList, DnsResolutionError>;

// The service domain of this build (build setting), in normal form.
std::string_view service_domain() noexcept;

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `domain` is the service domain whose names get the resilient path; it
  // defaults to this build's. Shared: use make().
  static std::shared_ptr<const Resolver> make(std::shared_ptr<const Lookup> lookup, Duration system_timeout,
                                              Duration retry_delay, Duration fallback_timeout,
                                              std::string domain = std::string(service_domain()));

  // The HTTP client's hook: keeps the resolver alive for the call and runs lookup().
  ResolveResult resolve(const std::string& host, std::stop_token stop = {}) const;
  // Blocks until an answer; `stop` abandons the lookup early (the error is then
  // the last one seen, with "DNS returned no addresses" when there was none).
  ResolveResult lookup(const std::string& host, std::stop_token stop = {}) const;

  const std::shared_ptr<const Lookup>& source() const noexcept { return lookup_; }
  Duration system_timeout() const noexcept { return system_timeout_; }
  Duration retry_delay() const noexcept { return retry_delay_; }
  Duration fallback_timeout() const noexcept { return fallback_timeout_; }
  const std::string& domain() const noexcept { return domain_; }

  Resolver(std::shared_ptr<const Lookup> lookup, Duration system_timeout, Duration retry_delay,
           Duration fallback_timeout, std::string domain);

 private:
  std::shared_ptr<const Lookup> lookup_;
  Duration system_timeout_;
  Duration retry_delay_;
  Duration fallback_timeout_;
  std::string domain_;
};

}  // namespace kavrel::dns
