// Decode time of the engine's Whisper recognizer over the real converted
// whisper-tiny (${KAVREL_DEPS_DIR}/real-models/whisper-tiny, linked by
// scripts/bootstrap), per second of audio, at 1 and 2 ONNX Runtime threads.
//
// The model is found as the engine finds it: the folder installed as
// <data>/models/asr/whisper-tiny of a data folder made for the run (a link to
// the converted one), resolved by the catalogue as the English lane's
// "whisper_tiny_en", built by sherpa_real::create_for_model. Each iteration
// decodes ten English sentences, one SherpaRecognizer::transcribe each: the one
// decode the offline controller makes of a finished utterance (a fresh stream,
// feature extraction, encoder, greedy decoder).
//
// The sentences (those of bench/whisper/render_sentences.py) are spoken once per
// run by the Piper voice at ${KAVREL_DEPS_DIR}/real-models/piper-en-us-ljspeech
// through devcloud/sherpa_voice.h, at 16 kHz, and written as NN.wav (16-bit mono)
// into $KAVREL_WHISPER_WAVS when set (kept, for bench/whisper/sherpa_reference.py
// to decode the same files; bench/whisper/compare.sh does both; the files already
// there from an earlier run are read instead, as the voice never says a sentence
// the same way twice), else into a temporary folder removed at exit. The recognizer reads the 16-bit samples
// scaled by 1/32768, as the reference script does.
//
// Counter: rtf = decode time / audio time. Before the first iteration of each
// thread count, one untimed decode of the first file (the reference does the
// same). The words of each file are printed once per thread count to stderr as
// JSON lines {"threads", "file", "text"}.
//
// Run pinned, e.g. taskset -c 0,1 build/bench/asr/bench_whisper.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/real_speech.h"
#include "devcloud/sherpa_voice.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/inference/sherpa/sherpa_loader.h"
#include "engine/models/model_locations.h"

namespace {

namespace fs = std::filesystem;
using namespace kavrel;
using namespace kavrel::asr;

constexpr std::uint32_t kRate = 16000;

using bench_real::kSentences;
using bench_real::real_model;

void write_wav(const fs::path& path, const std::vector<std::int16_t>& pcm) {
  const auto u32 = [](std::ofstream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [](std::ofstream& o, std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::ofstream o(path, std::ios::binary);
  o.write("RIFF", 4), u32(o, 36 + bytes), o.write("WAVEfmt ", 8), u32(o, 16);
  u16(o, 1), u16(o, 1), u32(o, kRate), u32(o, kRate * 2), u16(o, 2), u16(o, 16);
  o.write("data", 4), u32(o, bytes);
  o.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(bytes));
}

// The samples of a WAV written by write_wav; none for another file.
std::optional<std::vector<std::int16_t>> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[44];
  if (!in.read(header, sizeof header) || std::string_view{header, 4} != "RIFF" ||
      std::string_view{header + 36, 4} != "data") {
    return std::nullopt;
  }
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, header + 40, 4);
  std::vector<std::int16_t> pcm(bytes / 2);
  if (!in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2))) return std::nullopt;
  return pcm;
}

struct Clip {
  std::string file;
  std::vector<float> samples;
};

struct Setup {
  std::string error;
  std::optional<inference::SherpaRuntime> runtime;
  fs::path home;  // the run's own folder: the data folder, and the WAVs without $KAVREL_WHISPER_WAVS
  fs::path wavs;
  std::vector<Clip> clips;
  double audio_seconds = 0;

