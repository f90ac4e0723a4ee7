#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/engine/asr_engine.h"
#include "engine/inference/gpu/gpu_census.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/enums.h"
#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/text/utf8.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/slow_rebuild.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/recognizers/sherpa_common.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "engine/asr/text/siphash.h"
#include "engine/inference/gpu/providers.h"
#include "engine/models/model_families.h"

namespace kavrel::asr::engine {

namespace {

constexpr std::array<std::string_view, 19> kModelLanguages = {"en", "zh", "ja", "ko", "vi", "ru", "de",
                                                              "es", "fr", "it", "pl", "nl", "be", "uk",
                                                              "hr", "hy", "ka", "ar", "fa"};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

bool is_streaming_id(std::string_view id) { return id.find("streaming_zipformer") != std::string_view::npos; }
bool is_fast_conformer_id(std::string_view id) { return id.size() > 14 && id.starts_with("fast_conformer_"); }

// The model family table's Whisper model of a stream's model id ("whisper_base_en": its entry id
// and the lane's language); null for the other families.
const models::WhisperModel* whisper_model_of(std::string_view id) {
  for (const models::WhisperModel& m : models::kWhisperModels) {
    if (id.starts_with(m.entry_id) && (id.size() == m.entry_id.size() || id[m.entry_id.size()] == '_')) return &m;
  }
  return nullptr;
}

std::optional<RecognizerBookkeeping> bookkeeping_of(const SherpaRecognizer& r) {
  if (auto* z = r.zipformer()) {
    return RecognizerBookkeeping{z->decoding_method(), std::nullopt,
                                 static_cast<std::uint32_t>(std::max(0, z->max_active_paths())), false, false};
  }
  if (auto* o = r.offline(); o != nullptr && !o->is_ctc()) {
    return RecognizerBookkeeping{o->decoding_method(), std::nullopt, 4, false, false};
  }
  return std::nullopt;
}

}  // namespace

std::atomic<std::uint64_t>& gpu_upgrade_epoch() { return inference::gpu_provider::upgrade_epoch_counter(); }

std::mutex& recognizer_build_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::string> language_of_model(std::string_view id) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t next = id.find('_', at);
    parts.push_back(id.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto p = parts[i];
    if (p != "int8" && p != "fp16" && p != "fp32" && p != "float16") continue;
    const std::string before = lower_ascii(parts[i - 1]);
    for (auto code : kModelLanguages) {
      if (before == code) return std::string{code};
    }
    if (parts[i - 1] == "hans") return "zh";
  }
  for (auto code : kModelLanguages) {
    const std::string mid = "_" + std::string{code} + "_";
    if (id.find(mid) != std::string_view::npos || id.ends_with("_" + std::string{code})) return std::string{code};
  }
  if (id.find("hans") != std::string_view::npos) return "zh";
  return std::nullopt;
}

std::string format_recognizer_label(std::string_view id, std::uint8_t precision, std::uint8_t provider) {
  std::string_view base = id;
  for (std::string_view suffix : {"_int8", "_fp16", "_fp32"}) {
    if (base.ends_with(suffix)) {
      base.remove_suffix(suffix.size());
      break;
    }
  }
  if (precision > 2) return std::string{base};
  static constexpr std::array<std::string_view, 3> kPrecisions = {"int8", "fp16", "fp32"};
  static constexpr std::array<std::string_view, 4> kProviders = {"cpu", "cuda", "directml", "coreml"};
  return std::string{base} + " (" + std::string{kPrecisions[precision]} + ", " +
         std::string{kProviders[provider < 4 ? provider : 0]} + ")";
}

std::vector<std::string_view> symbol_pieces(std::string_view word) {
  std::vector<std::string_view> out;
  std::size_t run = 0;  // start of the current run of characters up to U+00FF
  for (std::size_t i = 0; i < word.size();) {
    const auto ch = kavrel::text::decode_utf8_at(word, i);
    const std::size_t len = ch ? ch->length : 1;
    if (ch && ch->code_point > 0xFF) {
      if (i > run) out.push_back(word.substr(run, i - run));
      out.push_back(word.substr(i, len));
      run = i + len;
    }
    i += len;
  }
  if (run < word.size()) out.push_back(word.substr(run));
  return out;
}

std::pair<std::string, std::size_t> encodable_hotwords(std::string_view text, const std::filesystem::path& tokens) {
  std::set<std::string, std::less<>> symbols;
  std::ifstream in(tokens);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string symbol;
    if (fields >> symbol) symbols.insert(symbol);
  }
  std::string kept;
  std::size_t dropped = 0;
  std::istringstream lines{std::string{text}};
  for (std::string line; std::getline(lines, line);) {
    if (is_blank(line)) continue;
    std::istringstream pieces(line);
    bool ok = true;
    for (std::string piece; pieces >> piece;) {
      if (piece.starts_with(':')) continue;
      for (const auto symbol : symbol_pieces(piece)) ok = ok && symbols.contains(symbol);
    }
    if (!ok) {
      ++dropped;
      continue;
    }
    kept += line;
    kept += '\n';
  }
  return {std::move(kept), dropped};
}

std::uint64_t hotword_fingerprint(std::string_view text) {
  text::SipHasher<1, 3> h(0, 0);
  h.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  const std::uint8_t end = 0xFF;
  h.write({&end, 1});
  return h.finish();
}

void apply_rnnlm(SherpaModelConfig& config, std::string_view language, const RnnlmSelection& selection) {
  auto* params = std::get_if<TransducerParams>(&config.params);
  if (params == nullptr || !config.streaming) return;
  std::error_code ec;
  if (!std::filesystem::exists(selection.model_path, ec)) {
    KLOG_WARN("[RNNLM] RNNLM model path not found for {}: {}", language,
              ec ? ec.message() : selection.model_path + " does not exist");
    return;
  }
  const bool lodr = selection.lodr_fst_path && std::filesystem::exists(*selection.lodr_fst_path, ec);
  float scale = selection.scale;
  if (!lodr && scale > 0.1F) {
    scale = 0.1F;
    KLOG_WARN("[RNNLM] LODR FST missing for {} - capping the LM scale to avoid runaway beam-search bias. Provide a "
              "2gram.fst alongside the RNNLM ONNX to use the configured scale.",
              language);
  }
  params->lm = selection.model_path;
  params->lm_scale = scale;
  KLOG_INFO("[RNNLM] Injecting RNNLM for {} from {}", language, selection.model_path);
  if (lodr) {
    params->lodr_fst = *selection.lodr_fst_path;
    params->lodr_scale = selection.lodr_scale;
    KLOG_INFO("[RNNLM] Injecting LODR for {} from {}", language, *selection.lodr_fst_path);
  }
}

