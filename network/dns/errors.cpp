#include "network/dns/errors.h"

#include "core/text/quoted.h"

namespace kavrel::dns {

const char* kind_text(LookupErrorKind kind) noexcept {
  return kind == LookupErrorKind::TimedOut ? "timed out" : "other";
}

std::string DnsResolutionError::message() const { return "DNS resolution failed for " + host; }

std::string DnsResolutionError::chain() const { return message() + ": " + source.message; }

std::string DnsResolutionError::debug() const {
  return "DnsResolutionError { host: " + text::quoted(host) + ", source: LookupError { kind: " +
         kind_text(source.kind) + ", message: " + text::quoted(source.message) + " } }";
}

}  // namespace kavrel::dns
