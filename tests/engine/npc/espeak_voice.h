#pragma once
// espeak-ng speech for the NPC filter's tests: a mastered game line or a
// player heard over voice chat, 16 kHz mono.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/runtimes/runtime_support.h"

namespace kavrel::npc::test {

enum class Band { studio, voice_chat };

// espeak-ng speech at `pitch` (0-99) written under `dir`: a studio line is levelled by a
// compressor like a mastered game line, a voice-chat line is cut to the telephone band.
inline std::vector<float> speak(const std::filesystem::path& dir, const std::string& name, const std::string& voice,
                                int pitch, const std::string& text, Band band) {
  const auto raw = dir / (name + "-raw.wav");
  const auto out = dir / (name + ".wav");
  auto made = ::kavrel::test::run_program(
      {"espeak-ng", "-v", voice, "-p", std::to_string(pitch), "-s", "150", "-w", raw.string(), text});
  EXPECT_TRUE(made) << made.error();
  std::vector<std::string> sox = {"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()};
  if (band == Band::voice_chat) {
    sox.insert(sox.end(), {"highpass", "300", "lowpass", "3400", "lowpass", "3400"});
  } else {
    sox.insert(sox.end(), {"compand", "0.01,0.2", "6:-70,-60,-20", "-8", "-90", "0.05"});
  }
  auto converted = ::kavrel::test::run_program(sox);
  EXPECT_TRUE(converted) << converted.error();
  auto wav = ::kavrel::test::read_wav(out);
  EXPECT_TRUE(wav) << wav.error();
  return wav ? wav->samples : std::vector<float>{};
}

inline bool have_speech_tools() {
  return ::kavrel::test::have_program("espeak-ng") && ::kavrel::test::have_program("sox");
}

}  // namespace kavrel::npc::test
