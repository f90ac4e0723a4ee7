/*
 * Builds and drives a sherpa-onnx online transducer, with optional hotwords. create() vets the
 * files, settles the search method and beam width, and only then makes the recognizer and its
 * first stream. Audio goes through accept_waveform, the inherited decode steps and current_text,
 * which also stores the confidence and token details for the other getters. A null stream_ means
 * degraded, not finished: the next non-empty chunk tries to create a stream again.
 */
#include "engine/asr/recognizers/streaming_zipformer.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log/log.h"
#include "engine/asr/recognizers/sherpa_common.h"

namespace kavrel::asr {

namespace {

using Err = ZipformerOnlineError;

// Loads the whole file because create() hands sherpa-onnx the token text as a memory buffer, not a
// path. A file that fails a check here ends create() with CreateRecognizer.
std::expected<std::string, Err> read_tokens(const std::string& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in) {
    return std::unexpected(Err{Err::Kind::CreateRecognizer,
                               "failed to read tokens file " + path + ": " + std::strerror(errno)});
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string contents = buffer.str();
  if (contents.empty()) {
    return std::unexpected(Err{Err::Kind::CreateRecognizer, "tokens file " + path + " is empty (corrupt)"});
  }
  if (contents.find('\0') != std::string::npos) {
    return std::unexpected(Err{Err::Kind::CreateRecognizer, "tokens file " + path + " contains a NUL byte (corrupt)"});
  }
  // create() casts this size to the 32-bit tokens_buf_size, which a larger file would overflow.
  if (contents.size() > INT32_MAX) {
    return std::unexpected(Err{Err::Kind::CreateRecognizer, "tokens file " + path + " is too large (corrupt)"});
  }
  // Opens the path a second time and uses only the verdict: the ids are dropped and the raw text
  // is returned.
  if (auto ids = tokens_file_ids(path); !ids) return std::unexpected(Err{Err::Kind::CreateRecognizer, ids.error()});
  return contents;
}

}  // namespace

std::expected<std::unique_ptr<ZipformerOnlineRecognizer>, ZipformerOnlineError> ZipformerOnlineRecognizer::create(
    const inference::SherpaRuntime& runtime, const ZipformerOnlineSettings& s) {
  std::error_code ec;
  if (!std::filesystem::exists(s.encoder, ec) || !std::filesystem::exists(s.decoder, ec) ||
      !std::filesystem::exists(s.joiner, ec)) {
    return std::unexpected(
        Err{Err::Kind::ModelFilesNotFound, "encoder=" + s.encoder + ", decoder=" + s.decoder + ", joiner=" + s.joiner});
  }
  // These strings reach sherpa-onnx as C strings, so each must pass c_string first. The tokens
  // path is absent because the config receives the file's content instead.
  for (const std::string* text : {&s.encoder, &s.decoder, &s.joiner, &s.provider, &s.decoding_method,
                                  &s.modeling_unit, &s.bpe_vocab}) {
    if (!c_string(*text)) return std::unexpected(Err{Err::Kind::InvalidPath, *text});
  }
  if (auto problem = bpe_vocab_problem(s.modeling_unit, s.bpe_vocab)) {
    return std::unexpected(Err{Err::Kind::CreateRecognizer, *problem});
  }
  auto tokens = read_tokens(s.tokens);
  if (!tokens) return std::unexpected(tokens.error());

  // sherpa-onnx ends the process on an encoder without its metadata, or on a
  // decoder without vocab_size/context_size: look before handing them over.
  if (auto ok = preflight_model(s.encoder, ModelRole::StreamingTransducerEncoder); !ok) {
    return std::unexpected(Err{Err::Kind::CreateRecognizer, ok.error()});
  }
  if (auto ok = preflight_model(s.decoder, ModelRole::TransducerDecoder); !ok) {
    return std::unexpected(Err{Err::Kind::CreateRecognizer, ok.error()});
  }
  if (auto ok = tokens_match_model(s.tokens, {{&s.decoder, false}, {&s.joiner, true}}); !ok) {
    return std::unexpected(Err{Err::Kind::CreateRecognizer, ok.error()});
  }

  // Hotwords are an optional extra: a null pointer, a NUL byte or a unit problem leaves this
  // string empty and the recognizer is still built, whereas a bad model or tokens file ends
  // create().
  std::string hotwords;
  if (s.hotwords) {
    if (s.hotwords->find('\0') != std::string::npos) {
      log::warn("[HOTWORD] Hotwords text contains a NUL byte - continuing without hotwords");
    } else if (auto problem = hotword_unit_problem(s.modeling_unit, s.bpe_vocab)) {
      log::warn("[HOTWORD] {} - continuing without hotwords", *problem);
    } else {
      hotwords = *s.hotwords;
    }
  }
  const bool use_hotwords = !hotwords.empty();
  const bool use_rnnlm = s.rnnlm.has_value() && !s.rnnlm->empty();
  const bool use_lodr = s.lodr_fst.has_value() && !s.lodr_fst->empty();
  std::string method = s.decoding_method;
  std::int32_t max_active = s.max_active_paths;
  // Hotwords or an RNNLM force beam search with at least 8 paths: greedy_search with 4 becomes
  // modified_beam_search with 8, while 12 paths stay 12. An LODR FST alone changes neither. Only
  // the hotword case logs the override.
  if (use_hotwords || use_rnnlm) {
    if (use_hotwords && method != "modified_beam_search") {
      log::info("[HOTWORD] Overriding decoding_method '{}' -> 'modified_beam_search' (required for hotword biasing)",
                method);
    }
    method = "modified_beam_search";
    max_active = std::max(max_active, 8);
  }
  // sherpa-onnx ends the process on a decoding method it does not know.
  if (method != "greedy_search" && method != "modified_beam_search") {
    return std::unexpected(Err{Err::Kind::CreateRecognizer, "unsupported decoding method " + method});
  }

  inference::sherpa::SherpaOnnxOnlineRecognizerConfig config = blank_online_config();
  config.feat_config = {s.sample_rate, s.feature_dim};
  config.model_config.transducer = {s.encoder.c_str(), s.decoder.c_str(), s.joiner.c_str()};
  // The config borrows its text from the locals tokens, method and hotwords and from s. None of
  // them may be moved, changed or destroyed before create_recognizer has run.
  config.model_config.tokens_buf = tokens->c_str();
  config.model_config.tokens_buf_size = static_cast<std::int32_t>(tokens->size());
  config.model_config.num_threads = s.num_threads;
  config.model_config.provider = s.provider.c_str();
  config.model_config.debug = s.debug ? 1 : 0;
  config.model_config.modeling_unit = s.modeling_unit.c_str();
  config.model_config.bpe_vocab = s.bpe_vocab.c_str();
  // This release's C config has no language-model fields for streaming models:
  // an RNNLM or LODR FST only forces the search settings above.
  config.decoding_method = method.c_str();
  config.max_active_paths = max_active;
  config.enable_endpoint = s.enable_endpoint ? 1 : 0;
  config.rule1_min_trailing_silence = s.rule1;
  config.rule2_min_trailing_silence = s.rule2;
  config.rule3_min_utterance_length = s.rule3;
  config.hotwords_score = s.hotwords_score;
  if (use_hotwords) {
    config.hotwords_buf = hotwords.c_str();
    config.hotwords_buf_size = static_cast<std::int32_t>(hotwords.size());
  }

  std::unique_ptr<ZipformerOnlineRecognizer> self{new ZipformerOnlineRecognizer()};
  self->api_ = &runtime.online;
  self->recognizer_ = runtime.online.create_recognizer(&config);
  if (self->recognizer_ == nullptr) {
    return std::unexpected(Err{Err::Kind::CreateRecognizer,
                               "sherpa-onnx returned null for encoder " + s.encoder + " (provider=" + s.provider +
                                   "). The actual reason is only logged to stderr by sherpa; common causes: sherpa "
                                   "could not open the files (non-ASCII path on Windows without the UTF-8 code page, "
                                   "i.e. pre-1903), corrupt/truncated ONNX, tokens.txt not matching the model, or a "
                                   "non-streaming model."});
  }
  if (!self->create_stream()) return std::unexpected(Err{Err::Kind::CreateStream, {}});
  // The effective values are kept, not the requested ones, so decoding_method() and
  // max_active_paths() report the search that was configured.
  self->decoding_method_ = method;
  self->max_active_paths_ = max_active;
  self->uses_rnnlm_ = use_rnnlm;
  self->uses_lodr_ = use_lodr;
  self->uses_hotwords_ = use_hotwords;
  // Without an RNNLM this stays empty, which keeps "no language model" distinct from a scale of 0.
  if (use_rnnlm) self->lm_scale_ = s.lm_scale;
  self->sample_rate_ = s.sample_rate;
  log::info("Created streaming Zipformer recognizer: encoder={}, decoding={}, lm={}, lodr={}", s.encoder, method,
            use_rnnlm ? *s.rnnlm : std::string{"none"}, use_lodr ? *s.lodr_fst : std::string{"none"});
  // Registered last, so the error returns above never register a stream. When no guard comes back,
  // gpu_ stays empty and the recognizer is returned all the same.
  if (auto guard = inference::gpu_provider::register_stream(s.provider, "streaming-zipformer")) self->gpu_.emplace(std::move(*guard));
  return self;
}

// Overwrites stream_ without destroying the old one, so it must be called only when no stream is
// held. reset_stream destroys and clears it first; accept_waveform calls this only on null.
bool ZipformerOnlineRecognizer::create_stream() {
  stream_ = api_->create_stream(recognizer_);
  return stream_ != nullptr;
}

void ZipformerOnlineRecognizer::accept_waveform(std::span<const float> samples) {
  if (samples.empty()) return;
  // Each non-empty chunk makes one attempt to replace a lost stream. On failure the chunk is
  // dropped; on success recognition resumes with this chunk, and the audio dropped before it is
  // not replayed.
  if (stream_ == nullptr) {
    if (!create_stream()) return;
    log::info("[ASR] Stream recovered after a prior recreation failure; resuming recognition");
  }
  online_accept(*api_, stream_, sample_rate_, samples);
}

void ZipformerOnlineRecognizer::reset_stream() {
  if (stream_ != nullptr) {
    api_->destroy_stream(stream_);
    stream_ = nullptr;
  }
  if (!create_stream()) {
    log::error(
        "[ASR] Failed to recreate stream after reset (OOM/GPU exhaustion or corrupted model); stream degraded, will "
        "retry on next audio chunk");
  }
}

std::string ZipformerOnlineRecognizer::current_text() {
  if (stream_ == nullptr) return {};
  auto result = online_result(*api_, recognizer_, stream_);
  if (!result) return {};
  // Confidence and details change only when a result is read. With no stream or no result the
  // earlier values remain, so they can belong to an older decode.
  last_confidence_ = result->confidence;
  {
    // The lock lets last_token_details copy from another thread without seeing a half-moved value.
    std::lock_guard lock{details_mutex_};
    details_ = std::move(result->details);
  }
  return std::move(result->text);
}

std::optional<TokenDetails> ZipformerOnlineRecognizer::last_token_details() const {
  std::lock_guard lock{details_mutex_};
  // The copy is made before the lock is released, so the caller holds its own snapshot.
  return details_;
}

std::string ZipformerOnlineRecognizer::transcribe(std::int32_t sample_rate, std::span<const float> samples) {
  reset_stream();
  accept_waveform(samples);
  // Still null when the reset failed and accept_waveform could not recover, or had no samples to
  // trigger a retry. Decoding is then skipped and the text is empty, with no separate error.
  if (stream_ != nullptr) {
    input_finished();
    while (is_ready()) decode_step();
  }
  // Must come before the second reset, which destroys the stream. The confidence and details it
  // stores survive that reset.
  std::string text = current_text();
  reset_stream();
  if (sample_rate != sample_rate_) {
    log::warn("Sample rate mismatch: expected {}, got {}", sample_rate_, sample_rate);
  }
  return text;
}

}  // namespace kavrel::asr
