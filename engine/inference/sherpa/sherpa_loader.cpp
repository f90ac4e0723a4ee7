/*
 * Loads sherpa-onnx and fills a table of its functions, bound by name. The order matters: open the
 * library, ask its release, compare that with the release the structs were declared for, and only
 * then bind the functions that take those structs. The caller gets either a runtime with each
 * lookup resolved or the first error met.
 */
#include "engine/inference/sherpa/sherpa_loader.h"

#include "engine/inference/shared_library.h"

namespace kavrel::inference {

// Only an exact match passes, since field offsets are tied to one release. With a layout version
// of 1.13.8, finding 1.13.7 gives "sherpa-onnx 1.13.7, structs declared for 1.13.8".
std::expected<void, LoadError> check_sherpa_layout_version(std::string_view found) {
  if (found == sherpa::kSherpaLayoutVersion) {
    return {};
  }
  std::string details{"sherpa-onnx "};
  details += found.empty() ? std::string_view{"(unknown)"} : found;
  details += ", structs declared for ";
  details += sherpa::kSherpaLayoutVersion;
  return std::unexpected(LoadError::make(LoadErrorCode::version_mismatch, details));
}

std::expected<SherpaRuntime, LoadError> load_sherpa(const std::string& path) {
  auto library = SharedLibrary::open(path);
  if (!library) {
    return std::unexpected(std::move(library.error()));
  }

  // A library without this symbol is closed again on return, because keep_loaded has not yet been
  // called.
  auto version_fn = library->function<sherpa::SherpaOnnxGetVersionStrFn>("SherpaOnnxGetVersionStr");
  if (!version_fn) {
    return std::unexpected(std::move(version_fn.error()));
  }
  // This is sherpa-onnx, and it has brought ONNX Runtime in: keep both loaded
  // whatever follows (see ort_loader.h).
  library->keep_loaded();
  const char* version = (*version_fn)();
  // A null version becomes empty text, which fails the check below and is reported as "(unknown)".
  SherpaRuntime runtime{path, version != nullptr ? version : "", {}, {}, {}, {}, {}};
  if (auto checked = check_sherpa_layout_version(runtime.version); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // Starts as success and then holds the first failed lookup.
  std::expected<void, LoadError> bound;
  // FnPtr is deduced from the slot, so nothing checks that the name fits the slot's signature;
  // keep each pair in step with the headers. After one failure, later calls return at once, so the
  // error names the first missing symbol.
  auto bind = [&]<class FnPtr>(FnPtr& slot, const char* name) {
    if (!bound) {
      return;
    }
    auto fn = library->function<FnPtr>(name);
    if (!fn) {
      bound = std::unexpected(std::move(fn.error()));
      return;
    }
    slot = *fn;
  };
  SherpaVadApi& vad = runtime.vad;
  bind(vad.create, "SherpaOnnxCreateVoiceActivityDetector");
  bind(vad.destroy, "SherpaOnnxDestroyVoiceActivityDetector");
  bind(vad.accept_waveform, "SherpaOnnxVoiceActivityDetectorAcceptWaveform");
  bind(vad.empty, "SherpaOnnxVoiceActivityDetectorEmpty");
  bind(vad.detected, "SherpaOnnxVoiceActivityDetectorDetected");
  bind(vad.pop, "SherpaOnnxVoiceActivityDetectorPop");
  bind(vad.clear, "SherpaOnnxVoiceActivityDetectorClear");
  bind(vad.front, "SherpaOnnxVoiceActivityDetectorFront");
  bind(vad.destroy_segment, "SherpaOnnxDestroySpeechSegment");
  bind(vad.reset, "SherpaOnnxVoiceActivityDetectorReset");
  bind(vad.flush, "SherpaOnnxVoiceActivityDetectorFlush");
  SherpaOnlineApi& online = runtime.online;
  bind(online.create_recognizer, "SherpaOnnxCreateOnlineRecognizer");
  bind(online.destroy_recognizer, "SherpaOnnxDestroyOnlineRecognizer");
  bind(online.create_stream, "SherpaOnnxCreateOnlineStream");
  bind(online.destroy_stream, "SherpaOnnxDestroyOnlineStream");
  bind(online.accept_waveform, "SherpaOnnxOnlineStreamAcceptWaveform");
  bind(online.input_finished, "SherpaOnnxOnlineStreamInputFinished");
  bind(online.is_ready, "SherpaOnnxIsOnlineStreamReady");
  bind(online.decode, "SherpaOnnxDecodeOnlineStream");
  bind(online.result_json, "SherpaOnnxGetOnlineStreamResultAsJson");
  bind(online.destroy_result_json, "SherpaOnnxDestroyOnlineStreamResultJson");
  SherpaOfflineApi& offline = runtime.offline;
  bind(offline.create_recognizer, "SherpaOnnxCreateOfflineRecognizer");
  bind(offline.destroy_recognizer, "SherpaOnnxDestroyOfflineRecognizer");
  bind(offline.create_stream, "SherpaOnnxCreateOfflineStream");
  bind(offline.destroy_stream, "SherpaOnnxDestroyOfflineStream");
  bind(offline.accept_waveform, "SherpaOnnxAcceptWaveformOffline");
  bind(offline.decode, "SherpaOnnxDecodeOfflineStream");
  bind(offline.get_result, "SherpaOnnxGetOfflineStreamResult");
  bind(offline.destroy_result, "SherpaOnnxDestroyOfflineRecognizerResult");
  bind(offline.result_json, "SherpaOnnxGetOfflineStreamResultAsJson");
  bind(offline.destroy_result_json, "SherpaOnnxDestroyOfflineStreamResultJson");
  SherpaPunctuationApi& punctuation = runtime.punctuation;
  bind(punctuation.create, "SherpaOnnxCreateOfflinePunctuation");
  bind(punctuation.destroy, "SherpaOnnxDestroyOfflinePunctuation");
  bind(punctuation.add_punct, "SherpaOfflinePunctuationAddPunct");
  bind(punctuation.free_text, "SherpaOfflinePunctuationFreeText");
  // The text-to-speech table is filled through the same bind; the returned flag is false if this
  // or any earlier lookup failed.
  kavrel::sherpa::bind_offline_tts(runtime.tts, [&](auto& slot, const char* name) {
    bind(slot, name);
    return bound.has_value();
  });
  // One check covers all the tables, so a partly filled runtime is never returned.
  if (!bound) {
    return std::unexpected(std::move(bound.error()));
  }

  // The local library object ends here, but keep_loaded prevents dlclose, so the function pointers
  // stay usable.
  return runtime;
}

}  // namespace kavrel::inference
