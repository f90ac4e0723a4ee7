// A voice-activity detector answering from a script (one answer per window, in
// order; an error answer fails that window), recording its resets.
#pragma once

#include <deque>
#include <expected>

#include "engine/asr/vad/vad.h"

namespace kavrel::testing {

class ScriptedVad final : public asr::VoiceActivityDetector {
 public:
  explicit ScriptedVad(std::size_t window = 256) : window_(window) {}

  std::deque<std::expected<bool, asr::AsrError>> answers;
  int resets = 0;

  std::expected<asr::VadOutput, asr::AsrError> process(std::span<const float>) override {
    auto next = answers.front();
    answers.pop_front();
    if (!next) return std::unexpected(next.error());
    return asr::VadOutput{1, *next ? 1.0F : 0.0F, *next};
  }
  void reset() override { ++resets; }
  std::size_t window_size() const override { return window_; }
  std::string_view name() const override { return "scripted"; }
  std::uint32_t speech_run() const override { return 0; }
  std::uint32_t silence_run() const override { return 0; }

 private:
  std::size_t window_;
};

}  // namespace kavrel::testing
