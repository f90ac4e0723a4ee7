#pragma once
// Shared set-up of the voice-activity tests: the process's ONNX Runtime (the
// copy beside sherpa-onnx), the synthetic TEN model, and an espeak-ng sentence
// with silence around it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/asr/vad/vad.h"
#include "engine/inference/sherpa/sherpa_loader.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::test {

// bundled_sherpa(), ending the process with the reason when it cannot load.
const inference::SherpaRuntime& sherpa_runtime();

// The folder holding this build's generated model families ("<dir>/ten_vad/ten-vad.onnx", ...).
// Read only: a test that changes model files copies them into its own folder first.
std::expected<std::filesystem::path, std::string> test_models_dir();

std::filesystem::path silero_v5_model();
std::filesystem::path silero_legacy_model();

struct SpeechClip {
  std::vector<float> audio;   // 16 kHz mono
  std::size_t speech_begin;   // first sample of the sentence
  std::size_t speech_end;     // one past its last sample
};

// One sentence from espeak-ng with `lead_s` seconds of silence before it and
// `tail_s` after it; error text when espeak-ng or sox is missing or fails.
std::expected<SpeechClip, std::string> speech_between_silences(double lead_s, double tail_s);
std::expected<SpeechClip, std::string> speech_between_silences(const std::string& sentence, double lead_s,
                                                               double tail_s);

// 16 kHz mono audio made by sox from nothing and `effects` ("synth 2 pinknoise
// vol 0.1", ...); error text when sox is missing or fails.
std::expected<std::vector<float>, std::string> sox_audio(const std::string& effects);

struct OddChunk {
  std::string name;
  std::vector<float> samples;
};

// Chunks a detector must take without failing or losing its footing: NaN,
// infinities and clipped samples (one window each), 1 sample, and 10 s.
std::vector<OddChunk> odd_chunks(std::size_t window);

// True when any window of `audio` (fed in `window`-sized pieces) is judged speech.
bool detects_speech(asr::VoiceActivityDetector& vad, const std::vector<float>& audio);

}  // namespace kavrel::test
