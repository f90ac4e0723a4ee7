// A real voice for the stand-in's cloud voice: a Piper VITS model run through
// sherpa-onnx's offline TTS C API, the library opened by path and its entry points
// bound by name (the stand-in links neither sherpa-onnx nor the engine).
//
// The model folder is what scripts/model_convert/piper_sherpa.py writes:
// "model.onnx" (with the metadata that makes sherpa-onnx run it as a Piper voice)
// and "tokens.txt". The phonemes come from espeak-ng's data folder.
//
// Everything sherpa-onnx would stop the whole process over (a missing key in the
// model's metadata, an unreadable tokens file, an espeak-ng data folder it cannot
// open) is checked here first, so a folder that cannot load is refused with a
// message naming the file and what is wrong with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/sherpa/offline_tts.h"
#include "devcloud/server.h"

namespace kavrel::devcloud::sherpa_voice {

// The sherpa-onnx release whose C structs the voice's config is declared in
// (core/sherpa/offline_tts.h); any other is refused.
inline constexpr std::string_view kLayoutVersion = sherpa::kLayoutVersion;

// The build's libsherpa-onnx-c-api.so (the one scripts/bootstrap unpacks).
std::filesystem::path default_library();

// What one sentence took.
struct Spoken {
  std::vector<std::int16_t> samples;      // at the rate asked for
  std::chrono::milliseconds synth{0};     // the model's own time
};

class Voice {
 public:
  // Checks the folder, opens the library and creates the synthesizer. The error names
  // the file or setting at fault.
  static std::expected<std::shared_ptr<Voice>, std::string> load(const VoiceModelOptions& options);

  ~Voice();
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  // The text spoken, resampled to `rate`. One sentence at a time: calls from several
  // threads wait for each other.
  std::expected<Spoken, std::string> speak(const std::string& text, std::uint32_t rate);

  std::uint32_t model_rate() const { return model_rate_; }
  // "DIR (sherpa-onnx 1.13.8, 22050 Hz, 2 threads)" for log lines.
  const std::string& description() const { return description_; }

 private:
  struct Api;
  Voice() = default;
  std::unique_ptr<Api> api_;
  const sherpa::SherpaOnnxOfflineTts* tts_ = nullptr;
  std::uint32_t model_rate_ = 0;
  std::string description_;
  std::mutex m_;
};

// Band-limited resampling (windowed-sinc interpolation, cut off below the lower
// of the two Nyquist frequencies) of `in` from `from` Hz to `to` Hz.
std::vector<float> resample(std::span<const float> in, std::uint32_t from, std::uint32_t to);

}  // namespace kavrel::devcloud::sherpa_voice
