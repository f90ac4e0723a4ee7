#pragma once
// What the translation pipeline needs of services that live elsewhere: the
// hotword dictionaries (export, merged lists, the user's own vocabulary) and
// the RNNLM selections. The pipeline holds each as an optional shared object;
// one that is absent is skipped, so a build without those services runs
// without hotwords and without RNNLMs rather than pretending to have them.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/channel.h"
#include "engine/asr/rnnlm/rnnlm_registry.h"

#include "engine/pipeline/collect/training_sample.h"

namespace kavrel::pipeline::collect {
class SampleCollector;
}
namespace kavrel::pipeline::results {
class HotwordCorrector;
}

namespace kavrel::pipeline {

// One entry of the user's vocabulary: a phrase, the languages it is limited
// to (none: every language) and its translations per language code, in the
// order the user's dictionary lists them.
struct VocabularyEntry {
  std::string phrase;
  std::vector<std::string> languages;
  std::vector<std::pair<std::string, std::string>> translations;
};

class HotwordManager {
 public:
  virtual ~HotwordManager() = default;
  // A copy of the user's vocabulary, taken under the manager's own read lock.
  virtual std::vector<VocabularyEntry> user_vocabulary() const = 0;
  // A display-form corrector of recognised text for one result loop (its only
  // user), built once, with its number of rules; none when there are no
  // dictionaries to correct with.
  virtual std::pair<std::shared_ptr<results::HotwordCorrector>, std::size_t> make_corrector() const { return {}; }
};

class HotwordLifecycle {
 public:
  virtual ~HotwordLifecycle() = default;
  // Loads the language's hotwords for the recognizers (waiting for the export):
  // the exported hotwords text, one "TOKENS :SCORE" line per hotword (none when
  // the language has none), or the error text.
  virtual std::expected<std::shared_ptr<const std::string>, std::string> load_for_language(
      std::string_view language) = 0;
  // After a load: the part of that text a recognizer's prompt takes (the player's words and
  // the games', not the generic dictionaries'); none when there is none.
  virtual std::shared_ptr<const std::string> prompt_words(std::string_view /*language*/) const { return nullptr; }
  // After every reload of the dictionaries, while `owner` lives, `refresh` runs on a blocking
  // thread (it may load languages); the reload waits for it.
  virtual void follow_reloads(std::weak_ptr<const void> /*owner*/, std::function<void()> /*refresh*/) {}
};

// Both faces over one set of engine services.
class EngineHotwordPorts : public HotwordLifecycle, public HotwordManager {};

class RnnlmLifecycle {
 public:
  virtual ~RnnlmLifecycle() = default;
  // Initialises every language's selection; the languages that got one.
  virtual std::vector<std::string> init_all_languages() = 0;
  virtual std::optional<asr::RnnlmSelection> selection_for_language(std::string_view language) = 0;
};

// The translation-session provider the session controller may attach: an
// optional shared reference the pipeline holds; nothing in the pipeline calls it.
class MtSessionProvider {
 public:
  virtual ~MtSessionProvider() = default;
};

// The microphone clip collection the host consented to: the collector the
// audio router offers the microphone's finals to.
class MicAudioCollection {
 public:
  explicit MicAudioCollection(std::shared_ptr<collect::SampleCollector> collector = {})
      : collector_(std::move(collector)) {}
  virtual ~MicAudioCollection() = default;
  const std::shared_ptr<collect::SampleCollector>& collector() const noexcept { return collector_; }

 private:
  std::shared_ptr<collect::SampleCollector> collector_;
};

// The language pair a microphone integration layer translates with.
struct LanguagePair {
  std::string source;
  std::string target;
  friend bool operator==(const LanguagePair&, const LanguagePair&) = default;
};

// The sending ends of the integration layers' bounded channels; a language
// change re-targets each layer that is present without waiting for it.
struct IntegrationLayers {
  std::optional<runtime::BoundedSender<LanguagePair>> mic;
  std::optional<runtime::BoundedSender<std::string>> desktop;  // the native language
};

}  // namespace kavrel::pipeline
