#pragma once
// A language pair by its codes as the catalogue writes them ("es", "en").

#include <string>

namespace kavrel::resources {

struct LanguagePair {
  std::string source;
  std::string target;
  bool operator==(const LanguagePair&) const = default;
};

}  // namespace kavrel::resources