PipelineAsrEngine::PipelineAsrEngine(Config config)
    : config_(std::move(config)),
      pipeline_(stream::PipelineProfile::for_name(config_.profile), config_.vad) {
  if (config_.qwen_runtime) qwen_runtime_ = config_.qwen_runtime;
  // The cloud-audio route learns of the session's runtime: it may offer the route or move onto it.
  if (qwen_runtime_) cloud::audio::on_engine_start(qwen_runtime_);
  // A lane whose detector cannot be opened hears nothing: its status says so (not "listening")
  // and the detector's model is fetched, at each of the pipeline's tries (one that failed is
  // asked for again); the status says when the lane hears again.
  pipeline_.set_hearing_hook([this](std::uint32_t stream, const std::string* cannot, bool changed) {
    if (cannot && config_.vad_lost) config_.vad_lost();
    if (!changed || stream > static_cast<std::uint32_t>(ops::Lane::Desktop)) return;
    const std::string_view lane = stream == static_cast<std::uint32_t>(ops::Lane::Mic) ? "mic" : "desktop";
    if (cannot) {
      KLOG_WARN("[VAD] the {} lane cannot hear: {}", lane, *cannot);
      emit(events::kAudioStreamUnavailable, json::Value{{"stream", lane},
                                                        {"reason", events::kCannotHearReason},
                                                        {"message", *cannot},
                                                        {"suggested", nullptr}});
      return;
    }
    KLOG_INFO("[VAD] the {} lane hears again", lane);
    emit(events::kAudioStreamRestored,
         json::Value{{"stream", lane}, {"device", nullptr}, {"wasDown", true}, {"fallback", false}});
  });
}

std::optional<std::string> PipelineAsrEngine::cannot_hear(std::uint32_t stream) const {
  std::lock_guard lock(pipeline_lock_);
  return pipeline_.cannot_hear(stream);
}

void PipelineAsrEngine::set_event_sink(std::shared_ptr<host::EventSink> sink) {
  std::unique_lock lock(sink_lock_);
  event_sink_ = std::move(sink);
}

void PipelineAsrEngine::emit(std::string_view name, const json::Value& payload) {
  std::shared_lock lock(sink_lock_);
  if (event_sink_) event_sink_->emit(name, payload);
}

void PipelineAsrEngine::report_status(bool quiet, std::string_view status, std::string_view message) {
  if (quiet && (status == "ready" || status == "loading")) return;
  emit(events::kPipelineInitStatus, json::Value{{"component", "asr-recognizer"}, {"status", status}, {"message", message}});
}

std::string PipelineAsrEngine::chosen_model(std::uint32_t stream) const {
  {
    std::lock_guard lock(selector_lock_);
    if (config_.selector) return config_.selector->stream_backend(stream).value_or(std::string{kFallbackModel});
  }
  if (config_.chooser) {
    if (auto id = config_.chooser(stream)) return *id;
  }
  return std::string{kFallbackModel};
}

std::string PipelineAsrEngine::model_for_stream(std::uint32_t stream) const {
  return model_run_for(chosen_model(stream));
}

namespace {

// The stand-in last told in the log for each chosen model, for the whole process: every
// initialisation builds a new engine, and the reader hears of a stand-in once, not once an engine.
struct ToldStandIns {
  std::mutex lock;
  std::map<std::string, std::optional<std::string>, std::less<>> told;

  // Records `model` as the stand-in of `chosen`; answers whether that changes what was told
  // (nothing told yet counts as no stand-in).
  bool tell(const std::string& chosen, const std::optional<std::string>& model) {
    std::lock_guard held(lock);
    const auto it = told.try_emplace(chosen).first;
    if (it->second == model) return false;
    it->second = model;
    return true;
  }
};

ToldStandIns& told_stand_ins() {
  static ToldStandIns told;
  return told;
}

}  // namespace

std::string PipelineAsrEngine::model_run_for(std::string chosen) const {
  if (!config_.models.stand_in || chosen == kQwenLocal) return chosen;
  const auto now = Clock::now();
  {
    std::lock_guard lock(stand_in_lock_);
    if (auto it = stand_ins_.find(chosen); it != stand_ins_.end() && now - it->second.asked < kStandInRecheck) {
      return it->second.model.value_or(chosen);
    }
  }
  // Asked outside the lock: the answer looks at the model folders.
  std::optional<std::string> model = config_.models.stand_in(chosen);
  bool changed = false;
  {
    std::lock_guard lock(stand_in_lock_);
    auto [it, fresh] = stand_ins_.try_emplace(chosen);
    changed = it->second.model != model || fresh;
    it->second = StandIn{model, now};
  }
  if (!changed || !told_stand_ins().tell(chosen, model)) return model.value_or(chosen);
  if (model) {
    // Only the model that runs is named: the chosen one has nothing installed.
    KLOG_INFO("[ASR] the chosen recognizer has no model files installed; streams that choose it run {}", *model);
  } else {
    // The stand-in told before ended: the chosen model came in, or the model that stood in for it
    // went away and nothing stands in now (its streams wait for a model, they do not run the chosen one).
    const auto config = config_.models.resolve ? config_.models.resolve(chosen) : std::nullopt;
    if (config && !model_files_present(*config)) {
      KLOG_INFO("[ASR] the chosen recognizer has no model files installed and no installed model stands in for "
                "it; streams that choose it wait for one");
    } else {
      KLOG_INFO("[ASR] {} is installed; streams that choose it run it", chosen);
    }
  }
  return model.value_or(chosen);
}

