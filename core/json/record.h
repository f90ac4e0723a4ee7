/*
 * Derives reading, writing and a debug form from a constexpr Describe<T> table. KAVREL_JSON_DEFINE
 * forwards the Codec members to read_any, write_any and debug_any, which branch on enum, variant
 * or record. Member values go through read_member, write_member and debug_member, which recurse
 * into containers and call Codec again for declared types. The readers are templates over the
 * source, so text and values share one set of rules, and a false return means that the read has
 * failed. Keys and words become indices at run time; with_field and with_alternative turn an index
 * back into a compile-time type.
 */
#pragma once
// Declaring records and enumerations for the JSON layer: the heavy side.
// Include this only in the .cpp that describes a type; everyone else uses
// core/json/io.h.
//
// A record:
//
//   // header:  struct ScreenRect { std::int32_t x; ... };
//   //          KAVREL_JSON_DECLARE(kavrel::records::ScreenRect);
//   template <>
//   struct kavrel::json::Describe<kavrel::records::ScreenRect> {
//     using T = kavrel::records::ScreenRect;
//     static constexpr std::string_view name = "ScreenRect";
//     static constexpr auto fields = std::tuple{
//         field("x", &T::x), field("y", &T::y),
//         field("width", &T::width), field("height", &T::height)};
//   };
//   KAVREL_JSON_DEFINE(kavrel::records::ScreenRect);
//
// Field options (chained): .defaulted(v) / .defaulted() when the key may be
// absent, .alias("other_key") for extra keys accepted on read, .omit_if_none()
// to leave an empty optional out when writing, .usize() for a size_t read and
// reported as "usize", .secret() to hide the value in the debug form.
// std::optional members may always be absent (none). Per record,
// `static constexpr bool refuse_unknown = true;` fails on unknown keys.
// A record or an internally tagged enumeration may name the text of its own
// shape error, `static constexpr std::string_view object_only = "...";`: it is
// then read from an object only, and anything else (an array, a scalar, or a
// byte that starts no JSON value) fails with that text at its first byte.
//
// A data-less enumeration (enum class), written as its word:
//
//   static constexpr std::string_view name = "CaptureMethod";
//   static constexpr std::array words = {word("gdi", CaptureMethod::Gdi),
//                                        word("dxgi", CaptureMethod::Dxgi).alias("wgc")};
//   // optional: static constexpr CaptureMethod catch_all = CaptureMethod::Other;
//   // optional: static constexpr bool list_aliases = true;  (aliases named in
//   //           the unknown-variant text, each right after its word)
//
// An enumeration with data is a std::variant of alternative types, in the
// order of `words`; an alternative with a Describe carrying `name` and
// `fields` is a variant with fields ("struct variant Enum::Name"); one whose
// Describe carries `name` and `inner` (a pointer to its one member) is a
// variant carrying a single value ({"word": value}); any other (an empty
// struct) is a data-less variant:
//
//   static constexpr std::string_view name = "ResourceState";
//   static constexpr std::array<std::string_view, 2> words = {"pending", "ready"};
//   // optional: static constexpr std::string_view tag = "state";  (internally tagged:
//   //           an object holding the tag beside the fields, or an array of the
//   //           tag and then the fields in order)
//   // optional: static constexpr bool empty_array_is_invalid_length = true;  (an
//   //           empty array is an invalid length instead of a missing tag)
//
// json::variant_index<V>(word) finds an alternative by its word as the reader
// does, failing with the reader's unknown-variant text.
//
// Supported member types: bool, std::string, integers of 8 to 64 bits, float,
// double, std::optional, std::vector, std::array (exactly its length),
// std::map<std::string, X>, json::Value,
// and declared records and enumerations.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/detail/format.h"
#include "core/json/detail/kinds.h"
#include "core/json/detail/text_sink.h"
#include "core/json/detail/text_source.h"
#include "core/json/detail/value_sink.h"
#include "core/json/detail/value_source.h"
#include "core/json/io.h"
#include "core/text/quoted.h"

namespace kavrel::json {

// Declared but not defined: for a type without a specialisation the Has... concepts below are
// false instead of a compile error.
template <class T>
struct Describe;

// ---- field descriptors ----

struct NoDefault {};
// Stands for the default M{}, chosen by .defaulted() without an argument.
struct DefaultConstructed {};
// Keeps the default in the type it was given in, such as a string literal for a std::string
// member, so that the descriptor can be constexpr. apply_default converts it when a field is
// absent.
template <class V>
struct DefaultValue {
  V value;
};

// A fixed capacity, so that descriptors need no allocation and can live in constexpr tables.
inline constexpr std::size_t kMaxAliases = 3;

// One record field as a compile-time value. The chained options do not change the object they are
// called on: each returns a changed copy, so they can be given in any order. Whether there is a
// default is part of the type, which lets may_be_absent decide it during compilation.
template <class T, class M, class D = NoDefault>
struct Field {
  using record_type = T;
  using member_type = M;
  using default_type = D;

  std::string_view key;
  M T::*member;
  D def{};
  std::array<std::string_view, kMaxAliases> aliases{};
  std::size_t alias_count = 0;
  bool omit_none = false;
  bool is_usize = false;
  bool is_secret = false;

