#include "tests/support/chat_screens/screen_reader.h"

#include "engine/inference/ort/onnx_runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/ocr/profile.h"
#include "tests/support/ocr_models/ocr_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::testing {
namespace fs = std::filesystem;

std::expected<void, std::string> ready_onnx_runtime() {
  if (inference::runtime::onnx_runtime_ready()) return {};
  kavrel::test::use_bundled_onnxruntime();
  if (auto loaded = inference::init_onnxruntime(); !loaded) return std::unexpected(loaded.error().message);
  auto ready = inference::runtime::init_onnx_runtime(inference::runtime::RuntimeLocations{
      fs::path{kavrel::test::bundled_sherpa_path()}.parent_path(), {}, std::nullopt});
  if (!ready) return std::unexpected(ready.error());
  return {};
}

std::expected<ocr::RgbBitmap, std::string> bitmap_of(const chat_screens::Rendered& screen) {
  const auto rgb = screen.rgb();
  if (rgb.empty()) return std::unexpected("cannot read the pixels of " + screen.png.string());
  return ocr::RgbBitmap::from_rgb(rgb, static_cast<std::uint32_t>(screen.width),
                                  static_cast<std::uint32_t>(screen.height),
                                  static_cast<std::size_t>(screen.width) * 3);
}

std::expected<ScreenReader, std::string> ScreenReader::open(int threads) {
  if (auto ready = ready_onnx_runtime(); !ready) return std::unexpected(ready.error());
  const ocr::engine::CpuOnlyScope cpu_only(threads);
  const fs::path models = kavrel::test::ocr_model_dir() / "v6-small";
  auto det_profile = ocr::profile::read_detection_profile(models / "det.yml");
  if (!det_profile) return std::unexpected(det_profile.error());
  auto detector = ocr::TextDetector::load(models / "det.onnx", *det_profile);
  if (!detector) return std::unexpected(detector.error());
  auto rec_profile = ocr::profile::read_recognition_profile(models / "rec.yml", ocr::kRecognitionModelName);
  if (!rec_profile) return std::unexpected(rec_profile.error());
  auto recognizer = ocr::TextRecognizer::load(models / "rec.onnx", *rec_profile);
  if (!recognizer) return std::unexpected(recognizer.error());
  ScreenReader reader;
  reader.detector_ = std::make_unique<ocr::TextDetector>(std::move(*detector));
  reader.recognizer_ = std::make_unique<ocr::TextRecognizer>(std::move(*recognizer));
  return reader;
}

std::expected<ocr::AssembledText, std::string> ScreenReader::read_image(const ocr::RgbImage& image) {
  auto quads = detector_->detect(image);
  if (!quads) return std::unexpected(quads.error());
  if (quads->empty()) return ocr::AssembledText{};
  auto crops = ocr::engine::crop_boxes(image, *quads);
  auto texts = recognizer_->recognize_texts(crops);
  if (!texts) return std::unexpected(texts.error());
  return ocr::engine::assemble_lines(*quads, *texts);
}

std::expected<std::vector<std::string>, std::string> ScreenReader::read(const chat_screens::Rendered& screen) {
  auto bitmap = bitmap_of(screen);
  if (!bitmap) return std::unexpected(bitmap.error());
  auto text = read_image(bitmap->view());
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> lines;
  for (const auto& l : text->lines) lines.push_back(l.text);
  return lines;
}

}  // namespace kavrel::testing