void PipelineAsrEngine::check_build_needed(std::uint32_t stream, const std::string& model) {
  if (pending_builds_.get(stream) == model) return;
  const bool staged = staged_swaps_.read(stream, [&](const std::shared_ptr<StreamRecognizer>* v) {
    return v != nullptr && (*v)->model_id == model;
  });
  if (staged) return;

  struct Seen {
    std::string model;
    bool working;
    std::uint8_t attempted;
    std::uint64_t epoch;
  };
  auto seen = recognizers_.read(stream, [](const StreamRecognizer* r) {
    return r ? std::optional<Seen>{Seen{r->model_id, r->has_recognizer(), r->build_attempted, r->upgrade_epoch}}
             : std::nullopt;
  });
  const std::uint64_t epoch = gpu_upgrade_epoch().load(std::memory_order_acquire);
  if (seen && seen->model == model && seen->working) {
    // No GPU provider is built into this engine yet, so there is no FP16 build
    // to move to: the check only records the epoch it has seen.
    recognizers_.write(stream, [&](auto&, StreamRecognizer* r) {
      if (r != nullptr) r->upgrade_epoch = epoch;
    });
    return;
  }
  if (seen && seen->model == model && seen->attempted == 1 && seen->epoch == epoch) return;

  auto files_present = [&] {
    auto cfg = config_.models.resolve ? config_.models.resolve(model) : std::nullopt;
    return cfg && model_files_present(*cfg);
  };
  if (!seen) {
    recognizers_.put(stream, StreamRecognizer::placeholder(model));
    KLOG_INFO("Stream {}: placeholder inserted, scheduling background build for {}", stream, model);
    ensure_recognizer(stream, model, false);
  } else if (seen->model != model) {
    if (seen->working && switch_held_back(stream, model, epoch)) return;
    KLOG_INFO("Stream {}: model switch {} -> {}, scheduling background swap", stream, seen->model, model);
    ensure_recognizer(stream, model, false);
  } else if (seen->attempted == 0) {
    if (files_present()) {
      KLOG_INFO("Stream {}: model files now present, retrying background build for {}", stream, model);
      ensure_recognizer(stream, model, false);
    }
  } else {
    recognizers_.write(stream, [&](auto&, StreamRecognizer* r) {
      if (r != nullptr) r->upgrade_epoch = epoch;
    });
    if (files_present()) {
      KLOG_INFO("Stream {}: upgrade epoch {} tick, re-arming build for {}", stream, epoch, model);
      ensure_recognizer(stream, model, false);
    }
  }
}

std::optional<StreamResult> PipelineAsrEngine::process_chunk(std::uint32_t stream, std::span<const float> samples) {
  install_staged_swap(stream);
  const std::string model = model_for_stream(stream);
  if (model == kQwenLocal) {
    const bool have = recognizers_.read(stream, [](const StreamRecognizer* r) { return r && r->model_id == kQwenLocal; });
    if (!have) {
      recognizers_.put(stream, StreamRecognizer::placeholder(model));
      KLOG_INFO("Stream {} using virtual model {} (no sherpa recognizer)", stream, model);
    }
  } else {
    check_build_needed(stream, model);
  }

  std::optional<StreamResult> result;
  bool speaking = false;
  {
    std::lock_guard lock(pipeline_lock_);
    const std::string current = model_for_stream(stream);
    StreamDecodeEntry entry;
    if (current == kQwenLocal) {
      // The local Qwen3-ASR backend published in the runtime state decodes these streams.
      entry.callback = std::make_shared<const DecodeCallback>(
          [this, stream](std::span<const float> s, bool final) { return decode_qwen(stream, s, final); });
      entry.qwen = true;
      entry.utterance_cap = kQwenUtteranceCap;
    } else {
      entry.callback = std::make_shared<const DecodeCallback>(
          [this, current, stream](std::span<const float> s, bool final) {
            return run_recognition(current, stream, s, final);
          });
      entry.streaming = is_streaming_id(current);
    }
    pipeline_.set_decode_entry(stream, std::move(entry));
    const bool qwen = current == kQwenLocal;
    // A backend that serves interims off the chunk thread (the cloud-audio route) segments on pauses.
    pipeline_.set_pause_segmenting(stream, qwen && qwen_runtime_->supports_interim());
    pipeline_.set_backend_kind(stream, qwen                          ? 1
                                       : is_fast_conformer_id(current) ? 2
                                       : whisper_model_of(current)     ? 3
                                                                       : 0);
    // The growing utterance goes to the published backend as it grows (the cloud-audio route uploads
    // it ahead of the decode).
    if (qwen && !pipeline_.has_audio_tap(stream)) {
      pipeline_.set_audio_tap(stream, [runtime = qwen_runtime_, stream](std::span<const float> utterance,
                                                                         const TapInfo& info) {
        if (auto backend = runtime->backend()) backend->observe_stream(stream, utterance, {info.decode, info.final, info.committed});
      });
    } else if (!qwen && pipeline_.has_audio_tap(stream)) {
      pipeline_.set_audio_tap(stream, {});
    }
    look_at_held(stream, current);
    result = pipeline_.process(stream, samples);
    // A final still decoding beside the chunks holds a staged recognizer back as speech does; an
    // utterance held back for the new recognizer does not (it waits for that very recognizer).
    if (auto st = pipeline_.stream_status(stream))
      speaking = st->in_speech || (st->buffered_samples != 0 && !st->holding) || st->decoding;
  }
  speaking_.put(stream, speaking);
  after_result(stream, result);
  return result;
}

void PipelineAsrEngine::after_result(std::uint32_t stream, std::optional<StreamResult>& result) {
  if (!result) return;
  // A Whisper model's confidence gate is its own (the family table's threshold for it).
  if (const auto* whisper = whisper_model_of(model_for_stream(stream))) {
    result->confidence_threshold = whisper->confidence_threshold;
  }
  note_result_text(stream, result->text);
  // A held utterance waits for the recognizer of the lane's language: the one its language change
  // chose, else the stream's own.
  if (result->waits_for_recognizer && !result->recognizer_language) {
    const auto swap = language_swaps_.get(stream);
    result->recognizer_language = known_language(swap ? swap->chosen : chosen_model(stream));
  }
  if (result->is_final && attach_provenance_.load(std::memory_order_acquire)) {
    if (auto provenance = recognizer_provenance(stream)) {
      result->provenance = std::make_shared<const RecognizerProvenance>(std::move(*provenance));
    }
  }
}

std::optional<StreamResult> PipelineAsrEngine::finalize_stream(std::uint32_t stream) {
  std::optional<StreamResult> result;
  {
    std::lock_guard lock(pipeline_lock_);
    result = pipeline_.force_final(stream);
  }
  after_result(stream, result);
  speaking_.erase(stream);
  install_staged_swap(stream);
  return result;
}

std::vector<StreamResult> PipelineAsrEngine::take_decoded(std::uint32_t stream, bool wait) {
  std::vector<StreamResult> results;
  {
    std::lock_guard lock(pipeline_lock_);
    results = pipeline_.take_decoded(stream, wait);
  }
  for (StreamResult& r : results) {
    std::optional<StreamResult> one{std::move(r)};
    after_result(stream, one);
    r = std::move(*one);
  }
  return results;
}

void PipelineAsrEngine::reset_stream(std::uint32_t stream) {
  {
    std::lock_guard lock(pipeline_lock_);
    pipeline_.reset_stream(stream);
  }
  speaking_.erase(stream);
  install_staged_swap(stream);
}

bool PipelineAsrEngine::runs_profile(std::string_view name) const {
  const std::string wanted = stream::PipelineProfile::for_name(name).name;
  std::lock_guard lock(pipeline_lock_);
  return pipeline_.session_profile().name == wanted;
}

