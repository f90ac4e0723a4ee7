#include "network/dns/answer.h"

#include <map>
#include <set>

#include "core/json/record.h"
#include "network/dns/address.h"
#include "network/dns/name.h"

template <>
struct kavrel::json::Describe<kavrel::dns::DnsQuestion> {
  using T = kavrel::dns::DnsQuestion;
  static constexpr std::string_view name = "DnsQuestion";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("type", &T::type)};
};
KAVREL_JSON_DEFINE(kavrel::dns::DnsQuestion);

template <>
struct kavrel::json::Describe<kavrel::dns::DnsAnswer> {
  using T = kavrel::dns::DnsAnswer;
  static constexpr std::string_view name = "DnsAnswer";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("type", &T::type), field("data", &T::data)};
};
KAVREL_JSON_DEFINE(kavrel::dns::DnsAnswer);

template <>
struct kavrel::json::Describe<kavrel::dns::DnsResponse> {
  using T = kavrel::dns::DnsResponse;
  static constexpr std::string_view name = "DnsResponse";
  static constexpr auto fields = std::tuple{
      field("Status", &T::status),
      field("TC", &T::truncated).defaulted(false),
      field("Question", &T::question),
      field("Answer", &T::answer).defaulted(),
  };
};
KAVREL_JSON_DEFINE(kavrel::dns::DnsResponse);

namespace kavrel::dns {

LookupResult parse_response(const DnsResponse& response, std::string_view host, std::uint16_t type) {
  if (response.status != 0 || response.truncated)
    return std::unexpected(LookupError::other("HTTPS DNS returned an unsuccessful or truncated response"));
  auto name = normalize_dns_name(host);
  if (!name) return std::unexpected(LookupError::other("invalid DNS host"));
  if (response.question.size() != 1 || response.question[0].type != type ||
      normalize_dns_name(response.question[0].name) != name)
    return std::unexpected(LookupError::other("HTTPS DNS response does not match the query"));

  std::map<std::string, std::string, std::less<>> aliases;
  for (const auto& a : response.answer) {
    if (a.type != kTypeCname) continue;
    auto from = normalize_dns_name(a.name);
    auto to = normalize_dns_name(a.data);
    if (!from || !to) continue;
    auto [it, inserted] = aliases.emplace(std::move(*from), *to);
    if (!inserted && it->second != *to)
      return std::unexpected(LookupError::other("HTTPS DNS returned conflicting aliases"));
  }

  std::string current = *name;
  std::set<std::string, std::less<>> visited{current};
  for (auto it = aliases.find(current); it != aliases.end(); it = aliases.find(current)) {
    bool fresh = visited.insert(it->second).second;
    if (!fresh || visited.size() > 16)
      return std::unexpected(LookupError::other("HTTPS DNS returned a cyclic or excessive alias chain"));
    current = it->second;
  }

  AddressList out;
  for (const auto& a : response.answer) {
    if (a.type != type || normalize_dns_name(a.name) != current) continue;
    auto ip = IpAddress::parse(a.data);
    if (!ip || !is_public_address(*ip)) continue;
    if (ip->v6 != (type == kTypeAaaa)) continue;
    out.push_back(SocketAddress{*ip, 0});
  }
  return out;
}

LookupResult read_answer(std::string_view body, std::string_view host, std::uint16_t type) {
  auto decoded = json::from_text<DnsResponse>(body);
  if (!decoded) return std::unexpected(LookupError::other(decoded.error().text()));
  return parse_response(*decoded, host, type);
}

}  // namespace kavrel::dns
