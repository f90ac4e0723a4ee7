/*
 * Parses text into a Url and writes it back in one normal form, following the URL Standard that
 * browsers use, then answers questions about the result such as its origin. parse() runs a Parser,
 * whose state machine walks the trimmed input, fills url_ and collects path segments; finish()
 * then joins these into the path and the full text. Hosts go through parse_host, which chooses
 * between IPv6, opaque, IPv4 and domain handling and yields both text and numeric address.
 * Relative input takes its missing parts from a base Url. The first error ends the parse, so no
 * half-filled Url is returned.
 */
#include "core/url/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace kavrel::url {

// The texts are string literals, so the view stays valid for the life of the program. The return
// after the switch serves a value that matches no case.
std::string_view message(UrlError error) noexcept {
  switch (error) {
    case UrlError::missing_scheme:
      return "invalid URL: relative reference without a usable base URL";
    case UrlError::missing_host:
      return "invalid URL: host is missing";
    case UrlError::invalid_port:
      return "invalid URL: port is not a number";
    case UrlError::port_out_of_range:
      return "invalid URL: port is out of range (0-65535)";
    case UrlError::forbidden_host_code_point:
      return "invalid URL: host contains a forbidden character";
    case UrlError::invalid_domain:
      return "invalid URL: host is not a valid domain name";
    case UrlError::ipv4_too_many_parts:
      return "invalid URL: IPv4 address has more than four parts";
    case UrlError::ipv4_non_numeric_part:
      return "invalid URL: IPv4 address has a part that is not a number";
    case UrlError::ipv4_out_of_range:
      return "invalid URL: IPv4 address is out of range";
    case UrlError::ipv6_unclosed:
      return "invalid URL: IPv6 address lacks its closing ']'";
    case UrlError::invalid_ipv6:
      return "invalid URL: IPv6 address is not valid";
  }
  return "invalid URL";
}

namespace {

// at() returns bytes as 0 to 255, so -1 cannot be mistaken for input, and the character tests
// below simply fail at the end of the text.
constexpr int kEof = -1;

// ---------------------------------------------------------------------------
// Character classes

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that is_hex accepts; there is no error value for others.
constexpr int hex_value(int c) {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

// Which ASCII bytes a component percent-encodes; bytes >= 0x80 always are.
struct EncodeSet {
  // Indexed by byte value. has() tests for 128 and above first, which keeps the index inside the
  // array.
  std::array<bool, 128> ascii{};
  constexpr bool has(unsigned char b) const { return b >= 128 || ascii[b]; }
};

// Works on a copy, so the sets below can build on each other. The extra characters must be ASCII
// because they index the array directly.
constexpr EncodeSet with(EncodeSet set, std::string_view extra) {
  for (char c : extra) set.ascii[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr EncodeSet make_c0_set() {
  EncodeSet set;
  for (int c = 0; c < 0x20; ++c) set.ascii[c] = true;
  set.ascii[0x7F] = true;
  return set;
}

// None of these sets holds '%', so an escape already in the input, such as %20, passes through
// instead of turning into %2520.
constexpr EncodeSet kC0Set = make_c0_set();
constexpr EncodeSet kFragmentSet = with(kC0Set, " \"<>`");
constexpr EncodeSet kQuerySet = with(kC0Set, " \"#<>");
constexpr EncodeSet kSpecialQuerySet = with(kQuerySet, "'");
constexpr EncodeSet kPathSet = with(kQuerySet, "?^`{}");
constexpr EncodeSet kUserinfoSet = with(kPathSet, "/:;=@[\\]^|");

constexpr bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains are percent-decoded before this test, so a '%' still present is refused: "a%2541"
// decodes to "a%41" and fails.
constexpr bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------------------
// UTF-8

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; returns the bytes consumed. An ill-formed
// sequence yields U+FFFD and consumes its maximal valid prefix (at least one
// byte), as web decoders do.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  int need = 0;
  char32_t value = 0;
  // lo and hi bound the next continuation byte. The narrower ranges after E0, ED, F0 and F4 rule
  // out overlong forms, surrogates and values above U+10FFFF; they apply to the first continuation
  // byte only, so the loop widens them again.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    need = 2;
    value = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    need = 3;
    value = b & 0x07;
  } else {
    cp = kReplacement;
    return 1;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      cp = kReplacement;
      return j - i;
    }
    const auto c = static_cast<unsigned char>(s[j]);
    // The offending byte is not consumed, so it is decoded afresh: in E2 82 41 the first two bytes
    // give one U+FFFD and 'A' is read next.
    if (c < lo || c > hi) {
      cp = kReplacement;
      return j - i;
    }
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (c & 0x3F);
  }
  cp = value;
  return j - i;
}

void append_percent_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

// Appends `in` to `out`, percent-encoding what `set` holds and every non-ASCII
// code point (as its UTF-8 bytes; ill-formed bytes as U+FFFD).
void append_encoded(std::string& out, std::string_view in, const EncodeSet& set) {
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      if (set.has(b)) {
        append_percent_byte(out, b);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t used = decode_utf8(in, i, cp);
    // decode_utf8 also yields U+FFFD for text that really contains it, as EF BF BD. In the other
    // cases the bytes are ill-formed, and one replacement stands for all the bytes used.
    if (cp == kReplacement && !(used == 3 && in.substr(i, 3) == "\xEF\xBF\xBD")) {
      out += "%EF%BF%BD";
    } else {
      for (std::size_t k = 0; k < used; ++k) append_percent_byte(out, static_cast<unsigned char>(in[i + k]));
    }
    i += used;
  }
}

}  // namespace

