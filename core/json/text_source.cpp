#include "core/json/detail/text_source.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json/detail/format.h"
#include "core/text/utf8.h"

namespace kavrel::json::detail {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rough decimal magnitude of a valid JSON number with an exponent or fraction,
// used only to tell overflow from underflow when conversion is out of range.
long long decimal_magnitude(std::string_view num) {
  std::size_t i = num[0] == '-' ? 1 : 0;
  long long digits_before_point = 0;
  long long leading_fraction_zeros = 0;
  bool nonzero_seen = false;
  for (; i < num.size() && is_digit(num[i]); ++i) {
    if (num[i] != '0') nonzero_seen = true;
    if (nonzero_seen) ++digits_before_point;
  }
  if (i < num.size() && num[i] == '.') {
    for (++i; i < num.size() && is_digit(num[i]); ++i) {
      if (nonzero_seen) continue;
      if (num[i] == '0') {
        ++leading_fraction_zeros;
      } else {
        nonzero_seen = true;
      }
    }
  }
  long long exponent = 0;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool negative = false;
    if (num[i] == '+' || num[i] == '-') negative = num[i++] == '-';
    for (; i < num.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (num[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return (digits_before_point > 0 ? digits_before_point : -leading_fraction_zeros) + exponent;
}

}  // namespace

bool TextSource::fail(std::string message, Pos at) {
  if (error_.empty()) {
    error_ = std::move(message);
    error_pos_ = at;
  }
  return false;
}

bool TextSource::eof_error(const char* what) { return fail(what, text_.size()); }

void TextSource::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

bool TextSource::peek(Kind& kind) {
  skip_ws();
  if (pos_ >= text_.size()) return eof_error("EOF while parsing a value");
  value_pos_ = pos_;
  switch (text_[pos_]) {
    case 'n': kind = Kind::Null; return true;
    case 't':
    case 'f': kind = Kind::Bool; return true;
    case '"': kind = Kind::String; return true;
    case '{': kind = Kind::Object; return true;
    case '[': kind = Kind::Array; return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': kind = Kind::Number; return true;
    default: return fail("expected value", pos_);
  }
}

bool TextSource::peek_object(bool& object) {
  skip_ws();
  if (pos_ >= text_.size()) return eof_error("EOF while parsing a value");
  value_pos_ = pos_;
  object = text_[pos_] == '{';
  return true;
}

bool TextSource::literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= text_.size()) return eof_error("EOF while parsing a value");
    if (text_[pos_ + i] != word[i]) return fail(i == 0 ? "expected value" : "invalid literal", pos_ + i);
  }
  pos_ += word.size();
  return true;
}

bool TextSource::get_null() {
  skip_ws();
  value_pos_ = pos_;
  return literal("null");
}

bool TextSource::get_bool(bool& out) {
  skip_ws();
  value_pos_ = pos_;
  if (pos_ < text_.size() && text_[pos_] == 't') {
    out = true;
    return literal("true");
  }
  out = false;
  return literal("false");
}

bool TextSource::get_number(Number& out) {
  skip_ws();
  value_pos_ = pos_;
  const std::size_t n = text_.size();
  const Pos start = pos_;
  bool negative = false;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto need_digit = [&]() {
    if (pos_ >= n) return eof_error("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail("invalid number", pos_);
    return true;
  };
  if (!need_digit()) return false;
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!need_digit()) return false;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!need_digit()) return false;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const std::string_view num = text_.substr(start, pos_ - start);
  const char* first = num.data();
  const char* last = num.data() + num.size();
  if (!is_float) {
    if (!negative) {
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc{}) {
        out.type = Number::Type::Unsigned;
        out.u = u;
        return true;
      }
    } else {
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc{}) {
        if (i == 0) {  // "-0"
          out.type = Number::Type::Unsigned;
          out.u = 0;
        } else {
          out.type = Number::Type::Signed;
          out.i = i;
        }
        return true;
      }
    }
    // Beyond the 64-bit range: carried on as a floating-point number.
  }
  double d = 0;
  const auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(num) > 0) return fail("number out of range", start);
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc{} || !std::isfinite(d)) {
    return fail("number out of range", start);
  }
  out.type = Number::Type::Float;
  out.f = d;
  return true;
}

bool TextSource::parse_escape(std::string& out) {
  // pos_ is on the backslash.
  const std::size_t n = text_.size();
  if (pos_ + 1 >= n) return eof_error("EOF while parsing a string");
  const char e = text_[pos_ + 1];
  switch (e) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': {
      auto read_hex4 = [&](Pos at, std::uint32_t& cp) {
        cp = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          if (at + k >= n) return eof_error("EOF while parsing a string");
          const int h = hex_value(text_[at + k]);
          if (h < 0) return fail("invalid escape", at + k);
          cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
      };
      std::uint32_t cp = 0;
      if (!read_hex4(pos_ + 2, cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate in \\u escape", pos_);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const Pos low = pos_ + 6;
        if (low >= n) return eof_error("EOF while parsing a string");
        if (text_[low] != '\\') return fail("unpaired surrogate in \\u escape", pos_);
        if (low + 1 >= n) return eof_error("EOF while parsing a string");
        if (text_[low + 1] != 'u') return fail("unpaired surrogate in \\u escape", pos_);
        std::uint32_t lo = 0;
        if (!read_hex4(low + 2, lo)) return false;
        if (lo < 0xDC00 || lo > 0xDFFF) return fail("unpaired surrogate in \\u escape", pos_);
        kavrel::text::append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
        pos_ += 12;
        return true;
      }
      kavrel::text::append_utf8(out, cp);
      pos_ += 6;
      return true;
    }
    default: return fail("invalid escape", pos_ + 1);
  }
  pos_ += 2;
  return true;
}

