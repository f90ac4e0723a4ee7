#pragma once
// The error of reading or writing JSON, as a value.

#include <cstddef>
#include <expected>
#include <string>

namespace kavrel::json {

struct Error {
  // The cause alone, e.g. "missing field `translate`".
  std::string message;
  // 1-based position of the fault in the text; both 0 when the error did not
  // come from text (a record read from an in-memory value, a writer).
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // The message, followed by " at line L column C" when positioned.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace kavrel::json
