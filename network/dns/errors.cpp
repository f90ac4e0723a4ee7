#include "network/dns/errors.h"

namespace kavrel::dns {

const char* kind_text(LookupErrorKind kind) noexcept {
  return kind == LookupErrorKind::TimedOut ? "timed out" : "other";
}

std::string DnsResolutionError::message() const { return "DNS resolution failed for " + host; }

std::string DnsResolutionError::chain() const { return message() + ": " + source.message; }

std::string DnsResolutionError::debug() const {
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  return "DnsResolutionError { host: " + quoted(host) + ", source: LookupError { kind: " +
         kind_text(source.kind) + ", message: " + quoted(source.message) + " } }";
}

}  // namespace kavrel::dns
