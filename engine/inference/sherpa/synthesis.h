#pragma once
// sherpa-onnx's offline text-to-speech: its entry points. The config they read
// (only its VITS member carries a model: Piper voices run as VITS models) is
// core/sherpa/offline_tts.h's, which the stand-in's voice reads too.

#include <cstdint>

#include "core/sherpa/offline_tts.h"
#include "engine/inference/sherpa/common.h"

namespace kavrel::inference::sherpa {

// ---- Offline text-to-speech -----------------------------------------------

// The config and the generated audio, laid out once for the engine and the stand-in.
using kavrel::sherpa::SherpaOnnxGeneratedAudio;
using kavrel::sherpa::SherpaOnnxOfflineTtsConfig;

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
