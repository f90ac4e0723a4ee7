#pragma once
// The recognition stage of the OCR engine: detected regions cut out of the
// image as upright crops, and each crop read by a recognition model with a
// CTC output over a character dictionary. Recognised text never goes to the
// log.

#include <cstddef>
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

#include "engine/inference/ort/session.h"
#include "engine/ocr/recognition/geometry.h"
#include "engine/ocr/recognition/image.h"
#include "engine/ocr/models/profile.h"

namespace kavrel::ocr {

// One emitted character: its dictionary entry, where it stands as fractions of the crop's drawn
// width, and its probability.
struct CharSpan {
  std::string text;
  float start = 0;
  float end = 0;
  float probability = 0;
  bool operator==(const CharSpan&) const = default;
};

struct RecognizedText {
  std::string text;
  std::vector<CharSpan> chars;
  std::vector<float> soft_spaces;  // likely word gaps the model left blank, as fractions of the width
  float confidence = 0;            // mean of the characters' probabilities, 0 without any
};

namespace engine {

inline constexpr std::size_t kRecognitionBatchSize = 16;
// The most columns (crops x padded width) one run takes. On the CPU a batch costs more per crop the
// larger it grows (twice as much for 16 crops 320 wide as for one), so only narrow crops share a run.
inline constexpr std::uint64_t kRecognitionBatchColumns = 640;
inline constexpr std::uint64_t kMaxDictionaryBytes = std::uint64_t{16} << 20;

// The margin a region is cut with, as a share of its thickness (its shorter side). Detected boxes
// hug the glyphs; cut that tightly, a line is magnified so much on its way to the model's input
// height that the recogniser reads the gaps between words as nothing and glues the words together.
// A wider margin shrinks the letters instead, until doubled letters run into one; and every
// margin reaches into close neighbouring lines, which clear_neighbour_lines takes out again.
inline constexpr float kCropMargin = 0.18F;

// A line read with less confidence than this (the automatic screen OCR's default floor for a
// line it shows) is read a second time from a crop cut with kSecondLookMargin and its levels
// stretched (stretch_levels); the more confident of the two reads is kept.
inline constexpr float kSecondLookBelow = 0.85F;
inline constexpr float kSecondLookMargin = 0.35F;

// A line box more than this many times as thick as the typical line read with it is loose: the
// detector let it reach into the gap to a neighbouring line. Cut with the margin as it is, its
// letters come out smaller than the others' on their way to the model's height, and small serif
// letters lose their thin strokes (an "i" or a "t" goes missing while the read stays confident).
inline constexpr float kLooseLine = 1.1F;

// The thickness (shorter side) that the lines among `quads` share: the median over the quads at
// least twice as long as thick, when there are at least three of them; none otherwise.
std::optional<float> typical_line_thickness(const std::vector<Quad>& quads);

// One upright crop per quad, in quad order: the quad grown by `margin` times its shorter side on
// every side and held inside the image, then its perspective cut (black where the source has no
// whole 2 x 2 neighbourhood), or the axis-aligned cut when the corners admit no transform; with a
// margin, the neighbouring lines that reach into a crop are cleared (clear_neighbour_lines), and
// given the typical thickness of the lines read together (typical_line_thickness), a loose line's
// crop (kLooseLine) is brought down towards that thickness with its margin by trim_quiet_rows;
// crops at least 1.5 times as high as wide are turned a quarter counter-clockwise. Never fails.
std::vector<RgbBitmap> crop_boxes(const RgbView& image, const std::vector<Quad>& quads,
                                  float margin = kCropMargin, std::optional<float> typical_thickness = std::nullopt);

// In a line crop (at least 8 rows, at least twice as wide as high), drops rows from its top and
// bottom edges, each time the quieter of the two edge rows (the top one of equally quiet ones),
// while the crop has more than `rows` rows (and more than 8) and that row is quiet: its activity
// (the sum of the luminance steps along it) below 15 % of the busiest row's of the middle third.
// Rows that hold letters are never dropped, so the crop may stay higher than `rows`.
void trim_quiet_rows(RgbBitmap& crop, std::uint32_t rows);

// In a line crop (at least 8 rows, at least twice as wide as high), paints the rows beyond the gap
// to the line above and the line below in the gap row's mean colour, so that the recogniser sees
// one line. The line is the band of rows around the busiest row of the middle third that keep at
// least 15 % of its activity (the sum of the luminance steps along the row); a gap is the quietest
// row between that band and the crop's edge, the nearest to the band of equally quiet ones. Rows
// beyond a gap are painted only when one of them is as busy as the band's edge, that is when
// another line reaches into the crop. The size never changes.
void clear_neighbour_lines(RgbBitmap& crop);

// Maps the crop's bytes so that its darkest becomes 0 and its brightest 255, the same map for the
// three channels (colours keep their hue); a crop whose bytes span fewer than 8 steps is left as
// it is. Letters that barely stand out from what is behind them get the whole range.
void stretch_levels(RgbBitmap& crop);

// The width a crop is drawn at: ceil(height * crop width * stretch_percent / (crop height * 100)),
// within [1, max_width].
std::uint32_t drawn_width(std::uint32_t crop_width, std::uint32_t crop_height, std::uint32_t height,
                          std::uint32_t max_width, std::uint32_t stretch_percent = 100);

// A plain-text dictionary: one entry per line ("\n" or "\r\n"; an empty line is an entry, a final
// line break adds none), then " ". Errors: "Dict read: {reason}".
std::expected<std::vector<std::string>, std::string> read_dictionary_file(const std::filesystem::path& path);

// The profile of a model read with a plain-text dictionary: height 48, widths 16 to 1200.
RecognitionProfile dictionary_file_profile(std::vector<std::string> dictionary);

// Whether one time step's values are probabilities already (all within [-0.0001, 1.0001],
// summing to 1 within 0.05) rather than raw scores.
bool looks_like_probabilities(std::span<const float> step);

// Decodes one entry's T x C rows (greedy CTC, class 0 the blank) whose first `content` steps cover
// the crop. `space_classes` are the classes of " " entries.
RecognizedText decode_ctc(std::span<const float> rows, std::size_t steps, std::size_t classes, float content,
                          bool probabilities, std::span<const std::size_t> space_classes,
                          const std::vector<std::string>& dictionary);

}  // namespace engine

class TextRecognizer {
 public:
  enum class Known : std::uint8_t { unknown, yes, no };

