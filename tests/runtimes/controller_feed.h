#pragma once
// Speech as a microphone hears one utterance, and a feed of it to a
// recognition controller the way a capture thread does: in 20 ms chunks,
// collecting the interims, then asking for the final.

#include <algorithm>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/asr/recognizers/controllers.h"
#include "tests/runtimes/runtime_support.h"

namespace kavrel::test {

// Half a second of silence, espeak-ng speech of `text` (16 kHz, made in `dir`), one second of silence.
inline std::expected<std::vector<float>, std::string> speech_between_pauses(const std::string& text,
                                                                           const std::filesystem::path& dir) {
  auto speech = synthesize_speech(text, dir);
  if (!speech) return std::unexpected(speech.error());
  std::vector<float> out(kSampleRate / 2, 0.0f);
  out.insert(out.end(), speech->begin(), speech->end());
  out.insert(out.end(), kSampleRate, 0.0f);
  return out;
}

struct Utterance {
  std::vector<std::string> interims;
  asr::ControllerFinal final;
};

inline Utterance feed_in_20ms_chunks(asr::AsrController& controller, const std::vector<float>& audio) {
  Utterance run;
  constexpr std::size_t kChunk = kSampleRate / 50;
  for (std::size_t at = 0; at < audio.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, audio.size() - at);
    if (auto interim = controller.accept_waveform(std::span<const float>{audio}.subspan(at, n))) {
      run.interims.push_back(*interim);
    }
  }
  run.final = controller.finalize();
  return run;
}

}  // namespace kavrel::test
