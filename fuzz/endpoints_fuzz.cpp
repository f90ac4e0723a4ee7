// libFuzzer target for the endpoint policy. The input is taken as an API base
// and as a download address; when it holds a line break, the text before the
// first one is also taken as a speech gateway and the text after it as the
// path to put in place of the gateway's stream path.
// Properties: an accepted API base is a fixed point of the validation, passes
// the policy when parsed again, and makes an endpoint set that passes its own
// check; a refusal names the text as valid UTF-8; a known environment is only
// ever an accepted API base; a trusted download address is https on the
// service domain.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/endpoints/endpoints.h"
#include "core/endpoints/service_names.h"
#include "core/text/utf8.h"
#include "core/url/url.h"
#include "fuzz/check.h"

namespace {

using namespace kavrel;

void check_api_base(std::string_view text) {
  auto accepted = endpoint::validate_api_base(text);
  const auto environment = endpoint::environment_of(text);
  if (!accepted) {
    const std::string& message = accepted.error();
    KAVREL_FUZZ_CHECK(message.starts_with("api_base \""), message);
    KAVREL_FUZZ_CHECK(text::find_invalid_utf8(message) == std::string_view::npos, message);
    KAVREL_FUZZ_CHECK(environment == endpoint::ApiEnvironment::Unknown, message);
    KAVREL_FUZZ_CHECK(!SdkEndpoints::try_for_api_base(text).has_value(), message);
    return;
  }
  const std::string& base = *accepted;
  KAVREL_FUZZ_CHECK(!base.ends_with('/'), base);
  auto again = endpoint::validate_api_base(base);
  KAVREL_FUZZ_CHECK(again && *again == base, base);
  auto parsed = url::parse(base);
  KAVREL_FUZZ_CHECK(parsed && endpoint::is_allowed_api_base(*parsed), base);

  auto set = SdkEndpoints::try_for_api_base(text);
  KAVREL_FUZZ_CHECK(set && set->api_base == base, base);
  auto refusal = set->validate();
  KAVREL_FUZZ_CHECK(!refusal, base + ": " + refusal.value_or(""));
  KAVREL_FUZZ_CHECK(set->asr_gateway.empty() == (endpoint::environment_of(base) == endpoint::ApiEnvironment::Unknown),
                    base);
}

void check_download(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || !endpoint::is_trusted_download_url(*parsed)) return;
  KAVREL_FUZZ_CHECK(parsed->scheme() == "https", parsed->href());
  KAVREL_FUZZ_CHECK(parsed->host_kind() == url::HostKind::domain, parsed->href());
  const std::string host = endpoint::normalized_host(parsed->host());
  const std::string_view domain = endpoint::service::kDomain;
  KAVREL_FUZZ_CHECK(host == domain || host.ends_with("." + std::string(domain)), parsed->href());
}

void check_gateway_path(std::string_view gateway, std::string_view path) {
  const std::string out = endpoint::gateway_path_url(gateway, path);
  if (out.empty()) return;
  auto parsed = url::parse(out);
  KAVREL_FUZZ_CHECK(parsed && parsed->href() == out, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_api_base(text);
  check_download(text);
  check_gateway_path(text, "/v1/audio");
  if (const auto nl = text.find('\n'); nl != std::string_view::npos) {
    check_gateway_path(text.substr(0, nl), text.substr(nl + 1));
  }
  return 0;
}