  // Changes the type, so the copy is spelled out member by member in declaration order. A member
  // added to Field has to be passed on here and in the overload below; otherwise an option set
  // earlier in the chain, as in .secret().defaulted(3), would be lost.
  template <class V>
  constexpr Field<T, M, DefaultValue<V>> defaulted(V v) const {
    return {key, member, DefaultValue<V>{v}, aliases, alias_count, omit_none, is_usize, is_secret};
  }
  constexpr Field<T, M, DefaultConstructed> defaulted() const {
    return {key, member, DefaultConstructed{}, aliases, alias_count, omit_none, is_usize, is_secret};
  }
  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    f.aliases[f.alias_count++] = other;  // more than kMaxAliases does not compile
    return f;
  }
  constexpr Field omit_if_none() const {
    Field f = *this;
    f.omit_none = true;
    return f;
  }
  // Changes only the type name in error texts, and only for 8-byte unsigned integers. The accepted
  // range stays that of the member.
  constexpr Field usize() const {
    Field f = *this;
    f.is_usize = true;
    return f;
  }
  // Looked at by debug_record alone. The JSON writers still put the value out in full.
  constexpr Field secret() const {
    Field f = *this;
    f.is_secret = true;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

// ---- enumeration words ----

template <class E>
struct VariantWord {
  // The spelling that is written. The aliases are accepted on reading but are not written.
  std::string_view word;
  E value;
  std::array<std::string_view, kMaxAliases> aliases{};
  std::size_t alias_count = 0;

  constexpr VariantWord alias(std::string_view other) const {
    VariantWord w = *this;
    w.aliases[w.alias_count++] = other;
    return w;
  }
};

template <class E>
constexpr VariantWord<E> word(std::string_view w, E value) {
  return {w, value};
}

namespace detail {

// ---- type classification ----

template <class T>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class X, class A>
struct is_vector<std::vector<X, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class X, std::size_t N>
struct is_std_array<std::array<X, N>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
// Only std::string keys match, since a JSON key is a string. A map with another key type falls
// through to the Codable test at the end of the member functions.
template <class X, class C, class A>
struct is_string_map<std::map<std::string, X, C, A>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

// These concepts test that a Describe member is present, not what its value is. An alternative
// without any Describe satisfies none of them, which is how an empty struct comes to be a
// data-less variant. An alternative's Describe therefore has to stand before the
// KAVREL_JSON_DEFINE of its enumeration.
template <class T>
concept HasFields = requires { Describe<T>::fields; };
template <class T>
concept HasTag = requires { Describe<T>::tag; };
template <class T>
concept HasCatchAll = requires { Describe<T>::catch_all; };
template <class T>
concept HasInner = requires { Describe<T>::inner; };
template <class T>
concept HasObjectOnly = requires { Describe<T>::object_only; };

// Uses the value and not just its presence, so `refuse_unknown = false` is the same as leaving it
// out.
template <class T>
constexpr bool refuses_unknown() {
  if constexpr (requires { Describe<T>::refuse_unknown; }) {
    return Describe<T>::refuse_unknown;
  } else {
    return false;
  }
}

// bool and the character types are integral in C++ but are not numbers here. Byte-sized integers
// such as std::uint8_t pass, as they are normally unsigned char or signed char and not plain char.
template <class I>
constexpr bool is_plain_integer =
    std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
    !std::is_same_v<I, wchar_t> && !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
    !std::is_same_v<I, char32_t>;

// Named by size and sign and not by C++ type, so long and long long both give i64 where they have
// 8 bytes.
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class>
inline constexpr bool always_false = false;

// Per-field reading hints that travel into optionals and containers.
struct Hint {
  bool usize = false;
};

// Expectation text of a record: "struct Name" or "struct variant Enum::Name".
struct Label {
  std::string_view owner;  // the enumeration of a struct variant, else empty
  std::string_view name;

  std::string text() const {
    std::string out = owner.empty() ? "struct " : "struct variant ";
    if (!owner.empty()) {
      out.append(owner);
      out.append("::");
    }
    out.append(name);
    return out;
  }
};

// ---- reading ----

template <class Src>
bool fail_invalid_type(Src& s, Kind kind, std::string_view expected) {
  // The position is taken before a scalar is read, so that the error points at the start of the
  // value. Scalars are read in order to quote them, as in "invalid type: integer `5`, expected a
  // string"; if that read fails, the function returns without a message of its own. Objects and
  // arrays are named without being read.
  const auto at = s.value_pos();
  std::string found;
  switch (kind) {
    case Kind::Null: found = "null"; break;
    case Kind::Bool: {
      bool b = false;
      if (!s.get_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      Number n;
      if (!s.get_number(n)) return false;
      found = describe_number(n);
      break;
    }
    case Kind::String: {
      std::string_view text;
      if (!s.get_string(text)) return false;
      found = "string ";
      ::kavrel::text::append_quoted(found, text);
      break;
    }
    case Kind::Object: found = "map"; break;
    case Kind::Array: found = "sequence"; break;
    case Kind::Other: found = "byte array"; break;
  }
  return s.fail(invalid_type(found, expected), at);
}

template <class T, class Src>
bool read_any(Src& s, T& out);

template <class I, class Src>
bool read_integer(Src& s, I& out, const Hint& hint) {
  static_assert(is_plain_integer<I>, "member type is not a supported integer");
  const std::string_view name = (hint.usize && sizeof(I) == 8 && std::is_unsigned_v<I>) ? "usize" : integer_name<I>();
  Kind kind{};
  if (!s.peek(kind)) return false;
  if (kind != Kind::Number) return fail_invalid_type(s, kind, name);
  const auto at = s.value_pos();
  Number n;
  if (!s.get_number(n)) return false;
  using L = std::numeric_limits<I>;
  switch (n.type) {
    // A float is refused even when it has no fraction: 3.0 for an i32 is an invalid type and not a
    // 3.
    case Number::Type::Float: return s.fail(invalid_type(describe_number(n), name), at);
    case Number::Type::Unsigned:
      // Both sides are unsigned 64-bit numbers, so no sign conversion can upset the comparison.
      // 300 for a u8 is compared with 255 and gives "invalid value: integer `300`, expected u8".
      if (n.u > static_cast<std::uint64_t>(L::max())) return s.fail(invalid_value(describe_number(n), name), at);
      out = static_cast<I>(n.u);
      return true;
    case Number::Type::Signed:
      // Signed is taken to carry a negative number: an unsigned target refuses it without looking
      // at n.i, and a signed target checks the lower bound alone, so for an i8 -128 passes and
      // -129 fails. Both branches rely on the source delivering non-negative integers as Unsigned.
      if constexpr (std::is_unsigned_v<I>) {
        return s.fail(invalid_value(describe_number(n), name), at);
      } else {
        if (n.i < static_cast<std::int64_t>(L::min())) return s.fail(invalid_value(describe_number(n), name), at);
        out = static_cast<I>(n.i);
        return true;
      }
  }
  return false;
}

template <class F, class Src>
bool read_floating(Src& s, F& out) {
  constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";
  Kind kind{};
  if (!s.peek(kind)) return false;
  if (kind != Kind::Number) return fail_invalid_type(s, kind, name);
  const auto at = s.value_pos();
  Number n;
  if (!s.get_number(n)) return false;
  // Integers are accepted for a floating member and converted, so 3 reads as 3.0. Above 2^53 a
  // double cannot hold every integer, and the value may be rounded.
  double d = 0;
  switch (n.type) {
    case Number::Type::Unsigned: d = static_cast<double>(n.u); break;
    case Number::Type::Signed: d = static_cast<double>(n.i); break;
    case Number::Type::Float: d = n.f; break;
  }
  if constexpr (std::is_same_v<F, float>) {
    const float f = static_cast<float>(d);
    // A finite number beyond the f32 range would become infinite, which
    // cannot be written back as a number.
    if (std::isfinite(d) && !std::isfinite(f)) return s.fail(invalid_value(describe_number(n), name), at);
    out = f;
  } else {
    out = d;
  }
  return true;
}

template <class M, class Src>
bool read_member(Src& s, M& out, const Hint& hint) {
  // The order of the branches matters: bool is also integral and would otherwise reach
  // read_integer, which refuses it at compile time. The Codable test comes after the built-in
  // kinds, and a type that fits nothing ends in the static_assert.
  if constexpr (std::is_same_v<M, bool>) {
    Kind kind{};
    if (!s.peek(kind)) return false;
    if (kind != Kind::Bool) return fail_invalid_type(s, kind, "a boolean");
    return s.get_bool(out);
  } else if constexpr (std::is_same_v<M, std::string>) {
    Kind kind{};
    if (!s.peek(kind)) return false;
    if (kind != Kind::String) return fail_invalid_type(s, kind, "a string");
    std::string_view text;
    if (!s.get_string(text)) return false;
    // Copied at once, so that the member does not depend on the view once the reader moves on.
    out.assign(text);
    return true;
  } else if constexpr (std::is_floating_point_v<M>) {
    static_assert(std::is_same_v<M, float> || std::is_same_v<M, double>);
    return read_floating(s, out);
  } else if constexpr (std::is_integral_v<M>) {
    return read_integer(s, out, hint);
  } else if constexpr (std::is_same_v<M, Value>) {
    // There is no check of the kind here, unlike in the other branches: whatever the source can
    // deliver as a Value is accepted.
    return s.get_raw(out);
  } else if constexpr (is_optional<M>::value) {
    Kind kind{};
    if (!s.peek(kind)) return false;
    // Null is taken by the optional itself, so an optional json::Value reads null as none and not
    // as a Value holding null.
    if (kind == Kind::Null) {
      out.reset();
      return s.get_null();
    }
    if (!out) out.emplace();
    return read_member(s, *out, hint);
  } else if constexpr (is_vector<M>::value) {
    Kind kind{};
    if (!s.peek(kind)) return false;
    if (kind != Kind::Array) return fail_invalid_type(s, kind, "a sequence");
    // Earlier contents are replaced. Each element is read into a local first, so one that fails is
    // not added, though those before it stay in `out`.
    out.clear();
    return s.array([&](std::size_t) {
      typename M::value_type element{};
      if (!read_member(s, element, hint)) return false;
      out.push_back(std::move(element));
      return true;
    });
  } else if constexpr (is_std_array<M>::value) {
    // Exactly N elements: a shorter or longer array is an invalid length.
    constexpr std::size_t N = std::tuple_size_v<M>;
    Kind kind{};
    if (!s.peek(kind)) return false;
    if (kind != Kind::Array) return fail_invalid_type(s, kind, "an array of length " + std::to_string(N));
    std::size_t count = 0;
    const bool ok = s.array([&](std::size_t i) {
      // Surplus elements are skipped instead of ending the walk, so that the error can name the
      // full length: [1,2,3,4] for a length of 2 gives "invalid length 4, expected fewer elements
      // in array".
      count = i + 1;
      if (i >= N) return s.skip();
      return read_member(s, out[i], hint);
    });
    if (!ok) return false;
    if (count > N) return s.fail(invalid_length(count, "fewer elements in array"), s.close_pos());
    if (count < N) return s.fail(invalid_length(count, "an array of length " + std::to_string(N)), s.close_pos());
    return true;
  } else if constexpr (is_string_map<M>::value) {
    Kind kind{};
    if (!s.peek(kind)) return false;
    if (kind != Kind::Object) return fail_invalid_type(s, kind, "a map");
    out.clear();
    return s.object([&](std::string_view key, auto key_pos) {
      // Copied before the value is read, so that the key does not depend on the view lasting
      // through that read.
      std::string k(key);
      typename M::mapped_type element{};
      if (!read_member(s, element, hint)) return false;
      // Unless the source refuses duplicates, the last value of a repeated key wins. The error
      // uses the position of the key, as the reader is already past the value.
      if (s.refuses_duplicate_keys() && out.contains(k)) return s.fail(duplicate_field(k), key_pos);
      out.insert_or_assign(std::move(k), std::move(element));
      return true;
    });
  } else if constexpr (Codable<M>) {
    return Codec<M>::read(s, out);
  } else {
    static_assert(always_false<M>, "member type has no JSON form: declare it with KAVREL_JSON_DECLARE");
  }
}

// ---- record fields ----

template <class T>
using FieldsOf = std::remove_cvref_t<decltype(Describe<T>::fields)>;
template <class T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<FieldsOf<T>>;

template <class T>
constexpr auto primary_keys() {
  // Aliases are left out, so the unknown-field and duplicate-field texts name a field by the key
  // it is written with.
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Describe<T>::fields);
}
template <class T>
inline constexpr auto kPrimaryKeys = primary_keys<T>();

// One accepted spelling and the index of its field in Describe<T>::fields.
struct KeyEntry {
  std::string_view key;
  std::size_t index;
};

template <class T>
constexpr std::size_t key_entry_count() {
  // One entry for the key and one for each alias: a field with two aliases beside a plain field
  // needs 3 + 1 = 4.
  return std::apply([](const auto&... f) { return (std::size_t{0} + ... + (1 + f.alias_count)); },
                    Describe<T>::fields);
}

template <class T>
constexpr auto key_table() {
  std::array<KeyEntry, key_entry_count<T>()> table{};
  std::size_t n = 0;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // An alias shares the index of its key. This is what lets read_members see the two
              // as the same field and refuse an object that has both.
              table[n++] = {f.key, index};
              for (std::size_t a = 0; a < f.alias_count; ++a) table[n++] = {f.aliases[a], index};
              ++index;
            }(),
            ...);
      },
      Describe<T>::fields);
  return table;
}
template <class T>
inline constexpr auto kKeyTable = key_table<T>();