bool TextSource::parse_string(std::string_view& out) {
  // pos_ is on the opening quote.
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  const Pos start = pos_ + 1;
  std::size_t i = start;
  while (i < n) {
    const unsigned char c = p[i];
    if (c == '"') {
      out = text_.substr(start, i - start);
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) return fail("control character in string", i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = text::utf8_sequence_length(p + i, n - i);
    if (len == 0) return fail("invalid UTF-8 in string", i);
    i += len;
  }
  if (i >= n) return eof_error("EOF while parsing a string");
  // Escapes: build the text in the scratch buffer.
  scratch_.assign(text_.data() + start, i - start);
  while (i < n) {
    const unsigned char c = p[i];
    if (c == '"') {
      out = scratch_;
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      pos_ = i;
      if (!parse_escape(scratch_)) return false;
      i = pos_;
      continue;
    }
    if (c < 0x20) return fail("control character in string", i);
    if (c < 0x80) {
      scratch_.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t len = text::utf8_sequence_length(p + i, n - i);
    if (len == 0) return fail("invalid UTF-8 in string", i);
    scratch_.append(text_.data() + i, len);
    i += len;
  }
  return eof_error("EOF while parsing a string");
}

bool TextSource::get_string(std::string_view& out) {
  skip_ws();
  value_pos_ = pos_;
  if (pos_ >= text_.size()) return eof_error("EOF while parsing a value");
  if (text_[pos_] != '"') return fail("expected string", pos_);
  return parse_string(out);
}

bool TextSource::enter() {
  skip_ws();
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded", pos_);
  ++pos_;  // the opening bracket, classified by peek
  return true;
}

bool TextSource::next_key(bool first, std::string_view& key, Pos& key_pos, bool& more) {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) return eof_error("EOF while parsing an object");
  char c = text_[pos_];
  if (c == '}') {
    close_pos_ = pos_++;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (c != ',') return fail("expected `,` or `}`", pos_);
    ++pos_;
    skip_ws();
    if (pos_ >= n) return eof_error("EOF while parsing an object");
    c = text_[pos_];
    if (c == '}') return fail("trailing comma", pos_);
  }
  if (c != '"') return fail("key must be a string", pos_);
  key_pos = pos_;
  if (!parse_string(key)) return false;
  skip_ws();
  if (pos_ >= n) return eof_error("EOF while parsing an object");
  if (text_[pos_] != ':') return fail("expected `:`", pos_);
  ++pos_;
  more = true;
  return true;
}

bool TextSource::next_element(bool first, bool& more) {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) return eof_error("EOF while parsing a list");
  char c = text_[pos_];
  if (c == ']') {
    close_pos_ = pos_++;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (c != ',') return fail("expected `,` or `]`", pos_);
    ++pos_;
    skip_ws();
    if (pos_ >= n) return eof_error("EOF while parsing a list");
    if (text_[pos_] == ']') return fail("trailing comma", pos_);
  }
  more = true;
  return true;
}

bool TextSource::skip_value() {
  Kind kind{};
  if (!peek(kind)) return false;
  switch (kind) {
    case Kind::Null: return get_null();
    case Kind::Bool: {
      bool b = false;
      return get_bool(b);
    }
    case Kind::Number: {
      Number num;
      return get_number(num);
    }
    case Kind::String: {
      std::string_view s;
      return parse_string(s);
    }
    case Kind::Object: return object([this](std::string_view, Pos) { return skip_value(); });
    case Kind::Array: return array([this](std::size_t) { return skip_value(); });
    case Kind::Other: break;
  }
  return fail("expected value", pos_);
}

bool TextSource::skip() { return skip_value(); }

bool TextSource::get_raw(Value& out) {
  Kind kind{};
  if (!peek(kind)) return false;
  switch (kind) {
    case Kind::Null:
      out = nullptr;
      return get_null();
    case Kind::Bool: {
      bool b = false;
      if (!get_bool(b)) return false;
      out = b;
      return true;
    }
    case Kind::Number: {
      Number num;
      if (!get_number(num)) return false;
      switch (num.type) {
        case Number::Type::Unsigned: out = num.u; break;
        case Number::Type::Signed: out = num.i; break;
        case Number::Type::Float: out = num.f; break;
      }
      return true;
    }
    case Kind::String: {
      std::string_view s;
      if (!parse_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case Kind::Object:
      out = Value::object();
      return object([&](std::string_view key, Pos key_pos) {
        auto [member, added] = out.get_ptr<Value::object_t*>()->try_emplace(std::string(key));
        // Otherwise a repeated key keeps the last value, as in any in-memory object.
        if (!added && refuse_duplicate_keys_) return fail(duplicate_field(key), key_pos);
        return get_raw(member->second);
      });
    case Kind::Array:
      out = Value::array();
      return array([&](std::size_t) {
        out.push_back(nullptr);
        return get_raw(out.back());
      });
    case Kind::Other: break;
  }
  return fail("expected value", pos_);
}

bool TextSource::finish() {
  skip_ws();
  if (pos_ < text_.size()) return fail("trailing characters", pos_);
  return true;
}

}  // namespace kavrel::json::detail
