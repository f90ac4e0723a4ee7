#pragma once
// sherpa-onnx's offline punctuation (CT-Transformer): its config and entry points.
// Layout notes and the release they were taken from: common.h.

#include <cstddef>
#include <cstdint>

#include "engine/inference/sherpa/common.h"

namespace kavrel::inference::sherpa {

// ---- Offline punctuation (CT-Transformer) ---------------------------------

// Offsets (x86-64): ct_transformer 0, num_threads 8, debug 12, provider 16;
// size 24. The outer config holds only the model config.
struct SherpaOnnxOfflinePunctuationModelConfig {
  const char* ct_transformer;  // path of the model .onnx file
  std::int32_t num_threads;
  std::int32_t debug;          // 1 prints the parsed config
  const char* provider;        // "cpu", ...
};
struct SherpaOnnxOfflinePunctuationConfig {
  SherpaOnnxOfflinePunctuationModelConfig model;
};
static_assert(sizeof(SherpaOnnxOfflinePunctuationModelConfig) == 24);
static_assert(offsetof(SherpaOnnxOfflinePunctuationModelConfig, num_threads) == 8);
static_assert(offsetof(SherpaOnnxOfflinePunctuationModelConfig, debug) == 12);
static_assert(offsetof(SherpaOnnxOfflinePunctuationModelConfig, provider) == 16);
static_assert(sizeof(SherpaOnnxOfflinePunctuationConfig) == 24);

struct SherpaOnnxOfflinePunctuation;  // opaque

extern "C" {

// Offline punctuation: create (null on failure), destroy, punctuate a text
// (the result is freed with SherpaOfflinePunctuationFreeText).
using SherpaOnnxCreateOfflinePunctuationFn =
    const SherpaOnnxOfflinePunctuation* (*)(const SherpaOnnxOfflinePunctuationConfig* config);
using SherpaOnnxDestroyOfflinePunctuationFn = void (*)(const SherpaOnnxOfflinePunctuation* punctuation);
using SherpaOfflinePunctuationAddPunctFn = const char* (*)(const SherpaOnnxOfflinePunctuation* punctuation,
                                                           const char* text);
using SherpaOfflinePunctuationFreeTextFn = void (*)(const char* text);

}  // extern "C"

}  // namespace kavrel::inference::sherpa

namespace kavrel::inference {

// The offline punctuation (CT-Transformer) entry points.
struct SherpaPunctuationApi {
  sherpa::SherpaOnnxCreateOfflinePunctuationFn create = nullptr;
  sherpa::SherpaOnnxDestroyOfflinePunctuationFn destroy = nullptr;
  sherpa::SherpaOfflinePunctuationAddPunctFn add_punct = nullptr;
  sherpa::SherpaOfflinePunctuationFreeTextFn free_text = nullptr;
};

}  // namespace kavrel::inference
