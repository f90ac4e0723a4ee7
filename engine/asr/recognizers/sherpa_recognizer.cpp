/*
 * Puts one interface over the streaming Zipformer, streaming Paraformer and offline recognizers,
 * and creates the right one from a configuration. The accessors ask the variant model_ which kind
 * it holds, and the other methods branch on a non-null answer. Streaming callers feed samples,
 * decode while ready and read the text, or let feed_and_decode do all three; offline models go
 * through transcribe. Creation starts at create_for_model, which checks the files, calls
 * create_recognizer, retries on the CPU if needed and records the outcome in the model census.
 * Decoding times go to that census under the same model id.
 */
#include "engine/asr/recognizers/sherpa_recognizer.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "core/log/log.h"
#include "engine/asr/recognizers/model_census.h"

namespace kavrel::asr {
namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot distort a duration or make
// it negative.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A path is well formed when mending it changes nothing, which reuses the decoder's rules instead
// of stating them twice.
bool utf8_ok(const std::filesystem::path& p) { return lossy_utf8(p.native()) == p.native(); }

}  // namespace

// Null means that the variant holds another kind of model. The pointer is borrowed: model_ keeps
// ownership, so it must not outlive this object.
ZipformerOnlineRecognizer* SherpaRecognizer::zipformer() const noexcept {
  auto* p = std::get_if<std::unique_ptr<ZipformerOnlineRecognizer>>(&model_);
  return p != nullptr ? p->get() : nullptr;
}

// Only a Paraformer can reach this state: once it reports itself finished, its stream is gone and
// feed_and_decode refuses further audio.
bool SherpaRecognizer::unusable() const noexcept {
  const auto* p = paraformer();
  return p != nullptr && p->finished();
}

ParaformerOnlineRecognizer* SherpaRecognizer::paraformer() const noexcept {
  auto* p = std::get_if<std::unique_ptr<ParaformerOnlineRecognizer>>(&model_);
  return p != nullptr ? p->get() : nullptr;
}

OfflineRecognizer* SherpaRecognizer::offline() const noexcept {
  auto* p = std::get_if<std::unique_ptr<OfflineRecognizer>>(&model_);
  return p != nullptr ? p->get() : nullptr;
}

void SherpaRecognizer::note_time(double ms) const { model_census::note_session_time(model_id_, ms); }

std::expected<std::string, SherpaError> SherpaRecognizer::transcribe(std::int32_t sample_rate,
                                                                     std::span<const float> samples) {
  // Empty input succeeds with empty text and leaves no entry in the timing statistics.
  if (samples.empty()) return std::string{};
  const auto start = Clock::now();
  std::string text;
  // Paraformer is handled apart because its transcribe can fail, while the other two return plain
  // text. A failure returns before note_time, so only completed runs are timed.
  if (auto* p = paraformer()) {
    auto decoded = p->transcribe(sample_rate, samples);
    if (!decoded) return std::unexpected(SherpaError{SherpaError::Kind::RecognitionFailed, decoded.error()});
    text = std::move(*decoded);
  } else {
    // The offline pointer is used unchecked: with Paraformer and Zipformer ruled out, model_ has
    // to hold an offline recognizer.
    text = zipformer() != nullptr ? zipformer()->transcribe(sample_rate, samples)
                                  : offline()->transcribe(sample_rate, samples);
  }
  note_time(ms_since(start));
  return text;
}

void SherpaRecognizer::accept_waveform(std::span<const float> samples) {
  if (auto* z = zipformer()) {
    z->accept_waveform(samples);
  } else if (auto* p = paraformer()) {
    p->accept_waveform(samples);
  } else {
    // The samples are dropped and the caller sees no error, only the log does. Offline models take
    // their audio through transcribe.
    log::warn("accept_waveform called on non-streaming model");
  }
}

void SherpaRecognizer::input_finished() {
  if (auto* z = zipformer()) {
    z->input_finished();
  } else if (auto* p = paraformer()) {
    p->input_finished();
  } else {
    log::warn("input_finished called on non-streaming model");
  }
}

// Runs a single step and times it alone, so the census receives one entry per step, not one per
// utterance. Callers should ask is_ready first, as warm_up does.
void SherpaRecognizer::decode() {
  auto* z = zipformer();
  auto* p = paraformer();
  if (z == nullptr && p == nullptr) {
    log::warn("decode called on non-streaming model");
    return;
  }
  const auto start = Clock::now();
  if (z != nullptr) {
    z->decode_step();
  } else {
    p->decode_step();
  }
  note_time(ms_since(start));
}

