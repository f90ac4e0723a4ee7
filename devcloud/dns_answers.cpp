/*
 * Answers DNS questions sent as HTTP queries from a table of records. The name and type are read
 * from the query string, aliases are followed through the table up to a fixed number of steps, and
 * the records found are written as a JSON document. Nothing is kept between calls, so an answer
 * depends only on the request and the table passed in.
 */
#include "devcloud/dns_answers.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace kavrel::devcloud {
namespace {

// Gives names one form for comparison: ASCII lower case without the final dot, so
// "API.Kavrel.test" finds the record "api.kavrel.test.".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string dns_json(std::string_view name, std::uint16_t type, const std::vector<DnsRecord>& answers,
                     std::uint32_t status) {
  nlohmann::json doc = {{"Status", status},
                        {"TC", false},
                        {"RD", true},
                        {"RA", true},
                        {"Question", nlohmann::json::array({{{"name", std::string(name)}, {"type", type}}})}};
  // The "Answer" key is left out altogether when there are no records, not written as an empty
  // list.
  if (!answers.empty()) {
    auto list = nlohmann::json::array();
    for (const auto& a : answers) list.push_back({{"name", a.name}, {"type", a.type}, {"TTL", 60}, {"data", a.data}});
    doc["Answer"] = std::move(list);
  }
  return doc.dump();
}

const std::vector<DnsRecord>& default_dns_records() {
  static const std::vector<DnsRecord> table = {
      {"api.kavrel.test.", 1, "203.0.113.10"},
      {"api.kavrel.test.", 28, "2001:db8::10"},
      {"asr.kavrel.test.", 5, "edge.kavrel.test."},
      {"edge.kavrel.test.", 1, "203.0.113.20"},
      {"edge.kavrel.test.", 28, "2001:db8::20"},
  };
  return table;
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    // Split before decoding, so an encoded "%26" or "%3D" stays part of the value. The first pair
    // with the key wins, and a key without "=" gives an empty string.
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

Response answer_dns_query(const Request& request, const std::vector<DnsRecord>& records) {
  auto name = query_param(request.query, "name");
  auto type_text = query_param(request.query, "type");
  unsigned type = 0;
  if (!name || name->empty() || !type_text ||
      std::from_chars(type_text->data(), type_text->data() + type_text->size(), type).ec != std::errc{} ||
      type > 65535)
    return json_response(400, R"({"error":"name and type are required"})");

  std::vector<DnsRecord> answers;
  std::string current = lower(*name);
  bool known = false;
  // The bound ends a chain of aliases that loops. Asking for the asr name with type 1 takes two
  // steps: the first adds its CNAME and moves on to the edge name, the second finds no alias and
  // stops; the edge name's type 1 record is then added below.
  for (int step = 0; step < 16; ++step) {
    const DnsRecord* alias = nullptr;
    for (const auto& r : records) {
      if (lower(r.name) != current) continue;
      known = true;
      if (r.type == 5 && !alias) alias = &r;
    }
    if (!alias) break;
    answers.push_back(*alias);
    current = lower(alias->data);
  }
  for (const auto& r : records)
    if (lower(r.name) == current && r.type == type) answers.push_back(r);
  Response out;
  out.headers = {{"Content-Type", "application/dns-json"}};
  // A name in the table without records of the asked type still gets Status 0, just with no
  // answers.
  out.body = dns_json(*name, static_cast<std::uint16_t>(type), answers, known ? 0 : 3);
  return out;
}

}  // namespace kavrel::devcloud
