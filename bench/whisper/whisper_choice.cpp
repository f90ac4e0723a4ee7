// The Whisper model a lane hearing a language gets at a start on this computer, as the engine sees
// it: the cores it may run on, the memory, and this processor's fixed decode of each model:
//
//   whisper_choice LANG [--models DIR] [--again] [--all]
//
// Each Whisper model this processor has not measured yet is measured as the engine measures it
// (asr::whisper_pace): from its folder in the engine's data folder where it is installed, else from
// DIR/whisper-SIZE (what `scripts/fetch-models link DIR whisper-SIZE` makes). Only the models the
// engine itself would measure are (a larger model than every default, and none that a smaller
// one's figure says misses a line's times); --all measures every model it finds, --again measures
// again what was measured; the chosen model is measured where nothing was. The figures are kept where the engine keeps them, so a start after
// this one reads them. Prints a line for each model, then the chosen model's name (as
// scripts/fetch-models fetches it: whisper-NAME) and its final after the end of speech, with the
// engine's processors idle and busy, on the last line. scripts/whisper-choice builds and runs it.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/asr/recognizers/whisper_pace.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/models/legacy_models.h"
#include "engine/models/model_locations.h"
#include "engine/models/pace_store.h"
#include "platform/paths/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace kavrel;

bool files_there(const models::WhisperEntryFiles& files) {
  std::error_code ec;
  return fs::is_regular_file(files.encoder, ec) && fs::is_regular_file(files.decoder, ec) &&
         fs::is_regular_file(files.tokens, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: whisper_choice LANG [--models DIR] [--again] [--all]\n");
    return 2;
  }
  const std::string language = argv[1];
  fs::path dir;
  bool again = false, all = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--models" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--again") {
      again = true;
    } else if (arg == "--all") {
      all = true;
    } else {
      std::fprintf(stderr, "whisper_choice: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!models::whisper_serves(language) && language != "auto") {
    std::fprintf(stderr, "whisper_choice: Whisper is not told %s (give a language code such as de, or auto)\n",
                 language.c_str());
    return 2;
  }
  // The bundled ONNX Runtime, as the engine loads it.
  const std::string runtime = std::string(KAVREL_SHERPA_DIR) + "/libonnxruntime.so";
  if (auto ort = inference::init_onnxruntime_from(inference::onnxruntime_library_path(runtime)); !ort) {
    std::fprintf(stderr, "whisper_choice: ONNX Runtime: %s\n", ort.error().message.c_str());
    return 1;
  }
  const models::ModelPlaces places = models::model_places(platform::PathEnv::from_process());
  models::pace_store::use_file(models::pace_store::file_in(places.data_dir));

  // The smaller first: a smaller model's figure foretells a larger one's. Then the chosen one,
  // where nothing measured it, for the time on the last line.
  std::vector<const models::WhisperModel*> order;
  for (auto it = models::kWhisperModels.rbegin(); it != models::kWhisperModels.rend(); ++it) order.push_back(&*it);
  order.push_back(nullptr);
  for (const models::WhisperModel* next : order) {
    const models::Computer computer = models::this_computer();
    const models::WhisperModel& model = next ? *next : models::default_whisper_model(language, computer);
    const bool measured = computer.decode_s[models::whisper_index(model)] > 0.0F;
    if (measured && (!again || next == nullptr)) continue;
    if (next && !all && !again && !asr::whisper_pace::worth_measuring(model, computer)) continue;
    if (models::test_computer_names(model)) continue;
    auto files = models::whisper_entry_files(places, {model.folders.begin(), model.folders.end()}, model.size);
    if (!files_there(files) && !dir.empty()) {
      const fs::path folder = dir / ("whisper-" + std::string(model.size));
      files = {folder, folder / "encoder.onnx", folder / "decoder.onnx", folder / "tokens.txt"};
    }
    if (!files_there(files)) continue;
    const auto threads = static_cast<int>(models::whisper_threads_here(model));
    std::fprintf(stderr, "measuring %s on %d threads (%s)\n", std::string(model.size).c_str(), threads,
                 files.dir.string().c_str());
    auto seconds = asr::whisper_pace::measure(files, threads);
    if (!seconds) {
      std::fprintf(stderr, "whisper_choice: %s: %s\n", std::string(model.size).c_str(), seconds.error().c_str());
      continue;
    }
    models::pace_store::record(model, computer.cores, *seconds);
  }

  const models::Computer computer = models::this_computer();
  std::printf("%s, %llu MiB\n", models::pace_store::processor_key(computer.cores).c_str(),
              static_cast<unsigned long long>(computer.memory_mb));
  for (const models::WhisperModel& model : models::kWhisperModels) {
    const double decode = models::fixed_decode_s(model, computer);
    const bool own = computer.decode_s[models::whisper_index(model)] > 0.0F;
    const auto threads = models::whisper_threads_here(model);
    if (decode <= 0.0) {
      std::printf("%-15s %2u threads  not measured\n", std::string(model.size).c_str(), threads);
      continue;
    }
    std::printf("%-15s %2u threads  fixed decode %.2f s (%s)  final %.2f s idle, %.2f s busy: %s\n",
                std::string(model.size).c_str(), threads, decode, own ? "measured" : "foretold",
                models::idle_final_s(decode), models::loaded_final_s(decode),
                models::keeps_line_times(decode) ? "keeps a line's times" : "misses a line's times");
  }
  const models::WhisperModel& chosen = models::default_whisper_model(language, computer);
  const double decode = models::fixed_decode_s(chosen, computer);
  if (decode > 0.0) {
    std::printf("%s %.2f s idle, %.2f s busy\n", std::string(chosen.size).c_str(), models::idle_final_s(decode),
                models::loaded_final_s(decode));
  } else {
    std::printf("%s not measured\n", std::string(chosen.size).c_str());
  }
  return 0;
}
