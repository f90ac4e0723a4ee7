#pragma once
// The answer of a DNS-over-HTTPS provider in the JSON dialect
// ("application/dns-json") and its strict validation. Pure: no I/O, so the
// provider's reply can be checked (and fuzzed) on its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/io.h"
#include "network/dns/lookup.h"

namespace kavrel::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeAaaa = 28;

struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
};

struct DnsAnswer {
  std::string name;
  std::uint16_t type = 0;
  std::string data;
};

struct DnsResponse {
  std::uint32_t status = 0;  // "Status": the DNS response code, 0 = success
  bool truncated = false;    // "TC"
  std::vector<DnsQuestion> question;
  std::vector<DnsAnswer> answer;
};

// Validates one answer to the question (`host`, `type`): echoed question,
// consistent and short alias chain, public addresses of the asked family at
// the end of the chain. The list may be empty.
LookupResult parse_response(const DnsResponse& response, std::string_view host, std::uint16_t type);

// A provider's reply body as received: read as a DnsResponse (a JSON error
// comes back as its positioned text), then parse_response.
LookupResult read_answer(std::string_view body, std::string_view host, std::uint16_t type);

}  // namespace kavrel::dns

KAVREL_JSON_DECLARE(kavrel::dns::DnsQuestion);
KAVREL_JSON_DECLARE(kavrel::dns::DnsAnswer);
KAVREL_JSON_DECLARE(kavrel::dns::DnsResponse);
