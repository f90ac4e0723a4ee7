#pragma once
// Compact JSON text writer used by the declared-order record writers.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::json::detail {

class TextSink {
 public:
  TextSink() = default;
  explicit TextSink(bool replace_invalid_utf8) : replace_invalid_utf8_(replace_invalid_utf8) {}

  void null() { out_.append("null"); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // Shortest text that reads back to the same value; non-finite as null.
  void f64(double v);
  void f32(float v);
  // Fails the write when `s` is not valid UTF-8, or writes it with each bad
  // sequence as U+FFFD when the sink replaces invalid UTF-8.
  void string(std::string_view s);
  void key(std::string_view k) {
    string(k);
    out_.push_back(':');
  }
  void raw(const Value& v);
  void put(char c) { out_.push_back(c); }

  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  std::string& text() { return out_; }

 private:
  std::string out_;
  std::string error_;
  bool replace_invalid_utf8_ = false;
};

}  // namespace kavrel::json::detail
