#pragma once
// Which language a recognition result is translated into, and whether it is
// translated at all, from the session's language settings.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pipeline/results/label_check.h"

namespace kavrel::pipeline::loop {

// The session's language settings as the pipeline's setters keep them; the
// loop reads them under their locks.
struct LanguageSettings {
  mutable std::shared_mutex lock;
  std::string native;
  // The other players' language.
  std::string partner;
  // The recognition languages (also the pair the label check uses).
  results::RecognitionLanguages recognition;
  std::atomic<bool> conversation{false};
  std::atomic<bool> transcription_only{false};
  // Several recognition languages at once.
  std::atomic<bool> multi_language{false};
};

// The loop's view of the process-wide language-mismatch watch: the context
// of the last desktop result (the partner language is the watch's desktop
// language) and whether the watch has produced its verdict this session.
class MismatchState {
 public:
  struct Context {
    std::string partner;
    std::string native;
    bool multi_language = false;
  };
  void set_context(const Context& context);
  std::optional<Context> context() const;
  bool suspected() const;
};

struct LanguageDecision {
  std::optional<std::string> detected;
  std::string target;
  // The detected language, or "auto" when the detection is not trusted.
  std::string source;
  bool translate = true;
};

// Target, source and the translate flag of a result on `stream` with `text`.
// A result is translated unless transcription only is on or its detected
// language is the target (ASCII case ignored, or both Chinese) and its text
// fits the target's script. Without a detection, the language the lane's
// recognizer is built for or told (`recognized_in`, e.g. Whisper told the
// lane's Spanish) is the source: Spanish is sent as Spanish, not as "auto"
// that a translator would take for English, and a lane told the target's own
// language is answered by the translation client with the line itself.
LanguageDecision decide_language(const LanguageSettings& settings, std::uint32_t stream, std::string_view text,
                                 const std::optional<std::string>& detected,
                                 const std::optional<std::string>& recognized_in = std::nullopt);

// Whether the detected language is the user's native language while the
// native language differs from the partner's.
bool same_as_native(std::string_view detected, std::string_view native, std::string_view partner);

}  // namespace kavrel::pipeline::loop
