// A list of WAV files through the session's recognition engine, as a lane hears them: the
// converted Whisper installed where the resource manager puts it in a data folder of its own, the
// engine's stream of the lane told each file's language, the Silero voice gate, the utterance's
// end, interims and the final with its confidence and the confidence gate's threshold:
//
//   whisper_session_files MODEL_FOLDER LIST [--real-time] [--chunk N]
//
// MODEL_FOLDER is a converted Whisper whose path names a model of the family table
// (scripts/fetch-models path whisper-base); the engine runs it in that model's window. LIST is as
// whisper_files reads it. Each file is pushed in the audio router's 32 ms chunks (in 20 ms
// ones the stream often cut an utterance's first word), between 0.5 s of silence before it and
// 2 s after, then the stream is finalized: as fast as the engine takes them, or with
// --real-time at the pace a capture delivers them. --chunk N pushes N samples at a time instead
// (160: the 10 ms fragments a router that is not behind hands over from a busy capture). Prints JSON lines: per file
// {"file", "language", "finals": [{"text", "confidence", "threshold", "gated", "speech_ms", "one_breath"}],
// "shown"} (speech_ms: the utterance's speech as the stream measured it; shown:
// the finals the gate lets through, joined by blanks; a final is gated when its confidence is
// under its model's threshold, as the router's gate judges it), then {"total": true, ...}.
//
// Not a test: the words and the gate's verdicts, not the time, are what it measures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/asr/whisper_engine.h"
#include "core/log/init.h"
#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/recognizers/catalogue.h"
#include "tests/runtimes/whisper_engine.h"
#include "tests/support/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kavrel;

constexpr std::size_t kChunk = 512;  // 32 ms at 16 kHz, the audio router's chunk

}  // namespace

int main(int argc, char** argv) {
  bool real_time = false;
  std::size_t chunk = kChunk;
  bool usage = argc < 3;
  for (int i = 3; i < argc && !usage; ++i) {
    const std::string_view arg{argv[i]};
    if (arg == "--real-time") {
      real_time = true;
    } else if (arg == "--chunk" && i + 1 < argc) {
      chunk = std::strtoul(argv[++i], nullptr, 10);
      usage = chunk == 0;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: whisper_session_files MODEL_FOLDER LIST [--real-time] [--chunk N]\n");
    return 2;
  }
  // With KAVREL_LOG set (a filter such as "info"), the engine's log lines go to the error stream.
  if (std::getenv("KAVREL_LOG") != nullptr) (void)log::init(log::LogOptions{});
  const fs::path model = argv[1], list = argv[2];
  const models::WhisperModel* named = bench_whisper::whisper_model_named(model);
  if (named == nullptr) {
    std::fprintf(stderr, "%s names no Whisper model of the family table (whisper-tiny, ...)\n", model.c_str());
    return 2;
  }
  auto items = bench_whisper::read_list(list);
  if (!items) {
    std::fprintf(stderr, "%s\n", items.error().c_str());
    return 1;
  }
  auto data = testing::TempDir::create("kavrel-whisper-session-");
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().c_str());
    return 1;
  }
  const models::ModelPlaces places = models::data_folder_places(data->path());
  const fs::path asr = models::installed_asr_root(places);
  fs::create_directories(asr);
  fs::create_directory_symlink(fs::canonical(model), asr / ("whisper-" + std::string(named->size)));

  std::vector<std::string> languages;
  for (const auto& item : *items) {
    if (std::ranges::find(languages, item.language) == languages.end()) languages.push_back(item.language);
  }
  std::size_t files = 0, with_line = 0, gated_finals = 0, finals_count = 0;
  for (const std::string& language : languages) {
    auto selector = std::shared_ptr<asr::stream::ModelSelector>(asr::make_model_selector());
    selector->set_stream_language(language, language, language);
    asr::engine::PipelineAsrEngine engine{test::engine_config(places, selector)};
    for (const auto& item : *items) {
      if (item.language != language) continue;
      std::vector<float> audio(8000, 0.0f);
      audio.insert(audio.end(), item.samples.begin(), item.samples.end());
      audio.resize(audio.size() + 32000, 0.0f);
      std::vector<asr::engine::StreamResult> finals;
      const std::span<const float> all{audio};
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t at = 0; at < all.size(); at += chunk) {
        if (real_time) std::this_thread::sleep_until(start + std::chrono::microseconds(at * 1'000'000 / 16000));
        auto r = engine.process_chunk(0, all.subspan(at, std::min(chunk, all.size() - at)));
        if (r && r->is_final) finals.push_back(std::move(*r));
      }
      if (auto r = engine.finalize_stream(0); r && r->is_final) finals.push_back(std::move(*r));
      nlohmann::json out = {{"file", item.file}, {"language", item.language}, {"model", engine.model_for_stream(0)}};
      std::string shown;
      out["finals"] = nlohmann::json::array();
      for (const auto& f : finals) {
        if (f.text.empty()) continue;
        const bool gated = f.confidence_measured && f.confidence_threshold && f.score < *f.confidence_threshold;
        nlohmann::json final = {{"text", f.text},           {"gated", gated},          {"confidence", nullptr},
                                {"threshold", nullptr},     {"speech_ms", f.speech_ms}, {"one_breath", f.one_breath}};
        if (f.confidence_measured) final["confidence"] = f.score;
        if (f.confidence_threshold) final["threshold"] = *f.confidence_threshold;
        out["finals"].push_back(std::move(final));
        ++finals_count;
        if (gated) {
          ++gated_finals;
          continue;
        }
        if (!shown.empty()) shown += ' ';
        shown += f.text;
      }
      out["shown"] = shown;
      ++files;
      with_line += !shown.empty();
      std::printf("%s\n", out.dump().c_str());
      std::fflush(stdout);
    }
  }
  const nlohmann::json total = {{"total", true},          {"files", files},   {"files_with_a_line", with_line},
                                {"finals", finals_count}, {"gated", gated_finals}, {"model", model.string()}};
  std::printf("%s\n", total.dump().c_str());
  return 0;
}
