#pragma once
// Error and kind values of the engine's model code, with the one display text
// each that logs and error texts print.

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::models {

// Error of the local translation model runtime (loading and translating).
struct ModelError {
  enum class Kind : std::uint8_t {
    not_loaded,
    load_failed,
    tokenization,
    inference,
    decoding,
    unsupported_language,
    configuration,
  };
  Kind kind = Kind::not_loaded;
  std::string text;  // unused for not_loaded
};
std::string to_string(const ModelError& error);

// Detailed error of the voice and audio models and of model downloads.
struct AsrModelError {
  enum class Kind : std::uint16_t {
    model_file_not_found,   // path
    load_failed,            // text
    verification_failed,    // expected, actual (digests)
    not_initialised,
    loading,
    inference,              // text
    input_shape,            // expected_shape, actual_shape
    output_shape,           // expected, actual (dimension counts)
    audio_too_short,        // expected = minimum, actual (samples)
    audio_too_long,         // expected = maximum, actual (samples)
    resampling,             // text
    spectrogram,            // text
    invalid_sample_rate,    // actual = rate
    gpu_initialisation,     // text
    no_device,
    device_switch,          // text
    download_failed,        // path = url, text
    network_unavailable,
    download_interrupted,   // expected = done, actual = total (bytes)
    invalid_configuration,  // text
    embedding_dimension,    // expected = configured, actual = produced
    io,                     // path, text = the I/O error
  };
  Kind kind = Kind::not_initialised;
  std::string path;  // file path, or the url of a failed download
  std::string text;  // message, or the expected digest of verification_failed
  std::string actual_digest;
  std::vector<std::int64_t> expected_shape;
  std::vector<std::int64_t> actual_shape;
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
};
std::string to_string(const AsrModelError& error);

// Where an utterance was decoded.
enum class DecodePlacement : std::uint8_t { local = 0, cloud = 1 };
std::string to_string(DecodePlacement placement);

// The kind of a recognizer or language model.
enum class RecognizerKind : std::uint8_t { streaming = 0, offline = 1 };
std::string to_string(RecognizerKind kind);

}  // namespace kavrel::models
