#pragma once
// The recognition engine as the application builds it over a data folder where
// the resource manager installed its models (Whisper among them), its streams
// gated by the bundled Silero model behind the voice gate, as the application's detector factory
// builds it (the gate feeds the model whole windows whatever the chunks' sizes).

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/vad/silero_vad.h"
#include "engine/asr/vad/voice_gate.h"
#include "engine/models/model_locations.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::test {

inline asr::engine::PipelineAsrEngine::Config engine_config(const models::ModelPlaces& places,
                                                            std::shared_ptr<asr::stream::ModelSelector> selector) {
  asr::engine::PipelineAsrEngine::Config config;
  config.runtime = sherpa_runtime();
  config.models.resolve = [places](std::string_view id) { return asr::resolve_model_config(places, id); };
  config.models.available = [places] { return asr::sherpa_config::available_entries(places); };
  config.models.stand_in = [places](std::string_view id) { return asr::sherpa_config::lane_stand_in(places, id); };
  config.selector = std::move(selector);
  config.vad = [](const asr::stream::PipelineProfile& p)
      -> std::expected<std::unique_ptr<asr::VoiceActivityDetector>, std::string> {
    asr::VadSettings s{p.vad_threshold, p.vad_min_speech_ms, p.vad_min_silence_ms, p.vad_max_speech_s, false};
    auto vad = asr::SileroVad::load(silero_v5_model(), s);
    if (!vad) return std::unexpected(vad.error().to_asr_error().message());
    return std::unique_ptr<asr::VoiceActivityDetector>(std::make_unique<asr::VoiceGate>(std::move(*vad), s));
  };
  return config;
}

// A scratch data folder named after `prefix` with the real openai/whisper-tiny (which
// scripts/bootstrap links into the deps) installed where the resource manager puts
// "asr/whisper-tiny"; why not, when the model is missing.
inline std::expected<testing::TempDir, std::string> data_folder_with_whisper_tiny(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path tiny = deps_path("real-models/whisper-tiny");
  std::error_code ec;
  if (!fs::is_regular_file(tiny / "encoder.onnx", ec)) {
    return std::unexpected("The converted whisper-tiny is missing at " + tiny.string() +
                           ": run scripts/bootstrap (it links the real models into " +
                           deps_path("real-models").string() + ")");
  }
  auto dir = testing::TempDir::create(prefix);
  if (!dir) return std::unexpected(dir.error());
  const fs::path asr = models::installed_asr_root(models::data_folder_places(dir->path()));
  fs::create_directories(asr);
  fs::create_directory_symlink(fs::canonical(tiny), asr / "whisper-tiny");
  return std::move(*dir);
}

}  // namespace kavrel::test
