#pragma once
// What the translator benchmarks' plain ONNX Runtime loops share: the input and output names
// of the three sessions for a number of cached layers, and the greedy pick over the logits.

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::bench_mt {

struct PlainNames {
  std::vector<std::string> present, past_in, past_out;
  // The first decoder step's outputs, the decoder with past's outputs and inputs.
  std::vector<const char*> first_out{"logits"}, step_out{"logits"}, step_in{"encoder_attention_mask", "input_ids"};

  explicit PlainNames(std::size_t layers) {
    for (std::size_t i = 0; i < layers; ++i) {
      for (const char* k : {"decoder.key", "decoder.value", "encoder.key", "encoder.value"}) {
        present.push_back("present." + std::to_string(i) + "." + k);
        past_in.push_back("past_key_values." + std::to_string(i) + "." + k);
      }
      for (const char* k : {"decoder.key", "decoder.value"}) {
        past_out.push_back("present." + std::to_string(i) + "." + k);
      }
    }
    for (auto& n : present) first_out.push_back(n.c_str());
    for (auto& n : past_out) step_out.push_back(n.c_str());
    for (auto& n : past_in) step_in.push_back(n.c_str());
  }
  PlainNames(const PlainNames&) = delete;  // the pointers point into the strings
  PlainNames& operator=(const PlainNames&) = delete;
};

// The largest of the last V logits (V the last dimension), the later index on ties.
inline std::int64_t last_argmax(const Ort::Value& logits) {
  const auto info = logits.GetTensorTypeAndShapeInfo();
  const auto n = info.GetShape().back();
  const float* row = logits.GetTensorData<float>() + info.GetElementCount() - n;
  std::int64_t best = 0;
  for (std::int64_t j = 1; j < n; ++j) {
    if (!(row[best] > row[j])) best = j;
  }
  return best;
}

}  // namespace kavrel::bench_mt
