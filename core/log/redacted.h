#pragma once
// Redacted: how user text (recognised speech, translations, typed text,
// hotword phrases) and secrets appear in logs. Only the number of characters
// (Unicode scalar values) is kept, and it formats as "<redacted 12 chars>";
// the text itself is never stored, so a Redacted can outlive the string it was
// made from.
//
//   KLOG_DEBUG("[ASR] final {}", Redacted(text));

#include <cstddef>
#include <string_view>

#include <fmt/core.h>

namespace kavrel::log {

class Redacted {
 public:
  // Counts the characters of UTF-8 text; each byte that is not part of a
  // well-formed sequence counts as one character.
  explicit Redacted(std::string_view text) noexcept;

  std::size_t chars() const noexcept { return chars_; }

 private:
  std::size_t chars_;
};

}  // namespace kavrel::log

template <>
struct fmt::formatter<kavrel::log::Redacted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const kavrel::log::Redacted& r, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "<redacted {} chars>", r.chars());
  }
};
