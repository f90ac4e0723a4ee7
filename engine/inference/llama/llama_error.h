#pragma once
// The error of the llama.cpp and multimodal bindings: a kind and its message.
// Shown as the kind's fixed prefix followed by the message.

#include <expected>
#include <string>
#include <string_view>

namespace kavrel::inference::llama {

class LlamaError {
 public:
  enum class Kind { RuntimeNotFound, SymbolMissing, CallFailed };

  static LlamaError runtime_not_found(std::string message) { return {Kind::RuntimeNotFound, std::move(message)}; }
  static LlamaError symbol_missing(std::string message) { return {Kind::SymbolMissing, std::move(message)}; }
  static LlamaError call_failed(std::string message) { return {Kind::CallFailed, std::move(message)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // "llama.cpp runtime not found: ", "llama.cpp symbol missing: " or
  // "llama.cpp call failed: ", then the message.
  [[nodiscard]] std::string text() const;

  static std::string_view prefix(Kind kind) noexcept;

 private:
  LlamaError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using LlamaResult = std::expected<T, LlamaError>;

}  // namespace kavrel::inference::llama
