#pragma once
// The failure bodies of the account service, turned into one short message
// for the user and an optional machine-readable code.

#include <optional>
#include <string>
#include <string_view>

namespace kavrel::api_error {

// At most this many characters (Unicode scalar values) in a message.
inline constexpr std::size_t kMaxMessageChars = 300;

struct ParsedApiError {
  std::string message;              // never empty
  std::optional<std::string> code;  // "validation_error", or the reply's own "code"

  friend bool operator==(const ParsedApiError&, const ParsedApiError&) = default;
};

// Reads the shapes {"detail": text | [{"msg": ...}, ...] | {...}},
// {"error": text | {...}}, {"message"|"msg": text, "code": text}; anything
// else (not JSON, not an object, empty texts, other types) gives the whole body
// trimmed, or "Unknown error" when that is empty. Never fails.
ParsedApiError parse_api_error(std::string_view body);

}  // namespace kavrel::api_error
