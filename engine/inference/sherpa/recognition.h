#pragma once
// sherpa-onnx's speech recognition: the streaming (online) and whole-utterance
// (offline) recognizer configs and their entry points.
// Layout notes and the release they were taken from: common.h.

#include <cstddef>
#include <cstdint>

#include "engine/inference/sherpa/common.h"

namespace kavrel::inference::sherpa {

// ---- Speech recognition ------------------------------------------------
// Field order from sherpa-onnx-asr.js of 1.13.8; offsets below are x86-64.
// Streaming results are read as the library's JSON text (the JS binding does
// the same). Whole-utterance results are read from the library's result record,
// of which only the leading fields up to the JSON text are declared: the
// library allocates and frees the record, this side only reads it. The record's
// JSON field was checked against 1.13.8's own JSON text of the same stream; the
// loader refuses any other release.

struct SherpaOnnxFeatureConfig {
  std::int32_t sample_rate;  // Hz of the samples the features are computed from
  std::int32_t feature_dim;  // mel bins (80)
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

// -- online (streaming) --
struct SherpaOnnxOnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SherpaOnnxOnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};
struct SherpaOnnxOnlineSingleModelConfig {  // zipformer2 CTC, NeMo CTC, tone CTC
  const char* model;
};

// Offsets: transducer 0, paraformer 24, zipformer2_ctc 40, tokens 48,
// num_threads 56, provider 64, debug 72, model_type 80, modeling_unit 88,
// bpe_vocab 96, tokens_buf 104, tokens_buf_size 112, nemo_ctc 120,
// t_one_ctc 128; size 136.
struct SherpaOnnxOnlineModelConfig {
  SherpaOnnxOnlineTransducerModelConfig transducer;
  SherpaOnnxOnlineParaformerModelConfig paraformer;
  SherpaOnnxOnlineSingleModelConfig zipformer2_ctc;
  const char* tokens;             // path of tokens.txt; empty when tokens_buf is used
  std::int32_t num_threads;
  const char* provider;           // "cpu", "cuda", ...
  std::int32_t debug;             // non-zero: the library prints the parsed config
  const char* model_type;         // empty: taken from the model's metadata
  const char* modeling_unit;      // "cjkchar", "bpe", "cjkchar+bpe" (hotwords only)
  const char* bpe_vocab;
  const char* tokens_buf;         // tokens.txt contents held in memory
  std::int32_t tokens_buf_size;   // bytes of tokens_buf
  SherpaOnnxOnlineSingleModelConfig nemo_ctc;
  SherpaOnnxOnlineSingleModelConfig t_one_ctc;
};

struct SherpaOnnxOnlineCtcFstDecoderConfig {
  const char* graph;
  std::int32_t max_active;
};

// Offsets: feat_config 0, model_config 8, decoding_method 144,
// max_active_paths 152, enable_endpoint 156, rule1 160, rule2 164, rule3 168,
// hotwords_file 176, hotwords_score 184, ctc_fst_decoder_config 192,
// rule_fsts 208, rule_fars 216, blank_penalty 224, hotwords_buf 232,
// hotwords_buf_size 240, hr 248; size 272.
struct SherpaOnnxOnlineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  const char* decoding_method;  // "greedy_search" or "modified_beam_search"
  std::int32_t max_active_paths;
  std::int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;        // hotwords held in memory
  std::int32_t hotwords_buf_size;  // bytes of hotwords_buf
  SherpaOnnxHomophoneReplacerConfig hr;
};

// -- offline (whole utterance) --
struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SherpaOnnxOfflineSingleModelConfig {  // paraformer, NeMo CTC, TDNN, ... (one model file)
  const char* model;
};
struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};
struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  std::int32_t use_itn;
};
// Families we never fill: declared by their field types only, to keep the offsets.
struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* paths[5];
};
struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};
struct SherpaOnnxOfflineCanaryModelConfig {
  const char* paths[4];
  std::int32_t use_pnc;
};
struct SherpaOnnxOfflineFunAsrNanoModelConfig {
  const char* paths[6];
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* language;
  std::int32_t itn;
  const char* hotwords;
};
struct SherpaOnnxOfflineQwen3AsrModelConfig {
  const char* paths[4];
  std::int32_t max_total_len;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* hotwords;
};
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* paths[3];
  std::int32_t use_punct;
  std::int32_t use_itn;
};

