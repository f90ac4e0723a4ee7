#pragma once
// Binds sherpa-onnx's C API (libsherpa-onnx-c-api.so) by name.

#include <expected>
#include <string>
#include <string_view>

#include "engine/asr/load_error.h"
#include "engine/asr/sherpa_c_api.h"

namespace kavrel::asr {

inline constexpr std::string_view kSherpaLibraryName = "libsherpa-onnx-c-api.so";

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
  sherpa::SherpaOnnxGetOfflineStreamResultAsJsonFn result_json = nullptr;
  sherpa::SherpaOnnxDestroyOfflineStreamResultJsonFn destroy_result_json = nullptr;
};

// The offline punctuation (CT-Transformer) entry points.
struct SherpaPunctuationApi {
  sherpa::SherpaOnnxCreateOfflinePunctuationFn create = nullptr;
  sherpa::SherpaOnnxDestroyOfflinePunctuationFn destroy = nullptr;
  sherpa::SherpaOfflinePunctuationAddPunctFn add_punct = nullptr;
  sherpa::SherpaOfflinePunctuationFreeTextFn free_text = nullptr;
};

struct SherpaRuntime {
  std::string path;     // as given to load_sherpa
  std::string version;  // the library's own release string
  SherpaVadApi vad;
  SherpaOnlineApi online;
  SherpaOfflineApi offline;
  SherpaPunctuationApi punctuation;
};

// Opens the library at `path` (its libonnxruntime.so is found next to it
// through the library's RPATH, or is the one already loaded in the process),
// checks that its release is the one our structs were declared from, and binds
// every entry point above. A library that exports SherpaOnnxGetVersionStr stays
// loaded for the rest of the process, even when a check fails: it links ONNX
// Runtime, which must not be unloaded.
std::expected<SherpaRuntime, LoadError> load_sherpa(const std::string& path);

// Accepts exactly sherpa::kSherpaLayoutVersion: any other release may lay out
// the structs differently, and a wrong layout corrupts memory silently.
std::expected<void, LoadError> check_sherpa_layout_version(std::string_view found);

}  // namespace kavrel::asr
