#pragma once
// Tones for the tests that listen to what the application plays: a sine tone
// written as a WAV, and where on a recording (tests/support/pulse/tape.h) a tone
// of a given pitch is heard, in 10 ms windows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devcloud/voice_gateway.h"
#include "tests/support/pulse/tape.h"

namespace kavrel::testing {

// The tests that play a microphone tone once the page hears that a translation is being spoken,
// and check the tone is held back until the speech ends, need the speech still playing when the
// tone starts. At the stand-in voice's own pace (10 ms a character) a sentence lasts about a
// second, less than a loaded machine can take to tell the page; at this pace it lasts seconds.
inline constexpr std::uint32_t kSlowVoiceMsPerPoint = 50;
// That tone: longer than such a sentence and the echo guard's tail after it, so that it is still
// heard once the microphone is forwarded again.
inline constexpr double kMicToneSeconds = 10.0;

// A mono 16-bit WAV of a sine tone.
inline std::filesystem::path write_tone_wav(const std::filesystem::path& path, double hz, double seconds, double amplitude) {
  constexpr std::uint32_t rate = 16000;
  const auto n = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4), u32(36 + n * 2), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate),
      u32(rate * 2), u16(2), u16(16), out.write("data", 4), u32(n * 2);
  for (std::uint32_t i = 0; i < n; ++i)
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * hz * i / rate)))));
  return path;
}

// The level of the `hz` component in samples [from, to) of a tape (Goertzel), as an amplitude.
inline double tone_level(const std::vector<float>& s, std::size_t from, std::size_t to, double hz) {
  to = std::min(to, s.size());
  if (to <= from) return 0;
  const double w = 2 * std::numbers::pi * hz / Tape::kRate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s0 = s[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(to - from);
}

// The 10 ms windows of a tape in which a `hz` tone is clearly heard.
inline std::vector<bool> heard(const std::vector<float>& s, double hz, double level = 0.1) {
  const std::size_t w = Tape::kRate / 100;
  std::vector<bool> out;
  for (std::size_t at = 0; at + w <= s.size(); at += w) out.push_back(tone_level(s, at, at + w, hz) > level);
  return out;
}
// The 10 ms windows of a tape that carry a `hz` tone and little else: forwarded speech has energy
// near any low pitch in a window this short, a synthesised tone has nearly all of its window's.
inline std::vector<bool> heard_alone(const std::vector<float>& s, double hz, double level = 0.1) {
  const std::size_t w = Tape::kRate / 100;
  std::vector<bool> out;
  for (std::size_t at = 0; at + w <= s.size(); at += w) {
    const double a = tone_level(s, at, at + w, hz);
    double square = 0;
    for (std::size_t i = at; i < at + w; ++i) square += double(s[i]) * s[i];
    out.push_back(a > level && a * a / 2 >= 0.8 * square / double(w));
  }
  return out;
}
// The marks from window `from` on as runs, "+12 -3 +40 …" (held, not held), for a failure message.
inline std::string runs_of(const std::vector<bool>& marks, std::size_t from, std::size_t at_most = 40) {
  std::string out;
  std::size_t shown = 0;
  for (std::size_t i = from; i < marks.size() && shown < at_most; ++shown) {
    std::size_t j = i;
    while (j < marks.size() && marks[j] == marks[i]) ++j;
    out += (marks[i] ? " +" : " -") + std::to_string(j - i);
    i = j;
  }
  return out;
}

// A recording saved as a mono 16-bit WAV at the tape's rate, to listen to after a failure.
inline void write_tape_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto n = static_cast<std::uint32_t>(samples.size());
  out.write("RIFF", 4), u32(36 + n * 2), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(Tape::kRate),
      u32(Tape::kRate * 2), u16(2), u16(16), out.write("data", 4), u32(n * 2);
  for (float v : samples)
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0F, 1.0F) * 32767.0F))));
}

// The first window at or after `from` where `marks` holds (or not) for `run` windows in a row.
inline std::optional<std::size_t> first_run(const std::vector<bool>& marks, std::size_t from, bool value, std::size_t run = 3) {
  for (std::size_t i = from; i + run <= marks.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < run && all; ++k) all = marks[i + k] == value;
    if (all) return i;
  }
  return std::nullopt;
}

// What the cloud voice spoke, told by its pitch (one per text) on a tape from window `from` on: of
// the texts the page heard being spoken ("voice-out-speaking") or finally translated (a final
// "translation-result") among `events` ({name, payload} each), the one whose pitch is heard the
// loudest over the windows it is heard in. (Two texts' pitches can lie closer than a 10 ms window
// tells apart: both are heard in the same windows, the spoken one louder.)
struct SpokenText {
  std::string text;
  double hz = 0;
  std::size_t windows = 0;
};
inline SpokenText spoken_text(const nlohmann::json& events, const std::vector<float>& tape, std::size_t from) {
  SpokenText best;
  double best_level = 0;
  const std::size_t w = Tape::kRate / 100;
  for (const auto& e : events) {
    std::string text;
    if (e["name"] == "voice-out-speaking") text = e["payload"].value("text", "");
    if (e["name"] == "translation-result" && e["payload"]["message"].value("isFinal", false))
      text = e["payload"]["message"].value("translatedText", "");
    if (text.empty()) continue;
    const double hz = devcloud::voice_gateway::tone_hz(text);
    const auto marks = heard(tape, hz);
    std::size_t n = 0;
    double level = 0;
    for (std::size_t i = from; i < marks.size(); ++i) {
      if (!marks[i]) continue;
      ++n;
      level += tone_level(tape, i * w, (i + 1) * w, hz);
    }
    if (level > best_level) {
      best = {text, hz, n};
      best_level = level;
    }
  }
  return best;
}

}  // namespace kavrel::testing
