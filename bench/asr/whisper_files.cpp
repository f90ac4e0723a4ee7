// The engine's Whisper recognizer over a list of WAV files, one decode each, the
// way the offline controller decodes a finished utterance:
//
//   whisper_files MODEL_FOLDER LIST [--threads N] [--warmup N] [--window-frames F | --window FIT]
//                 [--vocabulary FILE]
//
// MODEL_FOLDER is a converted Whisper (what `scripts/fetch-models path whisper-tiny`
// prints). LIST has lines "PATH<TAB>LANGUAGE[<TAB>...]" (render_set.py's
// references.tsv), PATH relative to LIST's folder. The files are decoded language
// by language (in the order the list first names them), by a recognizer told the
// language, made for it and released after its files; before the first timed file
// of each, N untimed decodes of that file (default 1). --window-frames F pads every
// file to F log-mel frames; --window FIT fits the window to each file as a session
// does: FIT is "FLOOR,TAIL,STEP" in log-mel frames (100 a second: the file's frames
// and TAIL, rounded up to a multiple of STEP, at least FLOOR, at most 3000), "whole"
// (Whisper's whole 30 s window, 3000 frames, the default) or "table" (the window the
// model family table gives the model the folder's name names: whisper-base, ...).
// --vocabulary FILE gives the recognizer the player's vocabulary as a session
// does (one phrase a line, maybe ending in " :score"). Prints JSON lines on stdout,
// as sherpa_reference.py does: one per file {"file", "language", "text",
// "audio_seconds", "decode_seconds", "rtf", "window_frames", "confidence" (what the
// confidence gate reads, null for a text taken for silence), "no_speech_prob",
// "avg_logprob", "token_logprobs" (each text token's log-probability), "eot_logprob" (the end of
// text's), "heard_again_frames" (the window a short final less sure than the folder's model's
// gate was decoded again in, 0 when it was not) and "heard_alike" (both heard the same words),
// "silence", "repeat_cut" (a repeated phrase or the whole text said again was
// cut to one copy)}, then {"total": true, ...} with "resident_mb" (what
// the process's resident memory grew by from before the first recognizer was made
// to the largest it was after a recognizer's decodes: the model loaded and its
// buffers at the largest window) and "load_resident_mb" (its growth over the first
// load alone). decode_seconds is the recognizer's transcribe call alone. Files are
// 16-bit PCM mono at 16 kHz.
//
// Not a test: bench/whisper/side_by_side.py runs it beside the other decoders,
// pinned with taskset.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/asr/whisper_engine.h"
#include "engine/asr/recognizers/offline_recognizers.h"
#include "engine/models/model_families.h"