// Decodes in a single pass, so the result of an escape is not decoded again: "%2541" gives "%41".
// The output may hold any byte, including zero and ill-formed UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text; a '%' without two hex digits after it, as in "5%" or
    // "%zz", is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Keeps letters, digits and - . _ ~ and encodes each other byte on its own, without checking
// UTF-8. Unlike append_encoded it escapes '%' too, so a second call changes the text again: "a b"
// gives "a%20b" and then "a%2520b".
std::string percent_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------
// Schemes

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special although default_port has no port for it. The comparison is case-sensitive and
// relies on the scheme state having lower-cased the name.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// ---------------------------------------------------------------------------
// Hosts

struct Host {
  // text is the serialized form, with brackets for IPv6. ipv4 and ipv6 are filled only for their
  // own kind and stay zero otherwise.
  HostKind kind = HostKind::none;
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Strictly greater keeps the first of two equally long runs, and since best_len starts at 1 a
    // lone zero piece is written as "0".
    if (j - i > best_len) {
      best_len = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // The previous piece has already written its colon, so one more completes the "::" unless
      // the run comes first. For ::1 the run covers pieces 0 to 6: "::" is written, i is raised by
      // 6 and the loop goes on with piece 7.
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const std::uint16_t v = pieces[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (v >> shift) & 0xF;
      // Drops leading zeros but writes the last digit in any case: 0x0db8 gives "db8" and 0 gives
      // "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Reads the text between the brackets. piece is the next slot of address to fill, and compress is
// the slot right after the "::", or -1 without one. Pieces behind the "::" are first stored
// directly after it and moved to the end once their number is known.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  const auto fail = std::unexpected(UrlError::invalid_ipv6);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // The "::" takes up a slot itself, so it stands for at least one zero piece and cannot appear
    // beside eight written ones.
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four hex digits at most keep value within 16 bits; a fifth digit is neither ':' nor the end,
    // so the check further down refuses it.
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return fail;
      // The digits were read as hex but belong to a decimal part, so step back and read them
      // again.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (v4_piece == -1) {
            v4_piece = number;
          } else if (v4_piece == 0) {
            return fail;
          } else {
            v4_piece = v4_piece * 10 + number;
          }
          if (v4_piece > 255) return fail;
          ++p;
        }
        // Two decimal parts share one 16-bit piece: 127 and then 0 give 127 * 256 + 0 = 0x7F00.
        // That is why piece moves on only after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error. "1::" passes, because its second colon
      // is still unread here and is handled in the next round.
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces behind the "::" to the end, last one first, and swaps zeros into the gap.
    // For "1::2" the 2 sits in slot 2 with compress 2 and piece 3, so a single swap takes it to
    // slot 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

// Anything above 2^32 is out of range; saturating here keeps long digit runs
// from overflowing.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

// One dotted part: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part, as in "1..2", is not a number, but "0x" with no digits after the prefix counts
  // as 0.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : in) {
    const int c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Capping after each digit keeps the next product at no more than 2^40 * 16, well within 64
    // bits.
    value = std::min(value * radix + digit, kIpv4Saturated);
  }
  return value;
}

