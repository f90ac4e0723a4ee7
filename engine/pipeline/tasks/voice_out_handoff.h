#pragma once
// The one place where a translated microphone final leaves the pipeline for
// voice out, which speaks it to the other players. Desktop finals are never
// spoken. Callers hand segments over in segment order: that is the speaking
// order.
//
// With a voice-out language binding registered for the pipeline, the binding
// decides (its language, whether the segment is to be spoken) and receives a
// speak request; without one, the pipeline's own voice-out state does, and
// the text goes to speech synthesis through the result context (which, in a
// build without synthesis, says so in a debug line and speaks nothing).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pipeline/emit/result_emitter.h"

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::pipeline::tasks {

struct SpeakRequest {
  std::string text;
  std::string language;
  std::string utterance_id;
  std::uint32_t segment = 0;
  // The binding's state value when the request was made.
  std::uint64_t state = 0;
  // A monotonic instant.
  std::chrono::milliseconds at{0};
};

// A voice-out language binding as the hand-off reaches it.
class VoiceOutLanguageBinding {
 public:
  virtual ~VoiceOutLanguageBinding() = default;
  // The language to speak in; none: the binding has none yet. "follow" means
  // the language of whatever was translated.
  virtual std::optional<std::string> voice_out_language() const = 0;
  virtual bool speaks_segment(std::string_view utterance_id, std::uint32_t segment) const = 0;
  virtual std::uint64_t state_value() const = 0;
  // Queues a speak request; never blocks.
  virtual void send(SpeakRequest request) = 0;
};

// The pipeline's own voice-out switch and target language.
struct VoiceOutState {
  mutable std::mutex lock;
  bool enabled = false;
  std::optional<std::string> target_language;
};

// The last language mismatch seen by the hand-off, with its monotonic instant.
class MismatchRecord {
 public:
  struct Seen {
    SegmentCheck check;
    std::chrono::milliseconds at{0};
  };
  void record(SegmentCheck check, std::chrono::milliseconds at);
  std::optional<Seen> last() const;

 private:
  mutable std::mutex lock_;
  std::optional<Seen> last_;
};

// The process-wide record.
MismatchRecord& mismatch_record();

// Whether a translated text is spoken for a voice-out language: nothing to
// speak (Silent) for a blank text; Speak with the text and its language when
// there is no voice-out language or the two languages share their primary
// subtag (ASCII case ignored); Mismatch otherwise.
SegmentCheck check_segment(const std::optional<std::string>& voice_out_language, std::string_view text,
                           std::string_view language);

// What the hand-off reaches through the pipeline's host side. Absent members:
// no binding, no voice-out state (nothing spoken), the default result
// context, the process-wide mismatch record, the system clock.
struct VoiceOutPorts {
  std::shared_ptr<VoiceOutLanguageBinding> binding;
  std::shared_ptr<VoiceOutState> state;
  std::shared_ptr<ResultContext> speech;
  MismatchRecord* mismatches = nullptr;
  std::shared_ptr<host::TimeSource> time;
};

// `language` is the language of `translated` (the result's target language).
void voice_out_handoff(const VoiceOutPorts& ports, std::uint32_t stream, std::string_view utterance_id,
                       std::uint32_t segment, std::string_view translated, std::string_view language);

}  // namespace kavrel::pipeline::tasks
