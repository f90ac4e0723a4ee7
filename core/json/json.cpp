/*
 * Turns numbers, strings and errors into JSON text and messages, and runs the guarded entry points
 * around them. read_text and parse check the size, walk the text through a TextSource and turn its
 * error offset into a line and column; read_value does a similar walk over a Value, without a
 * position. write_text lets a callback fill a TextSink, which remembers a failure until the
 * callback has returned. Standard exceptions thrown during these walks come back as Error values.
 * The append helpers fix how floats are spelled, for the sink and for the messages alike.
 */
#include <charconv>
#include <cmath>
#include <exception>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/detail/format.h"
#include "core/json/detail/text_sink.h"
#include "core/json/detail/text_source.h"
#include "core/text/utf8.h"
#include "core/json/detail/value_source.h"
#include "core/json/io.h"

namespace kavrel::json {

std::string Error::text() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace detail {

namespace {

// Keeps ".0" on integral texts so a float never reads as an integer.
void ensure_fraction(std::string& out, std::size_t from) {
  // The scan starts at `from`, since `out` may already hold other text whose dots would hide a
  // missing fraction. "3" becomes "3.0", while "0.5" and "1e+20" stay as they are; the letters n
  // and i catch "nan" and "inf".
  for (std::size_t i = from; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '.' || c == 'e' || c == 'E' || c == 'n' || c == 'i') return;
  }
  out.append(".0");
}

template <class F>
void append_shortest(std::string& out, F v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  const std::size_t from = out.size();
  out.append(buf, res.ptr);
  ensure_fraction(out, from);
}

Error positioned(std::string_view text, std::string message, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::move(message), line, offset - line_start + 1};
}

std::optional<Error> size_check(std::string_view text, const ReadOptions& options) {
  // A text of exactly max_bytes passes. Callers run this before they build a source, so an
  // oversized text costs no parsing.
  if (text.size() <= options.max_bytes) return std::nullopt;
  return Error{fmt::format("JSON text of {} bytes is over the limit of {} bytes", text.size(),
                           options.max_bytes)};
}

Error exception_error(const char* what) { return Error{fmt::format("JSON processing failed: {}", what)}; }

}  // namespace

std::string describe_number(const Number& n) {
  std::string out;
  // A float keeps its fraction in the message, so 3 reads "integer `3`" and 3.0 reads "floating
  // point `3.0`".
  switch (n.type) {
    case Number::Type::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Type::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Type::Float:
      out = "floating point `";
      if (std::isfinite(n.f)) {
        append_double(out, n.f);
      } else {
        out.append(std::isnan(n.f) ? "NaN" : (n.f < 0 ? "-inf" : "inf"));
      }
      out.push_back('`');
      return out;
  }
  return out;
}

void append_double(std::string& out, double v) { append_shortest(out, v); }
void append_float(std::string& out, float v) { append_shortest(out, v); }