// Returns at least one part even for empty text, which parse_ipv4 needs before it calls back().
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// A domain whose last label (ignoring one trailing dot) is a number must be an
// IPv4 address; "1.2.3.4.5" and "example.1" are refused rather than looked up.
bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    if (domain.size() == 1) return false;
    domain.remove_suffix(1);
  }
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  // Digits count even where parse_ipv4_number refuses them: "09" is not valid octal, yet the host
  // must then fail as IPv4 rather than pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::ipv4_too_many_parts);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError::ipv4_non_numeric_part);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::ipv4_out_of_range);
  }
  // The last part fills the bytes the others left.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  // With n parts the last one may fill 5 - n bytes. For "127.1" the limit is 2^24, and (127 << 24)
  // + 1 gives 127.0.0.1.
  if (numbers.back() >= limit) return std::unexpected(UrlError::ipv4_out_of_range);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

class Idna {
 public:
  // A failed open leaves idna_ null instead of throwing; to_ascii then refuses the names it is
  // given.
  Idna() {
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                             UIDNA_NONTRANSITIONAL_TO_UNICODE;
    idna_ = uidna_openUTS46(options, &status);
    if (U_FAILURE(status)) idna_ = nullptr;
  }
  ~Idna() {
    if (idna_ != nullptr) uidna_close(idna_);
  }
  // The object owns the ICU handle, and a copy would close it a second time.
  Idna(const Idna&) = delete;
  Idna& operator=(const Idna&) = delete;

  // UTS #46 ToASCII, non-transitional, without STD3 rules, hyphen checks or
  // DNS length checks. nullopt when the name is refused.
  std::optional<std::string> to_ascii(std::string_view utf8) const {
    if (idna_ == nullptr) return std::nullopt;
    std::u16string in;
    in.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
      char32_t cp = 0;
      i += decode_utf8(utf8, i, cp);
      // ICU takes UTF-16, so code points from U+10000 up are split into a surrogate pair: U+1F600
      // becomes D83D DE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        in.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        in.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        in.push_back(static_cast<char16_t>(cp));
      }
    }
    if (in.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    std::u16string out(in.size() * 4 + 64, u'\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII(idna_, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so the second call gets a buffer of that size.
    // status must be reset first, because ICU functions do nothing when it already holds a
    // failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), u'\0');
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      length = uidna_nameToASCII(idna_, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // ICU reports faults of the name in info.errors, apart from status. The ones listed here are
    // tolerated, so an empty or overlong label does not refuse the name; other bits do.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    std::string result;
    result.reserve(static_cast<std::size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
      if (out[static_cast<std::size_t>(i)] >= 0x80) return std::nullopt;
      result.push_back(static_cast<char>(out[static_cast<std::size_t>(i)]));
    }
    return result;
  }

 private:
  UIDNA* idna_ = nullptr;
};

// Opened on first use and then shared; C++ makes the initialization of a local static thread-safe.
const Idna& idna() {
  static const Idna instance;
  return instance;
}

// Plain ASCII names skip ICU and are only lower-cased. ICU runs when the name has a non-ASCII byte
// or an "xn--" label, whose encoding has to be checked. An empty result is an invalid domain.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A forbidden ASCII character is reported as such rather than as an IDNA
  // failure; the check after mapping below still catches mapped ones.
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); })) {
    return std::unexpected(UrlError::forbidden_host_code_point);
  }
  bool needs_idna = !ascii;
  // Tests the start of each label, in any letter case. After the last label dot equals the size,
  // so start becomes size + 1 and the loop ends; an empty name passes through once.
  for (std::size_t start = 0; ascii && !needs_idna && start <= domain.size();) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    const std::string_view label = domain.substr(start, dot - start);
    needs_idna = label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
                 label[3] == '-';
    start = dot + 1;
  }
  std::string result;
  std::optional<std::string> mapped;
  if (needs_idna) {
    mapped = idna().to_ascii(domain);
    // An all-ASCII name whose "xn--" label does not convert is kept as written, lower-cased, as
    // the URL Standard now does; only a name with non-ASCII characters fails here.
    if (!mapped && !ascii) return std::unexpected(UrlError::invalid_domain);
  }
  if (mapped) {
    result = std::move(*mapped);
  } else {
    result.assign(domain);
    for (char& c : result) c = lower(c);
  }
  if (result.empty()) return std::unexpected(UrlError::invalid_domain);
  // Mapping can create characters the first check did not see: the fullwidth percent sign U+FF05
  // becomes '%'.
  if (std::any_of(result.begin(), result.end(),
                  [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); })) {
    return std::unexpected(UrlError::forbidden_host_code_point);
  }
  return result;
}

