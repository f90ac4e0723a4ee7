#pragma once
// Credentials the host hands the engine for signing in: their kinds, the
// trimming every credential and user token goes through, and the check that
// refuses a credential before it is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::auth {

enum class CredentialKind : std::uint8_t { ApiKey, OAuth };

// "api_key" or "oauth".
std::string_view kind_word(CredentialKind kind) noexcept;
std::optional<CredentialKind> kind_from_word(std::string_view word) noexcept;

// Removes from both ends: every character up to U+0020, U+007F..U+009F,
// Unicode white space, U+200B..U+200D and U+FEFF. Bytes that are not UTF-8
// stop the trimming.
std::string_view trim_credential(std::string_view text) noexcept;

enum class CredentialRefusal : std::uint8_t { SecretKey, Empty, TooLong, Malformed };

// "secret_key", "empty", "too_long", "malformed".
std::string_view refusal_code(CredentialRefusal refusal) noexcept;
// The text the host sees.
std::string_view refusal_text(CredentialRefusal refusal) noexcept;

inline constexpr std::size_t kMaxCredentialBytes = 8192;

// The four-character prefix of the service's secret keys (a build setting).
std::string_view secret_key_prefix() noexcept;

// Nothing when the trimmed credential is acceptable; otherwise the first rule
// it breaks, in this order: empty, too long, a byte outside 0x21..0x7E, the
// secret-key prefix (ASCII case ignored). Both kinds follow the same rules.
std::optional<CredentialRefusal> check_credential(std::string_view text, CredentialKind kind) noexcept;

// The subject ("sub") of a token of three dot-separated parts: the second
// part, trailing "=" removed, decoded as unpadded URL-safe Base64 and read as
// a JSON object. A non-empty text "sub" as it is, a number in decimal form;
// nothing in every other case.
std::optional<std::string> token_subject(std::string_view token);

}  // namespace kavrel::auth