// find_field returns the first match, so with a repeated spelling the later field could not be
// reached by it. check_description turns that into a compile error.
template <class T>
constexpr bool keys_unique() {
  const auto& t = kKeyTable<T>;
  for (std::size_t i = 0; i < t.size(); ++i) {
    for (std::size_t j = i + 1; j < t.size(); ++j) {
      if (t[i].key == t[j].key) return false;
    }
  }
  return true;
}

// The largest std::size_t, which no table index can reach. find_word returns it too when nothing
// matches.
inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

template <class T>
std::size_t find_field(std::string_view key) {
  for (const auto& e : kKeyTable<T>) {
    if (e.key == key) return e.index;
  }
  return kNoField;
}

// Calls f(descriptor) for the field at runtime index i.
template <class T, class F>
bool with_field(std::size_t i, F&& f) {
  // The fold tries the indices in turn and stops at the one equal to i. Its own value only says
  // that the index was found and is discarded; `result` carries what f returned. With i = 1 the
  // first test is false, the second calls f, and index 2 is not tried. An index beyond the last
  // field gives false without calling f.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    static_cast<void>(((i == I ? (result = f(std::get<I>(Describe<T>::fields)), true) : false) || ...));
    return result;
  }(std::make_index_sequence<kFieldCount<T>>{});
}

// An optional member may be absent without any option; other members need one of the two forms of
// defaulted.
template <class Fd>
constexpr bool may_be_absent() {
  using M = typename Fd::member_type;
  return !std::is_same_v<typename Fd::default_type, NoDefault> || is_optional<M>::value;
}

