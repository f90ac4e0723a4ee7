#pragma once
// LocalMt: the on-device translation service the router calls. It knows a
// list of model records, remembers the one configured for the last language
// pair, keeps a cache of finished translations and holds the encoder-decoder
// translator, whose model it loads on the first translation that needs it.
// Texts go to the translator's translate_text(): whole or through its
// long-text path for MADLAD-400, sentence by sentence for a T5-family model.
// With `mock_fallback` set, a missing model,
// missing files, a failed load or a failed inference is answered by the mock
// translator instead of an error.
//
// One service may serve several routers (every router the engine builds gets
// the engine's one service): translate() lets one call run at a time, in
// arrival order, since it reads and replaces the configured record and writes
// the cache. Lock order: the service's turn, the translator slot, the
// translator's engine slot, its statistics.
//
// Log lines carry ids, names, folders, lengths and times; user text never
// reaches the log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/async_mutex.h"
#include "core/runtime/async_rwlock.h"
#include "engine/mt/errors.h"
#include "engine/mt/inference/encoder_decoder.h"
#include "engine/mt/local/local_translator.h"
#include "engine/mt/local/translation_cache.h"

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::mt {

using TranslatorSlot = runtime::AsyncRwLock<std::optional<EncoderDecoderTranslator>>;

// One model the service knows.
struct MtModelConfig {
  std::string id;
  std::string name;  // for log lines
  std::filesystem::path path;
  std::string source_lang;  // "auto": any source language
  std::string target_lang;
  std::uint64_t size_bytes = 0;  // copied with the record, never read
  // The encoder-decoder translator of this record's folder, beside the service's own one (which
  // the MADLAD-400 id runs on): a second on-device model, such as the one into English. Null:
  // the record runs on the service's translator when its id is the MADLAD-400 id, else on the
  // mock.
  std::shared_ptr<TranslatorSlot> translator = nullptr;

  // For "madlad400-3b" and a record with a translator of its own: the chosen encoder and
  // decoder and "tokenizer.json" or "spiece.model" lie in the folder (looser than the
  // translator's load, which needs "tokenizer.json"). For any other id: the folder exists.
  bool files_present() const { return missing_files().empty(); }
  // The files of that check the folder lacks (for another id: the folder itself), by name.
  std::vector<std::string> missing_files() const;
  // The record runs on an encoder-decoder translator (not the mock).
  bool on_translator() const;
  friend bool operator==(const MtModelConfig&, const MtModelConfig&) = default;
};

struct LocalMtConfig {
  std::vector<MtModelConfig> models;  // searched in this order
  std::size_t cache_capacity = 500;
  TranslationCache::Duration cache_lifetime = std::chrono::minutes(10);
  bool mock_fallback = false;
  // Null: an empty slot.
  std::shared_ptr<TranslatorSlot> translator;
  // The cache's clock; null: the system clock.
  std::shared_ptr<host::TimeSource> time;
  // Makes the model runtime ready before a load (the engine loads its ONNX
  // Runtime here); its error is the load's. Empty: the runtime is ready.
  std::function<std::expected<void, std::string>()> prepare_runtime;
};

class LocalMt final : public LocalTranslator {
 public:
  // The one id served by the MADLAD-400 translator; any other id is answered by
  // the mock translator, as is the selection "mock".
  static constexpr std::string_view kMadladId = "madlad400-3b";
  static constexpr std::string_view kMockId = "mock";

  explicit LocalMt(LocalMtConfig config);

  // How a pair is translated on this computer.
  enum class Route : std::uint8_t {
    none,             // no installed model translates it
    direct,           // one model translates it
    through_english,  // one model into English, another out of it
  };

  // A blank text translates to the empty text; a cached translation is
  // answered as it is; otherwise the record for the pair is configured (and
  // its model loaded) when needed, and the text translated: by the record
  // whose model translates the pair, or, for a pair offered through English
  // (pairs::through_english) that no model translates directly, by the model
  // into English and then the model out of it.
  // Errors: ModelFileNotFound ("No model found for {source} -> {target}",
  // "Model files not found: {folder}", or an unknown selected id),
  // ModelNotLoaded ("No model loaded", "MADLAD-400 engine not loaded") and
  // Inference (a failed load or translation, its text).
  boost::asio::awaitable<std::expected<std::string, LocalMtError>> translate(std::string text, std::string source,
                                                                             std::string target) override;
  // translate(), with the model's confidence (text::translation_confidence(); the least of both
  // models' through English; none from the mock).
  boost::asio::awaitable<std::expected<ScoredTranslation, LocalMtError>> translate_scored(std::string text,
                                                                                        std::string source,
                                                                                        std::string target) override;

  // Loads the model that translates the pair (both models of a pair through English) and
  // configures its record, as the pair's first translation would, without translating: a
  // session's first line then does not wait for the load. A pair no installed model translates
  // is left alone; a failed load is logged (the pair's next translation reports it).
  boost::asio::awaitable<void> prepare(std::string source, std::string target);

  // The id of the model for the pair: the first translator record (in list
  // order: where two models translate a pair, the better comes first) whose files are
  // present and whose folder translates the pair (pairs::served_pairs), else
  // the first translator record whose files are present (its translator names
  // the pair it cannot translate), else the first record of exactly the pair,
  // else the first with the source "auto", else "mock" with `mock_fallback`
  // (ModelFileNotFound without).
  std::expected<std::string, LocalMtError> select_model(std::string_view source, std::string_view target) const;

  // The mock translator's answer for the pair, after its fixed delay (waited
  // without holding a thread).
  static boost::asio::awaitable<std::string> mock_translate(std::string text, std::string source, std::string target);

  // How the installed models translate the pair (files present, folders read; nothing loaded).
  Route route(std::string_view source, std::string_view target) const;

  // Some record's files are present: the service can translate without the mock.
  bool model_present() const;
  // A model is present, or a damaged one whose translation names the files it lacks.
  bool ready() const override { return model_present() || model_damaged(); }
  // An installed model translates the pair, directly or through English.
  bool translates(std::string_view source, std::string_view target) const override {
    return route(source, target) != Route::none;
  }
  // Some record's folder is there but lacks files: a damaged or incomplete install, which a
  // translation reports in words naming the missing files.
  bool model_damaged() const;
  const std::vector<MtModelConfig>& models() const noexcept { return models_; }
  bool mock_fallback() const noexcept { return mock_fallback_; }
  const std::shared_ptr<TranslatorSlot>& translator() const noexcept { return translator_; }
  // The configured record; none until a translation has configured one. Waits
  // for a running translation: not for use on a task.
  std::optional<MtModelConfig> current();

 private:
  struct State {
    std::optional<MtModelConfig> current;
    TranslationCache cache;
    // How sure the model was of the translation run last (none: the mock's, or nothing run).
    std::optional<float> confidence = std::nullopt;
  };
  using Outcome = std::expected<std::string, LocalMtError>;

  boost::asio::awaitable<Outcome> translate_with(State& state, std::string text, std::string source,
                                                 std::string target);
  // Configures the record selected for the pair unless it is the configured one.
  boost::asio::awaitable<Outcome> configure_for(State& state, const std::string& source, const std::string& target);
  boost::asio::awaitable<Outcome> configure(State& state, const std::string& source, const std::string& target);
  boost::asio::awaitable<Outcome> run(State& state, std::string text, std::string source, std::string target);
  boost::asio::awaitable<Outcome> run_madlad(const std::shared_ptr<TranslatorSlot>& slot, std::string text,
                                             std::string source, std::string target, std::optional<float>& confidence);
  // Once `record` is configured, another record's loaded model whose every pair `record`'s folder
  // translates gives its memory back (a better model installed beside it has taken its place),
  // and the translations it made are forgotten.
  boost::asio::awaitable<void> release_superseded(State& state, const MtModelConfig& record);
  // A loaded model whose files have gone (its folder deleted, or being replaced) gives its memory
  // back, and the translations it made are forgotten; it loads again once its files are back.
  boost::asio::awaitable<void> release_removed(State& state);
  // The record's translator: its own, else the service's.
  const std::shared_ptr<TranslatorSlot>& slot_of(const MtModelConfig& record) const;
  // A translator record with its files present translates the pair directly.
  const MtModelConfig* direct_record(std::string_view source, std::string_view target) const;

  std::vector<MtModelConfig> models_;
  bool mock_fallback_;
  std::shared_ptr<TranslatorSlot> translator_;
  std::function<std::expected<void, std::string>()> prepare_runtime_;
  // One translation at a time: the configured record and the cache.
  runtime::AsyncMutex<State> state_;
};

// The translator's engine slot holds an engine, seen without waiting: a slot a
// writer holds (or waits for) at this moment reads as empty.
bool engine_loaded(const EncoderDecoderTranslator& translator);

}  // namespace kavrel::mt
