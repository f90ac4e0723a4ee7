#pragma once
// A synthesis engine model folder as the engine finds it installed, laid out
// from the synthetic models the tests generate.

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/engine/tts/cosy_lm_fixture.h"
#include "tests/engine/tts/cosy_test_models.h"
#include "tests/support/models/test_models.h"

namespace kavrel::tts::cosy {

// A model folder as the engine finds it installed: the language model's four files (the 272 MB
// text table sparse) and the acoustic and enrolment models beside them.
inline void lay_out_model_folder(const std::filesystem::path& root) {
  const std::filesystem::path lm = kavrel::test::test_model_dir("cosy_lm");
  std::filesystem::create_symlink(lm / "llm.gguf", root / "llm.q4_k_m.gguf");
  std::filesystem::copy_file(lm / "tokenizer.json", root / "tokenizer.json");
  std::filesystem::copy_file(lm / "embed_rows.f16.bin", root / "embed_tokens.f16.bin");
  std::filesystem::resize_file(root / "embed_tokens.f16.bin", kTextTableBytes);
  std::vector<float> rows(2 * kLmWidth, 0.0F);
  rows[0] = 1.0F;            // sos
  rows[kLmWidth + 0] = 1.0F;  // task row: the model keeps talking
  rows[kLmWidth + 3] = 1.0F;
  std::ofstream(root / "llm_embedding.f32.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(float)));
  for (const char* name : {"flow_front.onnx", "flow_estimator.onnx", "flow_estimator.dynamic.onnx", "hift.onnx",
                           "campplus.onnx", "speech_tokenizer_v2.onnx", "mel_filters_whisper128.f32.bin",
                           "mel_filters_matcha80.f32.bin"}) {
    std::filesystem::create_symlink(test_models::model(name), root / name);
  }
}

}  // namespace kavrel::tts::cosy