  // Labels: "ocr-paddle:rec:" and the model file's stem ("unknown" without a file name).
  static std::expected<TextRecognizer, std::string> load(const std::filesystem::path& model,
                                                         const RecognitionProfile& profile);
  // The Cyrillic pack: its rec.yml text, which must describe the Cyrillic model. Label
  // "ocr-paddle:rec:cyrillic".
  static std::expected<TextRecognizer, std::string> load_cyrillic(const std::filesystem::path& model,
                                                                  std::string_view rec_yml);
  // A model with a plain-text dictionary (the Korean model). Label "ocr-paddle:rec:" and the model
  // folder's name ("pack" when it has no plain name).
  static std::expected<TextRecognizer, std::string> load_with_dictionary_file(const std::filesystem::path& model,
                                                                              const std::filesystem::path& dictionary);

  // One result per crop, in crop order. Crops are read in batches of up to 16 of similar width
  // (and at most kRecognitionBatchColumns columns);
  // a batch the model refuses is read again one crop at a time, and batching is not tried again.
  // Error: "OCR recognition failed for region {i}: {reason}".
  std::expected<std::vector<RecognizedText>, std::string> recognize(std::span<const RgbView> crops);
  std::expected<std::vector<RecognizedText>, std::string> recognize(const std::vector<RgbBitmap>& crops);
  std::expected<std::vector<std::pair<std::string, float>>, std::string> recognize_texts(
      std::span<const RgbView> crops);
  std::expected<std::vector<std::pair<std::string, float>>, std::string> recognize_texts(
      const std::vector<RgbBitmap>& crops);

  // One model run over `entries` (crop index, drawn width) at batch width `batch_width`; each crop
  // is drawn at its width x height with the Lanczos kernel.
  std::expected<std::vector<RecognizedText>, std::string> run_batch(
      std::span<const RgbView> crops, const std::vector<std::pair<std::size_t, std::uint32_t>>& entries,
      std::uint32_t batch_width);

  const std::string& label() const { return label_; }
  const std::vector<std::string>& dictionary() const { return dictionary_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t min_width() const { return min_width_; }
  std::uint32_t max_width() const { return max_width_; }
  std::uint32_t stretch_percent() const { return stretch_percent_; }
  const std::vector<std::size_t>& space_classes() const { return space_classes_; }
  Known outputs_are_probabilities() const { return probabilities_; }
  Known batching_works() const { return batching_; }

 private:
  TextRecognizer() = default;
  static std::expected<TextRecognizer, std::string> build(const std::filesystem::path& model,
                                                          const RecognitionProfile& profile, std::string label);
  std::unique_ptr<inference::Session> session_;
  std::string label_;
  std::vector<std::string> dictionary_;
  std::uint32_t height_ = 48;
  std::uint32_t min_width_ = 320;
  std::uint32_t max_width_ = 3200;
  std::uint32_t stretch_percent_ = 100;
  std::vector<std::size_t> space_classes_;
  Known probabilities_ = Known::unknown;
  Known batching_ = Known::unknown;
  // The last batch's input tensor, whose block the next batch reuses.
  std::vector<float> batch_input_;
};

}  // namespace kavrel::ocr
