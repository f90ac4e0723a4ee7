#pragma once
// Texts shared by the record readers and writers: descriptions of found
// values, expectation lists, number and debug formatting.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json/detail/kinds.h"

namespace kavrel::json::detail {

// "integer `5`", "integer `-3`", "floating point `1.5`", "floating point `3.0`".
std::string describe_number(const Number& n);
// Shortest decimal text that reads back to the same value; an integral value
// keeps a ".0" ("3.0"). Finite values only.
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);
// The double nearest to the shortest text of `v` (0.85f -> 0.85).
double widen_shortest(float v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`", or `none` for an empty list.
std::string expected_list(std::span<const std::string_view> names, std::string_view none);
// "monitorIndex" -> "monitor_index"; snake-case keys are kept.
void append_debug_name(std::string& out, std::string_view key);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

}  // namespace kavrel::json::detail
