#pragma once
// The small text rules of the cloud translation client: the clean-up of a text
// before it is sent and of a translation received, the source hint, the error
// body's code and window, the local token estimate, the length cap, the
// "Retry-After" seconds and the status line as logs and errors show it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::mt::cloud {

// Trims Unicode white space; a text longer than one byte whose letters are all
// upper case (and that has at least one) becomes lower case with its first
// character upper-cased: "GG WP!" -> "Gg wp!". Any other text is only trimmed.
std::string normalize_request_text(std::string_view text);

// Trims the ends, then folds every run of spaces into one; tabs and other white
// space inside the text stay.
std::string clean_translation(std::string_view text);

// Trimmed and ASCII-lower-cased; none when that is empty or "auto" in any case.
std::optional<std::string> normalize_hint(std::string_view hint);

struct ErrorBodyCodes {
  std::optional<std::string> code;
  std::optional<std::string> window;
};
// The "code" and "window" of an error answer: from the object under "detail"
// (or else "error") when the body has that key, else from the top level. A
// member of another type than string counts as absent, without looking further.
ErrorBodyCodes parse_error_body(std::string_view body);

// The local token estimate: the larger of ceil(words * 1.3) and
// ceil(CJK characters * 2.5), at least 1.
std::uint32_t estimate_tokens(std::string_view text);

// Number of characters (Unicode scalar values; a malformed byte counts as one).
std::size_t char_count(std::string_view text);
// The first `limit` characters of `text`, never cutting inside a character.
std::string_view first_chars(std::string_view text, std::size_t limit);
// The first `limit` characters of a body that may hold any bytes.
std::string first_chars_lossy(std::string_view body, std::size_t limit);

// A "Retry-After" value as whole seconds: blanks around decimal digits, optionally after
// "+", fitting in 64 bits. Anything else (an HTTP date, "1.5") is none.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> value);

// "500 Internal Server Error"; "<unknown status code>" after a code without a
// standard reason phrase.
std::string status_text(int status);

// None, or Some("text") with the text quoted.
std::string debug_form(const std::optional<std::string>& value);

// `url` with every trailing "/" removed, followed by `suffix`.
std::string join_path(std::string_view url, std::string_view suffix);

}  // namespace kavrel::mt::cloud