// Assigns to the member whatever it held before, so a record that is read into twice does not keep
// a value from the first read.
template <class Fd, class T>
void apply_default(const Fd& f, T& out) {
  using D = typename Fd::default_type;
  using M = typename Fd::member_type;
  if constexpr (std::is_same_v<D, DefaultConstructed>) {
    out.*(f.member) = M{};
  } else if constexpr (std::is_same_v<D, NoDefault>) {
    static_assert(is_optional<M>::value);
    (out.*(f.member)).reset();
  } else {
    // The second branch serves defaults that M takes only through an explicit constructor, such as
    // a std::string_view for a std::string.
    if constexpr (std::is_convertible_v<decltype(f.def.value), M>) {
      out.*(f.member) = f.def.value;
    } else {
      out.*(f.member) = M(f.def.value);
    }
  }
}

// After a walk: defaults for absent fields, or on_missing(key) for the first
// required one in declaration order.
template <class T, class Seen, class OnMissing>
bool complete_fields(T& out, const Seen& seen, OnMissing&& on_missing) {
  // The && fold runs in declaration order and stops at the first required field that is missing,
  // so the error does not depend on the order of the keys in the input. Absent fields before that
  // one have already been given their defaults.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      if (seen[I]) return true;
      const auto& f = std::get<I>(Describe<T>::fields);
      if constexpr (may_be_absent<std::remove_cvref_t<decltype(f)>>()) {
        apply_default(f, out);
        return true;
      } else {
        return on_missing(f.key);
      }
    }() && ...);
  }(std::make_index_sequence<kFieldCount<T>>{});
}

template <class T, class Src>
bool read_field_at(Src& s, T& out, std::size_t index) {
  // The hint is made here for each field and then travels inward, so a std::vector<std::size_t>
  // marked with usize() names its elements "usize" in errors as well.
  return with_field<T>(index, [&](const auto& f) {
    return read_member(s, out.*(f.member), Hint{f.is_usize});
  });
}

// Object form. `skip_key` is the tag of an internally tagged enumeration.
template <class T, class Src>
bool read_members(Src& s, T& out, std::string_view skip_key = {}) {
  std::array<bool, kFieldCount<T>> seen{};
  const bool ok = s.object([&](std::string_view key, typename Src::Pos key_pos) {
    const std::size_t i = find_field<T>(key);
    if (i == kNoField) {
      // The tag is compared only after find_field has found nothing, and before the unknown-key
      // check; otherwise an alternative with refuse_unknown would reject its own tag. A repeated
      // tag does not get this far, because the first walk in read_internally_tagged refuses it.
      if (!skip_key.empty() && key == skip_key) return s.skip();
      if constexpr (refuses_unknown<T>()) {
        return s.fail(unknown_field(key, kPrimaryKeys<T>), key_pos);
      } else {
        return s.skip();
      }
    }
    // A repeated field is refused whatever the source's setting for duplicate keys. With key "a"
    // and alias "b", {"a":1,"b":2} fails as "duplicate field `a`", at the position of "b".
    if (seen[i]) return s.fail(duplicate_field(kPrimaryKeys<T>[i]), key_pos);
    seen[i] = true;
    return read_field_at(s, out, i);
  });
  if (!ok) return false;
  // A missing field has no place of its own in the input, so the error takes the closing position
  // of the object.
  return complete_fields(out, seen, [&](std::string_view key) { return s.fail(missing_field(key), s.close_pos()); });
}

// Array form: the fields in declaration order; only a defaulted tail may be
// left out.
template <class T, class Src>
bool read_elements(Src& s, T& out, const Label& label) {
  constexpr std::size_t N = kFieldCount<T>;
  std::size_t count = 0;
  const bool ok = s.array([&](std::size_t i) {
    count = i + 1;
    // Counts on past the last field, as for std::array above, so that the error reports the full
    // length.
    if (i >= N) return s.skip();
    return read_field_at(s, out, i);
  });
  if (!ok) return false;
  if (count > N) return s.fail(invalid_length(count, "fewer elements in array"), s.close_pos());
  std::array<bool, N> seen{};
  // Position stands for the key here: the first `count` fields were read and the rest are absent.
  // With four required fields, [1,2] fails at the third with "invalid length 2, expected struct
  // Name with 4 elements". The callback ignores the key it is given, since an array has no keys to
  // name.
  for (std::size_t i = 0; i < count; ++i) seen[i] = true;
  return complete_fields(out, seen, [&](std::string_view) {
    return s.fail(invalid_length(count, label.text() + " with " + std::to_string(N) + " elements"), s.close_pos());
  });
}

// A type read from an object only: anything else fails with its own text.
template <class T, class Src>
bool expect_object(Src& s) {
  bool object = false;
  if (!s.peek_object(object)) return false;
  if (!object) return s.fail(std::string(Describe<T>::object_only), s.value_pos());
  return true;
}

template <class T, class Src>
bool read_record(Src& s, T& out, const Label& label) {
  // Runs before peek, so that the type's own text wins over an error from peek or from
  // fail_invalid_type.
  if constexpr (HasObjectOnly<T>) {
    if (!expect_object<T>(s)) return false;
  }
  Kind kind{};
  if (!s.peek(kind)) return false;
  if (kind == Kind::Object) return read_members(s, out);
  if (kind == Kind::Array) return read_elements(s, out, label);
  return fail_invalid_type(s, kind, label.text());
}

// ---- enumerations ----

template <class E>
constexpr bool lists_aliases() {
  if constexpr (requires { Describe<E>::list_aliases; }) {
    return Describe<E>::list_aliases;
  } else {
    return false;
  }
}

// The words named by the unknown-variant text: every word in variant order,
// each followed by its aliases when the enumeration lists them.
template <class E>
constexpr std::size_t listed_word_count() {
  // Has to count exactly what enum_words writes, because it sizes that array: a count too small
  // does not compile, and one too large leaves empty names in the message. The words gdi and dxgi,
  // the second with the alias wgc, give 2, or 3 when aliases are listed.
  std::size_t n = 0;
  for (const auto& w : Describe<E>::words) {
    ++n;
    if constexpr (std::is_enum_v<E>) {
      if (lists_aliases<E>()) n += w.alias_count;
    } else {
      static_cast<void>(w);
    }
  }
  return n;
}

template <class E>
constexpr auto enum_words() {
  std::array<std::string_view, listed_word_count<E>()> out{};
  std::size_t n = 0;
  for (const auto& w : Describe<E>::words) {
    if constexpr (std::is_enum_v<E>) {
      out[n++] = w.word;
      if (lists_aliases<E>()) {
        for (std::size_t a = 0; a < w.alias_count; ++a) out[n++] = w.aliases[a];
      }
    } else {
      out[n++] = w;
    }
  }
  return out;
}
template <class E>
inline constexpr auto kEnumWords = enum_words<E>();

