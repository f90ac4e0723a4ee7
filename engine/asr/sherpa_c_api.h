#pragma once
// Our declarations of the parts of sherpa-onnx's C API that we use. The library
// publishes no C header with its binary package, so the structs below are
// declared here and the functions are bound by name (see sherpa_loader.h).
//
// Field order: sherpa-onnx-vad.js of the same release (1.13.8), which fills
// these structs field by field for wasm32 (4-byte pointers, every field 4
// bytes). Here they are laid out with x86-64 natural alignment: 8-byte
// pointers, so a pointer that follows a 4-byte field gets 4 bytes of padding
// and a struct that holds a pointer is padded to a multiple of 8.
//
// The library's own debug print of a parsed config (config.debug = 1) is the
// check that this layout matches; tests/runtimes does it. A different release
// may reorder or add fields: the loader refuses any version but
// kSherpaLayoutVersion.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavrel::asr::sherpa {

// The release whose binding the layout below was taken from.
inline constexpr std::string_view kSherpaLayoutVersion = "1.13.8";

// ---- Voice activity detection ------------------------------------------

// Silero VAD model. Offsets (wasm32 -> x86-64): model 0->0, threshold 4->8,
// min_silence_duration 8->12, min_speech_duration 12->16, window_size 16->20,
// max_speech_duration 20->24; size 24 -> 32 (tail padding to pointer alignment).
struct SherpaOnnxSileroVadModelConfig {
  const char* model;            // path of the .onnx file
  float threshold;              // speech probability above which a window is speech
  float min_silence_duration;   // seconds of silence that end a segment
  float min_speech_duration;    // seconds; shorter bursts are dropped
  std::int32_t window_size;     // samples per model call (512 at 16 kHz)
  float max_speech_duration;    // seconds; longer speech is split
};

// TEN VAD model: the same fields in the same order (default window 256).
struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  std::int32_t window_size;
  float max_speech_duration;
};

// Offsets (wasm32 -> x86-64): silero_vad 0->0 (24 -> 32 bytes), sample_rate
// 24->32, num_threads 28->36, provider 32->40, debug 36->48, ten_vad 40->56
// (24 -> 32 bytes); size 64 -> 88.
struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  std::int32_t sample_rate;  // Hz of the samples given to AcceptWaveform
  std::int32_t num_threads;
  const char* provider;      // "cpu", ...
  std::int32_t debug;        // non-zero: the library prints the parsed config to stderr
  SherpaOnnxTenVadModelConfig ten_vad;
};

// A detected segment. Offsets (wasm32 -> x86-64): start 0->0, samples 4->8,
// n 8->16; size 12 -> 24.
struct SherpaOnnxSpeechSegment {
  std::int32_t start;     // index of the first sample, counted from the detector's creation or last Reset
  const float* samples;   // n samples, owned by the segment
  std::int32_t n;
};

static_assert(sizeof(void*) == 8, "layout below is for 64-bit targets");
static_assert(sizeof(SherpaOnnxSileroVadModelConfig) == 32);
static_assert(offsetof(SherpaOnnxSileroVadModelConfig, threshold) == 8);
static_assert(offsetof(SherpaOnnxSileroVadModelConfig, window_size) == 20);
static_assert(offsetof(SherpaOnnxSileroVadModelConfig, max_speech_duration) == 24);
static_assert(sizeof(SherpaOnnxTenVadModelConfig) == 32);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(offsetof(SherpaOnnxVadModelConfig, sample_rate) == 32);
static_assert(offsetof(SherpaOnnxVadModelConfig, num_threads) == 36);
static_assert(offsetof(SherpaOnnxVadModelConfig, provider) == 40);
static_assert(offsetof(SherpaOnnxVadModelConfig, debug) == 48);
static_assert(offsetof(SherpaOnnxVadModelConfig, ten_vad) == 56);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);
static_assert(offsetof(SherpaOnnxSpeechSegment, samples) == 8);
static_assert(offsetof(SherpaOnnxSpeechSegment, n) == 16);

