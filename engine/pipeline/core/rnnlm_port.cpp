/*
 * Adapts the engine's shared RNNLM lifecycle to the pipeline's interface of the same name by
 * forwarding each call to it.
 */
#include "engine/pipeline/core/rnnlm_port.h"

#include <utility>

#include "engine/asr/rnnlm/lifecycle.h"

namespace kavrel::pipeline {

namespace {

class LifecyclePort final : public RnnlmLifecycle {
 public:
  explicit LifecyclePort(std::shared_ptr<rnnlm::RnnlmLifecycle> lifecycle) : lifecycle_(std::move(lifecycle)) {}
  std::vector<std::string> init_all_languages() override { return lifecycle_->init_all_languages(); }
  // An empty selection stays empty; a present one is moved out and converted to the recognizer's
  // type.
  std::optional<asr::RnnlmSelection> selection_for_language(std::string_view language) override {
    auto selection = lifecycle_->selection_for_language(language);
    if (!selection) return std::nullopt;
    return static_cast<asr::RnnlmSelection>(std::move(*selection));
  }

 private:
  std::shared_ptr<rnnlm::RnnlmLifecycle> lifecycle_;
};

}  // namespace

std::shared_ptr<RnnlmLifecycle> rnnlm_port(std::shared_ptr<rnnlm::RnnlmLifecycle> lifecycle) {
  // Refusing null here is what lets the adapter dereference lifecycle_ without a check.
  if (!lifecycle) return nullptr;
  return std::make_shared<LifecyclePort>(std::move(lifecycle));
}

}  // namespace kavrel::pipeline