template <class E>
constexpr bool words_unique() {
  // Room for 64 words and aliases together. The function is evaluated at compile time, where
  // writing past the end is an error, so a larger enumeration fails to build instead of going
  // unchecked.
  std::array<std::string_view, 64> all{};
  std::size_t n = 0;
  for (const auto& w : Describe<E>::words) {
    if constexpr (std::is_enum_v<E>) {
      all[n++] = w.word;
      for (std::size_t a = 0; a < w.alias_count; ++a) all[n++] = w.aliases[a];
    } else {
      all[n++] = w;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (all[i] == all[j]) return false;
    }
  }
  return true;
}

template <class E, class Src, class P>
bool match_word(Src& s, std::string_view text, P at, E& out) {
  // Words are compared byte for byte, so case matters. The order of the table does not, since
  // words_unique rules out two entries with the same spelling.
  for (const auto& w : Describe<E>::words) {
    if (w.word == text) {
      out = w.value;
      return true;
    }
    for (std::size_t a = 0; a < w.alias_count; ++a) {
      if (w.aliases[a] == text) {
        out = w.value;
        return true;
      }
    }
  }
  // With a catch_all an unknown word is accepted and its text is lost; writing the value later
  // gives the word listed for the catch_all and not the one that was read.
  if constexpr (HasCatchAll<E>) {
    out = Describe<E>::catch_all;
    return true;
  } else {
    return s.fail(unknown_variant(text, kEnumWords<E>), at);
  }
}

inline constexpr std::string_view kSingleKey = "map with a single key";

// An enumeration value in object form has exactly one key. The shape is
// checked before the word, so {"a": null, "b": null} is refused as a map with
// two keys rather than for its first word. Leaves the reader on the object
// again for the walk that reads it.
template <class Src>
bool expect_single_key(Src& s) {
  const auto start = s.value_pos();
  std::size_t count = 0;
  const bool ok = s.object([&](std::string_view, typename Src::Pos key_pos) {
    // Fails at the second key without looking further. An empty object is refused after the walk
    // with the same text, at its closing position.
    if (++count > 1) return s.fail(invalid_value("map", kSingleKey), key_pos);
    return s.skip();
  });
  if (!ok) return false;
  if (count == 0) return s.fail(invalid_value("map", kSingleKey), s.close_pos());
  s.rewind(start);
  return true;
}

template <class E, class Src>
bool read_enum(Src& s, E& out) {
  Kind kind{};
  if (!s.peek(kind)) return false;
  const auto at = s.value_pos();
  if (kind == Kind::String) {
    std::string_view text;
    if (!s.get_string(text)) return false;
    return match_word(s, text, at, out);
  }
  if (kind == Kind::Object) {
    if (!expect_single_key(s)) return false;
    return s.object([&](std::string_view key, typename Src::Pos key_pos) {
      // Both "gdi" and {"gdi":null} read as the same value. The word is matched before its value
      // is looked at, so without a catch_all {"nope":1} is reported for the word and not for the
      // 1.
      if (!match_word(s, key, key_pos, out)) return false;
      Kind value_kind{};
      if (!s.peek(value_kind)) return false;
      if (value_kind != Kind::Null) return fail_invalid_type(s, value_kind, "unit");
      return s.get_null();
    });
  }
  return fail_invalid_type(s, kind, "string or map");
}

// ---- enumerations with data (std::variant) ----

template <class A>
constexpr bool is_struct_alternative() {
  return HasFields<A>;
}

// A variant that carries one value, written {"word": value}.
template <class A>
constexpr bool is_newtype_alternative() {
  // If a Describe has both `fields` and `inner`, the fields decide.
  return HasInner<A> && !HasFields<A>;
}

// The result doubles as the index of the std::variant alternative. read_tagged_union asserts that
// the two counts agree, but the order cannot be checked: swapping two words without swapping the
// alternatives compiles and reads the wrong type.
template <class V>
std::size_t find_word(std::string_view text) {
  const auto& words = Describe<V>::words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return i;
  }
  return kNoField;
}

// Calls f(std::in_place_index<I>) for the alternative at runtime index i.
template <class V, class F>
bool with_alternative(std::size_t i, F&& f) {
  // The same fold as in with_field. The index reaches f as a type and not as a number, so the
  // lambda can name the alternative and choose its branch with if constexpr.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    static_cast<void>(((i == I ? (result = f(std::in_place_index<I>), true) : false) || ...));
    return result;
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class V, class A>
Label variant_label() {
  return Label{Describe<V>::name, Describe<A>::name};
}

// The value under the single key of a variant in object form.
template <class V, class Src>
bool read_variant_body(Src& s, V& out, std::size_t index) {
  return with_alternative<V>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    using A = std::variant_alternative_t<I, V>;
    // emplace comes first: it drops the earlier alternative and gives the readers a fresh object
    // to fill. After a failed read `out` therefore holds the new alternative, perhaps half filled.
    auto& alt = out.template emplace<I>();
    Kind kind{};
    if (!s.peek(kind)) return false;
    if constexpr (is_struct_alternative<A>()) {
      // Unless the alternative is read from an object only, its body may also be an array of the
      // fields in order, since read_record takes both.
      return read_record(s, alt, variant_label<V, A>());
    } else if constexpr (is_newtype_alternative<A>()) {
      return read_member(s, alt.*(Describe<A>::inner), Hint{});
    } else {
      if (kind != Kind::Null) return fail_invalid_type(s, kind, "unit");
      return s.get_null();
    }
  });
}

// "1 element", "4 elements".
inline std::string element_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// An internally tagged enumeration written as an array: the tag first, then the variant's
// fields in declaration order. Too few fields fail with the variant's length, surplus ones
// with "expected N elements in sequence"; unit variants ignore what follows the tag. An empty
// array is a missing tag, or, when the enumeration says so, an invalid length.
template <class V, class Src>
bool read_internally_tagged_elements(Src& s, V& out) {
  std::size_t count = 0;
  // Set by the first element and used for the later ones, which works because the tag has to come
  // first in the array form.
  std::size_t index = kNoField;
  const bool ok = s.array([&](std::size_t i) {
    count = i + 1;
    if (i == 0) {
      Kind tag_kind{};
      if (!s.peek(tag_kind)) return false;
      const auto tag_pos = s.value_pos();
      if (tag_kind != Kind::String) return fail_invalid_type(s, tag_kind, "variant identifier");
      std::string_view text;
      if (!s.get_string(text)) return false;
      index = find_word<V>(text);
      if (index == kNoField) return s.fail(unknown_variant(text, kEnumWords<V>), tag_pos);
      return with_alternative<V>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
        out.template emplace<I>();
        return true;
      });
    }
    return with_alternative<V>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
      using A = std::variant_alternative_t<I, V>;
      if constexpr (is_struct_alternative<A>()) {
        // The tag takes slot 0, so element i belongs to field i - 1. The subtraction cannot wrap,
        // because the first element has returned above.
        if (i - 1 >= kFieldCount<A>) return s.skip();
        return read_field_at(s, std::get<I>(out), i - 1);
      } else {
        return s.skip();
      }
    });
  });
  if (!ok) return false;
  if (count == 0) {
    if constexpr (requires { Describe<V>::empty_array_is_invalid_length; }) {
      return s.fail(invalid_length(0, "internally tagged enum " + std::string(Describe<V>::name)), s.close_pos());
    } else {
      return s.fail(missing_field(Describe<V>::tag), s.close_pos());
    }
  }
  // An empty array has returned above, so this is at least 0. The lengths in the errors leave the
  // tag out: with two fields, ["ready",1,2,3] gives "invalid length 3, expected 2 elements in
  // sequence".
  const std::size_t given = count - 1;
  return with_alternative<V>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (is_struct_alternative<A>()) {
      constexpr std::size_t N = kFieldCount<A>;
      if (given > N) return s.fail(invalid_length(given, element_count(N) + " in sequence"), s.close_pos());
      std::array<bool, N> seen{};
      for (std::size_t f = 0; f < given; ++f) seen[f] = true;
      // Fields left out at the end take their defaults; the first one that has none makes the
      // length invalid.
      return complete_fields(std::get<I>(out), seen, [&](std::string_view) {
        return s.fail(invalid_length(given, variant_label<V, A>().text() + " with " + element_count(N)),
                      s.close_pos());
      });
    } else {
      return true;
    }
  });
}

