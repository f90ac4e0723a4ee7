// The engine reading rendered chat screenshots as a read of the OCR service
// does it without its caches and secondary passes: detection, crops,
// recognition and line assembly on the OCR models of this build (the real
// PP-OCRv4 detector and recogniser), CPU sessions on a given thread count.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine/ocr/engine.h"
#include "engine/ocr/image.h"
#include "engine/ocr/recognizer.h"
#include "tests/support/chat_screens/chat_screens.h"

namespace kavrel::testing {

// The process's ONNX Runtime readied as start-up readies it (the runtime that
// ships with sherpa-onnx). Error: why it could not be loaded.
std::expected<void, std::string> ready_onnx_runtime();

// A rendered screenshot as the engine's image.
std::expected<ocr::RgbBitmap, std::string> bitmap_of(const chat_screens::Rendered& screen);

class ScreenReader {
 public:
  static std::expected<ScreenReader, std::string> open(int threads = 1);

  // The lines of a picture in reading order.
  std::expected<ocr::AssembledText, std::string> read_image(const ocr::RgbImage& image);
  // Their texts.
  std::expected<std::vector<std::string>, std::string> read(const chat_screens::Rendered& screen);

  ocr::TextDetector& detector() { return *detector_; }
  ocr::TextRecognizer& recognizer() { return *recognizer_; }

 private:
  std::unique_ptr<ocr::TextDetector> detector_;
  std::unique_ptr<ocr::TextRecognizer> recognizer_;
};

}  // namespace kavrel::testing
