#pragma once
// The GPU golden validation helper mode. (The verdict texts and file digests
// the GPU validation cache uses are in engine/inference/gpu/gpu_validation.h.)
//
//   <exe> --gpu-golden-validate <token> <offline|streaming|fc> <encoder>
//         <decoder> <joiner> <tokens> <wav> [expect]
//
// Builds a recognizer on the GPU execution provider, decodes the recording
// and prints {"delta_vram_mib":..,"decode_ms":..,"text":".."}. Exit codes: 0
// text decoded; 2 usage, refusal or unreadable recording; 3 no recognizer or
// an empty text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inference/helper_process/path_confinement.h"

namespace kavrel::inference::helper_process {

struct HelperContext;

inline constexpr std::string_view kGoldenValidateMode = "--gpu-golden-validate";

enum class GoldenKind { streaming, fast_conformer, offline };
// "streaming" and "fc" ignoring ASCII case; anything else is offline.
GoldenKind parse_golden_kind(std::string_view kind);

struct GoldenModel {
  std::string encoder, decoder, joiner, tokens;  // a Fast Conformer uses `encoder` as its model
  std::string provider = "directml";
  std::string decoding_method = "greedy_search";
  std::int32_t sample_rate = 16000;  // the recording's
};

// Audio as the mode decodes it: one channel of floats in -1..1.
struct MonoAudio {
  std::int32_t sample_rate = 0;
  std::vector<float> samples;
};

// A RIFF/WAVE file of 8/16/24/32-bit integer or 32-bit float samples; frames
// of several channels are averaged into one sample.
std::expected<MonoAudio, std::string> read_wav(const std::filesystem::path& file);

// The streaming recognizer's stream, step by step.
class StreamingDecoder {
 public:
  virtual ~StreamingDecoder() = default;
  virtual void reset() = 0;
  virtual void accept(std::int32_t sample_rate, std::span<const float> chunk) = 0;
  virtual bool ready() = 0;
  virtual void decode() = 0;
  virtual void input_finished() = 0;
  virtual std::string text() = 0;
};

// Feeds 100 ms chunks, decoding while ready after each, then finishes the
// input and decodes the rest. A sample rate below 10 (no whole chunk) is a
// programming error: std::invalid_argument("chunk size must be non-zero").
std::string decode_streaming_sample(StreamingDecoder& decoder, std::int32_t sample_rate,
                                    std::span<const float> samples);

class GoldenRecognizer {
 public:
  virtual ~GoldenRecognizer() = default;
  // The text of the whole recording.
  virtual std::string decode(std::int32_t sample_rate, std::span<const float> samples) = 0;
};

// Builds the mode's recognizers; the recognition domain gives the real ones
// (engine/asr/recognizers/golden_recognizers.h), tests scripted ones.
class GoldenRecognizers {
 public:
  virtual ~GoldenRecognizers() = default;
  virtual std::expected<std::unique_ptr<GoldenRecognizer>, std::string> build(GoldenKind kind,
                                                                             const GoldenModel& model) = 0;
};

// The mode: the arguments after the token; returns the exit code.
std::int32_t golden_validate(std::span<const std::string> args, HelperContext& context);

// The path of `name` in the running executable's folder when it exists there.
std::optional<std::filesystem::path> exe_sibling(std::string_view name);
// The same in a given folder (empty folder: none).
std::optional<std::filesystem::path> sibling_in(const std::filesystem::path& dir, std::string_view name);

}  // namespace kavrel::inference::helper_process
