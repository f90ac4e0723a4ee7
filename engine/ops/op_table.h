#pragma once
// The operation table: every name that the engine's JSON operation interface
// knows, in the fixed order in which "sdk.ops" lists them, and the lookup of a
// row by name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::ops {

// 0 and 1 behave alike (listed and callable); the value only marks the public
// surface. Hidden rows exist in the table but are answered as unknown.
enum class OpClass : std::uint8_t { Public = 0, Internal = 1, Hidden = 2 };

// One row of the operation table.
struct OpSpec {
  // For a public alias: the internal name that does the work.
  std::optional<std::string_view> alias_target;
  std::string_view name;
  OpClass op_class;
  // False: the operation accepts only null or {} (expect_no_args).
  bool takes_args;
};

// The rows in table order; the first is "sdk.ops".
std::span<const OpSpec> op_table() noexcept;

// References to every row, sorted by name in ascending byte order (a name
// sorts before the names it is a proper prefix of). Built at compile time, so
// it is ready before the first lookup and never changes.
std::span<const OpSpec* const> op_index() noexcept;

// The row whose name equals `name` byte for byte (no trimming, no case
// folding), or null. Hidden rows are found too: the caller decides.
const OpSpec* find_op(std::string_view name) noexcept;

// The names of every row that is not hidden, in table order: the reply of
// "sdk.ops".
const std::vector<std::string>& list_ops();

}  // namespace kavrel::ops
