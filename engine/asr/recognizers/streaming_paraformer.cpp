/*
 * Builds and drives a sherpa-onnx online recognizer for an encoder and decoder pair. create()
 * checks files, strings and model metadata before it asks sherpa-onnx for a recognizer and its
 * first stream. Audio enters through accept_waveform, the inherited steps decode it, and
 * current_text reads the result. A null stream_ is the shared mark of a finished recognizer: the
 * methods here test it, and none of them tries to make a stream again.
 */
#include "engine/asr/recognizers/streaming_paraformer.h"

#include <climits>
#include <filesystem>

#include "core/log/log.h"
#include "engine/asr/recognizers/sherpa_common.h"
#include "engine/inference/ort/model_metadata.h"

namespace kavrel::asr {

namespace {

using ParaErr = ParaformerOnlineError;

// sherpa-onnx ends the process on a pair it cannot use, mostly only when the
// first token fires: both files are read with ONNX Runtime and checked first.
std::expected<void, std::string> paraformer_preflight(const ParaformerOnlineSettings& s) {
  auto encoder = inference::read_model_metadata(s.encoder);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = inference::read_model_metadata(s.decoder);
  if (!decoder) return std::unexpected(decoder.error());
  auto ids = tokens_file_ids(s.tokens);
  if (!ids) return std::unexpected(ids.error());
  // The files are judged together, since each can be readable alone and still not fit the others.
  // The message names both models because a mismatch belongs to the pair.
  if (auto ok = inference::check_streaming_paraformer(*encoder, *decoder, s.feature_dim, *ids); !ok) {
    return std::unexpected("streaming Paraformer " + s.encoder + " / " + s.decoder + ": " + ok.error());
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<ParaformerOnlineRecognizer>, ParaformerOnlineError> ParaformerOnlineRecognizer::create(
    const inference::SherpaRuntime& runtime, const ParaformerOnlineSettings& s) {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined counts as missing.
  // The tokens file is not tested here: a failure to read it comes from the preflight as
  // CreateRecognizer.
  if (!std::filesystem::exists(s.encoder, ec) || !std::filesystem::exists(s.decoder, ec)) {
    return std::unexpected(ParaErr{ParaErr::Kind::ModelFilesNotFound, "encoder=" + s.encoder + ", decoder=" + s.decoder});
  }
  for (const std::string* text : {&s.encoder, &s.decoder, &s.tokens, &s.provider, &s.decoding_method}) {
    if (!c_string(*text)) return std::unexpected(ParaErr{ParaErr::Kind::InvalidPath, *text});
  }
  // sherpa-onnx ends the process on a decoding method it does not know.
  if (s.decoding_method != "greedy_search" && s.decoding_method != "modified_beam_search") {
    return std::unexpected(ParaErr{ParaErr::Kind::CreateRecognizer, "unsupported decoding method " + s.decoding_method});
  }
  if (auto ok = paraformer_preflight(s); !ok) {
    return std::unexpected(ParaErr{ParaErr::Kind::CreateRecognizer, ok.error()});
  }

  // Everything not set here stays empty or zero: no hotwords, language model,
  // FST graphs, rule FSTs, blank penalty or homophone replacer.
  inference::sherpa::SherpaOnnxOnlineRecognizerConfig config = blank_online_config();
  config.feat_config = {s.sample_rate, s.feature_dim};
  // The config only borrows pointers into s, so s must stay unchanged until create_recognizer has
  // run.
  config.model_config.paraformer = {s.encoder.c_str(), s.decoder.c_str()};
  config.model_config.tokens = s.tokens.c_str();
  config.model_config.num_threads = s.num_threads;
  config.model_config.provider = s.provider.c_str();
  config.model_config.debug = s.debug ? 1 : 0;
  config.model_config.model_type = "paraformer";
  config.decoding_method = s.decoding_method.c_str();
  config.max_active_paths = 4;
  config.enable_endpoint = s.enable_endpoint ? 1 : 0;
  config.rule1_min_trailing_silence = s.rule1;
  config.rule2_min_trailing_silence = s.rule2;
  config.rule3_min_utterance_length = s.rule3;

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ParaformerOnlineRecognizer> self{new ParaformerOnlineRecognizer()};
  self->api_ = &runtime.online;
  self->sample_rate_ = s.sample_rate;
  self->recognizer_ = runtime.online.create_recognizer(&config);
  if (self->recognizer_ == nullptr) {
    return std::unexpected(ParaErr{ParaErr::Kind::CreateRecognizer, "SherpaOnnxCreateOnlineRecognizer returned null"});
  }
  self->stream_ = runtime.online.create_stream(self->recognizer_);
  if (self->stream_ == nullptr) return std::unexpected(ParaErr{ParaErr::Kind::CreateStream, {}});
  log::info("Created streaming Paraformer recognizer: encoder={}, decoder={}", s.encoder, s.decoder);
  return self;
}

void ParaformerOnlineRecognizer::accept_waveform(std::span<const float> samples) {
  if (stream_ == nullptr) return;
  online_accept(*api_, stream_, sample_rate_, samples);
}

std::string ParaformerOnlineRecognizer::current_text() {
  if (stream_ == nullptr) return {};
  auto result = online_result(*api_, recognizer_, stream_);
  if (!result) return {};
  return std::move(result->text);
}

bool ParaformerOnlineRecognizer::reset_stream() {
  if (stream_ == nullptr) return false;
  // The old stream goes first, so there is nothing to fall back on. If creation fails, stream_ is
  // null, finished() turns true, and a later reset returns false at the guard above without
  // logging again.
  api_->destroy_stream(stream_);
  stream_ = api_->create_stream(recognizer_);
  if (stream_ == nullptr) {
    log::error("{}", kParaformerStreamLost);
    return false;
  }
  return true;
}

std::expected<std::string, std::string> ParaformerOnlineRecognizer::transcribe(std::int32_t sample_rate,
                                                                                std::span<const float> samples) {
  // Starts from an empty stream, which keeps audio from earlier accept_waveform calls out of this
  // result.
  if (!reset_stream()) return std::unexpected(std::string{kParaformerStreamLost});
  accept_waveform(samples);
  input_finished();
  while (is_ready()) decode_step();
  // The text must be read before the next reset destroys the stream it comes from. If that reset
  // fails, the decoded text is dropped and the caller gets the error instead.
  std::string text = current_text();
  if (!reset_stream()) return std::unexpected(std::string{kParaformerStreamLost});
  if (sample_rate != sample_rate_) {
    log::warn("Sample rate mismatch: expected {}, got {}", sample_rate_, sample_rate);
  }
  return text;
}

}  // namespace kavrel::asr
