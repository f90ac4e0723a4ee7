#pragma once
// sherpa-onnx's voice activity detection: the model configs, the detector and its
// segments, and the detector's entry points.
// Layout notes and the release they were taken from: common.h.

#include <cstddef>
#include <cstdint>

#include "engine/inference/sherpa/common.h"

namespace kavrel::inference::sherpa {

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

extern "C" {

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

}  // extern "C"

}  // namespace kavrel::inference::sherpa

namespace kavrel::inference {

// The voice-activity-detector entry points.
struct SherpaVadApi {
  sherpa::SherpaOnnxCreateVoiceActivityDetectorFn create = nullptr;
  sherpa::SherpaOnnxDestroyVoiceActivityDetectorFn destroy = nullptr;
  sherpa::SherpaOnnxVoiceActivityDetectorAcceptWaveformFn accept_waveform = nullptr;
  sherpa::SherpaOnnxVoiceActivityDetectorEmptyFn empty = nullptr;
  sherpa::SherpaOnnxVoiceActivityDetectorDetectedFn detected = nullptr;
  sherpa::SherpaOnnxVoiceActivityDetectorPopFn pop = nullptr;
  sherpa::SherpaOnnxVoiceActivityDetectorClearFn clear = nullptr;
  sherpa::SherpaOnnxVoiceActivityDetectorFrontFn front = nullptr;
  sherpa::SherpaOnnxDestroySpeechSegmentFn destroy_segment = nullptr;
  sherpa::SherpaOnnxVoiceActivityDetectorResetFn reset = nullptr;
  sherpa::SherpaOnnxVoiceActivityDetectorFlushFn flush = nullptr;
};

}  // namespace kavrel::inference
