#pragma once
// DNS-over-HTTPS lookups in the JSON dialect ("application/dns-json"); their
// answers are checked by network/dns/answer.h.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "network/dns/address.h"
#include "network/dns/answer.h"
#include "network/dns/doh_settings.h"
#include "network/dns/errors.h"
#include "network/dns/lookup.h"
#include "network/dns/name.h"

namespace kavrel::dns {

// Answer bodies longer than this are refused while they stream in.
inline constexpr std::size_t kMaxDohBody = 65536;

// The client of one fallback lookup: no proxy, no redirects, 2 s to connect,
// 3 s per exchange, each provider's name pinned to its bootstrap addresses,
// certificates verified against the provider's name.
class DohClient {
 public:
  static std::expected<DohClient, LookupError> build(const DohSettings& settings);

  const DohSettings& settings() const noexcept { return settings_; }
  // The provider whose endpoint is `endpoint`, if any.
  const DohProvider* provider_for(std::string_view endpoint) const noexcept;

 private:
  explicit DohClient(DohSettings s) : settings_(std::move(s)) {}
  DohSettings settings_;
};

// One exchange: GET endpoint?name=..&type=..&edns_client_subnet=0.0.0.0%2F0.
LookupResult query_record(const DohClient& client, const std::string& endpoint, const std::string& host,
                          std::uint16_t type, std::stop_token stop = {});

// The A and the AAAA question at one provider, at the same time; A addresses
// first. Fails when neither gave an address.
LookupResult query_provider(const DohClient& client, const std::string& endpoint, const std::string& host,
                            std::stop_token stop = {});

// Every provider of `settings` at once; the first non-empty list wins and the
// rest is cancelled.
LookupResult doh_lookup(const DohSettings& settings, const std::string& host, std::stop_token stop = {});

}  // namespace kavrel::dns

