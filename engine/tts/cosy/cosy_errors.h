#pragma once
// The errors of the voice synthesis engine. Every failure of a synthesis run is
// one CosyError whose kind names the failing stage and carries that stage's own
// error. Their texts are what the engine's log lines and the synthesis
// service's last-error text show, so each prefix is fixed:
//
//   CosyError            "lm: " | "acoustic: " | "voiceprint: " | "audio: "
//   LmError              LlamaError's own text | "io: " | "tokenizer: " | text | "remote LM: "
//   AcousticError        "ort: " | text
//   VoiceprintError      "ort: " | VoiceprintFileError's text | "io: " | text
//   VoiceprintFileError  "io: " | text
//
// Nested errors are written in place after their prefix, with nothing between.
// Each type is built implicitly from the error it carries, so stage code passes
// failures upwards unchanged.

#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "engine/inference/llama/llama_error.h"

namespace kavrel::tts::cosy {

// An I/O failure: the platform's text for it.
struct IoError {
  std::string text;
  static IoError from(const std::error_code& code) { return {code.message()}; }
};

class VoiceprintFileError {
 public:
  enum class Kind { Io, Message };
  VoiceprintFileError(IoError io) : kind_(Kind::Io), text_(std::move(io.text)) {}  // NOLINT(google-explicit-constructor)
  static VoiceprintFileError message(std::string text) { return {Kind::Message, std::move(text)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The carried text without its prefix.
  [[nodiscard]] const std::string& detail() const noexcept { return text_; }
  [[nodiscard]] std::string text() const;

 private:
  VoiceprintFileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class AcousticError {
 public:
  enum class Kind { Ort, Message };
  // ONNX Runtime's own message.
  static AcousticError ort(std::string text) { return {Kind::Ort, std::move(text)}; }
  static AcousticError message(std::string text) { return {Kind::Message, std::move(text)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return text_; }
  [[nodiscard]] std::string text() const;

 private:
  AcousticError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class VoiceprintError {
 public:
  enum class Kind { Ort, File, Io, Message };
  VoiceprintError(VoiceprintFileError file) : value_(std::move(file)) {}  // NOLINT(google-explicit-constructor)
  VoiceprintError(IoError io) : value_(Tagged{Kind::Io, std::move(io.text)}) {}  // NOLINT(google-explicit-constructor)
  static VoiceprintError ort(std::string text) { return VoiceprintError{Tagged{Kind::Ort, std::move(text)}}; }
  static VoiceprintError message(std::string text) { return VoiceprintError{Tagged{Kind::Message, std::move(text)}}; }

  [[nodiscard]] Kind kind() const noexcept;
  // The file error of a File kind; null for the others.
  [[nodiscard]] const VoiceprintFileError* file() const noexcept { return std::get_if<VoiceprintFileError>(&value_); }
  [[nodiscard]] std::string text() const;

 private:
  struct Tagged {
    Kind kind;
    std::string text;
  };
  explicit VoiceprintError(Tagged tagged) : value_(std::move(tagged)) {}
  std::variant<Tagged, VoiceprintFileError> value_;
};

class LmError {
 public:
  using LlamaError = inference::llama::LlamaError;
  enum class Kind { Library, Io, Tokenizer, Message, Remote };
  LmError(LlamaError library) : value_(std::move(library)) {}  // NOLINT(google-explicit-constructor)
  LmError(IoError io) : value_(Tagged{Kind::Io, std::move(io.text)}) {}  // NOLINT(google-explicit-constructor)
  static LmError tokenizer(std::string text) { return LmError{Tagged{Kind::Tokenizer, std::move(text)}}; }
  static LmError message(std::string text) { return LmError{Tagged{Kind::Message, std::move(text)}}; }
  // A failure of the language model running on a gateway node.
  static LmError remote(std::string text) { return LmError{Tagged{Kind::Remote, std::move(text)}}; }

  [[nodiscard]] Kind kind() const noexcept;
  [[nodiscard]] const LlamaError* library() const noexcept { return std::get_if<LlamaError>(&value_); }
  [[nodiscard]] std::string text() const;

 private:
  struct Tagged {
    Kind kind;
    std::string text;
  };
  explicit LmError(Tagged tagged) : value_(std::move(tagged)) {}
  std::variant<Tagged, LlamaError> value_;
};

class CosyError {
 public:
  enum class Kind { Lm, Acoustic, Voiceprint, Audio };
  CosyError(LmError lm) : value_(std::move(lm)) {}                      // NOLINT(google-explicit-constructor)
  CosyError(AcousticError acoustic) : value_(std::move(acoustic)) {}    // NOLINT(google-explicit-constructor)
  CosyError(VoiceprintError voiceprint) : value_(std::move(voiceprint)) {}  // NOLINT(google-explicit-constructor)
  // The llama.cpp binding error reaches the engine through the language-model stage.
  CosyError(inference::llama::LlamaError library) : value_(LmError{std::move(library)}) {}  // NOLINT
  CosyError(VoiceprintFileError file) : value_(VoiceprintError{std::move(file)}) {}  // NOLINT
  // A failure of the audio itself (reading or checking samples).
  static CosyError audio(std::string text) { return CosyError{Audio{std::move(text)}}; }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] const LmError* lm() const noexcept { return std::get_if<LmError>(&value_); }
  [[nodiscard]] const AcousticError* acoustic() const noexcept { return std::get_if<AcousticError>(&value_); }
  [[nodiscard]] const VoiceprintError* voiceprint() const noexcept { return std::get_if<VoiceprintError>(&value_); }
  [[nodiscard]] std::string text() const;

 private:
  struct Audio {
    std::string text;
  };
  explicit CosyError(Audio audio) : value_(std::move(audio)) {}
  // In the order of Kind.
  std::variant<LmError, AcousticError, VoiceprintError, Audio> value_;
};

}  // namespace kavrel::tts::cosy