// Goes through the shortest decimal text instead of casting: 0.1f becomes the double 0.1, where a
// cast would give 0.10000000149011612. Infinities and NaN are cast, as they have no digits to
// carry over.
double widen_shortest(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

namespace {

// `s` as a JSON string; the caller has checked that it is UTF-8.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    // Through unsigned char, because a plain char may be signed: a UTF-8 byte such as 0xC3 would
    // then be negative, pass the `< 0x20` test and index kHex out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string expected_list(std::span<const std::string_view> names, std::string_view none) {
  // Two names give "`a` or `b`", three give "one of `a`, `b`, `c`"; `none` is the caller's wording
  // for an empty list.
  switch (names.size()) {
    case 0: return std::string(none);
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

// Turns a camelCase key into snake_case: "maxBytes" gives "max_bytes". Only ASCII capitals are
// changed, and one at the start gets an underscore too, so "Id" gives "_id".
void append_debug_name(std::string& out, std::string_view key) {
  for (const char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  return fmt::format("unknown field `{}`, expected {}", key, expected_list(fields, "there are no fields"));
}
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  return fmt::format("unknown variant `{}`, expected {}", word, expected_list(words, "there are no variants"));
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// ---- TextSink ----

void TextSink::u64(std::uint64_t v) {
  // The longest 64-bit values take 20 characters, signed ones with their minus sign included, so
  // the buffer cannot be too small and the error code needs no check.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void TextSink::i64(std::int64_t v) {
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void TextSink::f64(double v) {
  // JSON has no spelling for NaN or infinity, so they are written as null and the sink does not
  // fail.
  if (!std::isfinite(v)) return null();
  append_double(out_, v);
}

void TextSink::f32(float v) {
  if (!std::isfinite(v)) return null();
  append_float(out_, v);
}

void TextSink::string(std::string_view s) {
  // Invalid text is either repaired or makes the sink fail, depending on its flag. On failure
  // nothing is appended, which leaves the text incomplete, so failed() has to be asked before the
  // text is used.
  const std::size_t bad = text::find_invalid_utf8(s);
  if (bad != std::string_view::npos) {
    if (replace_invalid_utf8_) {
      append_json_string(out_, text::lossy_utf8(s));
      return;
    }
    fail(fmt::format("string is not valid UTF-8 (byte 0x{:02X} at offset {})",
                     static_cast<unsigned char>(s[bad]), bad));
    return;
  }
  append_json_string(out_, s);
}

void TextSink::raw(const Value& v) {
  // A value that dump cannot write makes the sink fail with dump's message, and nothing is
  // appended.
  auto text = dump(v);
  if (!text) return fail(text.error().message);
  out_.append(*text);
}

// ---- entry points ----

std::optional<Error> read_text(std::string_view text, const ReadOptions& options, TextReadFn read,
                               void* out) {
  if (auto err = size_check(text, options)) return err;
  try {
    TextSource source(text);
    // finish runs only after a successful read, so a read error is the one reported. `out` may be
    // partly filled when an error is returned.
    if (read(source, out) && source.finish()) return std::nullopt;
    std::string message = source.error_message();
    if (message.empty()) message = "unreadable JSON";
    return positioned(text, std::move(message), source.error_pos());
  } catch (const std::exception& e) {
    return exception_error(e.what());
  }
}

std::optional<Error> read_value(const Value& value, ValueReadFn read, void* out) {
  // A Value has no text behind it, so the error carries no line or column, and there is no size
  // limit on this path.
  try {
    ValueSource source(value);
    if (read(source, out)) return std::nullopt;
    std::string message = source.error_message();
    if (message.empty()) message = "unreadable JSON value";
    return Error{std::move(message)};
  } catch (const std::exception& e) {
    return exception_error(e.what());
  }
}

Result<std::string> write_text(TextWriteFn write, const void* in, const WriteOptions& options) {
  try {
    TextSink sink(options.replace_invalid_utf8);
    write(sink, in);
    // The callback returns nothing, so a failure shows only in the sink; the text built up to then
    // is dropped.
    if (sink.failed()) return std::unexpected(Error{sink.error()});
    return std::move(sink.text());
  } catch (const std::exception& e) {
    return std::unexpected(exception_error(e.what()));
  }
}

}  // namespace detail

Result<Value> parse(std::string_view text, const ReadOptions& options) {
  if (auto err = detail::size_check(text, options)) return std::unexpected(std::move(*err));
  try {
    detail::TextSource source(text);
    // Set before get_raw, since that call is the one that meets the keys.
    if (options.refuse_duplicate_keys) source.refuse_duplicate_keys();
    Value out;
    if (source.get_raw(out) && source.finish()) return out;
    return std::unexpected(detail::positioned(text, source.error_message(), source.error_pos()));
  } catch (const std::exception& e) {
    return std::unexpected(detail::exception_error(e.what()));
  }
}

Result<std::string> dump(const Value& value) {
  try {
    // The default dump is strict: nlohmann throws on a string that is not UTF-8. Its exceptions
    // derive from std::exception, so their handler has to come first for the prefix to be removed.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.type_error.316] " prefix.
    std::string_view what = e.what();
    // The first "] " ends the bracketed id, and end + 2 drops the blank as well. A message without
    // that prefix is kept whole.
    if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return std::unexpected(Error{std::string(what)});
  } catch (const std::exception& e) {
    return std::unexpected(detail::exception_error(e.what()));
  }
}

}  // namespace kavrel::json