namespace {

namespace fs = std::filesystem;
using namespace kavrel;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 16000;
// The score the session gives the vocabulary it hands Whisper (Whisper orders its prompt by it).
constexpr float kVocabularyScore = 0.0f;

int usage() {
  std::fprintf(stderr,
               "usage: whisper_files MODEL_FOLDER LIST [--threads N] [--warmup N] "
               "[--window-frames F | --window FLOOR,TAIL,STEP|whole|table] [--vocabulary FILE]\n");
  return 2;
}

// The process's resident memory in MB (VmRSS), 0 where it cannot be read.
double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// "FLOOR,TAIL,STEP", "whole" or "table" (of `folder`); none for anything else.
std::optional<models::WhisperWindow> parse_window(const std::string& text, const fs::path& folder) {
  if (text == "whole") return models::WhisperWindow{};
  if (text == "table") {
    const models::WhisperModel* named = bench_whisper::whisper_model_named(folder);
    return named ? std::optional{named->window} : std::nullopt;
  }
  models::WhisperWindow w;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u,%u,%u%c", &w.floor, &w.tail, &w.step, &tail) != 3 || w.floor == 0 ||
      w.floor > models::kWholeWindowFrames || w.step == 0) {
    return std::nullopt;
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const fs::path model = argv[1], list = argv[2];
  int threads = 1, warmup = 1, window_frames = 0;
  models::WhisperWindow window;
  std::shared_ptr<const std::string> vocabulary;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--threads") {
      threads = std::stoi(argv[++i]);
    } else if (arg == "--warmup") {
      warmup = std::stoi(argv[++i]);
    } else if (arg == "--window-frames") {
      window_frames = std::stoi(argv[++i]);
    } else if (arg == "--window") {
      auto fit = parse_window(argv[++i], model);
      if (!fit) {
        std::fprintf(stderr, "--window %s: give FLOOR,TAIL,STEP (frames, 0 < FLOOR <= 3000, STEP > 0), whole, or "
                             "table with a model folder whose path names a model of the table\n", argv[i]);
        return 2;
      }
      window = *fit;
    } else if (arg == "--vocabulary") {
      std::ifstream in(argv[++i]);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 1;
      }
      std::ostringstream text;
      text << in.rdbuf();
      vocabulary = std::make_shared<const std::string>(text.str());
    } else {
      return usage();
    }
  }

  auto listed = bench_whisper::read_list(list);
  if (!listed) {
    std::fprintf(stderr, "%s\n", listed.error().c_str());
    return 1;
  }
  const std::vector<bench_whisper::ListedFile>& items = *listed;

  auto runtime = bench_whisper::load_runtime();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().c_str());
    return 1;
  }
  // One language at a time, its recognizer released before the next one's is made: a model is in
  // memory once.
  std::vector<std::string> languages;
  for (const bench_whisper::ListedFile& item : items) {
    if (std::ranges::find(languages, item.language) == languages.end()) languages.push_back(item.language);
  }
  double load_seconds = 0, total_audio = 0, total_decode = 0;
  const double resident_before = resident_mb();
  double resident_peak = resident_before, resident_loaded = 0;
  for (const std::string& language : languages) {
    const auto load_start = Clock::now();
    auto config = bench_whisper::whisper_config(model, language, threads);
    // The confidence gate of the model the folder names, as a session's recognizer has it.
    if (const models::WhisperModel* named = bench_whisper::whisper_model_named(model))
      std::get<asr::WhisperParams>(config.params).confidence_threshold = named->confidence_threshold;
    if (vocabulary) asr::sherpa_config::set_hotwords(config, vocabulary, kVocabularyScore);
    auto recognizer = asr::sherpa_real::create_for_model(*runtime, config);
    if (!recognizer) {
      std::fprintf(stderr, "%s (%s): %s\n", model.c_str(), language.c_str(), recognizer.error().text().c_str());
      return 1;
    }
    load_seconds += std::chrono::duration<double>(Clock::now() - load_start).count();
    if (resident_loaded == 0) resident_loaded = resident_mb() - resident_before;
    asr::OfflineRecognizer* offline = recognizer->offline();
    offline->set_whisper_window_fit(window);
    if (window_frames > 0) offline->set_whisper_window(static_cast<std::size_t>(window_frames));
    bool warm = false;
    for (const bench_whisper::ListedFile& item : items) {
      if (item.language != language) continue;
      if (!warm) {
        for (int w = 0; w < warmup; ++w) (void)recognizer->transcribe(kRate, item.samples);
        warm = true;
      }
      const auto start = Clock::now();
      auto text = recognizer->transcribe(kRate, item.samples);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!text) {
        std::fprintf(stderr, "%s: %s\n", item.file.c_str(), text.error().text().c_str());
        return 1;
      }
      const double audio = static_cast<double>(item.samples.size()) / kRate;
      total_audio += audio, total_decode += seconds;
      const auto* decode = offline->last_whisper_decode();
      const float confidence = offline->last_confidence();
      nlohmann::json out = {{"file", item.file},
                            {"language", item.language},
                            {"text", *text},
                            {"audio_seconds", audio},
                            {"decode_seconds", seconds},
                            {"rtf", seconds / audio},
                            {"window_frames", window_frames > 0 ? static_cast<std::size_t>(window_frames)
                                                                : asr::whisper::fitted_window_frames(window, item.samples.size())},
                            {"confidence", nullptr}};
      if (!std::isnan(confidence)) out["confidence"] = confidence;
      if (decode) {
        out["no_speech_prob"] = decode->no_speech_prob;
        out["avg_logprob"] = decode->avg_logprob;
        out["token_logprobs"] = decode->token_logprobs;
        out["eot_logprob"] = decode->eot_logprob;
        out["heard_again_frames"] = decode->heard_again_frames;
        out["heard_alike"] = decode->heard_alike;
        out["silence"] = decode->silence;
        out["repeat_cut"] = decode->repeat_cut;
      }
      std::printf("%s\n", out.dump().c_str());
      std::fflush(stdout);
    }
    resident_peak = std::max(resident_peak, resident_mb());
  }
  const nlohmann::json total = {{"total", true},
                                {"files", items.size()},
                                {"audio_seconds", total_audio},
                                {"decode_seconds", total_decode},
                                {"rtf", total_decode / total_audio},
                                {"load_seconds", load_seconds},
                                {"threads", threads},
                                {"window_frames", window_frames},
                                {"window", window.whole() ? nlohmann::json("whole")
                                                          : nlohmann::json({window.floor, window.tail, window.step})},
                                {"resident_mb", resident_peak - resident_before},
                                {"load_resident_mb", resident_loaded},
                                {"model", model.string()}};
  std::printf("%s\n", total.dump().c_str());
  return 0;
}
