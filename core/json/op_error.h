#pragma once
// The error of an engine operation: a code, a message and an optional JSON
// detail. Used by the engine's handlers and by the application that reads
// the errors back.

#include <memory>
#include <string>
#include <string_view>

#include "core/json/io.h"
#include "core/json/value_fwd.h"

namespace kavrel::ops {

enum class OpErrorCode { UnknownOp, InvalidArgs, NotReady, Engine };

// The code's JSON word: "unknown_op", "invalid_args", "not_ready", "engine".
std::string_view to_word(OpErrorCode code);

class OpError {
 public:
  OpError(OpErrorCode code, std::string message);
  OpError(const OpError& other);
  OpError(OpError&& other) noexcept;
  OpError& operator=(const OpError& other);
  OpError& operator=(OpError&& other) noexcept;
  ~OpError();

  // "unknown operation '{op}'", with the name as called.
  static OpError unknown_op(std::string_view op);
  static OpError invalid_args(std::string message);
  static OpError not_ready(std::string message);
  static OpError engine(std::string message);

  // The same error with its detail replaced (an earlier detail is dropped).
  OpError with_detail(json::Value detail) const&;
  OpError with_detail(json::Value detail) &&;

  OpErrorCode code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  // Null when the error has no detail.
  const json::Value* detail() const noexcept { return detail_.get(); }

  // {"code":…,"message":…} plus "detail" when present, compact, in this
  // order. Never fails: bytes that are not UTF-8 become U+FFFD.
  std::string to_json_text() const;
  // The same members as an object value (so in byte order of the keys).
  void to_value(json::Value& out) const;
  template <class V = json::Value>
  V to_value() const {
    V out;
    to_value(out);
    return out;
  }

  friend bool operator==(const OpError& a, const OpError& b);

 private:
  OpErrorCode code_;
  std::string message_;
  std::unique_ptr<json::Value> detail_;
};

}  // namespace kavrel::ops

KAVREL_JSON_DECLARE(kavrel::ops::OpErrorCode);
