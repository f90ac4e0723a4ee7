#pragma once
// The phrases of hotword entries, in order (for the hotword tests).

#include <string>
#include <vector>

#include "engine/hotword/entry.h"

namespace kavrel::hotword::testing_util {

inline std::vector<std::string> phrases(const std::vector<HotwordEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.phrase);
  return out;
}

inline HotwordEntry entry(std::string phrase, std::vector<std::string> languages = {}, float score = 2.0f) {
  HotwordEntry e;
  e.phrase = std::move(phrase);
  e.languages = std::move(languages);
  e.score = score;
  return e;
}

}  // namespace kavrel::hotword::testing_util
