#pragma once
// One fixed regular expression with its replacement, matched with Unicode
// semantics (\b, \s, \d and case folding by Unicode properties) over UTF-8
// text; invalid UTF-8 in the subject is tolerated and never matches. The
// scrubbers' rules are built from it. A pattern that does not compile is a
// programming error: it aborts at first use with the reason in the log.
//
// is_ascii(text): whether every byte is below 0x80.

#include <memory>
#include <string>
#include <string_view>

namespace kavrel::client::crash {

bool is_ascii(std::string_view text) noexcept;

class Pattern {
 public:
  // `replacement` is literal text in which "${N}" stands for capture group N.
  Pattern(std::string_view expression, std::string replacement);
  // A literal text matched without regard to case (no expression syntax).
  static Pattern literal_caseless(std::string_view text, std::string replacement);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // `text` with every non-overlapping match, scanned from the start, replaced.
  std::string replace_all(std::string text) const;
  // The same for a caller that knows whether `text` is all ASCII: such a text
  // is scanned by a byte-wise form of the expression, which finds the same
  // matches there (Unicode classes, boundaries and case folding agree with
  // the ASCII ones on ASCII text) several times faster.
  std::string replace_all(std::string text, bool ascii_only) const;
  // Where a match may start at or after `from` (npos: nowhere). A hint must
  // never skip an offset at which the expression could match; it only spares
  // the scan text that cannot hold one.
  using StartHint = std::size_t (*)(std::string_view text, std::size_t from);
  std::string replace_all(std::string text, bool ascii_only, StartHint hint) const;
  // Whether the expression compiled (a literal can fail on odd bytes).
  bool usable() const noexcept;

 private:
  struct Compiled;
  Pattern(std::string_view expression, std::string replacement, bool literal, bool abort_on_error);
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace kavrel::client::crash