bool SherpaRecognizer::is_ready() const {
  if (auto* z = zipformer()) return z->is_ready();
  if (auto* p = paraformer()) return p->is_ready();
  // Offline models are never ready, so a loop of the form "while ready, decode" does nothing on
  // them.
  return false;
}

std::string SherpaRecognizer::current_text() {
  if (auto* z = zipformer()) return z->current_text();
  if (auto* p = paraformer()) return p->current_text();
  return {};
}

// Takes one chunk, decodes all that has become ready and returns the text so far. The steps are
// called on the model directly and so bypass decode and its timing. Audio too short for a step
// stays with the model, and the text returned is then simply the current one.
std::expected<std::string, SherpaError> SherpaRecognizer::feed_and_decode(std::span<const float> samples) {
  if (auto* p = paraformer()) {
    // Checked before any samples are handed over, so a lost stream comes back as an error and not
    // as empty text that looks like silence.
    if (p->finished()) {
      return std::unexpected(SherpaError{SherpaError::Kind::RecognitionFailed, std::string{kParaformerStreamLost}});
    }
    p->accept_waveform(samples);
    while (p->is_ready()) p->decode_step();
    return p->current_text();
  }
  auto* z = zipformer();
  if (z == nullptr) return std::unexpected(SherpaError::unsupported(ModelFamily::Paraformer));
  if (!samples.empty()) z->accept_waveform(samples);
  while (z->is_ready()) z->decode_step();
  return z->current_text();
}

// Only the Paraformer branch can fail on a streaming model, since its reset reports whether it
// worked. Offline models have no stream to reset and get an error.
std::expected<void, SherpaError> SherpaRecognizer::reset_stream() {
  if (auto* p = paraformer()) {
    if (!p->reset_stream()) {
      return std::unexpected(SherpaError{SherpaError::Kind::RecognitionFailed, std::string{kParaformerStreamLost}});
    }
    return {};
  }
  auto* z = zipformer();
  if (z == nullptr) return std::unexpected(SherpaError::unsupported(ModelFamily::Paraformer));
  z->reset_stream();
  return {};
}

// Pushes silence through the model so that the cost of a first run falls here and not on real
// speech. The 9600 samples last 0.6 seconds at the 16000 Hz used in the offline branch. The
// streaming branches go through decode, so their warm-up steps are timed in the census as well.
void SherpaRecognizer::warm_up() {
  const std::vector<float> silence(9600, 0.0f);
  if (auto* z = zipformer()) {
    accept_waveform(silence);
    while (z->is_ready()) decode();
    // Without the reset the silence, and any text decoded from it, would run on into the first
    // real utterance.
    z->reset_stream();
  } else if (auto* p = paraformer()) {
    accept_waveform(silence);
    while (p->is_ready()) decode();
    (void)p->reset_stream();  // a failure leaves it finished, and says so in the log
  } else {
    (void)transcribe(16000, silence);
  }
}

// Paraformer has no branch here, so it yields NaN. Callers must test with isnan, because NaN
// compares unequal to everything, itself included.
float SherpaRecognizer::last_confidence() const noexcept {
  if (auto* z = zipformer()) return z->last_confidence();
  if (auto* o = offline()) return o->last_confidence();
  return std::nanf("");
}

