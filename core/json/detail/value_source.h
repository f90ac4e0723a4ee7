#pragma once
// The record readers' view of an in-memory value. Same interface as
// TextSource; positions are the nodes themselves and never reach an error
// text. Everything that touches nlohmann lives in the library, so record
// .cpp files compile without its templates.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/detail/kinds.h"
#include "core/json/io.h"

namespace kavrel::json::detail {

class ValueSource {
 public:
  using Pos = const Value*;

  explicit ValueSource(const Value& root) : cur_(&root) {}
  // A parsed value holds each key once.
  static constexpr bool refuses_duplicate_keys() { return false; }

  bool peek(Kind& kind);
  bool peek_object(bool& object);
  Pos value_pos() const { return cur_; }

  bool get_null() { return true; }
  bool get_bool(bool& out);
  bool get_number(Number& out);
  bool get_string(std::string_view& out);
  bool get_raw(Value& out);
  bool skip() { return true; }

  template <class F>
  bool object(F&& on_member) {
    const Value* node = cur_;
    auto step = [&](std::string_view key, const Value& value) {
      cur_ = &value;
      return on_member(key, node);
    };
    const bool ok = for_each_member(
        *node,
        [](void* ctx, std::string_view key, const Value& value) {
          return (*static_cast<decltype(step)*>(ctx))(key, value);
        },
        &step);
    cur_ = node;
    close_ = node;
    return ok;
  }
  template <class F>
  bool array(F&& on_element) {
    const Value* node = cur_;
    auto step = [&](std::size_t index, const Value& value) {
      cur_ = &value;
      return on_element(index);
    };
    const bool ok = for_each_element(
        *node,
        [](void* ctx, std::size_t index, const Value& value) {
          return (*static_cast<decltype(step)*>(ctx))(index, value);
        },
        &step);
    cur_ = node;
    close_ = node;
    return ok;
  }
  Pos close_pos() const { return close_; }
  void rewind(Pos pos) { cur_ = pos; }

  bool fail(std::string message, Pos) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  const std::string& error_message() const { return error_; }

 private:
  using MemberFn = bool (*)(void*, std::string_view, const Value&);
  using ElementFn = bool (*)(void*, std::size_t, const Value&);
  static bool for_each_member(const Value& object, MemberFn fn, void* ctx);
  static bool for_each_element(const Value& array, ElementFn fn, void* ctx);

  const Value* cur_;
  const Value* close_ = nullptr;
  std::string error_;
};

}  // namespace kavrel::json::detail
