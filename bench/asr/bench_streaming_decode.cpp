// Decode time of the generated streaming Zipformer under the online controller,
// per second of audio (real-time factor = the reported "rtf" counter). The model
// is tiny, so the figure is mostly the engine's and sherpa-onnx's own overhead:
// feature extraction, 20 ms hand-offs, decode steps and result reads.
//
// Needs: python3 with onnx + numpy (/usr/bin/python3), sherpa-onnx in .deps.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/asr/recognizers/controllers.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace {

namespace fs = std::filesystem;
using namespace kavrel::asr;

constexpr int kRate = 16000;

// Ten seconds of a voiced tone with pauses: enough energy for the model to emit tokens.
std::vector<float> test_audio() {
  std::vector<float> audio(10 * kRate);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const bool voiced = (i / (kRate / 2)) % 3 != 2;
    const double t = static_cast<double>(i) / kRate;
    audio[i] = voiced ? static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 900 * t)) : 0.0f;
  }
  return audio;
}

void BM_StreamingZipformerDecode(benchmark::State& state) {
  const std::string sherpa_dir = std::string{KAVREL_SHERPA_DIR};
  ::setenv("ORT_DYLIB_PATH", (sherpa_dir + "/libonnxruntime.so").c_str(), 0);
  auto runtime = kavrel::inference::load_sherpa(sherpa_dir + "/libsherpa-onnx-c-api.so");
  if (!runtime) {
    state.SkipWithError(runtime.error().message.c_str());
    return;
  }
  const fs::path models = fs::temp_directory_path() / ("kavrel-bench-models-" + std::to_string(::getpid()));
  const std::string cmd = "/usr/bin/python3 '" + std::string{KAVREL_SOURCE_DIR} +
                          "/scripts/test_models/zipformer2_streaming.py' '" + models.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("cannot generate the model");
    return;
  }
  const fs::path dir = models / "zipformer2_streaming";
  SherpaModelConfig config;
  config.id = "streaming_zipformer_bench";
  config.family = ModelFamily::Transducer;
  config.streaming = true;
  config.model_path = dir / "encoder.int8.onnx";
  config.tokens_path = dir / "tokens.txt";
  TransducerParams params;
  params.encoder = (dir / "encoder.int8.onnx").string();
  params.decoder = (dir / "decoder.int8.onnx").string();
  params.joiner = (dir / "joiner.int8.onnx").string();
  params.num_threads = 1;
  config.params = params;
  auto recognizer = sherpa_real::create_for_model(*runtime, config);
  if (!recognizer) {
    state.SkipWithError(recognizer.error().text().c_str());
    return;
  }
  auto controller = controllers::wrap_recognizer(std::move(*recognizer));
  const std::vector<float> audio = test_audio();
  constexpr std::size_t kChunk = kRate / 50;  // 20 ms
  for (auto _ : state) {
    for (std::size_t at = 0; at < audio.size(); at += kChunk) {
      benchmark::DoNotOptimize(controller->accept_waveform(std::span<const float>{audio}.subspan(at, kChunk)));
    }
    benchmark::DoNotOptimize(controller->finalize());
  }
  const double audio_seconds = static_cast<double>(audio.size()) / kRate;
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * audio_seconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::error_code ec;
  fs::remove_all(models, ec);
}
BENCHMARK(BM_StreamingZipformerDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
