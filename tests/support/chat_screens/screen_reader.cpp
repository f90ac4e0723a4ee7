/*
 * Feeds rendered screenshots to the engine's OCR, through the whole service or with the detector
 * or recogniser loaded alone. Each way in first calls ready_onnx_runtime(), then loads its models
 * under a CpuOnlyScope with the given thread count. ScreenReader::open() settles the model paths
 * and preloads the service; read() then makes a bitmap of a screenshot, passes it to read_image()
 * and keeps only the text of each line.
 */
#include "tests/support/chat_screens/screen_reader.h"

#include "engine/inference/ort/onnx_runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/ocr/models/profile.h"
#include "tests/support/ocr_models/ocr_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::testing {
namespace fs = std::filesystem;

std::expected<void, std::string> ready_onnx_runtime() {
  // Lets every loader call this freely: once the runtime is ready, the rest is skipped.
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
  // The last argument is the bytes from one row to the next: with no padding, an 800-pixel row
  // takes 800 * 3 = 2400.
  return ocr::RgbBitmap::from_rgb(rgb, static_cast<std::uint32_t>(screen.width),
                                  static_cast<std::uint32_t>(screen.height),
                                  static_cast<std::size_t>(screen.width) * 3);
}

std::expected<ocr::TextDetector, std::string> load_detector(int threads, const fs::path& folder) {
  if (auto ready = ready_onnx_runtime(); !ready) return std::unexpected(ready.error());
  // A named local, so that it lasts until the load in the return statement is done.
  const ocr::engine::CpuOnlyScope cpu_only(threads);
  const fs::path models = (folder.empty() ? kavrel::test::ocr_model_dir() : folder) / "v6-small";
  auto profile = ocr::profile::read_detection_profile(models / "det.yml");
  if (!profile) return std::unexpected(profile.error());
  return ocr::TextDetector::load(models / "det.onnx", *profile);
}

std::expected<ocr::TextRecognizer, std::string> load_recognizer(int threads, const fs::path& folder) {
  if (auto ready = ready_onnx_runtime(); !ready) return std::unexpected(ready.error());
  const ocr::engine::CpuOnlyScope cpu_only(threads);
  const fs::path models = (folder.empty() ? kavrel::test::ocr_model_dir() : folder) / "v6-small";
  auto profile = ocr::profile::read_recognition_profile(models / "rec.yml", ocr::kRecognitionModelName);
  if (!profile) return std::unexpected(profile.error());
  return ocr::TextRecognizer::load(models / "rec.onnx", *profile);
}

std::expected<ScreenReader, std::string> ScreenReader::open(int threads, bool secondary, const fs::path& models) {
  if (auto ready = ready_onnx_runtime(); !ready) return std::unexpected(ready.error());
  const fs::path folder = models.empty() ? kavrel::test::ocr_model_dir() : models;
  auto paths = ocr::catalog::model_paths_in(folder);
  if (!paths) return std::unexpected("no OCR model folder at " + folder.string());
  // Without the secondary passes both packs are dropped even if the folder has them. With them,
  // one missing pack is enough to fail, so a test never reads with fewer packs than it asked for.
  if (!secondary) {
    paths->korean_dir.reset();
    paths->cyrillic_dir.reset();
  } else if (!paths->korean_dir || !paths->cyrillic_dir) {
    return std::unexpected("the OCR model folder has no Korean or Cyrillic pack");
  }
  ScreenReader reader;
  reader.threads_ = threads;
  // Moved from, so the code below takes the paths from reader.paths_.
  reader.paths_ = std::move(*paths);
  reader.service_ = std::make_shared<ocr::OcrService>(static_cast<unsigned>(threads));
  // Load now, so that the first read is timed like any other.
  const ocr::engine::CpuOnlyScope cpu_only(threads);
  if (auto loaded = reader.service_->preload(reader.paths_.model_dir); !loaded) return std::unexpected(loaded.error());
  return reader;
}

std::expected<ocr::OcrResult, std::string> ScreenReader::read_image(const ocr::RgbView& image, bool continuous) {
  // The scope in open() ended with that call, so each read sets up its own with the same thread
  // count.
  const ocr::engine::CpuOnlyScope cpu_only(threads_);
  return service_->recognize(image, paths_, continuous);
}

std::expected<std::vector<std::string>, std::string> ScreenReader::read(const chat_screens::Rendered& screen) {
  // Kept in a local so that the bitmap outlives the read that works on its view.
  auto bitmap = bitmap_of(screen);
  if (!bitmap) return std::unexpected(bitmap.error());
  auto result = read_image(bitmap->view());
  if (!result) return std::unexpected(result.error());
  std::vector<std::string> lines;
  for (const auto& l : result->lines) lines.push_back(l.text);
  return lines;
}

}  // namespace kavrel::testing
