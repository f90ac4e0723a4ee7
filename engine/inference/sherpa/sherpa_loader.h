#pragma once
// Binds sherpa-onnx's C API (libsherpa-onnx-c-api.so) by name: every family
// header's entry points, in one runtime record.

#include <expected>
#include <string>
#include <string_view>

#include "engine/inference/load_error.h"
#include "engine/inference/sherpa/common.h"
#include "engine/inference/sherpa/punctuation.h"
#include "engine/inference/sherpa/recognition.h"
#include "engine/inference/sherpa/synthesis.h"
#include "engine/inference/sherpa/voice_activity.h"

namespace kavrel::inference {

inline constexpr std::string_view kSherpaLibraryName = "libsherpa-onnx-c-api.so";

struct SherpaRuntime {
  std::string path;     // as given to load_sherpa
  std::string version;  // the library's own release string
  SherpaVadApi vad;
  SherpaOnlineApi online;
  SherpaOfflineApi offline;
  SherpaPunctuationApi punctuation;
  SherpaTtsApi tts;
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

}  // namespace kavrel::inference
