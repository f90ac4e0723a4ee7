#pragma once
// sherpa-onnx's offline text-to-speech: its config and entry points. Only the
// VITS member carries a model here (Piper voices run as VITS models); the other
// members are laid out so that the library reads the config where it expects.
// Layout notes and the release they were taken from: common.h (the field order
// is that of the release's sherpa-onnx-tts.js).

#include <cstddef>
#include <cstdint>

#include "engine/inference/sherpa/common.h"

namespace kavrel::inference::sherpa {

// ---- Offline text-to-speech -----------------------------------------------

struct SherpaOnnxOfflineTtsVitsModelConfig {
  const char* model;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;  // espeak-ng's data folder for a Piper voice
  float noise_scale;
  float noise_scale_w;
  float length_scale;
  const char* dict_dir;
};
struct SherpaOnnxOfflineTtsMatchaModelConfig {
  const char* acoustic_model;
  const char* vocoder;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float length_scale;
  const char* dict_dir;
};
struct SherpaOnnxOfflineTtsKokoroModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
  const char* dict_dir;
  const char* lexicon;
  const char* lang;
};
struct SherpaOnnxOfflineTtsKittenModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
};
struct SherpaOnnxOfflineTtsZipvoiceModelConfig {
  const char* tokens;
  const char* encoder;
  const char* decoder;
  const char* vocoder;
  const char* data_dir;
  const char* lexicon;
  float feat_scale;
  float t_shift;
  float target_rms;
  float guidance_scale;
};
struct SherpaOnnxOfflineTtsPocketModelConfig {
  const char* lm_flow;
  const char* lm_main;
  const char* encoder;
  const char* decoder;
  const char* text_conditioner;
  const char* vocab_json;
  const char* token_scores_json;
  std::int32_t voice_embedding_cache_capacity;
};
struct SherpaOnnxOfflineTtsSupertonicModelConfig {
  const char* duration_predictor;
  const char* text_encoder;
  const char* vector_estimator;
  const char* vocoder;
  const char* tts_json;
  const char* unicode_indexer;
  const char* voice_style;
};
struct SherpaOnnxOfflineTtsModelConfig {
  SherpaOnnxOfflineTtsVitsModelConfig vits;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  SherpaOnnxOfflineTtsMatchaModelConfig matcha;
  SherpaOnnxOfflineTtsKokoroModelConfig kokoro;
  SherpaOnnxOfflineTtsKittenModelConfig kitten;
  SherpaOnnxOfflineTtsZipvoiceModelConfig zipvoice;
  SherpaOnnxOfflineTtsPocketModelConfig pocket;
  SherpaOnnxOfflineTtsSupertonicModelConfig supertonic;
};
struct SherpaOnnxOfflineTtsConfig {
  SherpaOnnxOfflineTtsModelConfig model;
  const char* rule_fsts;
  std::int32_t max_num_sentences;
  const char* rule_fars;
  float silence_scale;
};
struct SherpaOnnxGeneratedAudio {
  const float* samples;
  std::int32_t n;
  std::int32_t sample_rate;
};
static_assert(sizeof(SherpaOnnxOfflineTtsVitsModelConfig) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsVitsModelConfig, noise_scale) == 32);
static_assert(offsetof(SherpaOnnxOfflineTtsVitsModelConfig, dict_dir) == 48);
static_assert(sizeof(SherpaOnnxOfflineTtsMatchaModelConfig) == 56 && sizeof(SherpaOnnxOfflineTtsKokoroModelConfig) == 64 &&
              sizeof(SherpaOnnxOfflineTtsKittenModelConfig) == 40 && sizeof(SherpaOnnxOfflineTtsZipvoiceModelConfig) == 64 &&
              sizeof(SherpaOnnxOfflineTtsPocketModelConfig) == 64 && sizeof(SherpaOnnxOfflineTtsSupertonicModelConfig) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, num_threads) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, provider) == 64);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, rule_fsts) == sizeof(SherpaOnnxOfflineTtsModelConfig));

struct SherpaOnnxOfflineTts;  // opaque

extern "C" {

// Create (null on failure), destroy, the model's sample rate, and one text
// spoken by speaker `sid` at `speed` (the audio is freed with the last one).
using SherpaOnnxCreateOfflineTtsFn = const SherpaOnnxOfflineTts* (*)(const SherpaOnnxOfflineTtsConfig* config);
using SherpaOnnxDestroyOfflineTtsFn = void (*)(const SherpaOnnxOfflineTts* tts);
using SherpaOnnxOfflineTtsSampleRateFn = std::int32_t (*)(const SherpaOnnxOfflineTts* tts);
using SherpaOnnxOfflineTtsGenerateFn = const SherpaOnnxGeneratedAudio* (*)(const SherpaOnnxOfflineTts* tts,
                                                                           const char* text, std::int32_t sid,
                                                                           float speed);
using SherpaOnnxDestroyOfflineTtsGeneratedAudioFn = void (*)(const SherpaOnnxGeneratedAudio* audio);

}  // extern "C"

}  // namespace kavrel::inference::sherpa

namespace kavrel::inference {

struct SherpaTtsApi {
  sherpa::SherpaOnnxCreateOfflineTtsFn create = nullptr;
  sherpa::SherpaOnnxDestroyOfflineTtsFn destroy = nullptr;
  sherpa::SherpaOnnxOfflineTtsSampleRateFn sample_rate = nullptr;
  sherpa::SherpaOnnxOfflineTtsGenerateFn generate = nullptr;
  sherpa::SherpaOnnxDestroyOfflineTtsGeneratedAudioFn destroy_audio = nullptr;
};

}  // namespace kavrel::inference
