/*
 * Picks a model record for each language pair, loads its engine when needed and runs the text
 * through it, with the mock translator as the fallback where the configuration allows it. A
 * translation takes the service's turn, drops engines whose files have gone, looks in the cache,
 * then chooses a direct route or one of two legs through English. Each leg goes through
 * configure_for(), configure() if the record must change, and run(). The state behind the turn
 * carries the configured record, the cache and the last run's confidence between these steps, so
 * the private coroutines must be called with it locked. Folders are read again for each choice, so
 * an installed or deleted model counts from the next text on.
 */
#include "engine/mt/local/local_mt.h"

#include <cmath>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/ranges.h>

#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/runtime/timer.h"
#include "core/text/white_space.h"
#include "engine/mt/inference/model_pairs.h"
#include "engine/mt/local/canned.h"

// A macro and not a constant, so that it joins the format string beside it into one literal.
#define LOCAL_MT_TAG "[kavrel_sdk::mt::local] "

namespace kavrel::mt {

namespace fs = std::filesystem;

namespace {

// Any kind of entry counts; an error of the query counts as absent.
bool has(const fs::path& path) {
  // The overload with an error code reports a failed query here instead of throwing out of a const
  // check.
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// A failed load and a failed translation both come out as the kind Inference; the text alone tells
// them apart.
LocalMtError inference_error(const InferenceError& e) { return LocalMtError(LocalMtError::Kind::Inference, e.text()); }

// The kind of model the translator holds ("MADLAD-400", "T5"), for the log.
std::string_view loaded_model_name(const EncoderDecoderTranslator& translator) {
  // Does not wait for the engine: a slot that is busy or empty gives the general name, which is
  // good enough for a log line.
  auto slot = translator.engine->try_read();
  if (!slot || !(*slot)->has_value()) return "On-device translator";
  return display_name(model_kind((**slot)->spec));
}

}  // namespace

bool MtModelConfig::on_translator() const { return id == LocalMt::kMadladId || translator != nullptr; }

// First settles which encoder and decoder the folder is meant to hold, then checks for exactly
// those. A folder with none of the known layouts is measured against the two default names, so an
// empty one lacks encoder_model.onnx, decoder_with_past_model.onnx and tokenizer.json.
std::vector<std::string> MtModelConfig::missing_files() const {
  if (!on_translator()) return has(path) ? std::vector<std::string>{} : std::vector{path.string()};
  const auto in = [this](const std::string& name) { return has(path / name); };
  std::string encoder = "encoder_model.onnx";
  std::string decoder = "decoder_with_past_model.onnx";
  // The encoder with its separate data file marks the layout whose decoder is decoder_model.onnx.
  // An int4 encoder beside it takes over for both parts: with encoder_model_int4.onnx there but no
  // decoder_model_int4.onnx, the int4 decoder is reported missing even if decoder_model.onnx
  // exists.
  if (in("encoder_model.onnx") && in("encoder_model.onnx_data")) {
    const bool int4 = in("encoder_model_int4.onnx");
    encoder = int4 ? "encoder_model_int4.onnx" : "encoder_model.onnx";
    decoder = int4 ? "decoder_model_int4.onnx" : "decoder_model.onnx";
  } else if (in("encoder_model_int4.onnx")) {
    encoder = "encoder_model_int4.onnx";
    decoder = "decoder_model_int4.onnx";
  } else if (encdec::looks_int8(path)) {
    // The quantised layout's own names, as the translator's load chooses them.
    encoder = encdec::encoder_file(path);
    decoder = encdec::decoder_file(path);
  }
  std::vector<std::string> missing;
  for (const std::string& file : {encoder, decoder}) {
    if (!in(file)) missing.push_back(file);
  }
  // Either tokenizer file will do; when both are absent, the one name reported is tokenizer.json.
  if (!in("tokenizer.json") && !in("spiece.model")) missing.emplace_back("tokenizer.json");
  return missing;
}

bool engine_loaded(const EncoderDecoderTranslator& translator) {
  auto slot = translator.engine->try_read();
  return slot && (*slot)->has_value();
}

// Without a translator in the config the service gets a slot that holds no translator. configure()
// then has nothing to load into, and run_madlad() finds no engine.
LocalMt::LocalMt(LocalMtConfig config)
    : models_(std::move(config.models)),
      mock_fallback_(config.mock_fallback),
      translator_(config.translator ? std::move(config.translator) : std::make_shared<TranslatorSlot>()),
      prepare_runtime_(std::move(config.prepare_runtime)),
      state_(State{std::nullopt, TranslationCache(config.cache_capacity, config.cache_lifetime, std::move(config.time))}) {}

// Returns a copy, since the record may be replaced as soon as the lock is let go.
std::optional<MtModelConfig> LocalMt::current() {
  auto state = state_.lock_blocking();
  return state->current;
}

bool LocalMt::model_present() const {
  for (const auto& m : models_) {
    if (m.files_present()) return true;
  }
  return false;
}

// Records that run on the mock are left out: for them the folder's existence is the whole check,
// so they are either present or absent, never damaged.
bool LocalMt::model_damaged() const {
  for (const auto& m : models_) {
    if (m.on_translator() && has(m.path) && !m.files_present()) return true;
  }
  return false;
}

// The reference points into the record or the service. run_madlad() keeps it across suspensions,
// so the record must stay in place meanwhile; the configured one does, because the turn is held.
const std::shared_ptr<TranslatorSlot>& LocalMt::slot_of(const MtModelConfig& record) const {
  return record.translator ? record.translator : translator_;
}

// List order decides between several matches. A folder that gives no list of pairs is taken to
// translate any pair, so such a record hides those after it. The pointer leads into models_, which
// is not changed after construction.
const MtModelConfig* LocalMt::direct_record(std::string_view source, std::string_view target) const {
  for (const auto& m : models_) {
    if (!m.on_translator() || !m.files_present()) continue;
    const auto served = pairs::served_pairs(m.path);
    if (!served || pairs::serves(*served, source, target)) return &m;
  }
  return nullptr;
}

// A direct model wins over the way through English. Otherwise both legs must be installed: de ->
// fr needs a record for de -> en and one for en -> fr, and the pair must be offered for the kind
// of model that does the first leg.
LocalMt::Route LocalMt::route(std::string_view source, std::string_view target) const {
  if (direct_record(source, target)) return Route::direct;
  if (!pairs::through_english_by_any(source, target)) return Route::none;
  const MtModelConfig* into_english = direct_record(source, "en");
  if (into_english && direct_record("en", target) &&
      pairs::through_english(source, target, pairs::into_english_kind(into_english->path))) {
    return Route::through_english;
  }
  return Route::none;
}

std::expected<std::string, LocalMtError> LocalMt::select_model(std::string_view source,
                                                              std::string_view target) const {
  if (const MtModelConfig* direct = direct_record(source, target)) return direct->id;
  for (const auto& m : models_) {
    if (m.on_translator() && m.files_present()) return m.id;
  }
  // From here on the files are not looked at. A record chosen by its languages may lack its files,
  // and configure() then names them instead of a general "No model found".
  for (const auto& m : models_) {
    if (m.source_lang == source && m.target_lang == target) return m.id;
  }
  for (const auto& m : models_) {
    if (m.source_lang == "auto") return m.id;
  }
  if (mock_fallback_) return std::string(kMockId);
  return std::unexpected(LocalMtError(LocalMtError::Kind::ModelFileNotFound,
                                      fmt::format("No model found for {} -> {}", source, target)));
}

// The parameters are taken by value so that the coroutine's own frame keeps them alive through the
// delay.
boost::asio::awaitable<std::string> LocalMt::mock_translate(std::string text, std::string source, std::string target) {
  const MockTranslator mock(std::move(source), std::move(target));
  co_await runtime::sleep(mock.delay());
  co_return mock.lookup(text);
}

// Goes through translate_scored(), so both entry points share the turn, the cache and the routing.
boost::asio::awaitable<LocalMt::Outcome> LocalMt::translate(std::string text, std::string source, std::string target) {
  auto scored = co_await translate_scored(std::move(text), std::move(source), std::move(target));
  if (!scored) co_return std::unexpected(std::move(scored.error()));
  co_return std::move(scored->text);
}

boost::asio::awaitable<std::expected<ScoredTranslation, LocalMtError>> LocalMt::translate_scored(std::string text,
                                                                                                std::string source,
                                                                                                std::string target) {
  using Scored = std::expected<ScoredTranslation, LocalMtError>;
  // Answered before the lock is asked for, so a blank text does not wait for a running
  // translation.
  if (text::trim_white_space(text).empty()) co_return ScoredTranslation{};
  auto state = co_await state_.lock();
  // Must come before the cache lookup: it clears the cache when it releases a model, and a hit
  // taken earlier could still be that model's work.
  co_await release_removed(*state);
  // Built now because the languages and the text are moved away further down.
  std::string key = TranslationCache::key_for(source, target, text);
  // A translation whose translator said nothing of its sureness (the mock's) is stored with NaN.
  if (auto hit = state->cache.get_scored(key)) {
    co_return ScoredTranslation{std::move(hit->first),
                                std::isnan(hit->second) ? std::nullopt : std::optional<float>(hit->second)};
  }

  Outcome out;
  std::optional<float> confidence;
  // The least of the runs' confidences: a pair through English is as sure as its weaker leg.
  const auto take = [&] {
    // run() resets the state's confidence, so this has to be called after each leg. With legs of
    // 0.9 and 0.7: min(1.0, 0.9) gives 0.9, then min(0.9, 0.7) gives 0.7. A leg without a
    // confidence leaves the value as it was.
    if (state->confidence) confidence = std::min(confidence.value_or(1.0F), *state->confidence);
  };
  if (route(source, target) == Route::through_english) {
    KLOG_INFO(LOCAL_MT_TAG "Translating {} -> {} through English", source, target);
    out = co_await translate_with(*state, std::move(text), std::move(source), "en");
    take();
    // The second leg translates the English text of the first; if the first failed, its error is
    // the answer.
    if (out) {
      out = co_await translate_with(*state, std::move(*out), "en", std::move(target));
      take();
    }
  } else {
    out = co_await translate_with(*state, std::move(text), std::move(source), std::move(target));
    take();
  }
  // Errors leave before the insert, so a failed text is tried again on the next call.
  if (!out) co_return Scored(std::unexpected(std::move(out.error())));
  state->cache.insert(std::move(key), *out, confidence.value_or(std::nanf("")));
  co_return ScoredTranslation{std::move(*out), confidence};
}

boost::asio::awaitable<void> LocalMt::prepare(std::string source, std::string target) {
  // Worked out before taking the turn, so a pair that cannot be served returns without waiting for
  // a running translation.
  const Route how = route(source, target);
  if (how == Route::none) co_return;
  auto state = co_await state_.lock();
  const bool through_english = how == Route::through_english;
  const std::string first_target = through_english ? std::string("en") : target;
  Outcome done = co_await configure_for(*state, source, first_target);
  if (done && through_english) {
    // The second leg is configured last and stays the current record. The pair's first translation
    // switches back to the record into English, which needs no load if its engine is still held.
    const std::string english = "en";
    Outcome second = co_await configure_for(*state, english, target);
    done = std::move(second);
  }
  if (!done) KLOG_WARN(LOCAL_MT_TAG "Translator for {} -> {} not loaded ahead: {}", source, target, done.error().text());
}

boost::asio::awaitable<LocalMt::Outcome> LocalMt::configure_for(State& state, const std::string& source,
                                                                const std::string& target) {
  const std::optional<MtModelConfig>& current = state.current;
  // A record with the source "auto" fits any pair; another must match both languages exactly.
  bool configure_now = !current || (current->source_lang != "auto" &&
                                    (current->source_lang != source || current->target_lang != target));
  if (!configure_now) {
    // Another installed model may be the one for this pair.
    const auto selected = select_model(source, target);
    // Example: an "auto" record is configured and a model for de -> en is installed ahead of it in
    // the list. The next de -> en text selects the new id, which differs, so it is configured. A
    // failed selection or the mock keeps the current record.
    configure_now = selected && *selected != kMockId && *selected != current->id;
  }
  // Here and in configure() an empty string only means success; it is not a translation.
  if (!configure_now) co_return std::string();
  co_return co_await configure(state, source, target);
}

// One model's translation of the pair: the record selected for it configured when it is not the
// configured one, then run.
boost::asio::awaitable<LocalMt::Outcome> LocalMt::translate_with(State& state, std::string text, std::string source,
                                                                 std::string target) {
  Outcome configured = co_await configure_for(state, source, target);
  if (!configured) co_return configured;
  co_return co_await run(state, std::move(text), std::move(source), std::move(target));
}

// Configures the record selected for the pair; an error ends the translation.
boost::asio::awaitable<LocalMt::Outcome> LocalMt::configure(State& state, const std::string& source,
                                                            const std::string& target) {
  auto selected = select_model(source, target);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  if (*selected == kMockId) co_return std::string();
  const MtModelConfig* record = nullptr;
  // The selection comes back as an id, so ids must be distinct: with duplicates the first record
  // in the list would be configured, whichever was meant.
  for (const auto& m : models_) {
    if (m.id == *selected) {
      record = &m;
      break;
    }
  }
  if (!record) co_return std::unexpected(LocalMtError(LocalMtError::Kind::ModelFileNotFound, *selected));

  if (const auto missing = record->missing_files(); !missing.empty()) {
    if (!mock_fallback_) {
      // A folder that is there names the files it lacks.
      const std::string text = has(record->path) ? fmt::format("Model files not found: {} lacks {}",
                                                               record->path.string(), fmt::join(missing, ", "))
                                                 : "Model files not found: " + record->path.string();
      co_return std::unexpected(LocalMtError(LocalMtError::Kind::ModelFileNotFound, text));
    }
    KLOG_WARN(LOCAL_MT_TAG "Model files not found for {}, using mock fallback", record->id);
    // The record is configured although it cannot run: run() then reaches the mock, for a
    // translator record by way of run_madlad() finding no engine.
    state.current = *record;
    co_return std::string();
  }

  KLOG_INFO(LOCAL_MT_TAG "MT model detected: {} at {}", record->name, record->path.string());
  if (record->on_translator()) {
    KLOG_INFO(LOCAL_MT_TAG "Loading {} ONNX inference engine...", record->name);
    // The write lock keeps readers out while the engine loads, and the check under it skips a load
    // already done. The guard ends with this block, before release_superseded() locks other
    // translators' slots.
    auto slot = co_await slot_of(*record)->write();
    if (slot->has_value() && !engine_loaded(**slot)) {
      std::expected<void, InferenceError> loaded;
      // Asked only when a load is really due. An empty function counts as ready, and an error here
      // takes the same path as a failed load.
      if (auto ready = prepare_runtime_ ? prepare_runtime_() : std::expected<void, std::string>{}; !ready) {
        loaded = std::unexpected(InferenceError::model_load_failed("ONNX Runtime not available: " + ready.error()));
      } else {
        auto done = co_await encdec::load(**slot);
        loaded = std::move(done);
      }
      if (loaded) {
        KLOG_INFO(LOCAL_MT_TAG "{} ONNX inference engine loaded successfully", loaded_model_name(**slot));
      } else {
        // The folder's model by name ("MADLAD-400" for MADLAD-400 3B), never the storage role's.
        KLOG_ERROR(LOCAL_MT_TAG "Failed to load {} engine: {}",
                   record->name.starts_with("MADLAD-400") ? std::string_view("MADLAD-400") : std::string_view(record->name),
                   loaded.error().text());
        // Leaves before state.current is set, so the earlier record stays configured and the next
        // text for this pair tries the load again.
        if (!mock_fallback_) co_return std::unexpected(inference_error(loaded.error()));
        KLOG_WARN(LOCAL_MT_TAG "Falling back to mock translation");
      }
    }
  }
  if (record->translator) co_await release_superseded(state, *record);
  state.current = *record;
  KLOG_INFO(LOCAL_MT_TAG "MT model configured: {}", record->name);
  co_return std::string();
}

boost::asio::awaitable<void> LocalMt::release_superseded(State& state, const MtModelConfig& record) {
  const auto ours = pairs::served_pairs(record.path);
  // Without a list of its own pairs there is no telling what this record covers, so nothing is
  // released.
  if (!ours) co_return;
  for (const auto& other : models_) {
    // Passes over records on the service's own translator, and those sharing this record's slot,
    // whose release would empty the engine just configured.
    if (&other == &record || !other.translator || other.translator == record.translator) continue;
    const auto theirs = pairs::served_pairs(other.path);
    // Every pair of the other must be covered. If this folder serves de -> en and fr -> en, a
    // model for de -> en alone is released, while one that also does en -> de is kept.
    if (!theirs || !std::ranges::all_of(*theirs, [&](const pairs::Pair& p) { return pairs::serves(*ours, p.source, p.target); }))
      continue;
    auto slot = co_await other.translator->write();
    if (!slot->has_value() || !engine_loaded(**slot)) continue;
    {
      // Empties the engine slot but keeps the translator around it, so a later configure() can
      // load the model again.
      auto engine = co_await (*slot)->engine->write();
      engine->reset();
    }
    // Keys are made of the languages and the text, not the model, so one model's entries cannot be
    // picked out and all of them go.
    state.cache.clear();
    KLOG_INFO(LOCAL_MT_TAG "MT model released: {} (its pairs go to {})", other.name, record.name);
  }
}

boost::asio::awaitable<void> LocalMt::release_removed(State& state) {
  for (const auto& record : models_) {
    if (!record.on_translator() || record.files_present()) continue;
    auto slot = co_await slot_of(record)->write();
    if (!slot->has_value() || !engine_loaded(**slot)) continue;
    {
      auto engine = co_await (*slot)->engine->write();
      engine->reset();
    }
    state.cache.clear();
    // Without this an "auto" record would stay configured with no engine: once its files were
    // back, configure_for() would find the same id selected, skip configure(), and the model would
    // not be loaded again.
    if (state.current && state.current->id == record.id) state.current.reset();
    KLOG_INFO(LOCAL_MT_TAG "MT model released: {} (its files are gone)", record.name);
  }
}

boost::asio::awaitable<LocalMt::Outcome> LocalMt::run(State& state, std::string text, std::string source,
                                                      std::string target) {
  // Clears the previous run's value, so that an answer from the mock does not carry a confidence.
  state.confidence.reset();
  // With nothing configured the mock answers only if the fallback is on. A configured record that
  // is not on a translator goes to the mock whatever that setting.
  if (!state.current) {
    if (!mock_fallback_) co_return std::unexpected(LocalMtError(LocalMtError::Kind::ModelNotLoaded, "No model loaded"));
  } else if (state.current->on_translator()) {
    Outcome out = co_await run_madlad(slot_of(*state.current), std::move(text), std::move(source), std::move(target),
                                      state.confidence);
    co_return out;
  }
  std::string mock = co_await mock_translate(std::move(text), std::move(source), std::move(target));
  co_return mock;
}

boost::asio::awaitable<LocalMt::Outcome> LocalMt::run_madlad(const std::shared_ptr<TranslatorSlot>& translator_slot,
                                                             std::string text, std::string source, std::string target,
                                                             std::optional<float>& confidence) {
  // Three outcomes: empty when no engine was loaded, an error when inference failed, otherwise the
  // output.
  std::optional<std::expected<TranslationOutput, InferenceError>> done;
  std::string_view model;
  {
    // The read guard covers the inference, so no writer can take the slot meanwhile, and it is
    // dropped before the mock's delay below.
    auto slot = co_await translator_slot->read();
    if (slot->has_value() && engine_loaded(**slot)) {
      const EncoderDecoderTranslator& translator = **slot;
      // The strings are passed without a move, since the log lines and the mock below still need
      // them.
      auto got = co_await translator.translate_text(text, source, target);
      done = std::move(got);
      model = loaded_model_name(translator);
    }
  }
  if (!done) {
    if (!mock_fallback_) {
      co_return std::unexpected(LocalMtError(LocalMtError::Kind::ModelNotLoaded, "MADLAD-400 engine not loaded"));
    }
  } else if (*done && text::trim_white_space((*done)->translation).empty()) {
    // A model that stops at once, or whose repetition guard stops it on its first tokens, gives
    // nothing for a text that holds words: no translation, which is never shown as one.
    KLOG_WARN(LOCAL_MT_TAG "{} gave no translation for {} ({} -> {}, {} tokens)", model, log::Redacted(text),
              source, target, (*done)->output_tokens);
    if (!mock_fallback_) {
      co_return std::unexpected(LocalMtError(LocalMtError::Kind::Inference, "the model gave no translation"));
    }
  } else if (*done) {
    // Lengths only: the text and its translation are the user's.
    KLOG_INFO(LOCAL_MT_TAG "{} translation: {} -> {} ({}ms, confidence {:.2f})", model, log::Redacted(text),
              log::Redacted((*done)->translation), (*done)->time_ms, (*done)->confidence);
    // Set on this path alone; the failures that fall through to the mock leave it empty.
    confidence = (*done)->confidence;
    co_return std::move((*done)->translation);
  } else {
    KLOG_ERROR(LOCAL_MT_TAG "{} inference failed: {}", model, done->error().text());
    if (!mock_fallback_) co_return std::unexpected(inference_error(done->error()));
    KLOG_WARN(LOCAL_MT_TAG "Falling back to mock translation");
  }
  // Reached with the fallback on, after a missing engine, an empty translation or a failed
  // inference.
  std::string mock = co_await mock_translate(std::move(text), std::move(source), std::move(target));
  co_return mock;
}

}  // namespace kavrel::mt
