#pragma once
// What the Whisper benchmarks share: the bundled ONNX Runtime and sherpa-onnx
// loaded as the engine loads them, and the engine's recognizer for a converted
// Whisper folder (encoder.onnx, decoder.onnx, tokens.txt) set to one language.

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>

#include "engine/asr/recognizers/model_config.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::bench_whisper {

inline std::expected<inference::SherpaRuntime, std::string> load_runtime() {
  const std::string dir{KAVREL_SHERPA_DIR};
  ::setenv("ORT_DYLIB_PATH", (dir + "/libonnxruntime.so").c_str(), 0);
  if (auto ort = inference::init_onnxruntime_from(dir + "/libonnxruntime.so"); !ort) {
    return std::unexpected(ort.error().message);
  }
  auto loaded = inference::load_sherpa(dir + "/libsherpa-onnx-c-api.so");
  if (!loaded) return std::unexpected(loaded.error().message);
  return std::move(*loaded);
}

// The catalogue's Whisper entry for the files of `folder`, set to `language`
// (empty: the model detects it) and `threads`.
inline asr::SherpaModelConfig whisper_config(const std::filesystem::path& folder, const std::string& language,
                                             int threads) {
  asr::SherpaModelConfig c;
  c.id = "whisper_" + folder.filename().string();
  c.display_name = folder.filename().string();
  c.model_path = folder / "encoder.onnx";
  c.tokens_path = folder / "tokens.txt";
  c.multilingual = true;
  c.family = asr::ModelFamily::Whisper;
  if (!language.empty()) c.language = language;
  asr::WhisperParams p;
  p.encoder = (folder / "encoder.onnx").string();
  p.decoder = (folder / "decoder.onnx").string();
  p.language = language;
  p.num_threads = threads;
  c.params = std::move(p);
  return c;
}

}  // namespace kavrel::bench_whisper
