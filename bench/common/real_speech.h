#pragma once
// What the benchmarks on the real models share: the English sentences they have the Piper voice
// speak, and where the bootstrap links each converted model.

#include <filesystem>

namespace kavrel::bench_real {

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

// ${KAVREL_DEPS_DIR}/real-models/<name> (scripts/fetch-models link, run by the bootstrap).
inline std::filesystem::path real_model(const char* name) {
  return std::filesystem::path{KAVREL_DEPS_DIR} / "real-models" / name;
}

}  // namespace kavrel::bench_real