std::vector<std::pair<std::uint32_t, StreamResult>> PipelineAsrEngine::set_profile(std::string_view name,
                                                                                FlushCallback on_flush) {
  std::vector<std::pair<std::uint32_t, StreamResult>> flushed;
  const auto profile = stream::PipelineProfile::for_name(name);
  {
    std::lock_guard lock(pipeline_lock_);
    // The same game found again (a game that starts to play sound after a quiet while) asks for
    // the profile it already has: cutting the utterance then would end a sentence at its first word.
    if (pipeline_.session_profile().name == profile.name) {
      KLOG_INFO("Pipeline profile {} already in force: nothing flushed", profile.name);
      return flushed;
    }
    flushed = pipeline_.set_profile(profile, on_flush);
  }
  const bool attach = attach_provenance_.load(std::memory_order_acquire);
  for (auto& [stream, r] : flushed) {
    note_result_text(stream, r.text);
    if (attach && r.is_final) {
      if (auto provenance = recognizer_provenance(stream)) {
        r.provenance = std::make_shared<const RecognizerProvenance>(std::move(*provenance));
      }
    }
    // The flush ended the stream's utterance: a recognizer staged for it goes in now.
    speaking_.erase(stream);
    install_staged_swap(stream);
  }
  KLOG_INFO("Pipeline ASR profile updated to: {} ({} in-flight utterance(s) flushed)", name, flushed.size());
  return flushed;
}

std::optional<StreamStatus> PipelineAsrEngine::stream_status(std::uint32_t stream) const {
  std::lock_guard lock(pipeline_lock_);
  return pipeline_.stream_status(stream);
}

std::shared_ptr<PipelineStats> PipelineAsrEngine::stats() const {
  std::lock_guard lock(pipeline_lock_);
  return pipeline_.stats();
}

void PipelineAsrEngine::set_retention_signals(Signal collector, Signal attach, Signal option, Signal delivery) {
  std::lock_guard lock(pipeline_lock_);
  pipeline_.set_retention_signals(std::move(collector), std::move(attach), std::move(option), std::move(delivery));
}

void PipelineAsrEngine::set_empty_final_signal(Signal signal) {
  std::lock_guard lock(pipeline_lock_);
  pipeline_.set_empty_final_signal(std::move(signal));
}

bool PipelineAsrEngine::has_recognizer(std::uint32_t stream) const {
  // A "qwen-local" entry recognises through the backend published in the Qwen3-ASR runtime state.
  bool qwen = false;
  const bool own = recognizers_.read(stream, [&](const StreamRecognizer* r) {
    qwen = r != nullptr && r->model_id == kQwenLocal;
    return r != nullptr && r->has_recognizer();
  });
  return own || (qwen && qwen_runtime_->has_usable_backend());
}

bool PipelineAsrEngine::awaits_qwen_backend(std::uint32_t stream) const {
  return recognizers_.read(stream, [](const StreamRecognizer* r) { return r != nullptr && r->model_id == kQwenLocal; });
}

std::optional<bool> PipelineAsrEngine::stream_on_gpu(std::uint32_t stream) const {
  return recognizers_.read(stream, [](const StreamRecognizer* r) -> std::optional<bool> {
    if (r == nullptr || !r->has_recognizer()) return std::nullopt;
    return r->provider >= 1 && r->provider <= 3;
  });
}

std::optional<std::string> PipelineAsrEngine::recognizer_label(std::uint32_t stream) const {
  return recognizers_.read(stream, [](const StreamRecognizer* r) -> std::optional<std::string> {
    if (r == nullptr || (!r->has_recognizer() && r->model_id != kQwenLocal)) return std::nullopt;
    return format_recognizer_label(r->model_id, r->precision, r->provider);
  });
}

std::optional<std::string> PipelineAsrEngine::primary_recognizer_label() const {
  std::optional<std::string> first, known;
  recognizers_.for_each([&](std::uint32_t, const StreamRecognizer& r) {
    if (known || (!r.has_recognizer() && r.model_id != kQwenLocal)) return;
    auto label = format_recognizer_label(r.model_id, r.precision, r.provider);
    if (r.precision != 3) known = label;
    if (!first) first = std::move(label);
  });
  return known ? known : first;
}

void PipelineAsrEngine::note_result_text(std::uint32_t stream, const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return;
  recognizers_.write(stream, [](auto&, StreamRecognizer* r) {
    if (r != nullptr) r->had_text = 1;
  });
}

bool PipelineAsrEngine::apply_hotword_biasing(const std::string& language, std::shared_ptr<const std::string> text,
                                              std::shared_ptr<const std::string> prompt) {
  // The prompt's words are a part of the text: the text's fingerprint follows both.
  const std::uint64_t fingerprint = hotword_fingerprint(text ? *text : std::string_view{});
  std::lock_guard sets(hotword_lock_);
  hotword_sets_[language] = std::move(text);
  hotword_prompts_[language] = std::move(prompt);
  std::lock_guard prints(fingerprint_lock_);
  auto [it, inserted] = hotword_fingerprints_.try_emplace(language, fingerprint);
  if (inserted) return true;
  const bool changed = it->second != fingerprint;
  it->second = fingerprint;
  return changed;
}

void PipelineAsrEngine::ensure_recognizer(std::uint32_t stream, const std::string& model_id, bool quiet) {
  if (model_id == kQwenLocal) return;
  const bool already = pending_builds_.write(stream, [&](auto& m, std::string* pending) {
    if (pending != nullptr && *pending == model_id) return true;
    m.insert_or_assign(stream, model_id);
    return false;
  });
  if (already) return;
  staged_swaps_.write(stream, [&](auto& m, std::shared_ptr<StreamRecognizer>* v) {
    if (v != nullptr && (*v)->model_id != model_id) m.erase(stream);
  });
  const std::uint64_t generation =
      build_generations_.write(stream, [&](auto& m, std::uint64_t*) { return ++m[stream]; });
  ++builds_started_;
  // No GPU provider is built in, so the snapshot only decides CPU builds; it is
  // still taken (and logged) per build as the record of what the build saw.
  (void)build_context(stream);
  if (config_.tasks == nullptr) {
    build_task(stream, model_id, generation, quiet, false);
    return;
  }
  std::lock_guard lock(tasks_lock_);
  std::erase_if(build_tasks_, [](const auto& h) { return h.is_finished(); });
  build_tasks_.push_back(config_.tasks->spawn_blocking(
      [this, stream, model_id, generation, quiet] { build_task(stream, model_id, generation, quiet, true); }));
}

void PipelineAsrEngine::wait_for_builds() {
  for (;;) {
    std::vector<runtime::JoinHandle<void>> handles;
    {
      std::lock_guard lock(tasks_lock_);
      handles = std::exchange(build_tasks_, {});
    }
    if (handles.empty()) return;
    for (auto& h : handles) (void)h.join();
  }
}

