#pragma once
// The port through which the pipeline's voice-out language binding asks speech
// synthesis to speak a translated segment. The binding holds it as a shared
// object; the synthesis service supplies what the port reads and submits
// (SynthesisPort). A refusal comes back as one of four fixed reason codes,
// which the binding reports to the host.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::tts {

// Why a segment was not spoken. The texts are part of the host protocol.
enum class VoiceOutReason {
  Stale,                // no voice-out binding at the moment
  UnsupportedLanguage,  // the synthesis engine does not speak the language
  Unloaded,             // the synthesis engine is not loaded or cannot take the request
  Busy,                 // the synthesis queue did not accept the request
};

// "stale", "unsupported_language", "unloaded", "busy".
std::string_view reason_code(VoiceOutReason reason) noexcept;

// Whether synthesis speaks a language code: its base (the whole code, or the part
// before the first "-" or "_") is exactly one of zh en de it pt es ja ko fr ru.
bool speaks_language(std::string_view code) noexcept;

// "{utterance}-seg-{segment}" for a spoken segment, "{utterance}-final" for the final
// text of an utterance. Both endings are reserved for this port.
std::string request_id(std::string_view utterance_id, std::optional<std::uint32_t> segment);

// Longest text prewarm prepares for, in characters.
inline constexpr std::size_t kPrewarmMaxChars = 2000;

// The service's voice-out binding: the voice chosen and its settings.
struct VoiceOutBinding {
  std::string voice;
  double speed = 1.0;
};

// The two counters of the service, as it defines them.
struct SpeakerCounters {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

struct SynthesisRequest {
  std::string text;
  std::string language;
  std::string id;
  VoiceOutBinding voice;
};

// What the synthesis queue did with a submitted request that reached it.
enum class QueueAnswer { Accepted, Refused };

// What the port needs of the synthesis service. Each read takes the service's state
// or engine lock only for that read; the port never holds one across a submission.
class SynthesisPort {
 public:
  virtual ~SynthesisPort() = default;
  // A copy of the current binding, taken under the state lock; none when there is none.
  virtual std::optional<VoiceOutBinding> binding() const = 0;
  // Read atomically, without a lock.
  virtual SpeakerCounters counters() const = 0;
  // Submits to the synthesis queue. An error text: the submission itself failed.
  virtual std::expected<QueueAnswer, std::string> submit(SynthesisRequest request) = 0;
  // Whether the synthesis engine is loaded, read under the engine lock.
  virtual bool engine_loaded() const = 0;
  // The engine resources still to be installed; empty when none.
  virtual std::vector<std::string> missing_engine_resources() const = 0;
  // Prepares for speaking `text` soon; the further conditions are the service's.
  virtual void prepare(std::string_view text, std::string_view language, const VoiceOutBinding& binding) = 0;
};

// The port the binding holds.
class VoiceOutSpeaker {
 public:
  virtual ~VoiceOutSpeaker() = default;
  virtual std::optional<VoiceOutBinding> binding() const = 0;
  virtual SpeakerCounters counters() const = 0;
  // Nothing: the request was queued. `segment` absent: the final text of the utterance.
  virtual std::optional<VoiceOutReason> speak(std::string_view text, std::string_view language,
                                              std::string_view utterance_id,
                                              std::optional<std::uint32_t> segment) = 0;
  virtual void prewarm(std::string_view text, std::string_view language) = 0;
  // Nothing: the language can be spoken now.
  virtual std::optional<VoiceOutReason> ready_for(std::string_view language) const = 0;
};

// The speaker over a synthesis service: the order of its checks is fixed here, the
// rest is the service's.
class SynthesisSpeaker final : public VoiceOutSpeaker {
 public:
  explicit SynthesisSpeaker(std::shared_ptr<SynthesisPort> service);

  std::optional<VoiceOutBinding> binding() const override;
  SpeakerCounters counters() const override;
  std::optional<VoiceOutReason> speak(std::string_view text, std::string_view language, std::string_view utterance_id,
                                      std::optional<std::uint32_t> segment) override;
  void prewarm(std::string_view text, std::string_view language) override;
  std::optional<VoiceOutReason> ready_for(std::string_view language) const override;

 private:
  std::shared_ptr<SynthesisPort> service_;
};

}  // namespace kavrel::tts