// Brackets mean IPv6 for any scheme. Otherwise a special scheme gets a decoded and checked domain
// or IPv4 address, while other schemes keep an opaque host in which only control and non-ASCII
// characters are encoded.
std::expected<Host, UrlError> parse_host(std::string_view in, bool special) {
  Host host;
  if (!in.empty() && in.front() == '[') {
    // A lone "[" is refused here too, since its last character is not ']'; the substr below can
    // therefore drop both ends.
    if (in.back() != ']' || in.size() < 2) return std::unexpected(UrlError::ipv6_unclosed);
    auto pieces = parse_ipv6(in.substr(1, in.size() - 2));
    if (!pieces) return std::unexpected(pieces.error());
    host.kind = HostKind::ipv6;
    host.ipv6 = *pieces;
    host.text = serialize_ipv6(*pieces);
    return host;
  }
  if (!special) {
    if (std::any_of(in.begin(), in.end(),
                    [](char c) { return is_forbidden_host_code_point(static_cast<unsigned char>(c)); })) {
      return std::unexpected(UrlError::forbidden_host_code_point);
    }
    host.kind = in.empty() ? HostKind::empty : HostKind::opaque;
    append_encoded(host.text, in, kC0Set);
    return host;
  }
  auto ascii = domain_to_ascii(percent_decode(in));
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    host.kind = HostKind::ipv4;
    host.ipv4 = *address;
    host.text = serialize_ipv4(*address);
    return host;
  }
  host.kind = HostKind::domain;
  host.text = std::move(*ascii);
  return host;
}

// ---------------------------------------------------------------------------
// Path helpers

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Path segments keep their escapes, so an encoded dot must count as a dot here, or "/a/%2e/b"
// would keep a segment that "/a/./b" loses.
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// Accepts "C|" as well as "C:"; the path state turns the first form into the second.
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

// The letter must make up a whole segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Reverses the joining done in finish(), so a path that is not empty must begin with '/'. "/a/b/"
// gives "a", "b" and an empty segment that preserves the trailing slash; "/" gives one empty
// segment, and an empty path gives none.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  path.remove_prefix(1);  // the leading "/"
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.emplace_back(path.substr(start));
      return segments;
    }
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The parser: one pass of a state machine over the cleaned input.

