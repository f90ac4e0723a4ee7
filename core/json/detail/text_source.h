#pragma once
// A pull reader over JSON text held in memory. The record readers walk it
// token by token; no document is built. Every fault (syntax, depth, UTF-8,
// and the record readers' own) is kept with its byte offset and reading stops.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/detail/kinds.h"
#include "core/json/io.h"

namespace kavrel::json::detail {

class TextSource {
 public:
  using Pos = std::size_t;

  explicit TextSource(std::string_view text) : text_(text) {}

  // get_raw and map members refuse an object key given twice ("duplicate
  // field `key`") instead of keeping the last value.
  void refuse_duplicate_keys() { refuse_duplicate_keys_ = true; }
  bool refuses_duplicate_keys() const { return refuse_duplicate_keys_; }

  // Skips white space and classifies the next value. Fails at the end of the
  // text or on a byte that starts no value.
  bool peek(Kind& kind);
  // Skips white space and says whether the next value is an object, whatever
  // else it is (even a byte that starts no value). Fails only at the end.
  bool peek_object(bool& object);
  // Start of the value classified by the last peek.
  Pos value_pos() const { return value_pos_; }

  bool get_null();
  bool get_bool(bool& out);
  bool get_number(Number& out);
  // The view stays valid until the next key or string is read.
  bool get_string(std::string_view& out);
  bool get_raw(Value& out);
  bool skip();

  // Walks an object: on_member(std::string_view key, Pos key_pos) -> bool is
  // called with the reader on the member's value, which it must read or skip.
  template <class F>
  bool object(F&& on_member) {
    if (!enter()) return false;
    for (bool first = true;; first = false) {
      std::string_view key;
      Pos key_pos = 0;
      bool more = false;
      if (!next_key(first, key, key_pos, more)) return false;
      if (!more) return true;
      if (!on_member(key, key_pos)) return false;
    }
  }
  // Walks an array: on_element(std::size_t index) -> bool reads or skips the
  // element.
  template <class F>
  bool array(F&& on_element) {
    if (!enter()) return false;
    for (std::size_t i = 0;; ++i) {
      bool more = false;
      if (!next_element(i == 0, more)) return false;
      if (!more) return true;
      if (!on_element(i)) return false;
    }
  }
  // The closing bracket of the object or array walked last.
  Pos close_pos() const { return close_pos_; }
  // Back to a value start seen earlier (a second walk of the same object).
  void rewind(Pos pos) { pos_ = pos; }

  // Records a fault at `at`; always returns false.
  bool fail(std::string message, Pos at);
  // After the top value: only white space may follow.
  bool finish();

  const std::string& error_message() const { return error_; }
  Pos error_pos() const { return error_pos_; }

 private:
  bool enter();
  bool next_key(bool first, std::string_view& key, Pos& key_pos, bool& more);
  bool next_element(bool first, bool& more);
  void skip_ws();
  bool eof_error(const char* what);
  bool parse_string(std::string_view& out);
  bool parse_escape(std::string& out);
  bool literal(std::string_view word);
  bool skip_value();

  std::string_view text_;
  Pos pos_ = 0;
  Pos value_pos_ = 0;
  Pos close_pos_ = 0;
  int depth_ = 0;
  bool refuse_duplicate_keys_ = false;
  std::string scratch_;
  std::string error_;
  Pos error_pos_ = 0;
};

}  // namespace kavrel::json::detail
