/*
 * Maps each language code to one model id, from a fixed list plus the languages of the
 * fast_conformer family, and answers lookups by exact code.
 */
#include "engine/asr/stream/model_catalogue.h"

#include <algorithm>

#include "engine/models/model_families.h"

namespace kavrel::asr::stream {

ModelCatalogue ModelCatalogue::build() {
  ModelCatalogue c;
  c.entries_ = {
      {"zh", "streaming_zipformer_zh_int8"}, {"en", "streaming_zipformer_en_int8"},
      {"ja", "zipformer_ja_int8"},           {"ru", "zipformer_ru_int8"},
      {"vi", "zipformer_vi_int8"},
  };
  for (std::string_view lang : models::family("fast_conformer").languages) {
    // emplace keeps an existing key, so a language listed above keeps its own model even if the
    // family has it too.
    c.entries_.emplace(std::string(lang), "fast_conformer_" + std::string(lang) + "_int8");
  }
  return c;
}

std::optional<std::string> ModelCatalogue::find(std::string_view language) const {
  // Case matters here: "EN" finds nothing, so callers normalize the code first.
  auto it = entries_.find(language);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ModelCatalogue::model_for(std::string_view language,
                                                     const std::vector<std::string>& allowed) const {
  auto model = find(language);
  if (!model || std::ranges::find(allowed, *model) == allowed.end()) return std::nullopt;
  return model;
}

}  // namespace kavrel::asr::stream