class Parser {
 public:
  // Keeps only a pointer to the base, which must live until run() returns, but takes its own copy
  // of the input.
  Parser(std::string_view input, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go
    // wherever they are.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    in_.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const char c = input[i];
      if (c != '\t' && c != '\n' && c != '\r') in_.push_back(c);
    }
  }

  std::expected<Url, UrlError> run();

 private:
  // A state handles the character at p and may choose a successor, after which run() advances p.
  // Where the successor has to see the same character, the state does --p first.
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // Yields kEof for any position outside the input, so lookahead such as at(p + 1) needs no bounds
  // check.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return static_cast<std::size_t>(i) <= in_.size() ? std::string_view(in_).substr(static_cast<std::size_t>(i))
                                                     : std::string_view();
  }
  // Depends on special_, so the scheme must be set before any slash is judged: only special
  // schemes treat '\' as '/'.
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  // Sets special_ together with the scheme, because the slash, host and query rules go by it.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }
  void set_host(Host host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
    url_.ipv4_ = host.ipv4;
    url_.ipv6_ = host.ipv6;
  }
  // Kind, text and numeric address of the host are copied together: finish() writes the text,
  // while is_loopback_host reads the numbers.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.ipv4_ = base_->ipv4_;
    url_.ipv6_ = base_->ipv6_;
    url_.port_ = base_->port_;
  }
  void copy_query_from_base() {
    url_.has_query_ = base_->has_query_;
    url_.query_ = base_->query_;
  }
  void start_query() {
    url_.has_query_ = true;
    url_.query_.clear();
  }
  void start_fragment() {
    url_.has_fragment_ = true;
    url_.fragment_.clear();
  }
  void shorten_path() {
    if (url_.scheme_ == "file" && segments_.size() == 1 && is_normalized_drive_letter(segments_[0])) return;
    if (!segments_.empty()) segments_.pop_back();
  }
  void finish();

  // Null when there is no base. The relative states use it unchecked, because the states that lead
  // to them have already tested it.
  const Url* base_;
  std::string in_;
  Url url_;
  // Encoded segments without their slashes. An opaque path does not use them and goes straight
  // into path_.
  std::vector<std::string> segments_;
  bool special_ = false;
};

