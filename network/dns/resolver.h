#pragma once
// The name resolver under every HTTP client built by network::client_builder.
//
// Names outside the service domain get one plain system lookup. Names in the
// service domain (or below it) get two time-limited system attempts and then
// the DNS-over-HTTPS fallback, so the service stays reachable where the local
// DNS fails, stalls or answers nothing. Nothing is cached. Every lookup runs
// on a LookupPool, which caps how many run at once.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "network/dns/address.h"
#include "network/dns/errors.h"
#include "network/dns/lookup.h"
#include "network/dns/lookup_pool.h"

namespace kavrel::dns {

using ResolveResult = std::expected<AddressList, DnsResolutionError>;

// The service domain of this build (build setting), in normal form.
std::string_view service_domain() noexcept;

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  // `domain` is the service domain whose names get the resilient path; it
  // defaults to this build's. `pool` runs the lookups; none: the process's.
  // Shared: use make().
  static std::shared_ptr<const Resolver> make(std::shared_ptr<const Lookup> lookup, Duration system_timeout,
                                              Duration retry_delay, Duration fallback_timeout,
                                              std::string domain = std::string(service_domain()),
                                              std::shared_ptr<LookupPool> pool = nullptr);

  // The HTTP client's hook: keeps the resolver alive for the call and runs lookup().
  ResolveResult resolve(const std::string& host, std::stop_token stop = {},
                        std::optional<Clock::time_point> deadline = std::nullopt) const;
  // Blocks until an answer. `stop` abandons the lookup early, and so does
  // `deadline` (on top of the resolver's own limits); the error is then the
  // last one seen, with "DNS returned no addresses" when there was none.
  ResolveResult lookup(const std::string& host, std::stop_token stop = {},
                       std::optional<Clock::time_point> deadline = std::nullopt) const;

  const std::shared_ptr<const Lookup>& source() const noexcept { return lookup_; }
  Duration system_timeout() const noexcept { return system_timeout_; }
  Duration retry_delay() const noexcept { return retry_delay_; }
  Duration fallback_timeout() const noexcept { return fallback_timeout_; }
  const std::string& domain() const noexcept { return domain_; }
  const std::shared_ptr<LookupPool>& pool() const noexcept { return pool_; }

  Resolver(std::shared_ptr<const Lookup> lookup, Duration system_timeout, Duration retry_delay,
           Duration fallback_timeout, std::string domain, std::shared_ptr<LookupPool> pool);

 private:
  std::shared_ptr<const Lookup> lookup_;
  Duration system_timeout_;
  Duration retry_delay_;
  Duration fallback_timeout_;
  std::string domain_;
  std::shared_ptr<LookupPool> pool_;
};

}  // namespace kavrel::dns
