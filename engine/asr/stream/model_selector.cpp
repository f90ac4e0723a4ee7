/*
 * Decides which recognition backend each audio stream runs, from the stream's language, the
 * catalogue, the available models and what Qwen supports. stream_backend settles the language
 * first, then tries Qwen, the catalogue model, Whisper and finally the strategy, and may swap the
 * result for a model that detects the language. Settings are guarded by separate locks, and
 * setters that can change the choice clear the backend cache after storing the new value.
 */
#include "engine/asr/stream/model_selector.h"

#include <algorithm>

#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "core/text/ascii.h"
#include "engine/models/legacy_models.h"

namespace kavrel::asr::stream {

std::string normalize_selector_language(std::string_view language) {
  const std::string lower = text::ascii_lower(language);
  // "auto" is a setting and not a language code, so it bypasses the code normalization. "AUTO"
  // gives "auto" too, because lower-casing comes first.
  if (lower == "auto") return lower;
  return std::string(lang::normalize_language_code(lower));
}

// The strategy is built from the member default_language_, already normalized, so that member must
// be declared before strategy_ in the class.
ModelSelector::ModelSelector(std::string_view default_language, std::vector<std::string> available_models,
                             QwenLanguageSupport qwen)
    : default_language_(normalize_selector_language(default_language)),
      available_models_(std::move(available_models)),
      qwen_(std::move(qwen)),
      strategy_(std::make_unique<LidDrivenStrategy>(default_language_)) {}

std::string ModelSelector::default_language() const {
  std::lock_guard lock(default_lock_);
  return default_language_;
}

void ModelSelector::set_stream_language(std::string_view default_language, std::string_view mic_language,
                                        std::string_view desktop_language) {
  const std::string normalized_default = normalize_selector_language(default_language);
  {
    // The lock covers only the assignment and is released before the strategy is called.
    std::lock_guard lock(default_lock_);
    default_language_ = normalized_default;
  }
  with_strategy([&](ModelSelectionStrategy& s) {
    s.set_default_language(normalized_default);
    // The value is a dummy: with_strategy passes on its callback's result, which stream_language
    // uses but these calls do not.
    return 0;
  });

  if (mic_language == "auto") {
    with_strategy([](ModelSelectionStrategy& s) {
      s.clear_stream_logged(0);
      return 0;
    });
  } else {
    const std::string language = normalize_selector_language(mic_language);
    with_strategy([&](ModelSelectionStrategy& s) {
      s.on_language_detected(0, language, true, 1.0F);
      return 0;
    });
    // The model is named by the engine, as the stream runs it (this catalogue's choice may not be installed).
    KLOG_INFO("Mic stream explicitly set to language: {}", language);
  }

  if (desktop_language == "auto") {
    // Streams 1 and 2 share the desktop setting; stream 0 is the microphone.
    for (std::uint32_t stream : {1u, 2u}) {
      with_strategy([&](ModelSelectionStrategy& s) {
        s.clear_stream_logged(stream);
        return 0;
      });
    }
  } else {
    const std::string language = normalize_selector_language(desktop_language);
    for (std::uint32_t stream : {1u, 2u}) {
      with_strategy([&](ModelSelectionStrategy& s) {
        s.on_language_detected(stream, language, true, 1.0F);
        return 0;
      });
    }
    KLOG_INFO("Desktop + game streams explicitly set to language: {}", language);
  }

  // This comes after the strategy has changed. Cleared earlier, the cache could be refilled with a
  // backend chosen for the old languages.
  clear_backend_cache();
  KLOG_INFO("Model selector updated: default_language={}, mic={}, desktop={}", normalized_default, mic_language,
            desktop_language);
}

bool ModelSelector::qwen_supports(std::string_view language) const {
  // An unset check function counts as "not supported".
  const auto& check = qwen_base_set_ ? qwen_.base : qwen_.extended;
  return check && check(language);
}

std::string ModelSelector::stream_languages(std::uint32_t stream) const {
  // With Qwen preferred, the first configured language wins over the stream's own: for the list
  // "fr", "en" every stream gets "fr" if Qwen supports it. Otherwise the stream's language is
  // used, then the default.
  if (prefer_qwen_ && !force_local_) {
    auto languages = languages_snapshot();
    if (!languages.empty() && qwen_supports(languages.front())) return languages.front();
  }
  if (auto language = stream_language(stream)) return *language;
  return default_language();
}

std::optional<std::string> ModelSelector::stream_backend(std::uint32_t stream) {
  const std::string language = normalize_selector_language(stream_languages(stream));
  const auto model = ModelCatalogue::build().find(language);
  // A catalogue entry alone is not enough; its model must also be among the available ones.
  const bool usable = model && std::ranges::find(available_models_, *model) != available_models_.end();
  const bool qwen = qwen_supports(language);
  auto record = [&](BackendDecision d) {
    std::lock_guard lock(decisions_lock_);
    decisions_[stream] = d;
  };

  // Without the preference, Qwen takes only languages that have no catalogue entry. With it, Qwen
  // also takes those that have one.
  if (qwen && !force_local_ && (!model || prefer_qwen_)) {
    record(BackendDecision::qwen);
    return std::string(kQwenLocalBackend);
  }
  if (qwen_base_set_ && usable && !(qwen_.base && qwen_.base(language))) {
    record(BackendDecision::catalogue_base_set);
    return model;
  }
  std::optional<std::string> chosen;
  if (usable) {
    record(BackendDecision::catalogue);
    chosen = model;
  } else if (!model && models::whisper_serves(language)) {
    // No model of its own: the multilingual Whisper model hears it.
    record(BackendDecision::catalogue);
    chosen = models::whisper_lane_id(language);
  } else {
    // Reached when the catalogue's model is not available, or when there is none and Whisper does
    // not serve the language.
    chosen = with_strategy([&](ModelSelectionStrategy& s) { return s.model_for_stream(stream, available_models_); });
  }
  // A stream without a language of its own runs the default language's model, or a model that
  // detects the language where that one is not there.
  if (chosen && !stream_language(stream)) {
    // The shared lock is held while the callback runs, so the callback must not call
    // set_detecting_stand_in, which takes the same lock exclusively.
    std::shared_lock lock(detecting_lock_);
    if (detecting_) {
      if (auto detecting = detecting_(*chosen)) return detecting;
    }
  }
  return chosen;
}

void ModelSelector::set_detecting_stand_in(std::function<std::optional<std::string>(std::string_view)> stand_in) {
  {
    std::unique_lock lock(detecting_lock_);
    detecting_ = std::move(stand_in);
  }
  clear_backend_cache();
}

std::optional<std::string> ModelSelector::stream_language(std::uint32_t stream) const {
  return with_strategy([&](ModelSelectionStrategy& s) { return s.stream_language(stream); });
}

void ModelSelector::set_languages(const std::vector<std::string>& languages) {
  // The new list is built before locking, so readers wait only for the move.
  std::vector<std::string> normalized;
  normalized.reserve(languages.size());
  for (const auto& l : languages) normalized.push_back(normalize_selector_language(l));
  {
    std::unique_lock lock(languages_lock_);
    languages_ = std::move(normalized);
  }
  clear_backend_cache();
}

std::vector<std::string> ModelSelector::languages_snapshot() const {
  std::shared_lock lock(languages_lock_);
  return languages_;
}

void ModelSelector::set_selection_list(std::vector<std::string> list) {
  std::unique_lock lock(selection_lock_);
  // The backend cache is kept, as stream_backend does not read this list itself.
  selection_list_ = std::move(list);
}

std::vector<std::string> ModelSelector::selection_list_snapshot() const {
  std::shared_lock lock(selection_lock_);
  return selection_list_;
}

// stream_backend neither reads nor fills this cache. Its users store the result here and must
// choose again when cached_backend returns nothing, as it does after each clear.
void ModelSelector::cache_backend(std::uint32_t stream, std::string backend) {
  std::lock_guard lock(cache_lock_);
  backend_cache_[stream] = std::move(backend);
}

std::optional<std::string> ModelSelector::cached_backend(std::uint32_t stream) const {
  std::lock_guard lock(cache_lock_);
  auto it = backend_cache_.find(stream);
  if (it == backend_cache_.end()) return std::nullopt;
  return it->second;
}

// Gives the last recorded choice for the stream, or nothing before the first one. Clearing the
// backend cache does not remove it.
std::optional<BackendDecision> ModelSelector::decision(std::uint32_t stream) const {
  std::lock_guard lock(decisions_lock_);
  auto it = decisions_.find(stream);
  if (it == decisions_.end()) return std::nullopt;
  return it->second;
}

void ModelSelector::set_force_local(bool on) {
  // While on, stream_backend skips its Qwen branch and stream_languages ignores the configured
  // list, so backends cached before the switch may no longer apply.
  force_local_ = on;
  clear_backend_cache();
}

void ModelSelector::clear_backend_cache() {
  std::lock_guard lock(cache_lock_);
  backend_cache_.clear();
}

}  // namespace kavrel::asr::stream
