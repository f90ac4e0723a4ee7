/*
 * Turns an InferenceError into its display text by switching on the kind and appending the detail,
 * which ModelNotLoaded leaves out.
 */
#include "engine/inference/inference_error.h"

namespace kavrel::inference {

std::string InferenceError::text() const {
  switch (kind) {
    case Kind::ModelNotLoaded: return "Model not loaded";
    case Kind::ModelLoadFailed: return "Model load failed: " + detail;
    case Kind::TokenizationFailed: return "Tokenization failed: " + detail;
    case Kind::InferenceFailed: return "ONNX inference failed: " + detail;
    case Kind::DecodingFailed: return "Decoding failed: " + detail;
    case Kind::UnsupportedLanguage: return "Unsupported language: " + detail;
    case Kind::ConfigurationError: break;
  }
  // ConfigurationError breaks to here, and so would a value outside the enum.
  return "Configuration error: " + detail;
}

}  // namespace kavrel::inference
