// Reading the model descriptions det.yml and rec.yml into profiles.

#include "engine/ocr/models/profile.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "tests/support/common/temp_dir.h"

namespace kavrel::ocr {
namespace {

namespace fs = std::filesystem;

// Builds small YAML descriptions, hands them to the profile readers and compares either the values
// read or the exact refusal text. Two helpers assemble the text from a model name and
// ready-indented sections, the fixture puts it into a scratch folder, and a shared check compares
// refusals after filling in the file's path. The detection and recognition tests walk a table of
// cases, each holding its input beside the wanted value or error. The last two tests need no file:
// one parses text under a path that serves as a label, the other passes loaded YAML nodes straight
// to the shape lookup.
std::string det_yml(const std::string& post, const std::string& name = "PP-OCRv6_small_det") {
  // The name goes in unquoted, so a case can change its YAML type: "[PP-OCRv6_small_det]" becomes
  // a list and is refused although the text inside it is right.
  return "Global:\n  model_name: " + name + "\nPostProcess:\n" + post;
}

// Both sections are pasted as they are, so each must be indented by two spaces and end in a
// newline; otherwise "PostProcess:" would run into the last line of `pre`.
std::string rec_yml(const std::string& post, const std::string& pre, const std::string& name = "PP-OCRv6_small_rec") {
  return "Global:\n  model_name: " + name + "\nPreProcess:\n" + pre + "PostProcess:\n" + post;
}

// DecodeImage stands before RecResizeImg, so a reader that looked only at the first entry would
// find no shape.
const std::string kGoodPre =
    "  transform_ops:\n  - DecodeImage: {channel_first: false}\n  - RecResizeImg:\n      image_shape: [3, 48, 320]\n";
// The quotes make '1' a string token; a bare 7 is refused in a case below. Cases append further
// keys to this text, which works because it ends in a newline and they use the same indent.
const std::string kGoodPost = "  name: CTCLabelDecode\n  character_dict: [a, b, '1']\n";

// The refusal text, "<path>" standing for the file read.
template <class T>
void expect_refusal(const std::expected<T, std::string>& got, std::string want, const fs::path& file) {
  // `want` is a copy, so the case table keeps its placeholder. Texts without one are compared
  // unchanged.
  if (auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, file.string());
  // Leaves only this helper when it fails, which keeps error() from being read on a result that
  // holds a value; the calling loop goes on to its next case.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), want);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder.
class OcrProfileFiles : public ::testing::Test {
 protected:
  // The loops write the same name for each case and count on the new text replacing the old.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path file = dir_.path() / name;
    testing::write_file(file, text);
    return file;
  }
  testing::TempDir dir_ = *testing::TempDir::create("kavrel-ocr-profile-");
};

TEST_F(OcrProfileFiles, DetectionProfileValuesAndRefusals) {
  // Leaves out thresh so that each case can append its own value without a duplicate key.
  const std::string good = "  name: DBPostProcess\n  box_thresh: 0.6\n  unclip_ratio: 1.5\n";
  // The accepted rows pin the inclusive limits: 0 and 1 for both thresholds, 0.5 and 5 for
  // unclip_ratio. Just outside them, 1.01, -0.1, 0.4 and 5.5 are invalid. 1e39 is beyond the
  // largest float, about 3.4e38, so it is reported as missing and not as out of range.
  const struct {
    std::string yml;
    std::expected<DetectionProfile, std::string> want;
  } cases[] = {
      // An integer threshold is a number; bounds are included.
      {det_yml(good + "  thresh: 1\n"), DetectionProfile{1.0F, 0.6F, 1.5F}},
      {det_yml("  name: DBPostProcess\n  thresh: 0\n  box_thresh: 1.0\n  unclip_ratio: 5\n"),
       DetectionProfile{0.0F, 1.0F, 5.0F}},
      {det_yml("  name: DBPostProcess\n  thresh: 0.3\n  box_thresh: 0x0\n  unclip_ratio: !!float 0.5\n"),
       DetectionProfile{0.3F, 0.0F, 0.5F}},
      {det_yml(good + "  thresh: 0.3\n", "PP-OCRv4_det"), std::unexpected("OCR metadata must describe "
                                                                          "PP-OCRv6_small_det: <path>")},
      {"PostProcess: {name: DBPostProcess}\n", std::unexpected("OCR metadata must describe PP-OCRv6_small_det: <path>")},
      {det_yml("  name: DBPostProcess\n", "[PP-OCRv6_small_det]"),
       std::unexpected("OCR metadata must describe PP-OCRv6_small_det: <path>")},
      {det_yml("  name: DBPostProces\n  thresh: 0.3\n"), std::unexpected("Unsupported OCR detection decoder")},
      {"Global: {model_name: PP-OCRv6_small_det}\n", std::unexpected("Unsupported OCR detection decoder")},
      // Each key is checked in order; text, NaN and infinity count as missing.
      {det_yml("  name: DBPostProcess\n  box_thresh: .nan\n"), std::unexpected("Missing OCR detection thresh")},
      {det_yml("  name: DBPostProcess\n  thresh: 0.3\n  box_thresh: .nan\n  unclip_ratio: 1.5\n"),
       std::unexpected("Missing OCR detection box_thresh")},
      {det_yml("  name: DBPostProcess\n  thresh: '0.3'\n  box_thresh: 0.6\n  unclip_ratio: 1.5\n"),
       std::unexpected("Missing OCR detection thresh")},
      {det_yml("  name: DBPostProcess\n  thresh: 0.3\n  box_thresh: 0.6\n  unclip_ratio: 1e39\n"),
       std::unexpected("Missing OCR detection unclip_ratio")},
      {det_yml("  name: DBPostProcess\n  thresh: 0.3\n  box_thresh: 0.6\n  unclip_ratio: [1.5]\n"),
       std::unexpected("Missing OCR detection unclip_ratio")},
      // Out of range.
      {det_yml(good + "  thresh: 1.01\n"), std::unexpected("Invalid OCR detection profile")},
      {det_yml("  name: DBPostProcess\n  thresh: 0.3\n  box_thresh: -0.1\n  unclip_ratio: 1.5\n"),
       std::unexpected("Invalid OCR detection profile")},
      {det_yml("  name: DBPostProcess\n  thresh: 0.3\n  box_thresh: 0.6\n  unclip_ratio: 0.4\n"),
       std::unexpected("Invalid OCR detection profile")},
      {det_yml("  name: DBPostProcess\n  thresh: 0.3\n  box_thresh: 0.6\n  unclip_ratio: 5.5\n"),
       std::unexpected("Invalid OCR detection profile")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yml);
    const fs::path file = write("det.yml", c.yml);
    const auto got = profile::read_detection_profile(file);
    if (c.want) {
      // Stops the whole test, so the cases after a wrongly refused one do not run.
      ASSERT_TRUE(got) << got.error();
      // Compared exactly: the reader must arrive at the same float as the literal, such as 0.6F.
      EXPECT_EQ(got->thresh, c.want->thresh);
      EXPECT_EQ(got->box_thresh, c.want->box_thresh);
      EXPECT_EQ(got->unclip_ratio, c.want->unclip_ratio);
    } else {
      expect_refusal(got, c.want.error(), file);
    }
  }
}

TEST_F(OcrProfileFiles, RecognitionProfileDictionaryAndShape) {
  // Only a plain false drops the trailing space token; a missing key or the quoted 'false' keeps
  // it. The row with nothing but Global also lacks PreProcess, yet the decoder is what gets
  // reported, which fixes the order of the checks.
  const struct {
    std::string yml;
    // Holds just the dictionary, since the sizes are the same for every accepted row.
    std::expected<std::vector<std::string>, std::string> want;
  } cases[] = {
      {rec_yml(kGoodPost, kGoodPre), std::vector<std::string>{"a", "b", "1", " "}},
      {rec_yml(kGoodPost + "  use_space_char: true\n", kGoodPre), std::vector<std::string>{"a", "b", "1", " "}},
      {rec_yml(kGoodPost + "  use_space_char: 'false'\n", kGoodPre), std::vector<std::string>{"a", "b", "1", " "}},
      {rec_yml(kGoodPost + "  use_space_char: false\n", kGoodPre), std::vector<std::string>{"a", "b", "1"}},
      // Only the first RecResizeImg entry counts.
      {rec_yml(kGoodPost, "  transform_ops:\n  - [RecResizeImg]\n  - RecResizeImg: {image_shape: [3, 48, 320]}\n"
                          "  - RecResizeImg: {image_shape: [3, 32, 100]}\n"),
       std::vector<std::string>{"a", "b", "1", " "}},
      {rec_yml(kGoodPost, kGoodPre, "cyrillic_PP-OCRv5_mobile_rec"),
       std::unexpected("OCR metadata must describe PP-OCRv6_small_rec: <path>")},
      {rec_yml("  name: AttnLabelDecode\n  character_dict: [a]\n", kGoodPre),
       std::unexpected("Unsupported OCR recognition decoder")},
      {"Global: {model_name: PP-OCRv6_small_rec}\n", std::unexpected("Unsupported OCR recognition decoder")},
      {rec_yml("  name: CTCLabelDecode\n  character_dict: ppocr_keys_v1.txt\n", kGoodPre),
       std::unexpected("OCR v6 character dictionary is missing")},
      {rec_yml("  name: CTCLabelDecode\n  character_dict: [a, '', b]\n", kGoodPre),
       std::unexpected("OCR dictionary contains an invalid token")},
      {rec_yml("  name: CTCLabelDecode\n  character_dict: [a, 7]\n", kGoodPre),
       std::unexpected("OCR dictionary contains an invalid token")},
      {rec_yml("  name: CTCLabelDecode\n  character_dict: []\n", kGoodPre), std::unexpected("OCR dictionary is empty")},
      {rec_yml(kGoodPost, "  other: 1\n"), std::unexpected("OCR preprocessing metadata is missing")},
      {rec_yml(kGoodPost, "  transform_ops:\n  - DecodeImage: {}\n"),
       std::unexpected("OCR recognition image shape is missing")},
      {rec_yml(kGoodPost, "  transform_ops:\n  - RecResizeImg: {}\n"),
       std::unexpected("OCR recognition image shape is missing")},
      {rec_yml(kGoodPost, "  transform_ops:\n  - RecResizeImg: {image_shape: [3, 48, 640]}\n"),
       std::unexpected("Unsupported OCR v6 input shape (expected 3x48x320)")},
      {rec_yml(kGoodPost, "  transform_ops:\n  - RecResizeImg: {image_shape: [3, 48.0, 320]}\n"),
       std::unexpected("Unsupported OCR v6 input shape (expected 3x48x320)")},
      {rec_yml(kGoodPost, "  transform_ops:\n  - RecResizeImg: {image_shape: [3, 48, 320, 1]}\n"),
       std::unexpected("Unsupported OCR v6 input shape (expected 3x48x320)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yml);
    const fs::path file = write("rec.yml", c.yml);
    const auto got = profile::read_recognition_profile(file, kRecognitionModelName);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->dictionary, *c.want);
      // Height and minimum width match the 48 and 320 of image_shape. The maximum width and the
      // stretch have no key in these descriptions.
      EXPECT_EQ(got->height, 48U);
      EXPECT_EQ(got->min_width, 320U);
      EXPECT_EQ(got->max_width, 3200U);
      EXPECT_EQ(got->width_stretch_percent, kWidthStretchPercent);
    } else {
      expect_refusal(got, c.want.error(), file);
    }
  }
}

TEST_F(OcrProfileFiles, UnreadableOrForeignFilesNameThePath) {
  const fs::path missing = dir_.path() / "absent.yml";
  auto got = profile::read_model_yaml(missing, kDetectionModelName);
  ASSERT_FALSE(got);
  // The folder exists and only the file is absent, so the system's own reason ends the message.
  EXPECT_EQ(got.error(), "OCR metadata " + missing.string() + ": No such file or directory");

  // A model file of another kind where the description should be.
  const fs::path onnx = write("det.yml", std::string("\x08\x07\x12\x07pytorch\x1a\x00\xff\xfe", 14));
  got = profile::read_model_yaml(onnx, kDetectionModelName);
  ASSERT_FALSE(got);
  // Only the prefix is fixed here, because the rest depends on how reading the bytes fails.
  EXPECT_TRUE(got.error().starts_with("OCR metadata " + onnx.string() + ": ")) << got.error();

  // The unclosed list is a syntax error, and the full recognition reader must report it with the
  // same prefix as read_model_yaml.
  const fs::path broken = write("rec.yml", "Global: {model_name: [unclosed\n");
  const auto rec = profile::read_recognition_profile(broken, kRecognitionModelName);
  ASSERT_FALSE(rec);
  EXPECT_TRUE(rec.error().starts_with("OCR metadata " + broken.string() + ": ")) << rec.error();

  EXPECT_FALSE(profile::read_detection_profile(dir_.path()));  // a folder
}

// The same text passes under one expected name and is refused under another, so the accepted model
// is the caller's choice and not fixed in the parser.
TEST(OcrProfileText, CyrillicPackTextUsesItsOwnModelName) {
  const std::string text = rec_yml(kGoodPost + "  use_space_char: false\n", kGoodPre, "cyrillic_PP-OCRv5_mobile_rec");
  const auto got = profile::parse_recognition_profile(text, "pack/rec.yml", kCyrillicModelName);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dictionary, (std::vector<std::string>{"a", "b", "1"}));
  const auto main = profile::parse_recognition_profile(text, "pack/rec.yml", kRecognitionModelName);
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error(), "OCR metadata must describe PP-OCRv6_small_rec: pack/rec.yml");
}

