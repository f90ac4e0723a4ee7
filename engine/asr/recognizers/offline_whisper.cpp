// The Whisper family of the whole-utterance recognizers: sherpa-onnx's offline
// Whisper recognizer over its encoder, decoder and tokens export.

#include <filesystem>

#include "core/log/log.h"
#include "engine/asr/recognizers/offline_recognizers.h"
#include "engine/asr/recognizers/sherpa_common.h"
#include "engine/inference/ort/model_metadata.h"
#include "engine/inference/ort/session.h"

namespace kavrel::asr {
namespace {

constexpr std::string_view kWhisperPrefix = "Failed to create Whisper offline recognizer: ";

// sherpa-onnx ends the process on an encoder without its Whisper metadata, on a
// language the model does not name and on a tokens line it cannot read: each
// file is read with ONNX Runtime, and the tokens file line by line, first.
std::expected<void, std::string> whisper_preflight(const WhisperSettings& s) {
  if (auto ready = inference::shared_environment_ready(); !ready) {
    return std::unexpected("ONNX Runtime is not available: " + ready.error());
  }
  auto encoder = inference::read_model_metadata(s.encoder);
  if (!encoder) return std::unexpected("Whisper encoder cannot be opened: " + encoder.error());
  auto decoder = inference::read_model_metadata(s.decoder);
  if (!decoder) return std::unexpected("Whisper decoder cannot be opened: " + decoder.error());
  if (auto ok = inference::check_whisper(*encoder, *decoder, s.language); !ok) {
    return std::unexpected("Whisper " + s.encoder + " / " + s.decoder + ": " + ok.error());
  }
  if (auto ids = tokens_file_ids(s.tokens); !ids) return std::unexpected(ids.error());
  return {};
}

}  // namespace

std::expected<std::unique_ptr<OfflineRecognizer>, OfflineCreateError> OfflineRecognizer::create_whisper(
    const inference::SherpaRuntime& runtime, const WhisperSettings& s) {
  const std::string prefix{kWhisperPrefix};
  for (const std::string* text : {&s.encoder, &s.decoder, &s.tokens, &s.language, &s.task, &s.provider}) {
    if (!c_string(*text)) return std::unexpected(OfflineCreateError{true, *text, prefix});
  }
  std::error_code ec;
  for (const std::string* path : {&s.encoder, &s.decoder, &s.tokens}) {
    if (!std::filesystem::is_regular_file(*path, ec)) {
      return std::unexpected(OfflineCreateError{false, "model file not found: " + *path, prefix});
    }
  }
  if (s.task != "transcribe" && s.task != "translate") {
    return std::unexpected(OfflineCreateError{false, "unsupported Whisper task " + s.task, prefix});
  }
  if (auto ok = whisper_preflight(s); !ok) return std::unexpected(OfflineCreateError{false, ok.error(), prefix});

  auto config = blank_offline_config(s.sample_rate);
  // No tail padding of our own (-1: the library's), no timestamps.
  config.model_config.whisper = {s.encoder.c_str(), s.decoder.c_str(), s.language.c_str(), s.task.c_str(), -1, 0, 0};
  config.model_config.tokens = s.tokens.c_str();
  config.model_config.num_threads = s.num_threads;
  config.model_config.provider = s.provider.c_str();
  config.model_config.model_type = "";
  config.model_config.modeling_unit = "";
  config.lm_config = {"", 0.0f};
  // The only search sherpa-onnx's Whisper recognizer has; it ends the process on any other.
  config.decoding_method = "greedy_search";

  std::unique_ptr<OfflineRecognizer> self{new OfflineRecognizer()};
  self->api_ = &runtime.offline;
  self->whisper_ = true;
  self->recognizer_ = runtime.offline.create_recognizer(&config);
  if (self->recognizer_ == nullptr) {
    return std::unexpected(OfflineCreateError{
        false,
        "SherpaOnnxCreateOfflineRecognizer returned null for encoder " + s.encoder + " (provider=" + s.provider +
            "); actual reason is on stderr only",
        prefix});
  }
  self->decoding_method_ = "greedy_search";
  log::info("Created Whisper offline recognizer: encoder={}, language={}, task={}", file_name_of(s.encoder),
            s.language.empty() ? std::string{"(detected)"} : s.language, s.task);
  if (auto guard = inference::gpu_provider::register_stream(s.provider, "whisper")) self->gpu_.emplace(std::move(*guard));
  return self;
}

}  // namespace kavrel::asr