PipelineAsrEngine::~PipelineAsrEngine() {
  // Interim decode threads call back into this engine: they end before anything else goes.
  {
    std::lock_guard lock(pipeline_lock_);
    pipeline_.stop_interim_jobs();
  }
  wait_for_builds();
}

bool PipelineAsrEngine::still_current(std::uint32_t stream, const std::string& model_id,
                                      std::uint64_t generation) const {
  return build_generations_.get(stream) == generation && pending_builds_.get(stream) == model_id;
}

std::string PipelineAsrEngine::files_fingerprint(std::string_view model_id) const {
  const auto config = config_.models.resolve ? config_.models.resolve(model_id) : std::nullopt;
  if (!config) return {};
  const models::ModelFileSet set = model_file_set(*config);
  std::string out;
  for (const auto* file : {&set.model, &set.encoder, &set.decoder, &set.joiner, &set.tokens}) {
    if (file->empty()) continue;
    std::error_code size_error, time_error;
    const auto size = std::filesystem::file_size(*file, size_error);
    const auto changed = std::filesystem::last_write_time(*file, time_error).time_since_epoch().count();
    out += file->string() + '\n';
    out += size_error || time_error ? std::string{"-"} : std::to_string(size) + ' ' + std::to_string(changed);
    out += '\n';
  }
  return out;
}

bool PipelineAsrEngine::switch_held_back(std::uint32_t stream, const std::string& model, std::uint64_t epoch) {
  auto failed = failed_switches_.get(stream);
  if (!failed) return false;
  if (failed->model != model || failed->epoch != epoch) {
    failed_switches_.erase(stream);
    return false;
  }
  const auto now = Clock::now();
  if (now - failed->checked < kFailedSwitchRecheck) return true;
  // Looked at outside the map's lock: the files are read from disk.
  if (files_fingerprint(model) != failed->files) {
    KLOG_INFO("Stream {}: the files of {} changed since its build failed; trying it again", stream, model);
    failed_switches_.erase(stream);
    return false;
  }
  failed_switches_.write(stream, [&](auto&, FailedSwitch* f) {
    if (f != nullptr && f->model == model) f->checked = now;
  });
  return true;
}

void PipelineAsrEngine::warn_failed_load(const std::string& model_id) {
  const auto lang = language_of_model(model_id);
  report_status(false, "warning",
                lang ? "ASR model for '" + *lang + "' failed to load. Try switching language or restarting."
                     : "ASR model failed to load. Try switching language or restarting.");
}

std::optional<std::string> PipelineAsrEngine::staged_model(std::uint32_t stream) const {
  return staged_swaps_.read(stream, [](const std::shared_ptr<StreamRecognizer>* v) -> std::optional<std::string> {
    return v != nullptr ? std::optional<std::string>{(*v)->model_id} : std::nullopt;
  });
}

namespace {

std::shared_ptr<StreamRecognizer> entry_of(std::string model_id, SherpaRecognizer recognizer,
                                           const SherpaModelConfig& config, std::uint64_t epoch,
                                           std::optional<std::string> language) {
  auto entry = std::make_shared<StreamRecognizer>();
  entry->model_id = std::move(model_id);
  entry->language = std::move(language);
  entry->bookkeeping = bookkeeping_of(recognizer);
  if (auto* t = std::get_if<TransducerParams>(&config.params); t && entry->bookkeeping && t->lm) {
    entry->bookkeeping->rnnlm = true;
    entry->bookkeeping->lm_scale = t->lm_scale;
    entry->bookkeeping->lodr = t->lodr_fst.has_value();
  }
  entry->precision = recognizer.precision();
  entry->provider = recognizer.provider_index();
  entry->upgrade_epoch = epoch;
  entry->build_attempted = 1;
  entry->controller = controllers::wrap_recognizer(std::move(recognizer));
  return entry;
}

}  // namespace

// One build of one request. Inline it runs on the requesting thread; in the
// background on a blocking thread, where a newer request for the stream may
// have superseded it while it waited for the build permit or while it built.
void PipelineAsrEngine::build_task(std::uint32_t stream, const std::string& model_id, std::uint64_t generation,
                                   bool quiet, bool background) {
  std::lock_guard build(recognizer_build_lock());
  if (!still_current(stream, model_id, generation)) {
    KLOG_INFO("[ASR] Swap superseded for stream {} (model={}, gen={}) while queued for build permit; skipping build",
              stream, model_id, generation);
    return;
  }
  const std::uint64_t epoch = gpu_upgrade_epoch().load(std::memory_order_acquire);
  auto loaded = load_model(model_id, quiet);
  if (!still_current(stream, model_id, generation)) {
    KLOG_INFO("[ASR] Swap superseded for stream {} (model={}, gen={}); dropping result", stream, model_id, generation);
    return;
  }
  auto drop_pending = [&] {
    pending_builds_.write(stream, [&](auto& m, std::string* p) {
      if (p != nullptr && *p == model_id) m.erase(stream);
    });
  };
  if (!loaded) {
    if (background) {
      // A model with no files installed never ran: the line names none.
      const auto config = config_.models.resolve ? config_.models.resolve(model_id) : std::nullopt;
      if (config && !model_files_present(*config)) {
        KLOG_WARN("[ASR] Background build for stream {} failed: its model has no files installed; old recognizer "
                  "remains",
                  stream);
      } else {
        KLOG_WARN("[ASR] Background build for stream {} model {} failed; old recognizer remains", stream, model_id);
      }
    }
    const bool usable = recognizers_.write(stream, [&](auto&, StreamRecognizer* r) {
      // The epoch read before the build goes with the failure too, so only a
      // later epoch re-arms it (not the first chunk after a bump that came
      // before this build).
      if (r != nullptr && r->model_id == model_id) {
        r->build_attempted = 1;
        if (!r->has_recognizer()) r->upgrade_epoch = epoch;
      }
      return r != nullptr && r->has_recognizer();
    });
    // A stream that keeps another model's recognizer asks for this one again only once its files
    // or the upgrade epoch change: otherwise every chunk after the failure would build it anew.
    const bool kept_other = recognizers_.read(stream, [&](const StreamRecognizer* r) {
      return r != nullptr && r->has_recognizer() && r->model_id != model_id;
    });
    if (kept_other) {
      failed_switches_.put(stream, FailedSwitch{model_id, epoch, files_fingerprint(model_id), Clock::now()});
      KLOG_WARN("[ASR] Stream {} keeps its recognizer: {} failed to load; it is tried again once its files change",
                stream, model_id);
    }
    // The background road counts a deferred load as a failure; inline, a load
    // held back for its FP16 add-on has already told the host why.
    bool deferred = false;
    if (!background && !usable) {
      auto config = config_.models.resolve ? config_.models.resolve(model_id) : std::nullopt;
      deferred = config && defer_for_fp16_addon(model_id, config->model_path);
    }
    if (!usable && !deferred) warn_failed_load(model_id);
    if (background) {
      drop_pending();
    } else {
      pending_builds_.erase(stream);
    }
    return;
  }
  auto entry = entry_of(model_id, std::move(loaded->recognizer), loaded->config, epoch, model_language(model_id));
  // A stream in the middle of an utterance keeps its recognizer until the
  // utterance ends, so the utterance is never decoded by two models; the new
  // one waits as a staged swap and its build stays pending until installed.
  // An utterance said in a language the lane changed to waits for it whole (its
  // final is held back, see held_for_language_swap) and is decoded by it once in.
  if (has_recognizer(stream) && speaking_.get(stream).value_or(false)) {
    staged_swaps_.put(stream, std::move(entry));
    KLOG_INFO("[ASR] Background swap for stream {} -> {} staged (gen {}); installing at the next utterance boundary "
              "so the in-flight utterance keeps its decoder state",
              stream, model_id, generation);
    return;
  }
  recognizers_.put(stream, std::move(*entry));
  drop_pending();
  failed_switches_.erase(stream);
  KLOG_INFO("[ASR] Background swap committed for stream {} -> {} (gen {})", stream, model_id, generation);
  end_language_swap(stream, model_id);
}

