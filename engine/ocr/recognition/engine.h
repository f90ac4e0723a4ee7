#pragma once
// The OCR engine's detection stage and what recognition shares with it: the
// model session opener (provider ladder, load census, the detection-on-CPU
// flag), the tensor filler, the text detector, and the step that turns
// detected boxes and their texts into reading-order lines.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/inference/gpu/providers.h"
#include "engine/inference/ort/session.h"
#include "engine/ocr/recognition/geometry.h"
#include "engine/ocr/text/ocr_text.h"
#include "engine/ocr/models/profile.h"

namespace kavrel::ocr {

namespace engine {

inline constexpr std::string_view kDetectionLabel = "ocr-paddle:det";
inline constexpr std::string_view kRecognitionLabelPrefix = "ocr-paddle:rec:";
inline constexpr std::string_view kNotReady = "ONNX Runtime not initialized yet \u2014 please wait for startup to complete";
inline constexpr std::array<float, 3> kDetectionMean{0.485F, 0.456F, 0.406F};
inline constexpr std::array<float, 3> kDetectionStd{0.229F, 0.224F, 0.225F};
inline constexpr int kDefaultIntraOpThreads = 4;

// The calling thread's CPU-only override: while set (at least 1), every session this thread opens
// is a CPU session with that many intra-op threads. Unset by default.
std::optional<int> cpu_only_threads();
void set_cpu_only_threads(std::optional<int> threads);

// Sets the override for the life of the scope and restores the previous value.
class CpuOnlyScope {
 public:
  explicit CpuOnlyScope(int threads);
  ~CpuOnlyScope();
  CpuOnlyScope(const CpuOnlyScope&) = delete;
  CpuOnlyScope& operator=(const CpuOnlyScope&) = delete;

 private:
  std::optional<int> previous_;
};

// Whether the last normal open of the detection model landed on the CPU; false at start.
bool detection_on_cpu();

// A session of one OCR model file. Labels: kDetectionLabel, or kRecognitionLabelPrefix and a
// suffix. Errors: kNotReady; "Load {path}: {error}"; the runtime's own text when the CPU session
// options or the thread count cannot be set. A DirectML attempt that fails is logged as a
// warning and the CPU is tried next.
std::expected<std::unique_ptr<inference::Session>, std::string> open_session(const std::filesystem::path& model,
                                                                           std::string_view label);

// The census entry of one load: label, provider in lower case, "Fp32", "ort", path and whole
// milliseconds since `start`.
void record_model_load(std::string_view label, const std::filesystem::path& model,
                       inference::providers::Picked picked, std::chrono::steady_clock::time_point start);

// Writes `image`, drawn at width x height (resized with the linear filter when its size differs),
// into slot `slot` of the [N, C, H, W] float tensor: channel 0 blue, 1 green, 2 red, each
// (byte / 255 - mean) / std. Other cells keep their values. The caller keeps slot < N, C >= 3,
// height <= H and width <= W; a call that breaks them, or an image that cannot be read, writes
// nothing and returns false.
bool fill_tensor(std::span<float> tensor, std::span<const std::int64_t> shape, std::size_t slot,
                 const RgbView& image, std::uint32_t width, std::uint32_t height, const std::array<float, 3>& mean,
                 const std::array<float, 3>& std);

// The first output of one run, read where the runtime put it (its memory arena, which keeps the
// block for the next run) instead of copied out: a box's recognition output runs to tens of MB,
// and a copy of it is a fresh block the allocator maps and unmaps on every read. `values` is valid
// while `held` is.
struct OutputInPlace {
  inference::Value held;
  std::vector<std::int64_t> shape;
  std::span<const float> values;  // empty unless the output is a float tensor
  bool is_float = false;
};
// One run of `session` on one float input, its first output named `output`; the runtime's error
// text when the run fails.
std::expected<OutputInPlace, std::string> run_in_place(inference::Session& session, const char* input,
                                                       const inference::TensorRef& tensor, const char* output);

// Pairs quads and (text, confidence) by position, keeps the pairs with a non-blank text and a
// confidence of at least 0.5, and joins them into lines in reading order.
AssembledText assemble_lines(const std::vector<Quad>& quads,
                             const std::vector<std::pair<std::string, float>>& texts);

}  // namespace engine

// Finds the text regions of an image with a detection model that outputs a per-pixel text
// probability map.
class TextDetector {
 public:
  // Opens the model under the label "ocr-paddle:det". A model whose first output is declared with
  // a rank other than 4 is not a detection model: "Not a text detection model: {path} (its output
  // has {n} dimensions)".
  static std::expected<TextDetector, std::string> load(const std::filesystem::path& model,
                                                       const DetectionProfile& profile);

  // Regions as quads in pixels of `image`. Errors: the image's size check, "Detection input
  // missing", "Det input: {error}", "Det run: {error}", "Det output: {error}", "Det output:
  // expected [1, 1, H, W], got {shape}". A call that fails keeps nothing; the detector stays usable.
  std::expected<std::vector<Quad>, std::string> detect(const RgbView& image) const;

  const DetectionProfile& profile() const { return profile_; }

 private:
  TextDetector(std::unique_ptr<inference::Session> session, const DetectionProfile& profile);
  std::unique_ptr<inference::Session> session_;
  DetectionProfile profile_;  // thresh, box_thresh, unclip_ratio; fixed at creation
};

namespace engine {
// The regions of one probability map (map_width x map_height, row-major) of a tile cut at
// cut_width x cut_height and fed at fed_width x fed_height, in pixels of the cut, in contour order,
// with the profile's thresholds and unclip ratio.
std::vector<ScoredQuad> map_regions(std::span<const float> map, std::uint32_t map_width, std::uint32_t map_height,
                                    std::uint32_t fed_width, std::uint32_t fed_height, std::uint32_t cut_width,
                                    std::uint32_t cut_height, const DetectionProfile& profile);
// The size a tile of cut_width x cut_height is fed at: each side rounded to a multiple of 32, at least 32.
std::pair<std::uint32_t, std::uint32_t> detection_input_size(std::uint32_t cut_width, std::uint32_t cut_height);
// The text of a shape, "[1, 2, 40, 64]".
std::string shape_text(std::span<const std::int64_t> shape);
}  // namespace engine

}  // namespace kavrel::ocr
