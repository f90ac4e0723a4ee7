// The stand-in's DNS-over-HTTPS providers: "GET /dns-query" and "GET /resolve"
// answer questions ("name", "type" in the query) in the JSON dialect from a
// small table of test names. Tests script other answers by replacing the
// routes through Server::route, using dns_json to write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud {

struct DnsRecord {
  std::string name;
  std::uint16_t type = 1;  // 1 A, 5 CNAME, 28 AAAA
  std::string data;
};

// {"Status":status,"TC":false,"Question":[{"name":name,"type":type}],"Answer":[...]}
std::string dns_json(std::string_view name, std::uint16_t type, const std::vector<DnsRecord>& answers,
                     std::uint32_t status = 0);

// The built-in table: names under "kavrel.test" with documentation-range addresses.
const std::vector<DnsRecord>& default_dns_records();

// The value of `key` in a form-encoded query ("+" and %XX decoded), if present.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// Answers a question from `records`: the CNAME chain from the asked name and
// the records of the asked type at its end; Status 3 when nothing is known of
// the name; 400 without a valid name and type.
Response answer_dns_query(const Request& request, const std::vector<DnsRecord>& records);

}  // namespace kavrel::devcloud
