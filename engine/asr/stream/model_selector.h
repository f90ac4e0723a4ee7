#pragma once
// ModelSelector: the languages the recognition engine works in and the answer
// to two questions per stream - which language is it in, and which backend
// should it run ("qwen-local", a catalogue model id, a Whisper lane id for a
// language without a catalogue model that Whisper hears, or none). Stream 0 is
// the microphone, streams 1 and 2 the desktop and game streams.
//
// Which languages the local Qwen3-ASR route handles is asked through
// QwenLanguageSupport; until that route is built into the engine, the default
// support answers "not supported" for every language, so no stream is sent
// there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/stream/model_catalogue.h"
#include "engine/asr/stream/model_strategy.h"

namespace kavrel::asr::stream {

inline constexpr std::string_view kQwenLocalBackend = "qwen-local";

struct QwenLanguageSupport {
  std::function<bool(std::string_view)> base;      // the base language set
  std::function<bool(std::string_view)> extended;  // the extended language set
};

enum class BackendDecision : std::uint8_t { qwen = 0, catalogue_base_set = 1, catalogue = 2 };

// Lower-cased; "auto" stays "auto", any other code is folded into the
// engine's language codes.
std::string normalize_selector_language(std::string_view language);

class ModelSelector {
 public:
  ModelSelector(std::string_view default_language, std::vector<std::string> available_models,
                QwenLanguageSupport qwen = {});

  void set_stream_language(std::string_view default_language, std::string_view mic_language,
                           std::string_view desktop_language);
  std::string stream_languages(std::uint32_t stream) const;
  std::optional<std::string> stream_backend(std::uint32_t stream);
  std::optional<std::string> stream_language(std::uint32_t stream) const;

  // The model a stream without a language of its own ("auto") runs in place
  // of the one chosen for it (the default language's), when it answers one.
  void set_detecting_stand_in(std::function<std::optional<std::string>(std::string_view chosen)> stand_in);

  void set_languages(const std::vector<std::string>& languages);
  std::vector<std::string> languages_snapshot() const;
  void set_selection_list(std::vector<std::string> list);
  std::vector<std::string> selection_list_snapshot() const;

  // The engine's record of the backend it chose per stream; emptied by every
  // change of languages or of `force_local`.
  void cache_backend(std::uint32_t stream, std::string backend);
  std::optional<std::string> cached_backend(std::uint32_t stream) const;
  std::optional<BackendDecision> decision(std::uint32_t stream) const;

  void set_qwen_base_set(bool on) { qwen_base_set_ = on; }
  void set_prefer_qwen(bool on) { prefer_qwen_ = on; }
  void set_force_local(bool on);
  bool force_local() const noexcept { return force_local_; }

  std::string default_language() const;
  // Runs `f` on the strategy under its lock.
  template <typename F>
  auto with_strategy(F&& f) const {
    std::lock_guard lock(strategy_lock_);
    return f(*strategy_);
  }

 private:
  bool qwen_supports(std::string_view language) const;
  void clear_backend_cache();

  mutable std::mutex default_lock_;
  std::string default_language_;
  std::vector<std::string> available_models_;
  QwenLanguageSupport qwen_;
  mutable std::mutex strategy_lock_;
  std::unique_ptr<ModelSelectionStrategy> strategy_;
  mutable std::shared_mutex languages_lock_;
  std::vector<std::string> languages_;
  mutable std::shared_mutex selection_lock_;
  std::vector<std::string> selection_list_;
  mutable std::mutex cache_lock_;
  std::map<std::uint32_t, std::string> backend_cache_;
  mutable std::mutex decisions_lock_;
  std::map<std::uint32_t, BackendDecision> decisions_;
  mutable std::shared_mutex detecting_lock_;
  std::function<std::optional<std::string>(std::string_view)> detecting_;
  std::atomic<bool> qwen_base_set_{false};
  std::atomic<bool> prefer_qwen_{false};
  std::atomic<bool> force_local_{false};
};

}  // namespace kavrel::asr::stream
