#pragma once
// The CT-Transformer segmenter: a punctuation model run through sherpa-onnx's
// offline punctuation API. The sentence marks it puts into a text become split
// points of that text (align_punctuation).

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/stream/sentence_segmenter.h"
#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::asr::stream {

class CtTransformer final : public Segmenter {
 public:
  // Creates the punctuation model of config.model_path (threads: 1 when absent;
  // provider: "cpu" when absent). The file's metadata is checked with ONNX
  // Runtime first: sherpa-onnx ends the process on a model it cannot read.
  // Error: "CT-Transformer init failed: " and the reason.
  static std::expected<std::unique_ptr<CtTransformer>, std::string> load(const SegmenterConfig& config,
                                                                         const inference::SherpaRuntime& sherpa);
  ~CtTransformer() override;
  CtTransformer(const CtTransformer&) = delete;
  CtTransformer& operator=(const CtTransformer&) = delete;

  // The language is not used. Text without a non-whitespace character gives
  // nothing and does not reach the model.
  std::vector<SplitPoint> segment(std::string_view text, std::optional<std::string_view> language) override;

 private:
  CtTransformer(inference::SherpaPunctuationApi api, const inference::sherpa::SherpaOnnxOfflinePunctuation* model)
      : api_(api), model_(model) {}

  inference::SherpaPunctuationApi api_;
  std::mutex mutex_;
  const inference::sherpa::SherpaOnnxOfflinePunctuation* model_;  // guarded by mutex_
  bool poisoned_ = false;                              // a call failed while holding mutex_
};

}  // namespace kavrel::asr::stream
