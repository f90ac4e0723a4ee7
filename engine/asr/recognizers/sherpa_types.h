#pragma once
// Small shared types of the local recognizers: the model family, the provider
// and precision bytes, and the recognizer error with its display texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::asr {

enum class ModelFamily : std::uint8_t {
  Paraformer = 0,
  StreamingParaformer = 1,
  SenseVoice = 2,
  Zipformer = 3,
  Transducer = 4,
  FastConformer = 5,
  FastConformerTransducer = 6,
  Whisper = 7,
};
std::string_view family_name(ModelFamily family) noexcept;

// Execution provider index: 0 cpu, 1 cuda, 2 directml, 3 coreml, 4 auto.
enum class SherpaProvider : std::uint8_t { Cpu = 0, Cuda = 1, DirectMl = 2, CoreMl = 3, Auto = 4 };
std::string_view provider_name(std::uint8_t index) noexcept;  // index > 4 reads as "cpu"
// Case-insensitive: "cuda" 1, "directml"/"dml" 2, "coreml" 3, "auto" 4, anything else 0.
std::uint8_t provider_index(std::string_view name) noexcept;

// Precision of a model file, from its name: 0 Int8, 1 Fp16, 2 Fp32.
std::uint8_t precision_of_path(std::string_view path) noexcept;
std::string_view precision_label(std::uint8_t precision) noexcept;  // "Int8", "Fp16", "Fp32"

struct SherpaError {
  enum class Kind : std::uint8_t { InitializationFailed, RecognitionFailed, ModelNotFound, UnsupportedModel, GpuInitFailed };
  Kind kind;
  std::string message;  // for UnsupportedModel: the family name

  static SherpaError init_failed(std::string m) { return {Kind::InitializationFailed, std::move(m)}; }
  static SherpaError unsupported(ModelFamily f) { return {Kind::UnsupportedModel, std::string{family_name(f)}}; }
  std::string text() const;
};

}  // namespace kavrel::asr
