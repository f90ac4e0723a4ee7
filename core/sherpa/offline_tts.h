#pragma once
// sherpa-onnx's offline text-to-speech as its C API has it (the config, the entry points and
// their exported names) and the settings of a Piper voice run through it: the one declaration
// this computer's voice in the engine and the stand-in's cloud voice both use, each opening
// the library on its own.
//
// The library ships no C header. The field order is that of the release's JavaScript
// binding (sherpa-onnx-tts.js), which fills each struct field by field for wasm32; here
// the structs carry x86-64 natural alignment (8-byte pointers, a pointer after a 4-byte
// field padded to 8). A config printed with debug = 1 shows that the library reads them as
// meant. Another release may reorder or add fields: its library is refused, never handed
// these structs. Only the VITS member carries a model (a Piper voice is a VITS model); the
// others are laid out so that the library finds each field where it expects it.
// Header-only: the engine and the stand-in include it without linking anything of core.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kavrel::sherpa {

// The release whose binding the layouts were taken from.
inline constexpr std::string_view kLayoutVersion = "1.13.8";

static_assert(sizeof(void*) == 8, "the layouts are for 64-bit targets");

extern "C" {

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

}  // extern "C"

static_assert(sizeof(SherpaOnnxOfflineTtsVitsModelConfig) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsVitsModelConfig, noise_scale) == 32);
static_assert(offsetof(SherpaOnnxOfflineTtsVitsModelConfig, dict_dir) == 48);
static_assert(sizeof(SherpaOnnxOfflineTtsMatchaModelConfig) == 56 && sizeof(SherpaOnnxOfflineTtsKokoroModelConfig) == 64 &&
              sizeof(SherpaOnnxOfflineTtsKittenModelConfig) == 40 && sizeof(SherpaOnnxOfflineTtsZipvoiceModelConfig) == 64 &&
              sizeof(SherpaOnnxOfflineTtsPocketModelConfig) == 64 && sizeof(SherpaOnnxOfflineTtsSupertonicModelConfig) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, num_threads) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, provider) == 64);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, rule_fsts) == sizeof(SherpaOnnxOfflineTtsModelConfig));

struct SherpaOnnxOfflineTts;  // the library's voice, opaque

extern "C" {
// Create (null on failure), destroy, the model's sample rate, and one text spoken by speaker
// `sid` at `speed` (the audio is freed with the last one).
using SherpaOnnxCreateOfflineTtsFn = const SherpaOnnxOfflineTts* (*)(const SherpaOnnxOfflineTtsConfig* config);
using SherpaOnnxDestroyOfflineTtsFn = void (*)(const SherpaOnnxOfflineTts* tts);
using SherpaOnnxOfflineTtsSampleRateFn = std::int32_t (*)(const SherpaOnnxOfflineTts* tts);
using SherpaOnnxOfflineTtsGenerateFn = const SherpaOnnxGeneratedAudio* (*)(const SherpaOnnxOfflineTts* tts,
                                                                           const char* text, std::int32_t sid,
                                                                           float speed);
using SherpaOnnxDestroyOfflineTtsGeneratedAudioFn = void (*)(const SherpaOnnxGeneratedAudio* audio);
}  // extern "C"

// The offline text-to-speech's entry points, bound from the library by name.
struct OfflineTtsApi {
  SherpaOnnxCreateOfflineTtsFn create = nullptr;
  SherpaOnnxDestroyOfflineTtsFn destroy = nullptr;
  SherpaOnnxOfflineTtsSampleRateFn sample_rate = nullptr;
  SherpaOnnxOfflineTtsGenerateFn generate = nullptr;
  SherpaOnnxDestroyOfflineTtsGeneratedAudioFn destroy_audio = nullptr;
};

// Binds each entry point of `api`, in order, through `bind(slot, exported_name)`, which sets
// the slot and says whether the library exports that name. Answers the first name it does not
// export (the slots after it stay unbound), or null once every slot is bound.
template <class Bind>
const char* bind_offline_tts(OfflineTtsApi& api, Bind&& bind) {
  const char* missing = nullptr;
  const auto one = [&](auto& slot, const char* name) {
    if (missing == nullptr && !bind(slot, name)) missing = name;
  };
  one(api.create, "SherpaOnnxCreateOfflineTts");
  one(api.destroy, "SherpaOnnxDestroyOfflineTts");
  one(api.sample_rate, "SherpaOnnxOfflineTtsSampleRate");
  one(api.generate, "SherpaOnnxOfflineTtsGenerate");
  one(api.destroy_audio, "SherpaOnnxDestroyOfflineTtsGeneratedAudio");
  return missing;
}

// The config of a Piper voice: the VITS model at `model` with its phoneme table `tokens`
// and espeak-ng's data folder `espeak_data`, on `threads` CPU threads, with Piper's own
// inference settings for its medium voices, one sentence at a time. Every text the library
// may read is set, the unused ones to "". The texts are not copied: they must outlive the
// library's creation of the voice.
inline SherpaOnnxOfflineTtsConfig piper_voice_config(const char* model, const char* tokens, const char* espeak_data,
                                                     std::int32_t threads) {
  SherpaOnnxOfflineTtsConfig config{};
  const char* empty = "";
  auto& m = config.model;
  for (const char** s : {&m.vits.lexicon, &m.vits.dict_dir, &m.matcha.acoustic_model, &m.matcha.vocoder,
                         &m.matcha.lexicon, &m.matcha.tokens, &m.matcha.data_dir, &m.matcha.dict_dir, &m.kokoro.model,
                         &m.kokoro.voices, &m.kokoro.tokens, &m.kokoro.data_dir, &m.kokoro.dict_dir, &m.kokoro.lexicon,
                         &m.kokoro.lang, &m.kitten.model, &m.kitten.voices, &m.kitten.tokens, &m.kitten.data_dir,
                         &m.zipvoice.tokens, &m.zipvoice.encoder, &m.zipvoice.decoder, &m.zipvoice.vocoder,
                         &m.zipvoice.data_dir, &m.zipvoice.lexicon, &m.pocket.lm_flow, &m.pocket.lm_main,
                         &m.pocket.encoder, &m.pocket.decoder, &m.pocket.text_conditioner, &m.pocket.vocab_json,
                         &m.pocket.token_scores_json, &m.supertonic.duration_predictor, &m.supertonic.text_encoder,
                         &m.supertonic.vector_estimator, &m.supertonic.vocoder, &m.supertonic.tts_json,
                         &m.supertonic.unicode_indexer, &m.supertonic.voice_style, &config.rule_fsts,
                         &config.rule_fars}) {
    *s = empty;
  }
  m.vits.model = model;
  m.vits.tokens = tokens;
  m.vits.data_dir = espeak_data;
  m.vits.noise_scale = 0.667F;
  m.vits.noise_scale_w = 0.8F;
  m.vits.length_scale = 1.0F;
  m.num_threads = threads;
  m.provider = "cpu";
  config.max_num_sentences = 1;
  config.silence_scale = 0.2F;
  return config;
}

}  // namespace kavrel::sherpa
