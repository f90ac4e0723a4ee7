#pragma once
// What the benchmarks on the real models share: the English sentences they have the Piper voice
// speak, and where the bootstrap links each converted model.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace kavrel::bench_real {

// German gamer talk for the roads into English, each long enough for Whisper to hear as speech.
inline constexpr const char* kGermanSentences[] = {
    "Der feindliche Scharfschütze liegt auf dem Dach der Kirche.",
    "Wir brauchen sofort mehr Munition und einen Sanitäter.",
    "Das gegnerische Team greift gerade über die Mitte an.",
    "Ich verteidige die Basis, bis ihr zurückkommt.",
    "Zwei Gegner verstecken sich hinter dem roten Auto.",
    "Wartet auf mein Zeichen, bevor ihr springt.",
    "Die Bombe ist auf Platz B, beeilt euch bitte.",
    "Gute Runde, wir sehen uns im nächsten Spiel.",
    "Kann jemand die Brücke im Norden decken?",
    "Ich habe kaum noch Leben, gebt mir Deckung.",
};

// One recording as a lane is fed it: the samples and where its speech ends.
struct Utterance {
  std::vector<float> samples;
  std::size_t speech_end = 0;  // one past the last speech sample
};

// A 16 kHz recording's end of speech (one past its last sample at 1 % of its peak), with `silence`
// added after it.
inline Utterance with_silence(std::vector<float> samples, std::chrono::seconds silence) {
  Utterance u;
  u.samples = std::move(samples);
  float peak = 0.0f;
  for (float s : u.samples) peak = std::max(peak, std::fabs(s));
  for (std::size_t i = u.samples.size(); i > 0; --i) {
    if (std::fabs(u.samples[i - 1]) >= 0.01f * peak) {
      u.speech_end = i;
      break;
    }
  }
  u.samples.resize(u.samples.size() + static_cast<std::size_t>(silence.count()) * 16000, 0.0f);
  return u;
}

inline constexpr const char* kSentences[] = {
    "enemy team is pushing the middle lane",
    "we need a healer now",
    "the match starts in two minutes",
    "fall back to the base and wait for backup",
    "there is a sniper on the roof",
    "grab the flag and run to the bridge",
    "my shield is down, cover me",
    "the boss is almost dead, attack now",
    "open the map and mark the target",
    "good game everyone, see you next round",
};

// ${KAVREL_DEPS_DIR}/real-models/<name> (scripts/fetch-models link, run by the bootstrap), or
// $KAVREL_REAL_MODELS/<name> where that folder holds it (scripts/fetch-models link FOLDER NAME: a
// model the bootstrap does not fetch, such as whisper-large-v3-turbo).
inline std::filesystem::path real_model(const char* name) {
  if (const char* extra = std::getenv("KAVREL_REAL_MODELS"); extra != nullptr && *extra != '\0') {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path{extra} / name, ec)) return std::filesystem::path{extra} / name;
  }
  return std::filesystem::path{KAVREL_DEPS_DIR} / "real-models" / name;
}

}  // namespace kavrel::bench_real
