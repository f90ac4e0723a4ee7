#pragma once
// Building in-memory values for the record writers, out of line so record
// .cpp files compile without nlohmann's templates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::json::detail::value {

void set_null(Value& v);
void set_bool(Value& v, bool b);
void set_u64(Value& v, std::uint64_t n);
void set_i64(Value& v, std::int64_t n);
// Non-finite values become null.
void set_f64(Value& v, double d);
void set_string(Value& v, std::string_view s);
void set_copy(Value& v, const Value& from);
// Makes `v` an empty object; member() adds (or finds) a key and returns its
// slot, which stays valid while other members are added.
void make_object(Value& v);
Value& member(Value& object, std::string_view key);
// Makes `v` an empty array; append() adds a null element and returns it,
// valid until the next append.
void make_array(Value& v, std::size_t reserve);
Value& append(Value& array);
// Compact text for the debug form (bytes that are not UTF-8 replaced).
void append_debug(std::string& out, const Value& v);

}  // namespace kavrel::json::detail::value
