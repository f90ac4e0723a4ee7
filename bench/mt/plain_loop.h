#pragma once
// What the translator benchmarks' plain ONNX Runtime loops share: the input and output names
// of the three sessions for a number of cached layers, the greedy pick over the logits, and one
// step of the decoder with past.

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

// The encoder and the first decoder step on `ids`: the first token, and the whole cache (the
// runtime's own values) in `cache`.
inline std::int64_t plain_start(Ort::Session& encoder, Ort::Session& decoder, const PlainNames& names,
                                const Ort::MemoryInfo& memory, std::vector<std::int64_t>& ids,
                                std::vector<std::int64_t>& mask, const std::int64_t* shape, std::int64_t start,
                                std::vector<Ort::Value>& cache) {
  const char* enc_in[] = {"input_ids", "attention_mask"};
  Ort::Value enc_values[] = {Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape, 2),
                             Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape, 2)};
  const char* enc_out[] = {"last_hidden_state"};
  auto hidden = encoder.Run(Ort::RunOptions{nullptr}, enc_in, enc_values, 2, enc_out, 1);
  const std::int64_t one_shape[] = {1, 1};
  const char* dec_in[] = {"input_ids", "encoder_hidden_states", "encoder_attention_mask"};
  Ort::Value dec_values[] = {Ort::Value::CreateTensor<std::int64_t>(memory, &start, 1, one_shape, 2),
                             std::move(hidden[0]),
                             Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape, 2)};
  auto first =
      decoder.Run(Ort::RunOptions{nullptr}, dec_in, dec_values, 3, names.first_out.data(), names.first_out.size());
  cache.clear();
  for (std::size_t i = 1; i < first.size(); ++i) cache.push_back(std::move(first[i]));
  return last_argmax(first[0]);
}

// One run of the decoder with past on `previous`: the cache (the runtime's own values, four per
// layer) goes in and is replaced by the new decoder side and the unchanged encoder side; the
// next token.
inline std::int64_t plain_step(Ort::Session& past, const PlainNames& names, std::size_t layers,
                               const Ort::MemoryInfo& memory, std::vector<std::int64_t>& mask,
                               const std::int64_t* mask_shape, std::int64_t previous, std::vector<Ort::Value>& cache) {
  const std::int64_t one_shape[] = {1, 1};
  std::vector<Ort::Value> in;
  in.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), mask_shape, 2));
  in.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, &previous, 1, one_shape, 2));
  for (auto& v : cache) in.push_back(std::move(v));
  auto out = past.Run(Ort::RunOptions{nullptr}, names.step_in.data(), in.data(), in.size(), names.step_out.data(),
                      names.step_out.size());
  const std::int64_t token = last_argmax(out[0]);
  cache.clear();
  for (std::size_t i = 0; i < layers; ++i) {
    cache.push_back(std::move(out[1 + i * 2]));
    cache.push_back(std::move(out[2 + i * 2]));
    cache.push_back(std::move(in[2 + i * 4 + 2]));
    cache.push_back(std::move(in[2 + i * 4 + 3]));
  }
  return token;
}

}  // namespace kavrel::bench_mt
