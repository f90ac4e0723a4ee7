#pragma once
// Reading and writing declared records as JSON: the light side.
//
// A record (or enumeration) type is made known with KAVREL_JSON_DECLARE(T)
// next to the type, in its header; its fields, keys, defaults and enum words
// are described once in the type's .cpp (see core/json/record.h), which also
// holds KAVREL_JSON_DEFINE(T). Everything below then works for T without the
// caller including nlohmann or the record machinery:
//
//   auto cfg = json::from_text<AutoOcrConfig>(text);       // strict, positioned errors
//   auto rect = json::from_value<ScreenRect>(value);        // errors carry no position
//   auto out = json::to_text(cfg.value());                  // keys in declared order
//   json::Value v = json::to_value(cfg.value());            // keys in byte order
//   log::info("{}", json::debug_string(cfg.value()));       // "AutoOcrConfig { ... }"
//
// None of these throws.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/error.h"
#include "core/json/value_fwd.h"

namespace kavrel::json {

namespace detail {
class TextSource;
class ValueSource;
class TextSink;
}  // namespace detail

// Objects and arrays nested deeper than this fail to read.
inline constexpr int kMaxDepth = 128;

struct ReadOptions {
  // Text longer than this is refused before any parsing.
  std::size_t max_bytes = std::size_t{64} << 20;
  // parse only: an object key given twice fails with "duplicate field `key`"
  // (records refuse repeated keys whatever this says).
  bool refuse_duplicate_keys = false;
};

struct WriteOptions {
  // to_text only: a text member (or map key) that is not valid UTF-8 is
  // written with each bad sequence as U+FFFD instead of failing the write.
  // Raw values are written as they are.
  bool replace_invalid_utf8 = false;
};

// Specialised by KAVREL_JSON_DECLARE for every declared record or enumeration.
template <class T>
struct Codec {
  static constexpr bool declared = false;
};

template <class T>
concept Codable = Codec<T>::declared;

namespace detail {

using TextReadFn = bool (*)(TextSource&, void*);
using ValueReadFn = bool (*)(ValueSource&, void*);
using TextWriteFn = void (*)(TextSink&, const void*);

std::optional<Error> read_text(std::string_view text, const ReadOptions& options, TextReadFn read,
                               void* out);
std::optional<Error> read_value(const Value& value, ValueReadFn read, void* out);
Result<std::string> write_text(TextWriteFn write, const void* in, const WriteOptions& options);

template <Codable T>
bool read_text_thunk(TextSource& s, void* out) {
  return Codec<T>::read(s, *static_cast<T*>(out));
}
template <Codable T>
bool read_value_thunk(ValueSource& s, void* out) {
  return Codec<T>::read(s, *static_cast<T*>(out));
}
template <Codable T>
void write_text_thunk(TextSink& s, const void* in) {
  Codec<T>::write(s, *static_cast<const T*>(in));
}

}  // namespace detail

// Reads T from JSON text: the whole text must be one value (white space
// around it is allowed). A key given twice for one field fails with
// "duplicate field `key`". Errors carry the line and column of the fault.
template <Codable T>
Result<T> from_text(std::string_view text, const ReadOptions& options = {}) {
  T out{};
  if (auto err = detail::read_text(text, options, &detail::read_text_thunk<T>, &out)) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

// Reads T from an in-memory value (an engine reply, an argument document).
template <Codable T>
Result<T> from_value(const Value& value) {
  T out{};
  if (auto err = detail::read_value(value, &detail::read_value_thunk<T>, &out)) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

// Writes T as compact JSON text with the keys in declared order. Fails only
// when a text member is not valid UTF-8 (unless the options replace its bad
// bytes) or a raw value cannot be written.
template <Codable T>
Result<std::string> to_text(const T& value, const WriteOptions& options = {}) {
  return detail::write_text(&detail::write_text_thunk<T>, &value, options);
}

// Writes T as an in-memory value (objects sorted by key). The caller needs
// <nlohmann/json.hpp> to hold the result.
template <Codable T, class V = Value>
V to_value(const T& value) {
  V out;
  Codec<T>::write_value(out, value);
  return out;
}

// "Name { field: value, ... }" for logs. Fields declared secret print as
// <redacted>.
template <Codable T>
std::string debug_string(const T& value) {
  std::string out;
  Codec<T>::debug(out, value);
  return out;
}

// Parses JSON text into a value with the same strictness and limits as
// from_text. A repeated key keeps the last value unless the options refuse it.
Result<Value> parse(std::string_view text, const ReadOptions& options = {});

// Compact JSON text of a value; fails on strings that are not valid UTF-8.
Result<std::string> dump(const Value& value);

}  // namespace kavrel::json

// Makes a record or enumeration type known to the JSON layer. Use at global
// scope, after the type, in the type's header.
#define KAVREL_JSON_DECLARE(...)                                                      \
  template <>                                                                         \
  struct kavrel::json::Codec<__VA_ARGS__> {                                           \
    static constexpr bool declared = true;                                            \
    static bool read(::kavrel::json::detail::TextSource& source, __VA_ARGS__& out);   \
    static bool read(::kavrel::json::detail::ValueSource& source, __VA_ARGS__& out);  \
    static void write(::kavrel::json::detail::TextSink& sink, const __VA_ARGS__& in); \
    static void write_value(::kavrel::json::Value& out, const __VA_ARGS__& in);       \
    static void debug(std::string& out, const __VA_ARGS__& in);                       \
  }