namespace sherpa_real {
namespace {

// Null when the configuration carries the parameters of another family. Family and parameters are
// separate fields and may disagree, so each branch below tests the result before using it.
template <class Params>
const Params* params_as(const SherpaModelConfig& config) {
  return std::get_if<Params>(&config.params);
}

}  // namespace

// Each supported family follows the same order: check the parameters, check the tokens path, copy
// the settings, create, then wrap the model with the provider it was asked to use. All failures
// come back as SherpaError and nothing is retried here; falling back to another provider is left
// to create_for_model.
std::expected<CreatedModel, SherpaError> create_recognizer(const inference::SherpaRuntime& runtime,
                                                           const SherpaModelConfig& config,
                                                           const std::string& provider) {
  const std::string tokens = config.tokens_path.native();
  switch (config.family) {
    case ModelFamily::Zipformer: {
      const auto* p = params_as<StreamingZipformerParams>(config);
      if (p == nullptr) return std::unexpected(SherpaError::init_failed("Invalid Zipformer configuration"));
      // Tested up front so that a malformed tokens path gets an error of its own before any model
      // file is loaded.
      if (!utf8_ok(config.tokens_path)) return std::unexpected(SherpaError::init_failed("Invalid tokens path"));
      ZipformerOnlineSettings s;
      s.encoder = p->encoder, s.decoder = p->decoder, s.joiner = p->joiner, s.tokens = tokens;
      s.provider = provider, s.decoding_method = p->decoding_method, s.modeling_unit = p->modeling_unit;
      s.bpe_vocab = p->bpe_vocab, s.hotwords = p->hotwords, s.num_threads = p->num_threads;
      s.hotwords_score = p->hotwords_score;
      auto made = ZipformerOnlineRecognizer::create(runtime, s);
      if (!made) return std::unexpected(SherpaError::init_failed(made.error().text()));
      log::info("Zipformer model loaded with provider: {}", provider);
      return CreatedModel{std::move(*made), provider};
    }
    case ModelFamily::Transducer:
    case ModelFamily::FastConformerTransducer: {
      // Both families share one parameter type and one offline path; this flag decides the model
      // type passed on and the wording of the messages.
      const bool nemo = config.family == ModelFamily::FastConformerTransducer;
      const auto* p = params_as<TransducerParams>(config);
      if (p == nullptr) {
        return std::unexpected(SherpaError::init_failed(
            nemo ? "Invalid FastConformerTransducer configuration: expected ModelTypeConfig::Transducer payload"
                 : "Invalid Transducer configuration"));
      }
      if (!utf8_ok(config.tokens_path)) return std::unexpected(SherpaError::init_failed("Invalid tokens path"));
      // The streaming flag takes effect for the plain transducer only. A FastConformerTransducer
      // is built offline even when the flag is set.
      if (config.streaming && !nemo) {
        ZipformerOnlineSettings s;
        s.encoder = p->encoder, s.decoder = p->decoder, s.joiner = p->joiner, s.tokens = tokens;
        s.provider = provider, s.decoding_method = p->decoding_method, s.modeling_unit = p->modeling_unit;
        // The LODR settings are copied on this streaming path and not on the offline one below,
        // which takes the language model and its scale alone.
        s.bpe_vocab = p->bpe_vocab, s.hotwords = p->hotwords, s.rnnlm = p->lm, s.lodr_fst = p->lodr_fst;
        s.num_threads = p->num_threads, s.hotwords_score = p->hotwords_score, s.lm_scale = p->lm_scale;
        s.lodr_scale = p->lodr_scale;
        auto made = ZipformerOnlineRecognizer::create(runtime, s);
        if (!made) return std::unexpected(SherpaError::init_failed(made.error().text()));
        log::info("Streaming Transducer model loaded with provider: {}", provider);
        return CreatedModel{std::move(*made), provider};
      }
      TransducerOfflineSettings s;
      s.encoder = p->encoder, s.decoder = p->decoder, s.joiner = p->joiner, s.tokens = tokens;
      s.provider = provider, s.decoding_method = p->decoding_method, s.modeling_unit = p->modeling_unit;
      // The NeMo variant is named explicitly, while a plain transducer passes an empty type.
      s.bpe_vocab = p->bpe_vocab, s.model_type = nemo ? "nemo_transducer" : "", s.rnnlm = p->lm;
      s.hotwords = p->hotwords, s.num_threads = p->num_threads, s.sample_rate = static_cast<int>(config.sample_rate);
      s.lm_scale = p->lm_scale, s.hotwords_score = p->hotwords_score;
      auto made = OfflineRecognizer::create_transducer(runtime, s);
      if (!made) return std::unexpected(SherpaError::init_failed(made.error().text()));
      if (nemo) {
        log::info("Fast Conformer Transducer model loaded with provider: {} (model_type=nemo_transducer)", provider);
      } else {
        log::info("Offline Transducer model loaded with provider: {}", provider);
      }
      return CreatedModel{std::move(*made), provider};
    }
    case ModelFamily::FastConformer: {
      const auto* p = params_as<CtcParams>(config);
      if (p == nullptr) return std::unexpected(SherpaError::init_failed("Invalid FastConformer configuration"));
      if (!utf8_ok(config.tokens_path)) return std::unexpected(SherpaError::init_failed("Invalid tokens path"));
      // CTC settings take a single model file, with no hotword or language model fields filled in.
      FastConformerCtcSettings s;
      s.model = p->model, s.tokens = tokens, s.provider = provider, s.decoding_method = p->decoding_method;
      s.modeling_unit = p->modeling_unit, s.num_threads = p->num_threads;
      s.sample_rate = static_cast<int>(config.sample_rate);
      auto made = OfflineRecognizer::create_fast_conformer(runtime, s);
      if (!made) return std::unexpected(SherpaError::init_failed(made.error().text()));
      log::info("Fast Conformer offline CTC model loaded with provider: {}", provider);
      return CreatedModel{std::move(*made), provider};
    }
    case ModelFamily::Whisper: {
      const auto* p = params_as<WhisperParams>(config);
      if (p == nullptr) return std::unexpected(SherpaError::init_failed("Invalid Whisper configuration"));
      if (!utf8_ok(config.tokens_path)) return std::unexpected(SherpaError::init_failed("Invalid tokens path"));
      WhisperSettings s;
      s.encoder = p->encoder, s.decoder = p->decoder, s.tokens = tokens, s.language = p->language;
      s.task = p->task, s.provider = provider, s.num_threads = p->num_threads, s.hotwords = p->hotwords;
      s.window = p->window;
      s.confidence_threshold = p->confidence_threshold;
      s.sample_rate = static_cast<int>(config.sample_rate);
      auto made = OfflineRecognizer::create_whisper(runtime, s);
      if (!made) return std::unexpected(SherpaError::init_failed(made.error().text()));
      // An empty language is passed on unchanged and merely shown as "detected" in the log.
      log::info("Whisper offline model loaded with provider: {} (language: {})", provider,
                p->language.empty() ? std::string{"detected"} : p->language);
      return CreatedModel{std::move(*made), provider};
    }
    case ModelFamily::StreamingParaformer: {
      const auto* p = params_as<StreamingParaformerParams>(config);
      if (p == nullptr) return std::unexpected(SherpaError::init_failed("Invalid StreamingParaformer configuration"));
      if (!utf8_ok(config.tokens_path)) return std::unexpected(SherpaError::init_failed("Invalid tokens path"));
      // The family's own parameters carry no search or thread settings: the
      // settings' defaults stand for them.
      ParaformerOnlineSettings s;
      s.encoder = p->encoder, s.decoder = p->decoder, s.tokens = tokens, s.provider = provider;
      s.sample_rate = static_cast<std::int32_t>(config.sample_rate);
      auto made = ParaformerOnlineRecognizer::create(runtime, s);
      if (!made) return std::unexpected(SherpaError::init_failed(made.error().text()));
      log::info("Streaming Paraformer model loaded with provider: {}", provider);
      return CreatedModel{std::move(*made), provider};
    }
    case ModelFamily::Paraformer:
    // These two leave the switch for the unsupported error at the end. A family added to the
    // enumeration without a case of its own ends there too.
    case ModelFamily::SenseVoice:
      break;
  }
  // Families this build does not create yet.
  return std::unexpected(SherpaError::unsupported(config.family));
}

std::expected<SherpaRecognizer, SherpaError> create_for_model(const inference::SherpaRuntime& runtime,
                                                              const SherpaModelConfig& config) {
  // Checked first so that absent files give ModelNotFound. Past this point they would look like a
  // failed initialization and, for a GPU provider, trigger a pointless second attempt.
  if (!model_files_present(config)) {
    return std::unexpected(SherpaError{SherpaError::Kind::ModelNotFound, "Model files not found for: " + config.id});
  }
  // Index 0 stands for the CPU: the fallback below creates with "cpu" and then sets this to 0.
  std::uint8_t provider = static_cast<std::uint8_t>(config.provider);
  const std::string requested{provider_name(provider)};
  const std::uint8_t precision = precision_of_path(config.model_path.native());
  log::info("Creating recognizer for {} with provider: {} (file: {}, precision: {})", config.id, requested,
            config.model_path.filename().string(), precision_label(precision));
  // Taken before the first attempt, so after a fallback the recorded load time covers the failed
  // GPU attempt as well as the CPU one.
  const auto start = Clock::now();
  auto created = create_recognizer(runtime, config, requested);
  if (!created) {
    // A failure on the CPU is final. Any other provider gets one more try, and if that fails too
    // the CPU error is returned, while the GPU error survives in the log alone.
    if (provider == 0) return std::unexpected(created.error());
    log::warn("GPU initialization failed for {}: {}. Falling back to CPU.", config.id, created.error().text());
    created = create_recognizer(runtime, config, "cpu");
    if (!created) return std::unexpected(created.error());
    provider = 0;
  } else if (created->provider != requested) {
    log::warn("Model {} requested {} but using {} (fallback)", config.id, requested, created->provider);
    provider = provider_index(created->provider);
  }
  // Recorded after the fallback is settled, so the census shows the provider in use and not the
  // one requested. The path is mended because, unlike the tokens path, the model path has not been
  // checked for valid UTF-8 here.
  model_census::record({config.id, std::string{provider_name(provider)}, std::string{precision_label(precision)},
                        lossy_utf8(config.model_path.native()), "sherpa-onnx"},
                       ms_since(start));
  return SherpaRecognizer{config.id, std::move(created->model), precision, provider};
}

}  // namespace sherpa_real
}  // namespace kavrel::asr
