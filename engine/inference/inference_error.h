#pragma once
// The error of the engines that run a model on ONNX Runtime (the on-device
// translator among them). Each case but ModelNotLoaded carries a text; text()
// gives the display form.

#include <cstdint>
#include <string>
#include <utility>

namespace kavrel::inference {

struct InferenceError {
  enum class Kind : std::uint8_t {
    ModelNotLoaded,
    ModelLoadFailed,
    TokenizationFailed,
    InferenceFailed,
    DecodingFailed,
    UnsupportedLanguage,
    ConfigurationError,
  };
  Kind kind;
  std::string detail;  // empty for ModelNotLoaded

  InferenceError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}

  static InferenceError model_not_loaded() { return {Kind::ModelNotLoaded}; }
  static InferenceError model_load_failed(std::string d) { return {Kind::ModelLoadFailed, std::move(d)}; }
  static InferenceError tokenization_failed(std::string d) { return {Kind::TokenizationFailed, std::move(d)}; }
  static InferenceError inference_failed(std::string d) { return {Kind::InferenceFailed, std::move(d)}; }
  static InferenceError decoding_failed(std::string d) { return {Kind::DecodingFailed, std::move(d)}; }
  static InferenceError unsupported_language(std::string d) { return {Kind::UnsupportedLanguage, std::move(d)}; }
  static InferenceError configuration_error(std::string d) { return {Kind::ConfigurationError, std::move(d)}; }

  // "Model not loaded", "Model load failed: {detail}", "Tokenization failed: {detail}",
  // "ONNX inference failed: {detail}", "Decoding failed: {detail}",
  // "Unsupported language: {detail}", "Configuration error: {detail}".
  std::string text() const;
  friend bool operator==(const InferenceError&, const InferenceError&) = default;
};

}  // namespace kavrel::inference
