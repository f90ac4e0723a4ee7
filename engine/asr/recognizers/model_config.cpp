#include "engine/asr/recognizers/model_config.h"

namespace kavrel::asr::sherpa_config {

void set_hotwords(SherpaModelConfig& config, std::shared_ptr<const std::string> hotwords, float score) {
  auto apply = [&](auto& p) {
    p.hotwords = std::move(hotwords);
    p.hotwords_score = score;
  };
  if (auto* t = std::get_if<TransducerParams>(&config.params)) {
    apply(*t);
  } else if (auto* z = std::get_if<StreamingZipformerParams>(&config.params)) {
    apply(*z);
  }
}

void set_language_model(SherpaModelConfig& config, std::optional<std::string> path, float scale) {
  if (auto* t = std::get_if<TransducerParams>(&config.params)) {
    t->lm = std::move(path);
    t->lm_scale = scale;
  }
}

void set_lodr(SherpaModelConfig& config, std::optional<std::string> fst_path, float scale) {
  if (auto* t = std::get_if<TransducerParams>(&config.params)) {
    t->lodr_fst = std::move(fst_path);
    t->lodr_scale = scale;
  }
}

}  // namespace kavrel::asr::sherpa_config