// Offsets: transducer 0, paraformer 24, nemo_ctc 32, whisper 40, tdnn 88,
// tokens 96, num_threads 104, debug 108, provider 112, model_type 120,
// modeling_unit 128, bpe_vocab 136, telespeech_ctc 144, sense_voice 152, ...,
// cohere_transcribe 472; size 504.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineSingleModelConfig paraformer;
  SherpaOnnxOfflineSingleModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineSingleModelConfig tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;  // empty: from the metadata; "nemo_transducer", ...
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineSingleModelConfig dolphin;
  SherpaOnnxOfflineSingleModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineSingleModelConfig wenet_ctc;
  SherpaOnnxOfflineSingleModelConfig omnilingual;
  SherpaOnnxOfflineSingleModelConfig medasr;
  SherpaOnnxOfflineFunAsrNanoModelConfig funasr_nano;
  SherpaOnnxOfflineSingleModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3AsrModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};

// Offsets: feat_config 0, model_config 8, lm_config 512, decoding_method 528,
// max_active_paths 536, hotwords_file 544, hotwords_score 552, rule_fsts 560,
// rule_fars 568, blank_penalty 576, hr 584; size 608.
struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
};

static_assert(sizeof(SherpaOnnxOnlineModelConfig) == 136);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, tokens) == 48);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, tokens_buf) == 104);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, tokens_buf_size) == 112);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, nemo_ctc) == 120);
static_assert(sizeof(SherpaOnnxOnlineRecognizerConfig) == 272);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, decoding_method) == 144);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, hotwords_file) == 176);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, ctc_fst_decoder_config) == 192);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, hotwords_buf) == 232);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, hr) == 248);
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, tokens) == 96);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, provider) == 112);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, sense_voice) == 152);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, funasr_nano) == 312);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, qwen3_asr) == 408);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, cohere_transcribe) == 472);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hotwords_file) == 544);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hr) == 584);

// Opaque handles owned by the library.
struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

// The leading fields of a whole-utterance result (the library's record is longer).
// Offsets: text 0, timestamps 8, count 16, tokens 24, tokens_arr 32, json 40.
struct SherpaOnnxOfflineRecognizerResult {
  const char* text;                // the transcript, UTF-8; may be null
  const float* timestamps;         // null when the model gives none
  std::int32_t count;              // entries of timestamps
  const char* tokens;              // the tokens, each ended by a NUL
  const char* const* tokens_arr;   // the first byte of each token in tokens
  const char* json;                // the result as JSON ("text", "tokens", "timestamps", ...); may be null
};
static_assert(offsetof(SherpaOnnxOfflineRecognizerResult, json) == 40);