std::expected<Url, UrlError> Parser::run() {
  State state = State::scheme_start;
  // Raw text gathered by the current state. It is emptied before the next state starts, except for
  // a drive letter that file_host leaves for the path state.
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(in_.size());
  std::ptrdiff_t p = 0;

  for (;;) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // p may be -1 for a moment, which is why it is signed.
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          // A moved-from string has an unspecified value, so it is cleared before it is used
          // again.
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            // With an http base, "http:foo" is a relative path; with an https base or none, foo is
            // the host.
            state = State::special_relative_or_authority;
          } else if (special_) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            // No slash follows the colon, as in "mailto:a@b", so the rest is kept as one piece of
            // text without host or segments.
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: start over as a relative reference.
          buffer.clear();
          state = State::no_scheme;
          // The ++p at the end of the loop brings this back to index 0.
          p = -1;
        }
        break;

      case State::no_scheme:
        // An opaque path has no segments to resolve against, so such a base accepts nothing but a
        // fragment.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
          return std::unexpected(UrlError::missing_scheme);
        }
        if (base_->opaque_path_ && c == '#') {
          set_scheme(base_->scheme_);
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          copy_query_from_base();
          start_fragment();
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        set_scheme(base_->scheme_);
        if (is_slash(c)) {
          state = State::relative_slash;
        } else {
          // Starts from the base and drops what the reference replaces. With the base path and
          // query "/a/b?q", empty input keeps both, "?x" keeps only the path, and "c" drops the
          // query and the last segment to give "/a/c". The base's fragment is not copied.
          copy_authority_from_base();
          segments_ = split_path(base_->path_);
          copy_query_from_base();
          if (c == '?') {
            start_query();
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            state = State::fragment;
          } else if (c != kEof) {
            url_.has_query_ = false;
            url_.query_.clear();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special_ && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // One slash keeps the base's host but replaces the whole path, so segments_ stays empty
          // here.
          copy_authority_from_base();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // The earlier '@' proved to be part of the credentials, so it is put back in encoded
          // form: "u:a@b@h" gives the password "a%40b" and the host h.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          std::string_view rest = buffer;
          if (!password_token_seen) {
            const std::size_t colon = rest.find(':');
            // Without a colon the position is npos, and substr takes the whole text as the user
            // name.
            append_encoded(url_.username_, rest.substr(0, colon), kUserinfoSet);
            if (colon != std::string_view::npos) {
              password_token_seen = true;
              rest.remove_prefix(colon + 1);
            } else {
              rest = {};
            }
          }
          append_encoded(url_.password_, rest, kUserinfoSet);
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::missing_host);
          // The text since the last '@' is host and port. Going back by its length plus one lets
          // the ++p below land on its first character, so the host state reads it again.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Inside brackets a colon belongs to the IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::missing_host);
          auto host = parse_host(buffer, special_);
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          --p;
          if (special_ && buffer.empty()) return std::unexpected(UrlError::missing_host);
          auto host = parse_host(buffer, special_);
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit keeps a long digit run from overflowing port; leading
              // zeros pass, so "0080" is 80.
              if (port > 65535) return std::unexpected(UrlError::port_out_of_range);
            }
            const auto fallback = default_port(url_.scheme_);
            if (fallback && *fallback == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::unexpected(UrlError::invalid_port);
        }
        break;

      case State::file:
        // Needed for relative input on a file base too, which arrives here from no_scheme with no
        // scheme set.
        set_scheme("file");
        url_.host_kind_ = HostKind::empty;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          url_.ipv4_ = base_->ipv4_;
          url_.ipv6_ = base_->ipv6_;
          segments_ = split_path(base_->path_);
          copy_query_from_base();
          if (c == '?') {
            start_query();
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            state = State::fragment;
          } else if (c != kEof) {
            url_.has_query_ = false;
            url_.query_.clear();
            // A reference with its own drive, such as "D|/x", replaces the whole base path; any
            // other loses only the last base segment.
            if (!starts_with_drive_letter(remaining_from(p))) {
              shorten_path();
            } else {
              segments_.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            url_.ipv4_ = base_->ipv4_;
            url_.ipv6_ = base_->ipv6_;
            if (!starts_with_drive_letter(remaining_from(p))) {
              const auto base_segments = split_path(base_->path_);
              if (!base_segments.empty() && is_normalized_drive_letter(base_segments[0])) {
                segments_.push_back(base_segments[0]);
              }
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // "file://C:/x": the drive letter stays in the buffer and becomes
            // the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_kind_ = HostKind::empty;
            url_.host_.clear();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(host.error());
            if (host->kind == HostKind::domain && host->text == "localhost") {
              host->kind = HostKind::empty;
              host->text.clear();
            }
            set_host(std::move(*host));
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special_) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
          state = State::query;
        } else if (c == '#') {
          start_fragment();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          std::string segment;
          append_encoded(segment, buffer, kPathSet);
          buffer.clear();
          const bool slash = is_slash(c);
          if (is_double_dot(segment)) {
            shorten_path();
            // A dot segment at the very end leaves an empty segment, so "/a/b/.." becomes "/a/"
            // rather than "/a".
            if (!slash) segments_.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) segments_.emplace_back();
          } else {
            // Only the first segment of a file path can be a drive, and "C|" is stored as "C:" so
            // that shorten_path recognizes it later.
            if (url_.scheme_ == "file" && segments_.empty() && is_drive_letter(segment)) segment[1] = ':';
            segments_.push_back(std::move(segment));
          }
          if (c == '?') {
            start_query();
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::opaque_path: {
        // Everything up to "?" or "#" in one go.
        std::size_t end = in_.find_first_of("?#", static_cast<std::size_t>(p));
        if (end == std::string::npos) end = in_.size();
        std::string_view piece = std::string_view(in_).substr(static_cast<std::size_t>(p), end - p);
        // A space right before the query or fragment is written "%20", so that the path keeps
        // it when the query or fragment is later dropped.
        const bool space_before_mark = end < in_.size() && !piece.empty() && piece.back() == ' ';
        if (space_before_mark) piece.remove_suffix(1);
        append_encoded(url_.path_, piece, kC0Set);
        if (space_before_mark) url_.path_ += "%20";
        p = static_cast<std::ptrdiff_t>(end);
        if (p < n) {
          if (in_[static_cast<std::size_t>(p)] == '?') {
            start_query();
            state = State::query;
          } else {
            start_fragment();
            state = State::fragment;
          }
        }
        break;
      }

      case State::query: {
        // Only '#' ends the query; a further '?' is part of its text. The search may start at the
        // end of the input, where it finds nothing and the query stays empty.
        std::size_t end = in_.find('#', static_cast<std::size_t>(p));
        if (end == std::string::npos) end = in_.size();
        append_encoded(url_.query_, std::string_view(in_).substr(static_cast<std::size_t>(p), end - p),
                       special_ ? kSpecialQuerySet : kQuerySet);
        p = static_cast<std::ptrdiff_t>(end);
        if (p < n) {
          start_fragment();
          state = State::fragment;
        }
        break;
      }

      case State::fragment:
        if (p < n) {
          append_encoded(url_.fragment_, std::string_view(in_).substr(static_cast<std::size_t>(p)), kFragmentSet);
        }
        p = n;
        break;
    }
    // A state that sees the end of input leaves the pointer there.
    if (p >= n) break;
    // A state that stepped back is still below n, so the loop runs again and its successor sees
    // the same character or the end of input.
    ++p;
  }
  finish();
  // url_ is a member, so it needs the explicit move to avoid a copy; the parser is used up
  // afterwards.
  return std::move(url_);
}

