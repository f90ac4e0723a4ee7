/*
 * Gives an operation error its value semantics and its two JSON forms. The Describe table ties
 * each code to its word, and to_word, to_json_text and to_value take the word from there. The
 * optional detail sits behind a unique_ptr, so copying an error clones its detail, and a null
 * pointer means that there is none.
 */
#include "core/json/op_error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::ops::OpErrorCode> {
  using E = kavrel::ops::OpErrorCode;
  static constexpr std::string_view name = "OpErrorCode";
  static constexpr std::array words = {word("unknown_op", E::UnknownOp), word("invalid_args", E::InvalidArgs),
                                       word("not_ready", E::NotReady), word("engine", E::Engine)};
};
KAVREL_JSON_DEFINE(kavrel::ops::OpErrorCode);

namespace kavrel::ops {

std::string_view to_word(OpErrorCode code) { return json::detail::word_of(code); }

OpError::OpError(OpErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

OpError::OpError(const OpError& other)
    : code_(other.code_),
      message_(other.message_),
      detail_(other.detail_ ? std::make_unique<json::Value>(*other.detail_) : nullptr) {}

OpError::OpError(OpError&& other) noexcept = default;

OpError& OpError::operator=(const OpError& other) {
  // The copy is made first and then moved in without throwing, so a failed allocation leaves the
  // target as it was.
  if (this != &other) *this = OpError(other);
  return *this;
}

OpError& OpError::operator=(OpError&& other) noexcept = default;
// Defined here because deleting the detail needs json::Value as a complete type.
OpError::~OpError() = default;

OpError OpError::unknown_op(std::string_view op) {
  return OpError(OpErrorCode::UnknownOp, fmt::format("unknown operation '{}'", op));
}
OpError OpError::invalid_args(std::string message) { return OpError(OpErrorCode::InvalidArgs, std::move(message)); }
OpError OpError::not_ready(std::string message) { return OpError(OpErrorCode::NotReady, std::move(message)); }
OpError OpError::engine(std::string message) { return OpError(OpErrorCode::Engine, std::move(message)); }

OpError OpError::with_detail(json::Value detail) const& {
  // Built from code and message alone, so the old detail is not cloned just to be dropped.
  OpError copy(code_, message_);
  copy.detail_ = std::make_unique<json::Value>(std::move(detail));
  return copy;
}

OpError OpError::with_detail(json::Value detail) && {
  detail_ = std::make_unique<json::Value>(std::move(detail));
  return std::move(*this);
}

std::string OpError::to_json_text() const {
  // The text is put together by hand to fix the member order, which an object value would sort.
  // The words are plain letters and underscores and need no escaping; the message is wrapped in a
  // Value to get its quotes and escapes.
  constexpr auto lossy = json::Value::error_handler_t::replace;
  std::string out = "{\"code\":\"";
  out.append(to_word(code_));
  out.append("\",\"message\":");
  out.append(json::Value(message_).dump(-1, ' ', false, lossy));
  if (detail_) {
    out.append(",\"detail\":");
    out.append(detail_->dump(-1, ' ', false, lossy));
  }
  out.push_back('}');
  return out;
}

void OpError::to_value(json::Value& out) const {
  out = json::Value::object();
  out["code"] = std::string(to_word(code_));
  out["message"] = message_;
  if (detail_) out["detail"] = *detail_;
}

bool operator==(const OpError& a, const OpError& b) {
  if (a.code_ != b.code_ || a.message_ != b.message_) return false;
  // Past this line both pointers are set. A detail that holds JSON null is not equal to no detail.
  if (!a.detail_ || !b.detail_) return !a.detail_ && !b.detail_;
  return *a.detail_ == *b.detail_;
}

}  // namespace kavrel::ops
