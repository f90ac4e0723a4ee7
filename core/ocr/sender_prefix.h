#pragma once
// The sender prefix of a chat line read from the screen.
//
// A chat line usually starts with an optional time stamp and one or more
// speaker names: "[21:04] [Guild] Alice: hi". These helpers find where that
// prefix ends and which names it holds, so the message can be translated
// without it and the speaker masked in reports. Offsets are byte offsets into
// the UTF-8 line; scanning goes character by character; white space is
// Unicode white space. Bytes that are not well-formed UTF-8 read as U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::ocr::sender_prefix {

struct SenderPrefix {
  // The speaker names in order of appearance, each trimmed of white space.
  std::vector<std::string> names;
  // Byte offset just after the last speaker token (after its closing bracket,
  // or after the colon that follows it). Time stamps before it are inside,
  // white space after it is not.
  std::size_t end = 0;
};

// Byte length of a time stamp at the very start of `text` ("12:30",
// "[9:30 PM]", "（12：30）"), brackets and AM/PM included, white space after
// it excluded; nothing when the text does not start with one.
[[nodiscard]] std::optional<std::size_t> timestamp_len(std::string_view text);

// The sender prefix of `line`, or nothing when no speaker name was found.
[[nodiscard]] std::optional<SenderPrefix> redaction_prefix(std::string_view line);

// Whether `candidate` may be a speaker name; a `bracketed` candidate (between
// name brackets) may have any number of words, a plain one at most three.
[[nodiscard]] bool is_plausible_name(std::string_view candidate, bool bracketed);

// Offset of the first character at or after `start` that is not white space
// (the line's length when there is none). A leading bullet ("·", "»", "•")
// counts as white space only as the first character of the line, when
// `start` is 0.
[[nodiscard]] std::size_t skip_separators(std::string_view line, std::size_t start);

}  // namespace kavrel::ocr::sender_prefix
