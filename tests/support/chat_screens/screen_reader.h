// The engine reading rendered chat screenshots: the OCR service on the OCR
// models of this build (the real PP-OCRv6 small detector and recogniser; with the
// secondary passes, the synthetic Korean and Cyrillic packs too), its model
// sessions on a given number of CPU threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine/ocr/models/catalog.h"
#include "engine/ocr/recognition/engine.h"
#include "engine/ocr/recognition/image.h"
#include "engine/ocr/service/service.h"
#include "tests/support/chat_screens/chat_screens.h"

namespace kavrel::testing {

// The process's ONNX Runtime readied as start-up readies it (the runtime that
// ships with sherpa-onnx). Error: why it could not be loaded.
std::expected<void, std::string> ready_onnx_runtime();

// A rendered screenshot as the engine's image.
std::expected<ocr::RgbBitmap, std::string> bitmap_of(const chat_screens::Rendered& screen);

// The detector of this build's models (or of the model folder `models`) alone, on `threads` CPU threads.
std::expected<ocr::TextDetector, std::string> load_detector(int threads, const std::filesystem::path& models = {});

// The main recogniser of this build's models (or of `models`) alone, on `threads` CPU threads.
std::expected<ocr::TextRecognizer, std::string> load_recognizer(int threads, const std::filesystem::path& models = {});

class ScreenReader {
 public:
  // `secondary`: the model paths name the Korean and Cyrillic packs too. `models`: a model folder
  // other than this build's.
  static std::expected<ScreenReader, std::string> open(int threads = 1, bool secondary = false,
                                                       const std::filesystem::path& models = {});

  // One read of a picture (`continuous` as the automatic screen OCR reads).
  std::expected<ocr::OcrResult, std::string> read_image(const ocr::RgbView& image, bool continuous = false);
  // The texts of its lines in reading order.
  std::expected<std::vector<std::string>, std::string> read(const chat_screens::Rendered& screen);

  const std::shared_ptr<ocr::OcrService>& service() const { return service_; }
  const ocr::OcrModelPaths& paths() const { return paths_; }
  int threads() const { return threads_; }

 private:
  std::shared_ptr<ocr::OcrService> service_;
  ocr::OcrModelPaths paths_;
  int threads_ = 1;
};

}  // namespace kavrel::testing
