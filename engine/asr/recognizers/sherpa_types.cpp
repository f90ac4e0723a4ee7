/*
 * Translates between the enums, numeric codes and display texts that the local recognizers share.
 * Provider and precision travel as plain bytes: a name or file path becomes a code on the way in,
 * and the code becomes a label again on the way out. Unknown input gives a usable default rather
 * than an error.
 */
#include "engine/asr/recognizers/sherpa_types.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "engine/models/model_files.h"

namespace kavrel::asr {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out{text};
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string_view family_name(ModelFamily family) noexcept {
  switch (family) {
    case ModelFamily::Paraformer: return "Paraformer";
    case ModelFamily::StreamingParaformer: return "StreamingParaformer";
    case ModelFamily::SenseVoice: return "SenseVoice";
    case ModelFamily::Zipformer: return "Zipformer";
    case ModelFamily::Transducer: return "Transducer";
    case ModelFamily::FastConformer: return "FastConformer";
    case ModelFamily::FastConformerTransducer: return "FastConformerTransducer";
    case ModelFamily::Whisper: return "Whisper";
  }
  // Reached only by a value cast from outside the enum. The switch has no default, so compilers
  // can warn when a new family lacks a name.
  return "Paraformer";
}

std::string_view provider_name(std::uint8_t index) noexcept {
  // The position is the provider code, so the order must match SherpaProvider and provider_index:
  // "DML" gives 2, which reads back as "directml".
  static constexpr std::array<std::string_view, 5> kNames{"cpu", "cuda", "directml", "coreml", "auto"};
  return index < kNames.size() ? kNames[index] : kNames[0];
}

std::uint8_t provider_index(std::string_view name) noexcept {
  const std::string n = lower_ascii(name);
  if (n == "cuda") return 1;
  if (n == "directml" || n == "dml") return 2;
  if (n == "coreml") return 3;
  if (n == "auto") return 4;
  return 0;
}

std::uint8_t precision_of_path(std::string_view path) noexcept {
  // The file-name rule of the model files, as the numeric code of the recognizers.
  switch (models::precision_of_path(std::filesystem::path{path})) {
    case models::WeightPrecision::int8: return 0;
    case models::WeightPrecision::fp16: return 1;
    case models::WeightPrecision::fp32: break;
  }
  return 2;
}

std::string_view precision_label(std::uint8_t precision) noexcept {
  switch (precision) {
    case 0: return "Int8";
    case 1: return "Fp16";
    default: return "Fp32";
  }
}

std::string SherpaError::text() const {
  switch (kind) {
    case Kind::InitializationFailed: return "Failed to initialize recognizer: " + message;
    case Kind::RecognitionFailed: return "Recognition failed: " + message;
    case Kind::ModelNotFound: return "Model files not found: " + message;
    case Kind::UnsupportedModel: return "Unsupported model type: " + message;
    case Kind::GpuInitFailed: return "GPU initialization failed: " + message;
  }
  return message;
}

}  // namespace kavrel::asr
