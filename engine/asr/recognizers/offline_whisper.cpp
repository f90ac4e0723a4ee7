// The Whisper family of the whole-utterance recognizers: our own decoder
// (whisper_decoder.h) over the encoder, decoder and tokens export.

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "core/log/log.h"
#include "engine/asr/recognizers/offline_recognizers.h"
#include "engine/asr/recognizers/sherpa_common.h"
#include "engine/inference/ort/model_metadata.h"
#include "engine/inference/ort/session.h"

namespace kavrel::asr {
namespace {

constexpr std::string_view kWhisperPrefix = "Failed to create Whisper offline recognizer: ";

// An encoder without its Whisper metadata, a language the model does not name
// and a tokens line that cannot be read are refused in words naming the file:
// each file is read with ONNX Runtime, and the tokens file line by line, first.
std::expected<void, std::string> whisper_preflight(const WhisperSettings& s) {
  // Comes first because the metadata reads below need a working ONNX Runtime; its absence is then
  // reported as such and not as a broken model file.
  if (auto ready = inference::shared_environment_ready(); !ready) {
    return std::unexpected("ONNX Runtime is not available: " + ready.error());
  }
  auto encoder = inference::read_model_metadata(s.encoder);
  if (!encoder) return std::unexpected("Whisper encoder cannot be opened: " + encoder.error());
  auto decoder = inference::read_model_metadata(s.decoder);
  if (!decoder) return std::unexpected("Whisper decoder cannot be opened: " + decoder.error());
  // Needs the metadata of both files, since encoder, decoder and language are judged together.
  if (auto ok = inference::check_whisper(*encoder, *decoder, s.language); !ok) {
    return std::unexpected("Whisper " + s.encoder + " / " + s.decoder + ": " + ok.error());
  }
  // Last, because the number of text tokens to expect comes from the encoder's metadata.
  return whisper_tokens_cover_text(s.tokens, *encoder);
}

}  // namespace

std::expected<void, std::string> whisper_tokens_cover_text(const std::string& tokens,
                                                           const inference::ModelMetadata& encoder) {
  auto ids = tokens_file_ids(tokens);
  if (!ids) return std::unexpected(ids.error());
  // The text tokens come before the end-of-text token, the first of the special ones.
  std::int64_t eot = 0;
  // from_chars leaves eot untouched when it cannot parse a number, so a missing or unreadable
  // value keeps the limit at 0, which no count of ids falls below.
  if (auto it = encoder.custom.find("eot"); it != encoder.custom.end()) {
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), eot);
  }
  // With an eot of 100, a file of 60 ids is refused and the message speaks of ids 0 to 99; 100 ids
  // or more pass.
  if (*ids < eot) {
    return std::unexpected("tokens file " + tokens + " names the first " + std::to_string(*ids) +
                           " token ids but the model's text tokens are the ids 0 to " + std::to_string(eot - 1) +
                           ": the file is cut short or belongs to another model");
  }
  return {};
}

// The plain checks on strings, files and task come before the preflight reads the models, and the
// decoder is opened last. The runtime is not used: api_ and recognizer_ stay null, and
// transcribe() works through whisper_decoder_ alone.
std::expected<std::unique_ptr<OfflineRecognizer>, OfflineCreateError> OfflineRecognizer::create_whisper(
    [[maybe_unused]] const inference::SherpaRuntime& runtime, const WhisperSettings& s) {
  const std::string prefix{kWhisperPrefix};
  // Language, task and provider are tested along with the paths, so a bad one is also reported as
  // "Invalid path: " and its value.
  for (const std::string* text : {&s.encoder, &s.decoder, &s.tokens, &s.language, &s.task, &s.provider}) {
    if (!c_string(*text)) return std::unexpected(OfflineCreateError{true, *text, prefix});
  }
  std::error_code ec;
  for (const std::string* path : {&s.encoder, &s.decoder, &s.tokens}) {
    // The error_code overload does not throw; a path that cannot be queried gives false and is
    // reported as not found.
    if (!std::filesystem::is_regular_file(*path, ec)) {
      return std::unexpected(OfflineCreateError{false, "model file not found: " + *path, prefix});
    }
  }
  if (s.task != "transcribe" && s.task != "translate") {
    return std::unexpected(OfflineCreateError{false, "unsupported Whisper task " + s.task, prefix});
  }
  if (auto ok = whisper_preflight(s); !ok) return std::unexpected(OfflineCreateError{false, ok.error(), prefix});

  // transcribe() makes the same comparison for each utterance, as its rate is passed separately
  // from this setting.
  if (s.sample_rate != static_cast<std::int32_t>(whisper::kSampleRate)) {
    return std::unexpected(OfflineCreateError{false, "Whisper reads 16 kHz audio, not " + std::to_string(s.sample_rate) + " Hz", prefix});
  }
  // Another provider is no error: it is logged, and no GPU stream is registered for this
  // recognizer.
  if (s.provider != "cpu") log::info("Whisper runs on the CPU (provider {} asked)", s.provider);

  whisper::DecoderConfig config;
  config.encoder = s.encoder;
  config.decoder = s.decoder;
  config.tokens = s.tokens;
  config.language = s.language;
  config.task = s.task;
  config.threads = s.num_threads;
  // Null hotwords leave the config's own default in place.
  if (s.hotwords) config.hotwords = *s.hotwords;
  config.confidence_threshold = s.confidence_threshold;
  auto decoder = whisper::Decoder::open(config);
  if (!decoder) return std::unexpected(OfflineCreateError{false, decoder.error(), prefix});

  // Made only once the decoder is open, so an object returned from here has one.
  std::unique_ptr<OfflineRecognizer> self{new OfflineRecognizer()};
  self->whisper_ = true;
  self->whisper_decoder_ = std::move(*decoder);
  // Used by transcribe() as long as no fixed frame count is set.
  self->whisper_fit_ = s.window;
  self->decoding_method_ = "greedy_search";
  // Built for the log line only; the rule itself was stored above.
  const std::string window =
      s.window.whole() ? std::string{"whole"}
                       : fmt::format("floor {} tail {} step {} frames", s.window.floor, s.window.tail, s.window.step);
  log::info("Created Whisper recognizer: encoder={}, language={}, task={}, threads={}, prompt={} tokens, window={}",
            file_name_of(s.encoder), s.language.empty() ? std::string{"(detected)"} : s.language, s.task,
            inference::operator_threads(std::max(1, s.num_threads)), self->whisper_decoder_->prompt_tokens(), window);
  return self;
}

}  // namespace kavrel::asr
