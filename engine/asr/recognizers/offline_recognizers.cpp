/*
 * Builds the sherpa-onnx transducer and CTC recognizers and turns one utterance at a time into
 * text. Both factories take the same path: check strings and model files, fill a C config with
 * borrowed pointers, create the native handle, then keep a GPU guard if one is given. A failed
 * check comes back as an OfflineCreateError. transcribe() uses the Whisper decoder when the object
 * holds one and the native handle otherwise, and stores the confidence that last_confidence()
 * reads afterwards.
 */
#include "engine/asr/recognizers/offline_recognizers.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/text/white_space.h"
#include "engine/asr/recognizers/hotword_staging.h"
#include "engine/asr/recognizers/sherpa_common.h"

namespace kavrel::asr {
namespace {

constexpr std::string_view kTransducerPrefix = "Failed to create offline recognizer: ";
constexpr std::string_view kCtcPrefix = "Failed to create Fast Conformer offline recognizer: ";

}  // namespace

float whisper_confidence(const whisper::DecodeResult& decoded) {
  // An average log-probability of -0.5 gives a sureness of about 0.61. Outside a short utterance,
  // a no-speech probability of 0.2 lowers that to about 0.49 and one of 0.9 to about 0.06.
  const float sureness = std::exp(decoded.avg_logprob);
  if (decoded.short_utterance) return std::max(sureness, decoded.confidence_floor);
  return sureness * std::clamp(1.0f - decoded.no_speech_prob, 0.0f, 1.0f);
}

// Problems with the model files, the BPE vocabulary or the decoding method end the creation, while
// problems with the hotwords only log a warning and go on without them.
std::expected<std::unique_ptr<OfflineRecognizer>, OfflineCreateError> OfflineRecognizer::create_transducer(
    const inference::SherpaRuntime& runtime, const TransducerOfflineSettings& s) {
  const std::string prefix{kTransducerPrefix};
  for (const std::string* path : {&s.encoder, &s.decoder, &s.joiner, &s.tokens}) {
    if (!c_string(*path)) return std::unexpected(OfflineCreateError{true, *path, prefix});
  }
  // These copies stay alive until the function returns, because the config below holds only
  // pointers to their characters.
  const std::string provider = c_string(s.provider).value_or("cpu");
  const std::string modeling_unit = c_string(s.modeling_unit).value_or("");
  const std::string bpe_vocab = c_string(s.bpe_vocab).value_or("");
  const std::string model_type = c_string(s.model_type).value_or("");
  if (auto problem = bpe_vocab_problem(modeling_unit, bpe_vocab)) {
    return std::unexpected(OfflineCreateError{false, *problem, prefix});
  }
  // sherpa-onnx ends the process on a decoder without vocab_size/context_size.
  if (auto ok = preflight_model(s.decoder, ModelRole::TransducerDecoder); !ok) {
    return std::unexpected(OfflineCreateError{false, ok.error(), prefix});
  }
  if (auto ok = tokens_match_model(s.tokens, {{&s.decoder, false}, {&s.joiner, true}}); !ok) {
    return std::unexpected(OfflineCreateError{false, ok.error(), prefix});
  }

  std::optional<hotwords::StagedHotwords> staged;
  // The unit is examined only when there are hotwords to encode, so a model without them draws no
  // warning.
  const auto unit_problem = s.hotwords ? hotword_unit_problem(modeling_unit, bpe_vocab) : std::nullopt;
  if (unit_problem) {
    log::warn("[HOTWORD] {} - continuing without hotwords", *unit_problem);
  } else if (s.hotwords) {
    auto file = hotwords::stage_hotwords_file(s.hotwords);
    // Two levels are told apart here: an error is logged, while a success that holds no file
    // leaves staged empty without a word.
    if (!file) {
      log::warn("[HOTWORD] Could not stage hotwords for the offline recognizer: {} - continuing without hotwords",
                file.error());
    } else if (*file) {
      staged.emplace(std::move(**file));
    }
  }
  std::string method = s.decoding_method;
  // Runs before the method is checked, so that check sees the final name. With staged hotwords
  // "greedy_search" becomes "modified_beam_search"; without them it stays as asked.
  if (staged && method != "modified_beam_search") {
    log::info("[HOTWORD] Overriding decoding_method '{}' -> 'modified_beam_search' (required for hotword biasing)",
              method);
    method = "modified_beam_search";
  }
  if (method != "greedy_search" && method != "modified_beam_search") {
    return std::unexpected(OfflineCreateError{false, "unsupported decoding method " + method, prefix});
  }
  // An empty path counts as no language model, and the scale is then passed as 0 whatever the
  // settings say.
  const bool use_rnnlm = s.rnnlm.has_value() && !s.rnnlm->empty();

  auto config = blank_offline_config(s.sample_rate);
  // The config borrows every string: s, the local copies, method and staged must all outlive the
  // create_recognizer call.
  config.model_config.transducer = {s.encoder.c_str(), s.decoder.c_str(), s.joiner.c_str()};
  config.model_config.tokens = s.tokens.c_str();
  config.model_config.num_threads = s.num_threads;
  config.model_config.provider = provider.c_str();
  config.model_config.model_type = model_type.c_str();
  config.model_config.modeling_unit = modeling_unit.c_str();
  config.model_config.bpe_vocab = bpe_vocab.c_str();
  config.lm_config = {use_rnnlm ? s.rnnlm->c_str() : "", use_rnnlm ? s.lm_scale : 0.0f};
  config.decoding_method = method.c_str();
  config.hotwords_file = staged ? staged->path().c_str() : nullptr;
  config.hotwords_score = s.hotwords_score;

  // The object exists before the native handle so that its destructor owns the handle from the
  // moment it is made, on the error return as well.
  std::unique_ptr<OfflineRecognizer> self{new OfflineRecognizer()};
  self->api_ = &runtime.offline;
  self->recognizer_ = runtime.offline.create_recognizer(&config);
  // Released only now, because the config handed to create_recognizer pointed at the staged file's
  // path.
  staged.reset();
  if (self->recognizer_ == nullptr) {
    return std::unexpected(OfflineCreateError{
        false,
        "SherpaOnnxCreateOfflineRecognizer returned null for encoder " + s.encoder + " (provider=" + s.provider +
            "); actual reason is on stderr only",
        prefix});
  }
  // Keeps the method in effect, which differs from the settings' one when hotwords forced beam
  // search.
  self->decoding_method_ = method;
  log::info("Created offline Transducer recognizer: encoder={}, decoding_method={}{}", file_name_of(s.encoder),
            s.decoding_method, use_rnnlm ? ", rnnlm=enabled" : "");
  if (auto guard = inference::gpu_provider::register_stream(s.provider, "offline-transducer")) self->gpu_.emplace(std::move(*guard));
  return self;
}

// The same order of steps as create_transducer, but without hotwords or a language model: the LM
// path is blank and its scale 0.
std::expected<std::unique_ptr<OfflineRecognizer>, OfflineCreateError> OfflineRecognizer::create_fast_conformer(
    const inference::SherpaRuntime& runtime, const FastConformerCtcSettings& s) {
  const std::string prefix{kCtcPrefix};
  for (const std::string* path : {&s.model, &s.tokens}) {
    if (!c_string(*path)) return std::unexpected(OfflineCreateError{true, *path, prefix});
  }
  const std::string provider = c_string(s.provider).value_or("cpu");
  const std::string modeling_unit = c_string(s.modeling_unit).value_or("");
  // A local copy, since config.decoding_method points into it during creation.
  const std::string method = c_string(s.decoding_method).value_or("greedy_search");
  // sherpa-onnx ends the process on a CTC model without its NeMo metadata.
  if (auto ok = preflight_model(s.model, ModelRole::NemoCtc); !ok) {
    return std::unexpected(OfflineCreateError{false, ok.error(), prefix});
  }
  if (auto ok = tokens_match_model(s.tokens, {{&s.model, true}}, true); !ok) {
    return std::unexpected(OfflineCreateError{false, ok.error(), prefix});
  }
  auto config = blank_offline_config(s.sample_rate);
  config.model_config.nemo_ctc = {s.model.c_str()};
  config.model_config.tokens = s.tokens.c_str();
  config.model_config.num_threads = s.num_threads;
  config.model_config.provider = provider.c_str();
  config.model_config.model_type = "";
  config.model_config.modeling_unit = modeling_unit.c_str();
  config.lm_config = {"", 0.0f};
  config.decoding_method = method.c_str();

  // From here the destructor takes care of the handle, as in create_transducer.
  std::unique_ptr<OfflineRecognizer> self{new OfflineRecognizer()};
  self->api_ = &runtime.offline;
  self->ctc_ = true;
  self->recognizer_ = runtime.offline.create_recognizer(&config);
  if (self->recognizer_ == nullptr) {
    return std::unexpected(OfflineCreateError{
        false,
        "SherpaOnnxCreateOfflineRecognizer returned null for model " + s.model + " (provider=" + s.provider +
            "); actual reason is on stderr only",
        prefix});
  }
  self->decoding_method_ = method;
  log::info("Created Fast Conformer offline CTC recognizer: model={}, decoding_method={}", file_name_of(s.model),
            s.decoding_method);
  if (auto guard = inference::gpu_provider::register_stream(s.provider, "fast-conformer")) self->gpu_.emplace(std::move(*guard));
  return self;
}

OfflineRecognizer::~OfflineRecognizer() {
  // Both pointers stay null in a Whisper recognizer, and the handle is null after a failed
  // creation, so neither case reaches the native call. The body runs before the members are
  // destroyed, so the GPU guard outlives the native recognizer.
  if (recognizer_ != nullptr && api_ != nullptr) api_->destroy_recognizer(recognizer_);
}

std::string OfflineRecognizer::transcribe(std::int32_t sample_rate, std::span<const float> samples) {
  if (whisper_decoder_) {
    // Cleared first, so that a refused rate, a failed decode or silence reports NaN instead of the
    // previous utterance's confidence.
    last_confidence_ = std::nanf("");
    if (sample_rate != static_cast<std::int32_t>(whisper::kSampleRate)) {
      log::error("[ASR] Whisper decodes 16 kHz audio, not {} Hz", sample_rate);
      return {};
    }
    // A frame count set through set_whisper_window wins; without one the window is fitted to this
    // utterance's sample count.
    auto decoded = whisper_decoder_->decode(
        samples, whisper_window_.value_or(whisper::fitted_window_frames(whisper_fit_, samples.size())), whisper_pass_);
    if (!decoded) {
      log::error("[ASR] Whisper decode failed: {}", decoded.error());
      return {};
    }
    // Language and confidence are read out before decoded is moved into last_whisper_ below.
    last_language_ = decoded->language;
    if (!decoded->silence) last_confidence_ = whisper_confidence(*decoded);
    if (decoded->heard_again_frames > 0) {
      log::info("[ASR] A short final less sure than the gate was decoded again in {} frames: {}",
                decoded->heard_again_frames, decoded->heard_alike ? "the same words, shown" : "other words, held back");
    }
    last_whisper_ = std::move(*decoded);
    return last_whisper_->text;
  }
  ParsedResult result = offline_transcribe(*api_, recognizer_, sample_rate, samples);
  last_confidence_ = result.confidence;
  // Whisper's pieces carry their leading space: the text starts with one.
  if (whisper_) return std::string(text::trim_white_space(result.text));
  return std::move(result.text);
}

}  // namespace kavrel::asr
