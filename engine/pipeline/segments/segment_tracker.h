#pragma once
// The segment tracker of one recognition stream. A recogniser sends the whole
// hypothesis of the current utterance again and again while the user speaks;
// the tracker remembers which leading part of it is already cut into segments,
// cuts new segments off the rest at sentence ends, at boundaries the neural
// sentence segmenter proposes or at length caps, and hands back its segments
// plus the still-open tail. A recogniser that decodes the whole utterance anew
// may revise what it heard at the start: segments that the next firm text (an
// interim that is not provisional, or the final) no longer starts with are
// taken back, from the first that differs, and that text is cut afresh; so is
// what was cut from provisional text.
//
// Used only by the result loop's task: not shared, not locked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pipeline/segments/segment.h"

namespace kavrel::asr::stream {
class Segmenter;
}

namespace kavrel::pipeline {

// Counts are characters (Unicode scalar values).
inline constexpr std::size_t kMinSegmentChars = 8;
inline constexpr std::chrono::milliseconds kNeuralInterval{200};
inline constexpr std::size_t kNeuralMinCharsAfter = 12;
inline constexpr std::size_t kSoftCapUnspaced = 70;
inline constexpr std::size_t kSoftCapSpaced = 200;
inline constexpr std::size_t kHardCapFrom = 481;
inline constexpr std::size_t kHardCap = 480;

class SegmentTracker {
 public:
  // A monotonic reading; only differences matter.
  using Clock = std::function<std::chrono::milliseconds()>;

  // An empty tracker on the steady clock.
  SegmentTracker();
  explicit SegmentTracker(Clock clock);

  // `text` is the stream's current hypothesis, `language` its code as far as
  // known (may be empty). `segmenter` may be null. Never fails.
  IngestOutcome ingest(std::string_view text, std::string_view language, bool is_final, bool provisional,
                       asr::stream::Segmenter* segmenter = nullptr);

  // A recogniser that punctuates by ear (Whisper) ends a clause with a full stop where the speaker
  // only paused at a comma, and each half of the sentence translated alone loses the other's sense.
  // While this is on (the utterance is still one breath long), its hypotheses are not cut at their
  // sentence ends unless something of the utterance has been cut already: a short utterance is
  // one segment, a longer one is cut as usual from the hypothesis that grew past a breath on. Off
  // in a new tracker.
  void keep_one_breath_whole(bool on) noexcept { one_breath_whole_ = on; }

  const std::vector<Segment>& segments() const noexcept { return segments_; }
  const std::string& pending_tail() const noexcept { return pending_tail_; }
  std::size_t committed_chars() const noexcept { return committed_chars_; }
  bool repetition_stopped() const noexcept { return repetition_stop_; }

 private:
  struct Reconciled {
    bool retracted = false;
    std::uint32_t retract_from = 0;
  };
  Reconciled reconcile(std::string_view text);
  void rederive_committed_prefix(std::string_view text);
  bool neural_allowed(bool have_segmenter);
  // Cuts at sentence or neural boundaries; answers the characters emitted.
  std::size_t cut_boundaries(std::string& tail, std::string_view language, asr::stream::Segmenter* segmenter);
  // One soft- or hard-cap cut; answers the characters of the piece cut, 0 for none.
  std::size_t cut_at_cap(std::string& tail, std::string_view language);
  void push(std::string_view untrimmed, std::string_view kind);

  Clock clock_;
  std::vector<Segment> segments_;
  std::string pending_tail_;
  std::optional<std::uint32_t> provisional_mark_;
  std::optional<std::chrono::milliseconds> last_neural_at_;
  std::size_t committed_chars_ = 0;
  bool repetition_stop_ = false;
  bool one_breath_whole_ = false;
};

namespace segment_tracker {

// The first sentence end of `tail` as a byte offset, for a text of `language`.
std::optional<std::size_t> find_sentence_boundary(std::string_view tail, std::string_view language);

}  // namespace segment_tracker

}  // namespace kavrel::pipeline
