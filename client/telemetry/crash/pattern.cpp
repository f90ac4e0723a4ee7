/*
 * Compiles one expression into two PCRE2 forms, one for UTF-8 and one for plain bytes, and cuts
 * its replacement into pieces once, so that a replacement run only has to match and copy. The
 * public constructor and literal_caseless both end in the private constructor, which fills
 * Compiled. The replace_all overloads end in the one that takes a hint: it picks a form, walks the
 * text from left to right and builds the result. The text comes back unchanged when the pattern is
 * unusable or nothing matches.
 */
#include "client/telemetry/crash/pattern.h"

// Has to stand before the include: pcre2.h reads it to map the plain function names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "core/log/log.h"

namespace kavrel::client::crash {

namespace {

// A piece of the replacement: literal text, or a capture group when group >= 0.
struct Piece {
  std::string text;
  int group = -1;
};

}  // namespace

// Owns both forms. pcre2_code_free accepts null, so an object with one or no form filled is
// destroyed without a check.
struct Pattern::Compiled {
  pcre2_code* code = nullptr;   // UTF-8 with Unicode properties
  pcre2_code* ascii = nullptr;  // the same expression over bytes, for all-ASCII text
  std::vector<Piece> pieces;
  ~Compiled() {
    pcre2_code_free(code);
    pcre2_code_free(ascii);
  }
};

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

namespace {

// "k=${1}!" becomes the text "k=", group 1 and the text "!".
std::vector<Piece> parse_replacement(const std::string& r) {
  std::vector<Piece> out;
  std::string text;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '$' && i + 1 < r.size() && r[i + 1] == '{') {
      const auto close = r.find('}', i + 2);
      // A group needs at least one digit: in "${}" the brace sits right at i + 2, so it stays
      // literal text, as "${a1}" does through the digits flag.
      if (close != std::string::npos && close > i + 2) {
        int group = 0;
        bool digits = true;
        for (std::size_t k = i + 2; k < close; ++k) {
          if (r[k] < '0' || r[k] > '9') digits = false;
          else group = group * 10 + (r[k] - '0');
        }
        if (digits) {
          if (!text.empty()) out.push_back({std::move(text), -1});
          text.clear();
          out.push_back({{}, group});
          i = close;
          continue;
        }
      }
    }
    text.push_back(r[i]);
  }
  if (!text.empty()) out.push_back({std::move(text), -1});
  return out;
}

}  // namespace

Pattern::Pattern(std::string_view expression, std::string replacement)
    : Pattern(expression, std::move(replacement), false, true) {}

Pattern Pattern::literal_caseless(std::string_view text, std::string replacement) {
  return Pattern(text, std::move(replacement), true, false);
}

Pattern::Pattern(std::string_view expression, std::string replacement, bool literal, bool abort_on_error)
    : compiled_(std::make_unique<Compiled>()) {
  // A literal folds case by Unicode rules under PCRE2_UTF alone (PCRE2_UCP is refused with PCRE2_LITERAL).
  std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  options |= literal ? (PCRE2_LITERAL | PCRE2_CASELESS) : PCRE2_UCP;
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), options, &error,
                                  &offset, nullptr);
  if (!compiled_->code) {
    if (abort_on_error) {
      std::array<PCRE2_UCHAR, 256> why{};
      pcre2_get_error_message(error, why.data(), why.size());
      KLOG_ERROR("scrub expression does not compile at {}: {}", offset, reinterpret_cast<const char*>(why.data()));
      std::abort();
    }
    return;
  }
  // The JIT makes a scan several times faster; the interpreter serves where it is unavailable.
  (void)pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);
  // A failure here is no error: ascii stays null and replace_all falls back to the UTF-8 form.
  compiled_->ascii = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                   literal ? (PCRE2_LITERAL | PCRE2_CASELESS) : 0, &error, &offset, nullptr);
  if (compiled_->ascii) (void)pcre2_jit_compile(compiled_->ascii, PCRE2_JIT_COMPLETE);
  compiled_->pieces = parse_replacement(replacement);
}

// The destructor and the moves are defined here because unique_ptr needs the complete Compiled to
// delete it.
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::usable() const noexcept { return compiled_ && compiled_->code; }

std::string Pattern::replace_all(std::string text) const {
  const bool ascii = is_ascii(text);
  return replace_all(std::move(text), ascii);
}

std::string Pattern::replace_all(std::string text, bool ascii_only) const {
  return replace_all(std::move(text), ascii_only, nullptr);
}

std::string Pattern::replace_all(std::string text, bool ascii_only, StartHint hint) const {
  if (!usable()) return text;
  pcre2_code* code = ascii_only && compiled_->ascii ? compiled_->ascii : compiled_->code;
  // Sized from the pattern, so the offsets of all its groups fit and a match never returns 0.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) return text;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  std::size_t copied = 0;  // text before this offset is in `out` (or replaced)
  std::size_t start = 0;
  bool any = false;
  // The end offset itself is scanned too, since an expression may match empty there.
  while (start <= text.size()) {
    if (hint) {
      start = hint(text, start);
      if (start == std::string_view::npos || start > text.size()) break;
    }
    // The whole text goes in with an offset, not a substring, so that \b and lookbehind still see
    // what stands before start.
    const int rc = pcre2_match(code, subject, text.size(), start, 0, md, nullptr);
    if (rc < 0) break;  // no further match (or a match error: keep the rest as it is)
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::size_t b = ov[0], e = ov[1];
    if (!any) {
      out.reserve(text.size());
      any = true;
    }
    out.append(text, copied, b - copied);
    for (const auto& piece : compiled_->pieces) {
      // rc is the highest group that took part plus one. A group at or above rc, or one left unset
      // by an alternative not taken, adds nothing.
      if (piece.group < 0) {
        out += piece.text;
      } else if (piece.group < rc && ov[2 * piece.group] != PCRE2_UNSET) {
        out.append(text, ov[2 * piece.group], ov[2 * piece.group + 1] - ov[2 * piece.group]);
      }
    }
    copied = e;
    if (e == b) {
      // An empty match: step over one character so the scan moves on.
      if (e >= text.size()) break;
      // For a two-byte character C3 A9, e + 1 lands on the continuation byte A9 and the loop moves
      // on to e + 2, so no character is split.
      std::size_t next = e + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out.append(text, e, next - e);
      copied = next;
      start = next;
    } else {
      start = e;
    }
  }
  pcre2_match_data_free(md);
  if (!any) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace kavrel::client::crash