TEST(RecognitionInputShape, TheFirstImageShapeThatIsAList) {
  // Being a list is all that counts: [3, 48] is returned despite its two numbers, and the later
  // [9] is not reached. Operations given as a map instead of a list yield nothing.
  const struct {
    const char* ops;
    std::optional<std::vector<int>> want;
  } cases[] = {
      {"[{DecodeImage: {}}, {RecResizeImg: {image_shape: [3, 48, 320]}}]", std::vector<int>{3, 48, 320}},
      // An entry whose shape is not a list is passed over.
      {"[{RecResizeImg: {image_shape: 320}}, {RecResizeImg: {image_shape: [3, 32, 100]}}]", std::vector<int>{3, 32, 100}},
      // Tags are looked through, on the entry and on the values.
      {"[!op {RecResizeImg: !resize {image_shape: !shape [1, 2, 3]}}]", std::vector<int>{1, 2, 3}},
      {"[{RecResizeImg: {image_shape: [3, 48]}}, {RecResizeImg: {image_shape: [9]}}]", std::vector<int>{3, 48}},
      {"[{RecResizeImg: {}}, {DecodeImage: {image_shape: [3, 48, 320]}}]", std::nullopt},
      {"[[RecResizeImg], RecResizeImg]", std::nullopt},
      {"{RecResizeImg: {image_shape: [3, 48, 320]}}", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    const auto got = service::rec_input_shape(YAML::Load(c.ops));
    // Must stop on a mismatch, as the comparison below reads `c.want` whenever `got` has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->as<std::vector<int>>(), *c.want);
    }
  }
}

}  // namespace
}  // namespace kavrel::ocr