namespace {

// True the first time in the process that a stream finds its model not installed.
bool first_absence() {
  static std::atomic<bool> noted{false};
  return !noted.exchange(true);
}

}  // namespace

void PipelineAsrEngine::preload_models(std::span<const std::uint32_t> streams) {
  KLOG_INFO("Eagerly preloading ASR models for {} streams", streams.size());
  for (const std::uint32_t stream : streams) {
    const std::string model = model_for_stream(stream);
    if (model == kQwenLocal) {
      KLOG_INFO("Preloading model {} for stream {}", model, stream);
      recognizers_.put(stream, StreamRecognizer::placeholder(model));
      KLOG_INFO("Preloaded virtual-model placeholder for stream {}", stream);
      continue;
    }
    auto config = config_.models.resolve ? config_.models.resolve(model) : std::nullopt;
    const bool present = config && model_files_present(*config);
    if (config && !present && !model_folder_damaged(*config)) {
      // Not installed (yet): nothing to load and no failure. A folder that stands but lacks a file is
      // damaged and goes on to the load below, which names the fault. The entry stays unattempted, so the
      // per-chunk road builds it once the files appear; the log says so once.
      auto waiting = StreamRecognizer::placeholder(model);
      waiting.upgrade_epoch = gpu_upgrade_epoch().load(std::memory_order_acquire);
      recognizers_.put(stream, std::move(waiting));
      if (first_absence())
        KLOG_INFO("[ASR] No speech model is installed yet; the streams load theirs once one is there");
      // The host hears what a load of absent files told it: loading, then the warning.
      const auto lang = language_of_model(model);
      report_status(false, "loading", lang ? "Loading ASR model for '" + *lang + "'..." : "Loading ASR model...");
      warn_failed_load(model);
      continue;
    }
    KLOG_INFO("Preloading model {} for stream {}", model, stream);
    std::optional<Loaded> loaded;
    std::uint64_t epoch = 0;
    epoch = gpu_upgrade_epoch().load(std::memory_order_acquire);
    {
      std::lock_guard build(recognizer_build_lock());
      (void)build_context(stream);
      loaded = load_model(model, false);
    }
    if (loaded) {
      recognizers_.put(stream, std::move(*entry_of(model, std::move(loaded->recognizer), loaded->config, epoch,
                                                  model_language(model))));
      KLOG_INFO("Preloaded recognizer for stream {} with model: {}", stream, model);
      continue;
    }
    // Files that were missing leave the entry unattempted, so the per-chunk
    // road builds it once they appear.
    auto failed = StreamRecognizer::placeholder(model);
    failed.upgrade_epoch = epoch;
    failed.build_attempted = present ? 1 : 0;
    recognizers_.put(stream, std::move(failed));
    KLOG_WARN("Failed to preload recognizer for stream {} with model: {} (model files may not exist)", stream, model);
    warn_failed_load(model);
  }
  KLOG_INFO("ASR model preloading complete");
}

void PipelineAsrEngine::rebuild_all_streams(bool clear_pipelines) {
  std::vector<std::uint32_t> streams;
  recognizers_.for_each([&](std::uint32_t stream, const StreamRecognizer&) { streams.push_back(stream); });
  if (streams.empty()) return;
  std::sort(streams.begin(), streams.end());
  if (clear_pipelines) drop_stream_pipelines();
  for (const std::uint32_t stream : streams) {
    const std::string model = model_for_stream(stream);
    if (model == kQwenLocal) {
      recognizers_.put(stream, StreamRecognizer::placeholder(model));
      continue;
    }
    ensure_recognizer(stream, model, has_recognizer(stream));
  }
}

// With the pipelines gone no stream is inside an utterance any more, so a
// finished build commits at once instead of waiting for an end already passed.
void PipelineAsrEngine::drop_stream_pipelines() {
  {
    std::lock_guard lock(pipeline_lock_);
    pipeline_.clear_stream_map();
  }
  speaking_.clear();
}

ProviderContext PipelineAsrEngine::provider_context() const {
  ProviderContext c;
  const bool lane = gpu_lane_.load();
  recognizers_.for_each([&](std::uint32_t stream, const StreamRecognizer& r) {
    ++c.concurrent;
    if (lane && stream == 2 && r.provider >= 1 && r.provider <= 3) ++c.gpu_lane_builds;
  });
  c.gpu_available = inference::providers::gpu_available();
  c.sherpa_dml_capable = inference::providers::sherpa_dml_capable();
  c.dml_validated = inference::cached_verdict().second;
  c.gpu_streams = gpu_stream_census().load(std::memory_order_acquire);
  KLOG_INFO("{}", describe_provider_context(c));
  return c;
}

ProviderContext PipelineAsrEngine::build_context(std::uint32_t stream) const {
  ProviderContext c = provider_context();
  c.current_on_gpu = stream_on_gpu(stream).value_or(false) ? 1 : 0;
  c.gpu_lane = stream == 2 && gpu_lane_.load();
  return c;
}

bool PipelineAsrEngine::defer_for_fp16_addon(std::string_view model_id, const std::filesystem::path& model_path) {
  if (precision_of_path(std::string_view{model_path.native()}) != 0) return false;
  const auto language = language_of_model(model_id);
  if (!language) return false;
  const auto addon = fp16_addon_for_language(*language);
  if (!addon || !fp16_addon_pending(*addon)) return false;
  KLOG_INFO("[EP] Deferring {} build: INT8 disabled while FP16 add-on {} is downloading", model_id, *addon);
  return true;
}