  Setup() {
    const std::string sherpa_dir{KAVREL_SHERPA_DIR};
    ::setenv("ORT_DYLIB_PATH", (sherpa_dir + "/libonnxruntime.so").c_str(), 0);
    std::error_code ec;
    for (const char* model : {"whisper-tiny", "piper-en-us-ljspeech"}) {
      if (!fs::exists(real_model(model), ec)) {
        error = "the converted " + std::string{model} + " is missing at " + real_model(model).string() +
                ": run scripts/bootstrap";
        return;
      }
    }
    if (auto ort = inference::init_onnxruntime_from(sherpa_dir + "/libonnxruntime.so"); !ort) {
      error = ort.error().message;
      return;
    }
    auto loaded = inference::load_sherpa(sherpa_dir + "/libsherpa-onnx-c-api.so");
    if (!loaded) {
      error = loaded.error().message;
      return;
    }
    runtime.emplace(std::move(*loaded));

    home = fs::temp_directory_path() / ("kavrel-bench-whisper-" + std::to_string(::getpid()));
    fs::create_directories(home / "data" / "models" / "asr");
    fs::create_directory_symlink(fs::canonical(real_model("whisper-tiny")),
                                 home / "data" / "models" / "asr" / "whisper-tiny");
    const char* keep = std::getenv("KAVREL_WHISPER_WAVS");
    wavs = keep != nullptr && *keep != '\0' ? fs::path{keep} : home / "wavs";
    fs::create_directories(wavs);

    devcloud::VoiceModelOptions voice_options;
    voice_options.model_dir = real_model("piper-en-us-ljspeech");
    std::shared_ptr<devcloud::sherpa_voice::Voice> voice;
    int n = 0;
    for (const char* sentence : kSentences) {
      char name[16];
      std::snprintf(name, sizeof name, "%02d.wav", ++n);
      // Files this program wrote before are decoded again, not spoken anew (the voice varies).
      std::optional<std::vector<std::int16_t>> pcm = keep != nullptr ? read_wav(wavs / name) : std::nullopt;
      if (!pcm) {
        if (!voice) {
          auto loaded = devcloud::sherpa_voice::Voice::load(voice_options);
          if (!loaded) {
            error = "the Piper voice: " + loaded.error();
            return;
          }
          voice = std::move(*loaded);
        }
        auto spoken = voice->speak(sentence, kRate);
        if (!spoken) {
          error = "speaking \"" + std::string{sentence} + "\": " + spoken.error();
          return;
        }
        write_wav(wavs / name, spoken->samples);
        pcm = std::move(spoken->samples);
      }
      Clip clip{name, {}};
      clip.samples.reserve(pcm->size());
      for (std::int16_t s : *pcm) clip.samples.push_back(static_cast<float>(s) / 32768.0f);
      audio_seconds += static_cast<double>(clip.samples.size()) / kRate;
      clips.push_back(std::move(clip));
    }
    std::fprintf(stderr, "%zu WAVs, %.2f s of speech, in %s\n", clips.size(), audio_seconds, wavs.c_str());
  }

  ~Setup() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // The engine's recognizer of the English Whisper lane, with `threads` threads.
  std::optional<SherpaRecognizer> recognizer(int threads) {
    auto config = resolve_model_config(models::data_folder_places(home / "data"), "whisper_tiny_en");
    if (!config) {
      error = "the catalogue has no whisper_tiny_en";
      return std::nullopt;
    }
    if (auto missing = validate_model_files(*config)) {
      error = *missing;
      return std::nullopt;
    }
    std::get<WhisperParams>(config->params).num_threads = threads;
    auto made = sherpa_real::create_for_model(*runtime, *config);
    if (!made) {
      error = made.error().text();
      return std::nullopt;
    }
    return std::move(*made);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_WhisperTinyDecode(benchmark::State& state) {
  Setup& s = setup();
  const int threads = static_cast<int>(state.range(0));
  std::optional<SherpaRecognizer> recognizer = s.error.empty() ? s.recognizer(threads) : std::nullopt;
  if (!recognizer) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  (void)recognizer->transcribe(kRate, s.clips.front().samples);

  std::vector<std::string> words(s.clips.size());
  bool first = true;
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.clips.size(); ++i) {
      auto text = recognizer->transcribe(kRate, s.clips[i].samples);
      if (!text) {
        state.SkipWithError(text.error().text().c_str());
        return;
      }
      if (first) words[i] = std::move(*text);
    }
    first = false;
  }
  for (std::size_t i = 0; i < s.clips.size(); ++i) {
    const nlohmann::json line = {{"threads", threads}, {"file", s.clips[i].file}, {"text", words[i]}};
    std::fprintf(stderr, "%s\n", line.dump().c_str());
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * s.audio_seconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["audio_s"] = s.audio_seconds;
}
BENCHMARK(BM_WhisperTinyDecode)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
