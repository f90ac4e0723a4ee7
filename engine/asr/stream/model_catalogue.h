#pragma once
// The built-in language catalogue: one recognition model id per language.
// Stateless; build it wherever it is needed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::asr::stream {

class ModelCatalogue {
 public:
  static ModelCatalogue build();

  std::optional<std::string> find(std::string_view language) const;
  // The language's model when it is one of `allowed`; none for an empty list.
  std::optional<std::string> model_for(std::string_view language, const std::vector<std::string>& allowed) const;

  const std::map<std::string, std::string, std::less<>>& entries() const noexcept { return entries_; }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace kavrel::asr::stream