// Opaque handle owned by the library.
struct SherpaOnnxVoiceActivityDetector;

// ---- Streaming recognition ---------------------------------------------
// Field order: sherpa-onnx-asr.js of the same release. Offsets below are x86-64.

struct SherpaOnnxOnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};

// One model file: the Zipformer2 CTC, NeMo CTC and T-one CTC families.
struct SherpaOnnxOnlineSingleModelConfig {
  const char* model;
};

// transducer 0, paraformer 24, zipformer2_ctc 40, tokens 48, num_threads 56,
// provider 64, debug 72, model_type 80, modeling_unit 88, bpe_vocab 96,
// tokens_buf 104, tokens_buf_size 112, nemo_ctc 120, t_one_ctc 128; size 136.
struct SherpaOnnxOnlineModelConfig {
  SherpaOnnxOnlineTransducerModelConfig transducer;
  SherpaOnnxOnlineParaformerModelConfig paraformer;
  SherpaOnnxOnlineSingleModelConfig zipformer2_ctc;
  const char* tokens;            // path of tokens.txt (empty when tokens_buf is used)
  std::int32_t num_threads;
  const char* provider;          // "cpu", ...
  std::int32_t debug;            // non-zero: the library prints the parsed config to stderr
  const char* model_type;        // empty: read from the model's metadata
  const char* modeling_unit;     // "cjkchar", "bpe", "cjkchar+bpe" (hotwords only)
  const char* bpe_vocab;         // hotwords only
  const char* tokens_buf;        // tokens.txt's contents, instead of a path
  std::int32_t tokens_buf_size;  // bytes of tokens_buf
  SherpaOnnxOnlineSingleModelConfig nemo_ctc;
  SherpaOnnxOnlineSingleModelConfig t_one_ctc;
};

struct SherpaOnnxFeatureConfig {
  std::int32_t sample_rate;  // Hz the model was trained on
  std::int32_t feature_dim;  // mel bins (80)
};

struct SherpaOnnxOnlineCtcFstDecoderConfig {
  const char* graph;
  std::int32_t max_active;
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

// feat_config 0, model_config 8, decoding_method 144, max_active_paths 152,
// enable_endpoint 156, rule1 160, rule2 164, rule3 168, hotwords_file 176,
// hotwords_score 184, ctc_fst_decoder_config 192, rule_fsts 208, rule_fars 216,
// blank_penalty 224, hotwords_buf 232, hotwords_buf_size 240, hr 248; size 272.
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
  const char* hotwords_buf;
  std::int32_t hotwords_buf_size;
  SherpaOnnxHomophoneReplacerConfig hr;
};

static_assert(sizeof(SherpaOnnxOnlineModelConfig) == 136);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, tokens) == 48);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, debug) == 72);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, tokens_buf_size) == 112);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, nemo_ctc) == 120);
static_assert(sizeof(SherpaOnnxOnlineRecognizerConfig) == 272);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, decoding_method) == 144);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, hotwords_file) == 176);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, ctc_fst_decoder_config) == 192);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, blank_penalty) == 224);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, hr) == 248);

// Opaque handles owned by the library.
struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