std::optional<std::string> PipelineAsrEngine::model_language(std::string_view model_id) const {
  auto language = known_language(model_id);
  if (!language) KLOG_WARN("Unknown language for model_id: {}", model_id);
  return language;
}

std::optional<std::string> PipelineAsrEngine::known_language(std::string_view model_id) const {
  if (config_.models.resolve) {
    if (auto config = config_.models.resolve(model_id); config && config->language) return config->language;
  }
  if (auto code = language_of_model(model_id)) return code;
  if (model_id.find("bilingual") != std::string_view::npos || model_id.find("sensevoice") != std::string_view::npos) {
    return "zh";
  }
  return std::nullopt;
}

void PipelineAsrEngine::note_load_problem(const std::string& model_id, std::optional<std::string> problem) {
  std::lock_guard lock(load_problems_lock_);
  if (problem) {
    load_problems_.insert_or_assign(model_id, std::move(*problem));
  } else {
    load_problems_.erase(model_id);
  }
}

std::optional<std::string> PipelineAsrEngine::load_problem(std::string_view model_id) const {
  std::lock_guard lock(load_problems_lock_);
  if (auto it = load_problems_.find(model_id); it != load_problems_.end()) return it->second;
  return std::nullopt;
}

std::optional<PipelineAsrEngine::Loaded> PipelineAsrEngine::load_model(const std::string& id, bool quiet) {
  const auto lang = language_of_model(id);
  report_status(quiet, "loading", lang ? "Loading ASR model for '" + *lang + "'..." : "Loading ASR model...");
  auto config = config_.models.resolve ? config_.models.resolve(id) : std::nullopt;
  if (!config) {
    KLOG_WARN("Unknown model ID: {}, trying to find available model", id);
    auto available = config_.models.available ? config_.models.available() : std::vector<SherpaModelConfig>{};
    if (available.empty()) {
      KLOG_ERROR("No available ASR models found");
      return std::nullopt;
    }
    config = std::move(available.front());
  }
  // No GPU provider is built in (gpu_available() is false): "auto" runs on the CPU.
  if (config->provider == SherpaProvider::Auto) config->provider = SherpaProvider::Cpu;
  if (defer_for_fp16_addon(id, config->model_path)) {
    report_status(quiet, "loading", "Downloading GPU-ready model...");
    return std::nullopt;
  }
  const std::string catalogue_id = config->id;
  const json::Value language = config->language ? json::Value(*config->language)
                               : lang            ? json::Value(*lang)
                                                 : json::Value(nullptr);
  // Refused files: the host hears that this model is corrupt, and the start's error says why.
  auto refuse = [&](const std::string& problem) {
    note_load_problem(id, "model " + catalogue_id + " is damaged or incomplete: " + problem);
    report_status(quiet, "error", "Model file is corrupt or incomplete");
    emit(events::kAsrModelCorrupt, json::Value{{"model_id", catalogue_id}, {"language", language}});
  };
  if (model_folder_damaged(*config)) {
    // An installed folder that lacks a file or cannot be entered: damaged, not absent.
    const std::string problem = validate_model_files(*config).value_or(
        "cannot read the tokens file " + config->tokens_path.string());
    KLOG_ERROR("Model {} is damaged or incomplete: {}", id, problem);
    refuse(problem);
    return std::nullopt;
  }
  if (!model_files_present(*config)) {
    std::error_code ec;
    KLOG_WARN("Model files not found for {}: model={} (exists={}), tokens={} (exists={})", id,
              config->model_path.string(), std::filesystem::exists(config->model_path, ec),
              config->tokens_path.string(), std::filesystem::exists(config->tokens_path, ec));
    if (auto* t = std::get_if<TransducerParams>(&config->params)) {
      KLOG_WARN("  Transducer paths: encoder={} (exists={}), decoder={} (exists={}), joiner={} (exists={})", t->encoder,
                std::filesystem::exists(t->encoder, ec), t->decoder, std::filesystem::exists(t->decoder, ec),
                t->joiner, std::filesystem::exists(t->joiner, ec));
    }
    return std::nullopt;
  }

  // A truncated download, a saved web page or files that disagree with the
  // folder's integrity sidecar.
  if (auto problem = validate_model_files(*config)) {
    KLOG_ERROR("Model {} failed pre-load validation; refusing to hand it to sherpa-onnx (would crash the app): {}", id,
               *problem);
    refuse(*problem);
    return std::nullopt;
  }
  if (lang) {
    std::shared_ptr<const std::string> words, prompt;
    {
      std::lock_guard lock(hotword_lock_);
      if (auto it = hotword_sets_.find(*lang); it != hotword_sets_.end()) words = it->second;
      if (auto it = hotword_prompts_.find(*lang); it != hotword_prompts_.end()) prompt = it->second;
    }
    auto inject = [&](auto& params) {
      if (!words || !params.flag) return;
      // The phrases come upper-cased; a model whose pieces are written in lower
      // case would encode none of them.
      const std::filesystem::path table =
          params.bpe_vocab.empty() ? config->tokens_path : std::filesystem::path{params.bpe_vocab};
      std::string text = *words;
      if (symbol_table_case(table) == SymbolCase::Lower) {
        text = lower_cased(text);
        KLOG_INFO("[HOTWORD] {}: hotwords lower-cased for the {} symbol table", *lang, id);
      }
      if (params.bpe_vocab.empty()) {
        auto [kept, dropped] = encodable_hotwords(text, config->tokens_path);
        if (dropped > 0) {
          const auto total = dropped + static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
          KLOG_INFO("[HOTWORD] {}: {} of {} entries not encodable by this model's symbol table - dropped", *lang,
                    dropped, total);
        }
        if (kept.empty()) {
          KLOG_INFO("[HOTWORD] No {} hotword survives the {} symbol table - skipping injection", *lang, id);
          return;
        }
        text = std::move(kept);
      }
      KLOG_INFO("[HOTWORD] Injecting hotwords for {} ({} bytes)", *lang, text.size());
      params.hotwords = std::make_shared<const std::string>(std::move(text));
      params.hotwords_score = 10.0F;
    };
    if (auto* t = std::get_if<TransducerParams>(&config->params)) inject(*t);
    if (auto* z = std::get_if<StreamingZipformerParams>(&config->params)) inject(*z);
    // Whisper's prompt is text it may repeat: the player's and the games' words only.
    if (prompt && std::holds_alternative<WhisperParams>(config->params)) {
      KLOG_INFO("[HOTWORD] Prompting Whisper with the hotwords for {} ({} bytes)", *lang, prompt->size());
      sherpa_config::set_hotwords(*config, prompt, 0.0F);
    }
  }

  if (lang && config_.rnnlm) {
    if (auto selection = config_.rnnlm->selection_for(*lang)) apply_rnnlm(*config, *lang, *selection);
  }

  if (config_.runtime.path.empty()) {
    KLOG_ERROR("Failed to create Sherpa recognizer for {}: sherpa-onnx is not loaded", id);
    return std::nullopt;
  }
  // The factory checks the model's metadata with ONNX Runtime before sherpa-onnx
  // sees it: a file it would abort on comes back here as an error.
  auto created = sherpa_real::create_for_model(config_.runtime, *config);
  if (!created) {
    KLOG_ERROR("Failed to create Sherpa recognizer for {}: {}", id, created.error().message);
    note_load_problem(id, "model " + catalogue_id + " cannot be loaded: " + created.error().message);
    emit(events::kAsrModelCorrupt, json::Value{{"model_id", catalogue_id}, {"language", language}});
    return std::nullopt;
  }
  note_load_problem(id, std::nullopt);
  KLOG_INFO("Successfully loaded Sherpa recognizer for model: {}", id);
  if (created->provider_index() >= 1 && created->provider_index() <= 3) {
    const auto start = Clock::now();
    created->warm_up();
    KLOG_INFO("[EP] Recognizer warmup for {} complete in {} ms (graph compiled off the live path)", id,
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
  report_status(quiet, "ready", "Recognizer ready");
  return Loaded{std::move(*created), std::move(*config)};
}

std::expected<DecodeResult, std::string> PipelineAsrEngine::decode_placeholder(std::span<const float>, bool final) {
  if (final) return std::unexpected(std::string{"no recognizer loaded yet"});
  return DecodeResult{};
}

std::expected<DecodeResult, std::string> PipelineAsrEngine::decode_qwen(std::uint32_t stream,
                                                                        std::span<const float> samples, bool final) {
  const std::shared_ptr<qwen::QwenRuntimeState> runtime = qwen_runtime_;
  if (!final && samples.empty()) return DecodeResult{};
  // The runtime paces interims decoded on the chunk thread; a stream's own interim thread is paced
  // by its pipeline already.
  if (!final && !on_interim_decode_thread() && runtime->pace_stream(stream, Clock::now(), false)) return DecodeResult{};
  const std::shared_ptr<qwen::QwenBackend> backend = runtime->pin_backend(stream, final);
  if (!backend) {
    if (final) return std::unexpected(std::string{"no recognizer loaded yet"});
    return DecodeResult{};
  }
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(selector_lock_);
    if (config_.selector) {
      if (auto language = config_.selector->stream_language(stream); language && *language != "auto")
        candidates.push_back(*language);
    }
  }
  const std::optional<std::string> context = runtime->stream_context(stream);
  const std::uint64_t stream_word = static_cast<std::uint64_t>(stream) | (static_cast<std::uint64_t>(final) << 32);
  const qwen::DecodeStart start = runtime->begin_decode();
  qwen::DecodeResult decoded = backend->decode_with(samples, 16000, context, candidates, stream_word);
  std::optional<qwen::DecodeTimings> timings;
  if (decoded) timings = qwen::DecodeTimings{decoded->total_ms, decoded->stages};
  const auto audio_ms = static_cast<std::uint64_t>(samples.size()) / 16;
  if (runtime->record_decode(start, timings, final, audio_ms)) qwen::loader::spawn_slow_state_rebuild(runtime);
  if (!decoded) return std::unexpected(decoded.error().fmt());
  if (final) runtime->set_stream_context(stream, decoded->text);
  DecodeResult out;
  out.text = decoded->text;
  out.language = decoded->language;
  if (decoded->confidence) {
    out.confidence = *decoded->confidence;
    out.has_confidence = true;
  }
  out.partial = !final;
  out.decoded = true;
  return out;
}

std::expected<DecodeResult, std::string> PipelineAsrEngine::run_recognition(const std::string& model_id,
                                                                            std::uint32_t stream,
                                                                            std::span<const float> samples,
                                                                            bool final) {
  // The entry is read under its shard lock and decoded under the recognizer's own lock: a decode
  // on a stream's worker leaves the stream's chunks (which read the entry) going on. A recognizer
  // swapped out meanwhile ends the decode it has begun.
  struct Held {
    std::shared_ptr<AsrController> controller;
    std::shared_ptr<std::mutex> decoding;
    std::optional<std::string> language;
    std::string model_id;
  };
  const auto held = recognizers_.read(stream, [](const StreamRecognizer* r) -> std::optional<Held> {
    if (r == nullptr || !r->has_recognizer()) return std::nullopt;
    return Held{r->controller, r->decoding, r->language, r->model_id};
  });
  if (held) {
    if (auto answer = held_for_language_swap(stream, model_id, held->model_id, held->language, *held->controller,
                                             *held->decoding, final))
      return std::move(*answer);
  }
  std::unique_lock<std::mutex> decoding;
  if (held) {
    decoding = std::unique_lock(*held->decoding);
    if (held->controller->unusable()) {
      // It lost its stream: drop it, and the next chunk builds a new one.
      KLOG_WARN("[ASR] Recognizer {} of stream {} cannot be used again; dropping it", model_id, stream);
      recognizers_.write(stream, [&](auto& map, StreamRecognizer* r) {
        if (r != nullptr && r->controller == held->controller) map.erase(stream);
      });
    }
  }
  if (!held || held->controller->unusable()) {
    if (final) return std::unexpected(std::string{"no recognizer loaded yet"});
    DecodeResult empty;
    empty.decoded = true;
    return empty;
  }
  AsrController& controller = *held->controller;
  DecodeResult out;
  out.partial = is_streaming_id(model_id);
  out.decoded = true;
  if (!final && samples.empty()) return out;
  std::string text;
  if (final) {
    if (!samples.empty()) (void)controller.accept_waveform(samples);
    text = controller.finalize().text;
  } else {
    text = controller.accept_waveform(samples).value_or(std::string{});
  }
  out.text = processing::filter_transcript(text, config_.transcript_filter).value_or(std::string{});
  const auto confidence = controller.last_confidence();
  out.confidence = confidence.value_or(1.0F);
  out.has_confidence = confidence.has_value();
  if (!out.text.empty()) {
    KLOG_INFO("Pipeline ASR result (controller) for stream {}: \"{}\" (final={})", stream,
              log::Redacted(out.text), final);
  }
  out.language = held->language;
  // A recognizer built without a language (Whisper on an "auto" lane) names the one it heard.
  if (!held->language) {
    if (auto heard = controller.last_language()) {
      out.language = std::move(heard);
      out.language_detected = true;
    }
  }
  return out;
}

}  // namespace kavrel::asr::engine
