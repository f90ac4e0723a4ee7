#pragma once
// What the OCR models need besides their model files: the detector's three
// post-processing settings (det.yml) and the recogniser's dictionary and
// input sizes (rec.yml, or a plain dictionary file for the Korean model).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Node;
}

namespace kavrel::ocr {

// Post-processing of the text detector, read from det.yml.
struct DetectionProfile {
  float thresh = 0.3F;        // 0 to 1: probability above which a pixel is text
  float box_thresh = 0.6F;    // 0 to 1: mean probability a box must reach
  float unclip_ratio = 1.5F;  // 0.5 to 5: how far a box is grown
};

// What a recogniser needs besides its model file. Entry i of `dictionary` is the
// text of output class i + 1; class 0 is the CTC blank. " " is a space class.
struct RecognitionProfile {
  std::vector<std::string> dictionary;
  std::uint32_t height = 48;      // input height in pixels
  std::uint32_t min_width = 320;  // smallest input width of a batch
  std::uint32_t max_width = 3200; // largest width a crop is drawn at
  // How much wider than its own aspect a crop is drawn, in percent (100: at its aspect).
  std::uint32_t width_stretch_percent = 100;
};

// The stretch of the models whose profile rec.yml gives. They read a line in steps of a few
// columns each and write a doubled letter only when a blank step parts its two halves: drawn at
// its own aspect, a chat line's "gg", "ll" and "ss" often came out single and close words ran
// together. 15 % more columns keep them apart, for about as much more recognition time.
inline constexpr std::uint32_t kWidthStretchPercent = 115;

// Model names the metadata files must declare.
inline constexpr std::string_view kDetectionModelName = "PP-OCRv6_small_det";
inline constexpr std::string_view kRecognitionModelName = "PP-OCRv6_small_rec";
inline constexpr std::string_view kCyrillicModelName = "cyrillic_PP-OCRv5_mobile_rec";

namespace profile {

// Reads one YAML document and checks Global.model_name against `expected_name`.
// Errors: "OCR metadata <path>: <reason>" or "OCR metadata must describe <name>: <path>".
std::expected<YAML::Node, std::string> read_model_yaml(const std::filesystem::path& path,
                                                       std::string_view expected_name);

// The same checks on YAML text already in memory; `origin` names it in messages.
std::expected<YAML::Node, std::string> parse_model_yaml(std::string_view text, const std::string& origin,
                                                        std::string_view expected_name);

// det.yml of the main model set (model name kDetectionModelName).
std::expected<DetectionProfile, std::string> read_detection_profile(const std::filesystem::path& path);

// rec.yml of the main model (kRecognitionModelName) or of the Cyrillic pack (kCyrillicModelName).
std::expected<RecognitionProfile, std::string> read_recognition_profile(const std::filesystem::path& path,
                                                                        std::string_view expected_name);

// The same from rec.yml text already read (the Cyrillic pack loader hands over the text).
std::expected<RecognitionProfile, std::string> parse_recognition_profile(std::string_view text,
                                                                         const std::string& origin,
                                                                         std::string_view expected_name);

}  // namespace profile

namespace service {

// The recognition input shape in rec.yml: walking the preprocessing entries `ops` (a list) in
// order, the first "image_shape" under an entry's "RecResizeImg" whose value is a list (channels,
// height, width); none when no entry has one or `ops` is not a list. Tags are looked through.
std::optional<YAML::Node> rec_input_shape(const YAML::Node& ops);

}  // namespace service
}  // namespace kavrel::ocr