extern "C" {

// Recognizers copy what they need from the config; null on a config the library
// refuses (missing files, bad values). Free with the matching Destroy.
using SherpaOnnxCreateOnlineRecognizerFn =
    const SherpaOnnxOnlineRecognizer* (*)(const SherpaOnnxOnlineRecognizerConfig* config);
using SherpaOnnxDestroyOnlineRecognizerFn = void (*)(const SherpaOnnxOnlineRecognizer* recognizer);
using SherpaOnnxCreateOnlineStreamFn =
    const SherpaOnnxOnlineStream* (*)(const SherpaOnnxOnlineRecognizer* recognizer);
using SherpaOnnxDestroyOnlineStreamFn = void (*)(const SherpaOnnxOnlineStream* stream);
// n samples in [-1, 1]; the stream copies them (resampling to the feature rate).
using SherpaOnnxOnlineStreamAcceptWaveformFn =
    void (*)(const SherpaOnnxOnlineStream* stream, std::int32_t sample_rate, const float* samples, std::int32_t n);
using SherpaOnnxOnlineStreamInputFinishedFn = void (*)(const SherpaOnnxOnlineStream* stream);
// 1 when enough frames are buffered for one decode step.
using SherpaOnnxIsOnlineStreamReadyFn =
    std::int32_t (*)(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
using SherpaOnnxDecodeOnlineStreamFn =
    void (*)(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
// The current result as JSON ("text", "tokens", "timestamps", "ys_probs", ...);
// free with SherpaOnnxDestroyOnlineStreamResultJson.
using SherpaOnnxGetOnlineStreamResultAsJsonFn =
    const char* (*)(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
using SherpaOnnxDestroyOnlineStreamResultJsonFn = void (*)(const char* json);

using SherpaOnnxCreateOfflineRecognizerFn =
    const SherpaOnnxOfflineRecognizer* (*)(const SherpaOnnxOfflineRecognizerConfig* config);
using SherpaOnnxDestroyOfflineRecognizerFn = void (*)(const SherpaOnnxOfflineRecognizer* recognizer);
using SherpaOnnxCreateOfflineStreamFn =
    const SherpaOnnxOfflineStream* (*)(const SherpaOnnxOfflineRecognizer* recognizer);
using SherpaOnnxDestroyOfflineStreamFn = void (*)(const SherpaOnnxOfflineStream* stream);
using SherpaOnnxAcceptWaveformOfflineFn =
    void (*)(const SherpaOnnxOfflineStream* stream, std::int32_t sample_rate, const float* samples, std::int32_t n);
using SherpaOnnxDecodeOfflineStreamFn =
    void (*)(const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream);
// The stream's result record, or null; free with SherpaOnnxDestroyOfflineRecognizerResult.
using SherpaOnnxGetOfflineStreamResultFn =
    const SherpaOnnxOfflineRecognizerResult* (*)(const SherpaOnnxOfflineStream* stream);
using SherpaOnnxDestroyOfflineRecognizerResultFn = void (*)(const SherpaOnnxOfflineRecognizerResult* result);
// The stream's result as JSON ("text", "tokens", "timestamps", "ys_log_probs", ...).
using SherpaOnnxGetOfflineStreamResultAsJsonFn = const char* (*)(const SherpaOnnxOfflineStream* stream);
using SherpaOnnxDestroyOfflineStreamResultJsonFn = void (*)(const char* json);

}  // extern "C"

}  // namespace kavrel::inference::sherpa

namespace kavrel::inference {

// The streaming (online) recognizer entry points.
struct SherpaOnlineApi {
  sherpa::SherpaOnnxCreateOnlineRecognizerFn create_recognizer = nullptr;
  sherpa::SherpaOnnxDestroyOnlineRecognizerFn destroy_recognizer = nullptr;
  sherpa::SherpaOnnxCreateOnlineStreamFn create_stream = nullptr;
  sherpa::SherpaOnnxDestroyOnlineStreamFn destroy_stream = nullptr;
  sherpa::SherpaOnnxOnlineStreamAcceptWaveformFn accept_waveform = nullptr;
  sherpa::SherpaOnnxOnlineStreamInputFinishedFn input_finished = nullptr;
  sherpa::SherpaOnnxIsOnlineStreamReadyFn is_ready = nullptr;
  sherpa::SherpaOnnxDecodeOnlineStreamFn decode = nullptr;
  sherpa::SherpaOnnxGetOnlineStreamResultAsJsonFn result_json = nullptr;
  sherpa::SherpaOnnxDestroyOnlineStreamResultJsonFn destroy_result_json = nullptr;
};

// The whole-utterance (offline) recognizer entry points.
struct SherpaOfflineApi {
  sherpa::SherpaOnnxCreateOfflineRecognizerFn create_recognizer = nullptr;
  sherpa::SherpaOnnxDestroyOfflineRecognizerFn destroy_recognizer = nullptr;
  sherpa::SherpaOnnxCreateOfflineStreamFn create_stream = nullptr;
  sherpa::SherpaOnnxDestroyOfflineStreamFn destroy_stream = nullptr;
  sherpa::SherpaOnnxAcceptWaveformOfflineFn accept_waveform = nullptr;
  sherpa::SherpaOnnxDecodeOfflineStreamFn decode = nullptr;
  sherpa::SherpaOnnxGetOfflineStreamResultFn get_result = nullptr;
  sherpa::SherpaOnnxDestroyOfflineRecognizerResultFn destroy_result = nullptr;
  sherpa::SherpaOnnxGetOfflineStreamResultAsJsonFn result_json = nullptr;
  sherpa::SherpaOnnxDestroyOfflineStreamResultJsonFn destroy_result_json = nullptr;
};

}  // namespace kavrel::inference
