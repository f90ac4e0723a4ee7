#include "engine/models/model_error.h"

namespace kavrel::models {
namespace {

// "[1, 2, 3]"
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    out += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  }
  return out + "]";
}

}  // namespace

std::string to_string(const ModelError& e) {
  using K = ModelError::Kind;
  switch (e.kind) {
    case K::not_loaded:
      return "Model not loaded";
    case K::load_failed:
      return "Model load failed: " + e.text;
    case K::tokenization:
      return "Tokenization failed: " + e.text;
    case K::inference:
      return "ONNX inference failed: " + e.text;
    case K::decoding:
      return "Decoding failed: " + e.text;
    case K::unsupported_language:
      return "Unsupported language: " + e.text;
    case K::configuration:
      return "Configuration error: " + e.text;
  }
  return "Model error";
}

std::string to_string(const AsrModelError& e) {
  using K = AsrModelError::Kind;
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (e.kind) {
    case K::model_file_not_found:
      return "Model file not found: " + e.path;
    case K::load_failed:
      return "Failed to load model: " + e.text;
    case K::verification_failed:
      return "Model verification failed: expected SHA256 " + e.text + ", got " + e.actual_digest;
    case K::not_initialised:
      return "Model not loaded. Call initialize() first";
    case K::loading:
      return "Model is currently loading";
    case K::inference:
      return "ONNX inference failed: " + e.text;
    case K::input_shape:
      return "Input shape mismatch: expected " + shape_text(e.expected_shape) + ", got " + shape_text(e.actual_shape);
    case K::output_shape:
      return "Output shape mismatch: expected " + n(e.expected) + " dimensions, got " + n(e.actual);
    case K::audio_too_short:
      return "Audio too short: minimum " + n(e.expected) + " samples required, got " + n(e.actual);
    case K::audio_too_long:
      return "Audio too long: maximum " + n(e.expected) + " samples allowed, got " + n(e.actual);
    case K::resampling:
      return "Resampling failed: " + e.text;
    case K::spectrogram:
      return "Mel-spectrogram computation failed: " + e.text;
    case K::invalid_sample_rate:
      return "Invalid sample rate: " + n(e.actual) + "Hz (must be > 0)";
    case K::gpu_initialisation:
      return "GPU initialization failed: " + e.text;
    case K::no_device:
      return "No compatible device available";
    case K::device_switch:
      return "Failed to switch device: " + e.text;
    case K::download_failed:
      return "Failed to download model from " + e.path + ": " + e.text;
    case K::network_unavailable:
      return "Network unavailable";
    case K::download_interrupted:
      return "Download interrupted at " + n(e.expected) + "/" + n(e.actual) + " bytes";
    case K::invalid_configuration:
      return "Invalid configuration: " + e.text;
    case K::embedding_dimension:
      return "Embedding dimension mismatch: config specifies " + n(e.expected) + ", model outputs " + n(e.actual);
    case K::io:
      return "I/O error for " + e.path + ": " + e.text;
  }
  return "Model error";
}

std::string to_string(DecodePlacement placement) {
  return placement == DecodePlacement::cloud ? "Cloud" : "Local";
}

std::string to_string(RecognizerKind kind) {
  return kind == RecognizerKind::offline ? "Offline" : "Streaming";
}

}  // namespace kavrel::models