void Parser::finish() {
  if (!url_.opaque_path_) {
    url_.path_.clear();
    for (const std::string& segment : segments_) {
      url_.path_.push_back('/');
      url_.path_ += segment;
    }
  }
  std::string& out = url_.href_;
  out = url_.scheme_;
  out.push_back(':');
  if (url_.host_kind_ != HostKind::none) {
    out += "//";
    if (url_.has_credentials()) {
      out += url_.username_;
      if (!url_.password_.empty()) {
        out.push_back(':');
        out += url_.password_;
      }
      out.push_back('@');
    }
    out += url_.host_;
    if (url_.port_) {
      out.push_back(':');
      out += std::to_string(*url_.port_);
    }
  } else if (!url_.opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without this a path starting with "//" would read back as a host.
    out += "/.";
  }
  out += url_.path_;
  if (url_.has_query_) {
    out.push_back('?');
    out += url_.query_;
  }
  if (url_.has_fragment_) {
    out.push_back('#');
    out += url_.fragment_;
  }
}

// base may be null; relative input then fails with missing_scheme.
std::expected<Url, UrlError> parse(std::string_view input, const Url* base) {
  return Parser(input, base).run();
}

// port_ is empty both when no port was given and when the default was spelled out, and the
// scheme's default fills in for either case. The result is still empty for schemes without one,
// such as file.
std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  return port_ ? port_ : default_port(scheme_);
}

// No value means there was no '?', while an empty view means nothing followed it. The view points
// into this object and is valid only while its query text is unchanged.
std::optional<std::string_view> Url::query() const noexcept {
  if (!has_query_) return std::nullopt;
  return std::string_view(query_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(fragment_);
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

std::string Url::origin() const {
  if (!is_special() || scheme_ == "file") return "null";
  std::string out = scheme_;
  out += "://";
  out += host_;
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

bool Url::is_loopback_host() const noexcept {
  switch (host_kind_) {
    case HostKind::ipv4:
      return (ipv4_ >> 24) == 127;
    case HostKind::ipv6:
      return ipv6_ == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case HostKind::domain: {
      std::string_view name = host_;
      while (!name.empty() && name.back() == '.') name.remove_suffix(1);
      return name == "localhost";
    }
    default:
      return false;
  }
}

}  // namespace kavrel::url