template <class V, class Src>
bool read_internally_tagged(Src& s, V& out) {
  constexpr std::string_view tag = Describe<V>::tag;
  if constexpr (HasObjectOnly<V>) {
    if (!expect_object<V>(s)) return false;
  }
  Kind kind{};
  if (!s.peek(kind)) return false;
  if (kind == Kind::Array) return read_internally_tagged_elements(s, out);
  if (kind != Kind::Object) {
    return fail_invalid_type(s, kind, std::string("internally tagged enum ") + std::string(Describe<V>::name));
  }
  const auto start = s.value_pos();
  // A copy, because the walk goes on to the members after the tag before the word is looked up.
  std::string word;
  bool found = false;
  typename Src::Pos tag_pos{};
  // First walk: find the tag, wherever it is in the object.
  const bool ok = s.object([&](std::string_view key, typename Src::Pos key_pos) {
    if (key != tag) return s.skip();
    // A second tag is refused even when it repeats the same word.
    if (found) return s.fail(duplicate_field(tag), key_pos);
    found = true;
    Kind tag_kind{};
    if (!s.peek(tag_kind)) return false;
    tag_pos = s.value_pos();
    if (tag_kind != Kind::String) return fail_invalid_type(s, tag_kind, "variant identifier");
    std::string_view text;
    if (!s.get_string(text)) return false;
    word.assign(text);
    return true;
  });
  if (!ok) return false;
  if (!found) return s.fail(missing_field(tag), s.close_pos());
  const std::size_t index = find_word<V>(word);
  // Looked up after the whole walk, so a failure inside the object, such as a second tag, is
  // reported before an unknown word. tag_pos still points the error at the word itself.
  if (index == kNoField) return s.fail(unknown_variant(word, kEnumWords<V>), tag_pos);
  // Second walk: the variant's fields, the tag skipped.
  s.rewind(start);
  return with_alternative<V>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    using A = std::variant_alternative_t<I, V>;
    auto& alt = out.template emplace<I>();
    if constexpr (is_struct_alternative<A>()) {
      return read_members(s, alt, tag);
    } else {
      // A data-less variant ignores the other members, but after the rewind the object still has
      // to be consumed, or an enclosing walk would find the reader at the start of it again.
      return s.skip();
    }
  });
}

template <class V>
constexpr bool has_newtype_alternative() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (is_newtype_alternative<std::variant_alternative_t<I, V>>() || ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class V, class Src>
bool read_tagged_union(Src& s, V& out) {
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(Describe<V>::words)>> == std::variant_size_v<V>,
                "one word per alternative");
  // A single value such as 5 has no members beside which a tag could be written.
  static_assert(!(HasTag<V> && has_newtype_alternative<V>()),
                "an internally tagged enumeration cannot carry single values");
  if constexpr (HasTag<V>) {
    return read_internally_tagged(s, out);
  } else {
    Kind kind{};
    if (!s.peek(kind)) return false;
    const auto at = s.value_pos();
    if (kind == Kind::String) {
      std::string_view text;
      if (!s.get_string(text)) return false;
      const std::size_t index = find_word<V>(text);
      if (index == kNoField) return s.fail(unknown_variant(text, kEnumWords<V>), at);
      return with_alternative<V>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
        using A = std::variant_alternative_t<I, V>;
        // A bare word can only stand for an alternative without data. For the others the word is
        // known but the form is wrong, so the error is an invalid type at the word and not an
        // unknown variant.
        if constexpr (is_struct_alternative<A>()) {
          return s.fail(invalid_type("unit variant", variant_label<V, A>().text()), at);
        } else if constexpr (is_newtype_alternative<A>()) {
          return s.fail(invalid_type("unit variant", "newtype variant"), at);
        } else {
          out.template emplace<I>();
          return true;
        }
      });
    }
    if (kind == Kind::Object) {
      if (!expect_single_key(s)) return false;
      return s.object([&](std::string_view key, typename Src::Pos key_pos) {
        const std::size_t index = find_word<V>(key);
        if (index == kNoField) return s.fail(unknown_variant(key, kEnumWords<V>), key_pos);
        return read_variant_body(s, out, index);
      });
    }
    return fail_invalid_type(s, kind, "string or map");
  }
}

template <class T, class Src>
bool read_any(Src& s, T& out) {
  if constexpr (std::is_enum_v<T>) {
    return read_enum(s, out);
  } else if constexpr (is_variant<T>::value) {
    return read_tagged_union(s, out);
  } else {
    return read_record(s, out, Label{{}, Describe<T>::name});
  }
}

// ---- writing text ----

template <class T>
void write_any(TextSink& s, const T& in);

template <class M>
void write_member(TextSink& s, const M& in) {
  if constexpr (std::is_same_v<M, bool>) {
    s.boolean(in);
  } else if constexpr (std::is_same_v<M, std::string>) {
    s.string(in);
  } else if constexpr (std::is_same_v<M, float>) {
    s.f32(in);
  } else if constexpr (std::is_same_v<M, double>) {
    s.f64(in);
  } else if constexpr (std::is_integral_v<M>) {
    if constexpr (std::is_signed_v<M>) {
      s.i64(in);
    } else {
      s.u64(in);
    }
  } else if constexpr (std::is_same_v<M, Value>) {
    s.raw(in);
  } else if constexpr (is_optional<M>::value) {
    if (in) {
      write_member(s, *in);
    } else {
      // Reached for an empty optional whose key is still written, and for one inside a container,
      // where its place has to be kept.
      s.null();
    }
  } else if constexpr (is_vector<M>::value) {
    s.put('[');
    bool first = true;
    for (const auto& e : in) {
      if (!first) s.put(',');
      first = false;
      // The cast hands on the element type itself even for a std::vector<bool>, whose iterators
      // need not yield a real bool reference; a proxy type would match none of the branches.
      write_member(s, static_cast<const typename M::value_type&>(e));
    }
    s.put(']');
  } else if constexpr (is_std_array<M>::value) {
    s.put('[');
    bool first = true;
    for (const auto& e : in) {
      if (!first) s.put(',');
      first = false;
      write_member(s, e);
    }
    s.put(']');
  } else if constexpr (is_string_map<M>::value) {
    s.put('{');
    bool first = true;
    for (const auto& [k, v] : in) {
      if (!first) s.put(',');
      first = false;
      s.key(k);
      write_member(s, v);
    }
    s.put('}');
  } else if constexpr (Codable<M>) {
    Codec<M>::write(s, in);
  } else {
    static_assert(always_false<M>, "member type has no JSON form: declare it with KAVREL_JSON_DECLARE");
  }
}

