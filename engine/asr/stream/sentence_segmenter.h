#pragma once
// Sentence segmenters: given running recognised text, the byte offsets after
// which a sentence ends. Two kinds share one interface - SaT, a neural
// boundary model over subword tokens, and CT-Transformer, a punctuation model.
//
// This header holds the interface, the model search and the model-independent
// steps (thresholds, the 512-token windows, mapping token boundaries to byte
// offsets, aligning punctuated text with its input).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::inference {
struct SherpaRuntime;
}

namespace kavrel::asr::stream {

struct SplitPoint {
  std::uint64_t byte_offset = 0;  // a sentence ends after this many bytes; 1..text length
  float score = 0.0F;
  bool operator==(const SplitPoint&) const = default;
};

enum class SegmenterKind : std::uint8_t { ct_transformer = 0, sat = 1 };

struct SegmenterConfig {
  std::filesystem::path model_path;
  std::vector<std::filesystem::path> fallback_paths;
  std::optional<std::string> provider;
  std::optional<std::uint32_t> threads;
  SegmenterKind kind = SegmenterKind::sat;
};

// Safe to call from any thread; never fails (problems give an empty list).
class Segmenter {
 public:
  virtual ~Segmenter() = default;
  virtual std::vector<SplitPoint> segment(std::string_view text, std::optional<std::string_view> language) = 0;
};

// Where segmenter models are looked for: the resource store's root and, when
// found, the application bundle's Resources folder. Each gets "segmenters".
struct SegmenterRoots {
  std::filesystem::path resource_store;
  std::optional<std::filesystem::path> bundle_resources;
  // Maps a model directory to where it lives now; identity unless the
  // resource store moved it.
  std::function<std::filesystem::path(const std::filesystem::path&)> resolve_legacy_dir;
};

std::vector<std::filesystem::path> segmenter_search_roots(const SegmenterRoots& roots);
// The first search root that exists, else the first root, else "models/segmenters".
std::filesystem::path segmenter_primary_root(const SegmenterRoots& roots);
// "model.onnx" of each qualifying directory, in search order, without repeats.
std::vector<std::filesystem::path> segmenter_model_files(const SegmenterRoots& roots, SegmenterKind kind);
// True when the directory holds both "model.onnx" and "tokenizer.json".
bool segmenter_dir_complete(const std::filesystem::path& dir);
std::optional<SegmenterConfig> segmenter_config_for(const SegmenterRoots& roots, SegmenterKind kind,
                                                    std::optional<std::uint32_t> threads,
                                                    std::optional<std::string> provider);

// Loads the configured segmenter, or the error text of every attempt. The
// CT-Transformer kind runs on `sherpa`; without it that kind fails.
std::expected<std::unique_ptr<Segmenter>, std::string> create_segmenter(const SegmenterConfig& config,
                                                                        const inference::SherpaRuntime* sherpa = nullptr);

namespace sat {

inline constexpr std::size_t kWindow = 512;
inline constexpr std::size_t kStride = 448;
inline constexpr std::size_t kOverlap = 64;
inline constexpr std::size_t kMinPositionInLaterWindow = 32;

// The boundary logit threshold: -1.5 for languages written without spaces and
// for "ko", -1.0 otherwise.
float threshold_for(std::optional<std::string_view> language);

struct Boundary {
  std::size_t token = 0;
  float logit = 0.0F;
};

// Runs `infer` over [begin, end) token windows and returns the boundaries in
// token order. `infer` returns boundaries relative to its window (none counts
// as an empty list).
using WindowInfer = std::function<std::optional<std::vector<Boundary>>(std::size_t begin, std::size_t end)>;
std::vector<Boundary> collect_boundaries(std::size_t token_count, const WindowInfer& infer);

// Byte offsets after the boundary tokens: the token's end offset, kept when it
// lies in 1..text length on a character boundary.
std::vector<SplitPoint> to_split_points(std::string_view text,
                                        const std::vector<std::pair<std::size_t, std::size_t>>& token_offsets,
                                        const std::vector<Boundary>& boundaries);

}  // namespace sat

// True when the text holds a character that is not Unicode white space
// (invalid bytes count as characters).
bool has_non_whitespace(std::string_view text);

// Split points of `input` at the sentence marks a punctuation model put into
// `punctuated` (score 0.9 each).
std::vector<SplitPoint> align_punctuation(std::string_view input, std::string_view punctuated);

}  // namespace kavrel::asr::stream
