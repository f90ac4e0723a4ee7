#pragma once
// What a process of sherpa-onnx recognizer tests loads once: this build's sherpa-onnx, on the ONNX
// Runtime it ships with unless one is chosen already, and one spoken utterance between pauses.

#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/inference/sherpa/sherpa_loader.h"
#include "tests/runtimes/controller_feed.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::test {

struct SherpaAndSpeech {
  inference::SherpaRuntime runtime;
  std::vector<float> speech;  // silence, "the quick brown fox jumps over the lazy dog", silence
};

// The speech is made in `dir`. A part that cannot be had fails the calling test and stays empty
// (and without the runtime no speech is made).
inline SherpaAndSpeech load_sherpa_and_speech(const std::filesystem::path& dir) {
  SherpaAndSpeech out;
  use_bundled_onnxruntime(false);
  const auto& runtime = bundled_sherpa();
  if (!runtime) {
    ADD_FAILURE() << runtime.error().message;
    return out;
  }
  out.runtime = *runtime;
  auto speech = speech_between_pauses("the quick brown fox jumps over the lazy dog", dir);
  if (!speech) {
    ADD_FAILURE() << speech.error();
    return out;
  }
  out.speech = std::move(*speech);
  return out;
}

}  // namespace kavrel::test