// ---- Functions (bound with dlsym; C calling convention) ----------------
extern "C" {

// Library release, e.g. "1.13.8". Static storage, never freed.
using SherpaOnnxGetVersionStrFn = const char* (*)();

// Copies what it needs from the config; buffer_size_in_seconds bounds the
// samples kept for segments. Returns null on a bad config (e.g. missing model).
// Free with SherpaOnnxDestroyVoiceActivityDetector.
using SherpaOnnxCreateVoiceActivityDetectorFn =
    SherpaOnnxVoiceActivityDetector* (*)(const SherpaOnnxVadModelConfig* config,
                                         float buffer_size_in_seconds);
using SherpaOnnxDestroyVoiceActivityDetectorFn = void (*)(SherpaOnnxVoiceActivityDetector* vad);

// n samples in [-1, 1] at the configured sample rate; the detector copies them.
using SherpaOnnxVoiceActivityDetectorAcceptWaveformFn =
    void (*)(SherpaOnnxVoiceActivityDetector* vad, const float* samples, std::int32_t n);
// 1 when no finished segment is queued, else 0.
using SherpaOnnxVoiceActivityDetectorEmptyFn = std::int32_t (*)(SherpaOnnxVoiceActivityDetector* vad);
// 1 while the last window was speech, else 0.
using SherpaOnnxVoiceActivityDetectorDetectedFn = std::int32_t (*)(SherpaOnnxVoiceActivityDetector* vad);
// Drops the oldest queued segment.
using SherpaOnnxVoiceActivityDetectorPopFn = void (*)(SherpaOnnxVoiceActivityDetector* vad);
// Drops every queued segment.
using SherpaOnnxVoiceActivityDetectorClearFn = void (*)(SherpaOnnxVoiceActivityDetector* vad);
// Copy of the oldest queued segment (queue must not be empty); the caller frees
// it with SherpaOnnxDestroySpeechSegment.
using SherpaOnnxVoiceActivityDetectorFrontFn =
    const SherpaOnnxSpeechSegment* (*)(SherpaOnnxVoiceActivityDetector* vad);
using SherpaOnnxDestroySpeechSegmentFn = void (*)(const SherpaOnnxSpeechSegment* segment);
// Forgets all state, queued segments and the sample count.
using SherpaOnnxVoiceActivityDetectorResetFn = void (*)(SherpaOnnxVoiceActivityDetector* vad);
// Ends the input: speech still open becomes a queued segment.
using SherpaOnnxVoiceActivityDetectorFlushFn = void (*)(SherpaOnnxVoiceActivityDetector* vad);

// Null on a bad config. Free with SherpaOnnxDestroyOnlineRecognizer.
using SherpaOnnxCreateOnlineRecognizerFn =
    const SherpaOnnxOnlineRecognizer* (*)(const SherpaOnnxOnlineRecognizerConfig* config);
using SherpaOnnxDestroyOnlineRecognizerFn = void (*)(const SherpaOnnxOnlineRecognizer* recognizer);
// Free with SherpaOnnxDestroyOnlineStream, before the recognizer.
using SherpaOnnxCreateOnlineStreamFn = const SherpaOnnxOnlineStream* (*)(const SherpaOnnxOnlineRecognizer* recognizer);
using SherpaOnnxDestroyOnlineStreamFn = void (*)(const SherpaOnnxOnlineStream* stream);
// The stream copies the samples and resamples them to the model's rate.
using SherpaOnnxOnlineStreamAcceptWaveformFn = void (*)(const SherpaOnnxOnlineStream* stream,
                                                        std::int32_t sample_rate, const float* samples,
                                                        std::int32_t n);
using SherpaOnnxOnlineStreamInputFinishedFn = void (*)(const SherpaOnnxOnlineStream* stream);
// 1 when enough frames are buffered for one decode call.
using SherpaOnnxIsOnlineStreamReadyFn = std::int32_t (*)(const SherpaOnnxOnlineRecognizer* recognizer,
                                                         const SherpaOnnxOnlineStream* stream);
using SherpaOnnxDecodeOnlineStreamFn = void (*)(const SherpaOnnxOnlineRecognizer* recognizer,
                                                const SherpaOnnxOnlineStream* stream);
// The current result as JSON ("text", "tokens", ...); free with SherpaOnnxDestroyOnlineStreamResultJson.
using SherpaOnnxGetOnlineStreamResultAsJsonFn = const char* (*)(const SherpaOnnxOnlineRecognizer* recognizer,
                                                                const SherpaOnnxOnlineStream* stream);
using SherpaOnnxDestroyOnlineStreamResultJsonFn = void (*)(const char* json);

}  // extern "C"

}  // namespace kavrel::asr::sherpa
