#pragma once
// What the OCR engine tests share: the process's ONNX Runtime made ready as
// start-up makes it, the real detection and recognition models of the
// dependencies, and small text images drawn at test time.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/inference/ort/onnx_runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/ocr/recognition/image.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::ocr::test_models {

inline std::filesystem::path asset(const std::string& name) {
  return std::filesystem::path{KAVREL_DEPS_DIR} / "ocr-models" / "assets" / name;
}
inline std::filesystem::path detection_model() { return asset("ch_PP-OCRv4_det_infer.onnx"); }
inline std::filesystem::path recognition_model() { return asset("ch_PP-OCRv4_rec_infer.onnx"); }
inline std::filesystem::path dictionary_file() { return asset("ppocr_keys_v1.txt"); }

// Loads the runtime sherpa-onnx ships and sets the ready flag, as start-up does.
inline void ready_runtime() {
  kavrel::test::use_bundled_onnxruntime();
  auto loaded = inference::init_onnxruntime();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  auto ready = inference::runtime::init_onnx_runtime(
      inference::runtime::RuntimeLocations{
          std::filesystem::path{kavrel::test::bundled_sherpa_path()}.parent_path(), {}, std::nullopt});
  ASSERT_TRUE(ready.has_value()) << ready.error();
  ASSERT_TRUE(inference::runtime::onnx_runtime_ready());
}

// A screen drawn with ImageMagick into a scratch folder.
inline RgbBitmap draw_screen(const kavrel::testing::chat_screens::Screen& screen) {
  auto dir = kavrel::testing::TempDir::create("kavrel-ocr-draw-");
  EXPECT_TRUE(dir.has_value());
  if (!dir) return {};
  namespace cs = kavrel::testing::chat_screens;
  auto drawn = cs::render(screen, dir->path());
  EXPECT_TRUE(drawn.has_value()) << drawn.error();
  if (!drawn) return {};
  const std::vector<std::uint8_t> rgb = drawn->rgb();
  auto image = RgbBitmap::from_rgb(rgb, static_cast<std::uint32_t>(drawn->width),
                                   static_cast<std::uint32_t>(drawn->height), static_cast<std::size_t>(drawn->width) * 3);
  EXPECT_TRUE(image.has_value()) << image.error();
  return image ? std::move(*image) : RgbBitmap{};
}

// Rows of white text on a dark backdrop.
inline RgbBitmap draw_rows(const std::vector<std::string>& rows, int width = 800, int height = 0) {
  namespace cs = kavrel::testing::chat_screens;
  return draw_screen(cs::plain_screen("rows", rows, cs::Backdrop::Dark, width, height));
}

}  // namespace kavrel::ocr::test_models