template <class Fd, class T>
bool omitted(const Fd& f, const T& in) {
  // On a member that is not optional, omit_if_none has no effect.
  if constexpr (is_optional<typename Fd::member_type>::value) {
    return f.omit_none && !(in.*(f.member)).has_value();
  } else {
    return false;
  }
}

// The fields of a record between braces the caller writes; `first` says
// whether a comma is due.
template <class T>
void write_fields(TextSink& s, const T& in, bool first) {
  // An omitted field returns before the comma is put, so it leaves no stray comma behind. The
  // folded lambdas share `first`, which turns false at the first field written. A tagged variant
  // passes false from the start because its tag is already there, as in {"state":"ready","x":1}.
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (omitted(f, in)) return;
              if (!first) s.put(',');
              first = false;
              s.key(f.key);
              write_member(s, in.*(f.member));
            }(),
            ...);
      },
      Describe<T>::fields);
}

template <class E>
std::string_view word_of(E value) {
  // Aliases are not consulted, so a value read through an alias is written back as its main word.
  // A value without an entry gives an empty view.
  for (const auto& w : Describe<E>::words) {
    if (w.value == value) return w.word;
  }
  return {};
}

template <class T>
void write_any(TextSink& s, const T& in) {
  if constexpr (std::is_enum_v<T>) {
    const std::string_view w = word_of(in);
    // An enum object can hold a number that no entry of `words` covers. The failure recorded in
    // the sink then makes write_text return an error instead of the text.
    if (w.empty()) return s.fail("enumeration value has no word");
    s.string(w);
  } else if constexpr (is_variant<T>::value) {
    const std::string_view w = Describe<T>::words[in.index()];
    std::visit(
        [&]<class A>(const A& alt) {
          // With a tag, even a data-less alternative is written as an object, {"state":"pending"};
          // without one it is the bare word. A struct alternative without a tag puts its fields
          // one object deeper, under the word, which is why that branch closes two braces.
          if constexpr (HasTag<T>) {
            s.put('{');
            s.key(Describe<T>::tag);
            s.string(w);
            if constexpr (is_struct_alternative<A>()) write_fields(s, alt, false);
            s.put('}');
          } else if constexpr (is_struct_alternative<A>()) {
            s.put('{');
            s.key(w);
            s.put('{');
            write_fields(s, alt, true);
            s.put('}');
            s.put('}');
          } else if constexpr (is_newtype_alternative<A>()) {
            s.put('{');
            s.key(w);
            write_member(s, alt.*(Describe<A>::inner));
            s.put('}');
          } else {
            s.string(w);
          }
        },
        in);
  } else {
    s.put('{');
    write_fields(s, in, true);
    s.put('}');
  }
}

// ---- writing values ----

template <class T>
void write_any(Value& out, const T& in);

template <class M>
void write_member(Value& out, const M& in) {
  // Takes the same list of member types as the overload for text. A new member type needs a branch
  // in each of the two, and in read_member and debug_member, or it ends in the static_assert.
  if constexpr (std::is_same_v<M, bool>) {
    value::set_bool(out, in);
  } else if constexpr (std::is_same_v<M, std::string>) {
    value::set_string(out, in);
  } else if constexpr (std::is_same_v<M, float>) {
    value::set_f64(out, static_cast<double>(in));
  } else if constexpr (std::is_same_v<M, double>) {
    value::set_f64(out, in);
  } else if constexpr (std::is_integral_v<M>) {
    if constexpr (std::is_signed_v<M>) {
      value::set_i64(out, in);
    } else {
      value::set_u64(out, in);
    }
  } else if constexpr (std::is_same_v<M, Value>) {
    value::set_copy(out, in);
  } else if constexpr (is_optional<M>::value) {
    if (in) {
      write_member(out, *in);
    } else {
      value::set_null(out);
    }
  } else if constexpr (is_vector<M>::value) {
    value::make_array(out, in.size());
    // append hands back the element to fill, so nested values are built in place and not as
    // temporaries that are copied in.
    for (const auto& e : in) write_member(value::append(out), static_cast<const typename M::value_type&>(e));
  } else if constexpr (is_std_array<M>::value) {
    value::make_array(out, in.size());
    for (const auto& e : in) write_member(value::append(out), e);
  } else if constexpr (is_string_map<M>::value) {
    value::make_object(out);
    for (const auto& [k, v] : in) write_member(value::member(out, k), v);
  } else if constexpr (Codable<M>) {
    Codec<M>::write_value(out, in);
  } else {
    static_assert(always_false<M>, "member type has no JSON form: declare it with KAVREL_JSON_DECLARE");
  }
}

// The fields of a record into `out`, already an object.
template <class T>
void write_fields(Value& out, const T& in) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // There is no comma to keep track of here; an omitted field just adds no member.
              if (omitted(f, in)) return;
              write_member(value::member(out, f.key), in.*(f.member));
            }(),
            ...);
      },
      Describe<T>::fields);
}

template <class T>
void write_any(Value& out, const T& in) {
  if constexpr (std::is_enum_v<T>) {
    value::set_string(out, word_of(in));
  } else if constexpr (is_variant<T>::value) {
    const std::string_view w = Describe<T>::words[in.index()];
    std::visit(
        [&]<class A>(const A& alt) {
          if constexpr (HasTag<T>) {
            value::make_object(out);
            value::set_string(value::member(out, Describe<T>::tag), w);
            if constexpr (is_struct_alternative<A>()) write_fields(out, alt);
          } else if constexpr (is_struct_alternative<A>()) {
            value::make_object(out);
            // This reference points into `out`, so `out` must not be assigned to while the body is
            // being filled.
            Value& body = value::member(out, w);
            value::make_object(body);
            write_fields(body, alt);
          } else if constexpr (is_newtype_alternative<A>()) {
            value::make_object(out);
            write_member(value::member(out, w), alt.*(Describe<A>::inner));
          } else {
            value::set_string(out, w);
          }
        },
        in);
  } else {
    value::make_object(out);
    write_fields(out, in);
  }
}

// ---- debug form ----

