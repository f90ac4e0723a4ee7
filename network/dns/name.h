#pragma once
// DNS host names: validation and the normal form used for comparisons.

#include <optional>
#include <string>
#include <string_view>

namespace kavrel::dns {

// Lower case without one trailing dot, or nothing when the text is not a valid
// DNS name: 1 to 253 ASCII bytes, labels of 1 to 63 letters, digits and
// hyphens that neither begin nor end with a hyphen.
std::optional<std::string> normalize_dns_name(std::string_view text);

// True when `host` normalises to `domain` or to a subdomain of it. `domain` is
// given in normal form.
bool is_within_domain(std::string_view host, std::string_view domain);

}  // namespace kavrel::dns
