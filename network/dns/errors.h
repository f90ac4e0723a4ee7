#pragma once
// Errors of name resolution.

#include <cstdint>
#include <string>

namespace kavrel::dns {

enum class LookupErrorKind : std::uint8_t {
  TimedOut,  // "timed out"
  Other,     // "other"
};

// What one source of addresses (the system resolver, the HTTPS fallback) said
// when it produced none.
struct LookupError {
  LookupErrorKind kind = LookupErrorKind::Other;
  std::string message;

  static LookupError other(std::string message) { return {LookupErrorKind::Other, std::move(message)}; }
  static LookupError timed_out(std::string message) { return {LookupErrorKind::TimedOut, std::move(message)}; }
};

// "timed out" / "other".
const char* kind_text(LookupErrorKind kind) noexcept;

// A name the resolver could not turn into addresses. `source` is the cause.
struct DnsResolutionError {
  std::string host;  // exactly as the caller passed it
  LookupError source;

  // "DNS resolution failed for <host>".
  std::string message() const;
  // The message followed by its causes: "DNS resolution failed for h: system DNS timed out".
  std::string chain() const;
  // DnsResolutionError { host: "h", source: LookupError { kind: timed out, message: "..." } }
  std::string debug() const;
};

}  // namespace kavrel::dns
