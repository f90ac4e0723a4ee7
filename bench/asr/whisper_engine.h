#pragma once
// What the Whisper benchmarks share: the bundled ONNX Runtime and sherpa-onnx
// loaded as the engine loads them, and the engine's recognizer for a converted
// Whisper folder (encoder.onnx, decoder.onnx, tokens.txt) set to one language.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/asr/recognizers/model_config.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/inference/sherpa/sherpa_loader.h"
#include "engine/models/model_families.h"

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

// The samples of a 16-bit mono 16 kHz PCM WAV, scaled by 1/32768; an error text otherwise.
inline std::optional<std::vector<float>> read_wav(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  char riff[12];
  if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    error = "not a WAV file";
    return std::nullopt;
  }
  bool format_ok = false;
  for (char head[8]; in.read(head, 8);) {
    std::uint32_t size = 0;
    std::memcpy(&size, head + 4, 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      std::vector<char> fmt(size);
      if (size < 16 || !in.read(fmt.data(), size)) break;
      std::uint16_t tag = 0, channels = 0, bits = 0;
      std::uint32_t rate = 0;
      std::memcpy(&tag, fmt.data(), 2), std::memcpy(&channels, fmt.data() + 2, 2);
      std::memcpy(&rate, fmt.data() + 4, 4), std::memcpy(&bits, fmt.data() + 14, 2);
      format_ok = tag == 1 && channels == 1 && bits == 16 && rate == 16000;
      if (!format_ok) {
        error = "not 16-bit mono PCM at 16 kHz";
        return std::nullopt;
      }
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!format_ok) break;
      std::vector<std::int16_t> pcm(size / 2);
      if (!in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2))) break;
      std::vector<float> out;
      out.reserve(pcm.size());
      for (std::int16_t s : pcm) out.push_back(static_cast<float>(s) / 32768.0f);
      return out;
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
    }
  }
  error = "no PCM data";
  return std::nullopt;
}

// The family table's Whisper model a folder's path names ("whisper-base", "whisper-base-int8", a
// converted folder below one of those names); null when no path part names one.
inline const models::WhisperModel* whisper_model_named(const std::filesystem::path& folder) {
  for (const std::filesystem::path& part : std::filesystem::absolute(folder)) {
    for (const models::WhisperModel& m : models::kWhisperModels) {
      const std::string name = "whisper-" + std::string(m.size);
      if (part == name || part.string().starts_with(name + "-")) return &m;
    }
  }
  return nullptr;
}

// One file of a list: its path (relative to the list's folder), the language it is told, its samples.
struct ListedFile {
  std::string file, language;
  std::vector<float> samples;
};

// The files of a list of lines "PATH<TAB>LANGUAGE[<TAB>...]" (render_set.py's references.tsv), read
// in its order; an error text for a list that cannot be read, is empty or names a file that is not
// 16-bit mono PCM at 16 kHz.
inline std::expected<std::vector<ListedFile>, std::string> read_list(const std::filesystem::path& list) {
  std::vector<ListedFile> items;
  std::ifstream lines(list);
  if (!lines) return std::unexpected("cannot read " + list.string());
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    ListedFile item;
    const auto tab = line.find('\t');
    item.file = line.substr(0, tab);
    if (tab != std::string::npos) item.language = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
    std::string error;
    auto samples = read_wav(list.parent_path() / item.file, error);
    if (!samples) return std::unexpected(item.file + ": " + error);
    item.samples = std::move(*samples);
    items.push_back(std::move(item));
  }
  if (items.empty()) return std::unexpected(list.string() + " lists no files");
  return items;
}

}  // namespace kavrel::bench_whisper