template <class T>
void debug_any(std::string& out, const T& in);

template <class M>
void debug_member(std::string& out, const M& in) {
  if constexpr (std::is_same_v<M, bool>) {
    out.append(in ? "true" : "false");
  } else if constexpr (std::is_same_v<M, std::string>) {
    ::kavrel::text::append_quoted(out, in);
  } else if constexpr (std::is_floating_point_v<M>) {
    // The debug form names non-finite numbers, where TextSink writes null for them.
    if (std::isfinite(in)) {
      if constexpr (std::is_same_v<M, float>) {
        append_float(out, in);
      } else {
        append_double(out, in);
      }
    } else {
      out.append(std::isnan(in) ? "NaN" : (in < 0 ? "-inf" : "inf"));
    }
  } else if constexpr (std::is_integral_v<M>) {
    out.append(std::to_string(in));
  } else if constexpr (std::is_same_v<M, Value>) {
    value::append_debug(out, in);
  } else if constexpr (is_optional<M>::value) {
    if (in) {
      // The wrapper keeps an empty optional apart from one that holds an empty string or a JSON
      // null.
      out.append("Some(");
      debug_member(out, *in);
      out.push_back(')');
    } else {
      out.append("None");
    }
  } else if constexpr (is_vector<M>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : in) {
      if (!first) out.append(", ");
      first = false;
      debug_member(out, static_cast<const typename M::value_type&>(e));
    }
    out.push_back(']');
  } else if constexpr (is_std_array<M>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : in) {
      if (!first) out.append(", ");
      first = false;
      debug_member(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_string_map<M>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : in) {
      if (!first) out.append(", ");
      first = false;
      ::kavrel::text::append_quoted(out, k);
      out.append(": ");
      debug_member(out, v);
    }
    out.push_back('}');
  } else if constexpr (Codable<M>) {
    Codec<M>::debug(out, in);
  } else {
    static_assert(always_false<M>, "member type has no JSON form: declare it with KAVREL_JSON_DECLARE");
  }
}

template <class T>
void debug_record(std::string& out, std::string_view name, const T& in) {
  out.append(name);
  // A record without fields is shown as its bare name, with no braces.
  if constexpr (kFieldCount<T> > 0) {
    out.append(" { ");
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) out.append(", ");
                first = false;
                // The name shown comes from the JSON key and not from the C++ member, so the key
                // "maxBytes" appears as max_bytes.
                append_debug_name(out, f.key);
                out.append(": ");
                // Tested before debug_member is called, so nothing of a secret member reaches
                // `out`, even when it is a whole record or container; its name still shows.
                // omit_if_none is not consulted here, so an empty optional that is not secret
                // appears as None.
                if (f.is_secret) {
                  out.append("<redacted>");
                } else {
                  debug_member(out, in.*(f.member));
                }
              }(),
              ...);
        },
        Describe<T>::fields);
    out.append(" }");
  }
}

template <class T>
void debug_any(std::string& out, const T& in) {
  if constexpr (std::is_enum_v<T>) {
    out.append(word_of(in));
  } else if constexpr (is_variant<T>::value) {
    std::visit(
        [&]<class A>(const A& alt) {
          if constexpr (is_struct_alternative<A>()) {
            debug_record(out, Describe<A>::name, alt);
          } else if constexpr (is_newtype_alternative<A>()) {
            out.append(Describe<A>::name);
            out.push_back('(');
            debug_member(out, alt.*(Describe<A>::inner));
            out.push_back(')');
          } else {
            // The other two kinds show the name from their own Describe. A data-less alternative
            // need not have one, so its word is used.
            out.append(Describe<T>::words[in.index()]);
          }
        },
        in);
  } else {
    debug_record(out, Describe<T>::name, in);
  }
}

// ---- declaration checks ----

template <class T>
constexpr bool check_description() {
  // Evaluated during compilation by the static_assert in KAVREL_JSON_DEFINE. The result is always
  // true; the static_asserts inside do the work and give each mistake its own message.
  if constexpr (std::is_enum_v<T>) {
    static_assert(words_unique<T>(), "an enumeration word or alias is given twice");
  } else if constexpr (is_variant<T>::value) {
    static_assert(words_unique<T>(), "an enumeration word is given twice");
  } else {
    static_assert(HasFields<T>, "Describe<T> needs `fields`");
    static_assert(keys_unique<T>(), "a record key or alias is given twice");
  }
  // object_only is consulted in read_record and read_internally_tagged alone. On another kind of
  // type it would be ignored without notice, so it is refused here.
  static_assert(!HasObjectOnly<T> || (!std::is_enum_v<T> && (!is_variant<T>::value || HasTag<T>)),
                "only records and internally tagged enumerations are read from an object only");
  return true;
}

}  // namespace detail

// The index of the alternative of a declared enumeration with data whose word
// is `word`, or the reader's unknown-variant text naming every word.
template <class V>
std::expected<std::size_t, std::string> variant_index(std::string_view word) {
  static_assert(detail::is_variant<V>::value, "variant_index is for enumerations with data");
  const std::size_t index = detail::find_word<V>(word);
  // The message is the bare text, without a position, since there is no source behind the word. On
  // success the index is the one that std::variant's index() gives for that alternative.
  if (index == detail::kNoField) return std::unexpected(detail::unknown_variant(word, detail::kEnumWords<V>));
  return index;
}

}  // namespace kavrel::json

// Derives reading, writing and the debug form of a declared type from its
// Describe specialisation. Use once, at global scope, in the type's .cpp.
#define KAVREL_JSON_DEFINE(...)                                                                 \
  static_assert(::kavrel::json::detail::check_description<__VA_ARGS__>());                      \
  bool kavrel::json::Codec<__VA_ARGS__>::read(::kavrel::json::detail::TextSource& source,       \
                                              __VA_ARGS__& out) {                               \
    return ::kavrel::json::detail::read_any(source, out);                                       \
  }                                                                                             \
  bool kavrel::json::Codec<__VA_ARGS__>::read(::kavrel::json::detail::ValueSource& source,      \
                                              __VA_ARGS__& out) {                               \
    return ::kavrel::json::detail::read_any(source, out);                                       \
  }                                                                                             \
  void kavrel::json::Codec<__VA_ARGS__>::write(::kavrel::json::detail::TextSink& sink,          \
                                               const __VA_ARGS__& in) {                         \
    ::kavrel::json::detail::write_any(sink, in);                                                \
  }                                                                                             \
  void kavrel::json::Codec<__VA_ARGS__>::write_value(::kavrel::json::Value& out, const __VA_ARGS__& in) { \
    ::kavrel::json::detail::write_any(out, in);                                                 \
  }                                                                                             \
  void kavrel::json::Codec<__VA_ARGS__>::debug(std::string& out, const __VA_ARGS__& in) {       \
    ::kavrel::json::detail::debug_any(out, in);                                                 \
  }                                                                                             \
  static_assert(true)
