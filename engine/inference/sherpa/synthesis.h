#pragma once
// sherpa-onnx's offline text-to-speech: its config (only its VITS member carries
// a model: Piper voices run as VITS models) and its entry points are
// core/sherpa/offline_tts.h's, which the stand-in's voice reads too.

#include "core/sherpa/offline_tts.h"
#include "engine/inference/sherpa/common.h"

namespace kavrel::inference::sherpa {

// ---- Offline text-to-speech -----------------------------------------------

// The config, the entry points and the generated audio, declared once for the engine and the
// stand-in.
using kavrel::sherpa::SherpaOnnxGeneratedAudio;
using kavrel::sherpa::SherpaOnnxOfflineTts;
using kavrel::sherpa::SherpaOnnxOfflineTtsConfig;

}  // namespace kavrel::inference::sherpa

namespace kavrel::inference {

using SherpaTtsApi = kavrel::sherpa::OfflineTtsApi;

}  // namespace kavrel::inference
