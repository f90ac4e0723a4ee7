#pragma once
// The SaT segmenter: a neural sentence-boundary model on our ONNX Runtime
// session over the tokens of the model's tokenizer.json.

#include <expected>
#include <memory>
#include <string>

#include "engine/asr/stream/sentence_segmenter.h"

namespace kavrel::asr::stream {

// Tries each provider name and model path of `config` in turn; the first copy
// that loads and passes its self-check wins. Error: every attempt's reason.
std::expected<std::unique_ptr<Segmenter>, std::string> load_sat_segmenter(const SegmenterConfig& config);

}  // namespace kavrel::asr::stream
