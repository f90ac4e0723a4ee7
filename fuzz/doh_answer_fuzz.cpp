// libFuzzer target for the checks on a DNS-over-HTTPS provider's reply. The
// input is the reply body, checked as the answer to an A and to an AAAA
// question for "example.com", and for the name its own question names.
// Properties of an accepted answer: at most one address per answer record,
// every address public and of the asked family, no port.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "network/dns/address.h"
#include "network/dns/answer.h"

namespace {

using namespace kavrel::dns;

void check_answer(std::string_view body, std::string_view host, std::uint16_t type, std::size_t records) {
  auto result = read_answer(body, host, type);
  if (!result) {
    KAVREL_FUZZ_CHECK(!result.error().message.empty());
    return;
  }
  KAVREL_FUZZ_CHECK(result->size() <= records);
  for (const auto& a : *result) {
    KAVREL_FUZZ_CHECK(is_public_address(a.ip), a.to_string());
    KAVREL_FUZZ_CHECK(a.ip.v6 == (type == kTypeAaaa), a.to_string());
    KAVREL_FUZZ_CHECK(a.port == 0, a.to_string());
    KAVREL_FUZZ_CHECK(IpAddress::parse(a.ip.to_string()) == a.ip, a.to_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Read once here for the echoed name and the record count.
  auto decoded = kavrel::json::from_text<DnsResponse>(body);
  const std::size_t records = decoded ? decoded->answer.size() : 0;
  for (const std::uint16_t type : {kTypeA, kTypeAaaa}) {
    check_answer(body, "example.com", type, records);
    if (decoded && !decoded->question.empty()) check_answer(body, decoded->question.front().name, type, records);
  }
  return 0;
}
