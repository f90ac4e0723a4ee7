#pragma once
// The error every failing operation of the local Qwen3-ASR recognition reports.

#include <cstdint>
#include <string>
#include <utility>

namespace kavrel::asr::qwen {

class QwenError {
 public:
  // The model or backend is not available yet; the running recognizer failed; a request this
  // machine or configuration cannot serve; a failure on the machine's side of a cloud route.
  enum class Kind : std::uint8_t { NotReady, Runtime, Unsupported, LocalSide };

  QwenError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static QwenError not_ready(std::string message) { return {Kind::NotReady, std::move(message)}; }
  static QwenError runtime(std::string message) { return {Kind::Runtime, std::move(message)}; }
  static QwenError unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
  static QwenError local_side(std::string message) { return {Kind::LocalSide, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The shown text: the kind's fixed prefix followed by the message, nothing added.
  std::string fmt() const;

  bool operator==(const QwenError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// The fixed prefix a kind is shown with, trailing blank included.
const char* prefix(QwenError::Kind kind);

}  // namespace kavrel::asr::qwen
