#pragma once
// SpeechAccumulator: one per stream. It takes every chunk with its speech
// verdict, collects the open utterance's audio (a pre-roll from before the
// onset, a hangover after it), counts silence, and answers each chunk with an
// AccumulatorEvent: nothing, an interim decode is due, the utterance is final,
// or a segment boundary must be forced. It decodes nothing; the decode stage
// reads `buffer` and the counters directly.
//
// The profile gives the pre-roll as a count of the router's 32 ms chunks. The
// accumulator holds it as a length of audio, so that it keeps its length
// whatever the sizes of the chunks that come in (a router that is not behind
// hands over shorter ones): the pre-roll ring keeps at least its length of the
// latest audio, and the first word's onset stays in it. The hangover is a count
// of chunks, whatever their size.
//
// Not thread-safe: only the thread running the stream's pipeline step uses it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "engine/asr/stream/pipeline_profile.h"

namespace kavrel::asr::stream {

using Clock = std::chrono::steady_clock;

enum class AccumulatorEvent : std::uint8_t {
  none = 0,
  interim_due = 1,
  final = 2,
  forced_segment = 3,
  flush = 4,  // the stream pipeline's own event; never returned by push
};

struct PendingChunk {
  std::vector<float> samples;
  Clock::time_point at;
  float rms = 0.0F;
  bool flag = false;
};

// Root mean square of a chunk; 0 for an empty one.
float chunk_rms(std::span<const float> samples) noexcept;

class SpeechAccumulator {
 public:
  static constexpr std::size_t kBufferRoom = 480'000;  // 30 s at 16 kHz
  // The chunk length the profile's chunk counts are given in.
  static constexpr std::uint32_t kProfileChunkMs = 32;

  // `chunks` profile chunks of audio, in samples at `rate`.
  static constexpr std::uint64_t chunks_to_samples(std::uint64_t chunks, std::uint32_t rate) noexcept {
    return chunks * kProfileChunkMs * rate / 1000;
  }

  explicit SpeechAccumulator(const PipelineProfile& profile);

  AccumulatorEvent push(bool speech, std::span<const float> chunk) { return push(speech, chunk, Clock::now()); }
  AccumulatorEvent push(bool speech, std::span<const float> chunk, Clock::time_point now);

  // Closes the open utterance; the buffer and pending ring stay as they are.
  void finish_utterance();
  // Back to the state of a fresh accumulator, keeping the settings, the cap,
  // `interim_samples` and `last_utterance_ms`.
  void reset();
  // An interim point set by the pipeline itself (energy tail cut, pause
  // segmenting); the pipeline reports event 1 for it.
  void mark_interim(Clock::time_point now);

  // The cap in force in samples: the absolute cap lowered to
  // `utterance_cap_samples`, or that alone when the absolute cap is off.
  std::optional<std::uint64_t> cap_in_force() const noexcept;

  // State read and written by the stream pipeline and its decode stage.
  std::optional<std::uint64_t> utterance_cap_samples;
  std::optional<std::uint64_t> interim_samples;
  std::vector<float> buffer;
  std::deque<PendingChunk> pending;
  std::optional<Clock::time_point> utterance_start;
  std::optional<Clock::time_point> last_speech_at;
  std::optional<Clock::time_point> last_interim_at;
  std::uint64_t buffered_samples = 0;
  std::uint64_t samples_since_forced_segment = 0;
  std::uint64_t silent_chunks = 0;
  std::uint64_t samples_since_interim = 0;
  std::uint32_t silence_ms = 0;
  std::uint32_t utterance_ms = 0;
  std::uint32_t segment_mark_ms = 0;
  std::uint32_t hangover_left = 0;
  bool in_utterance = false;
  bool silence_reached = false;
  std::uint32_t last_utterance_ms = 0;
  bool punct_hint = false;
  std::uint64_t decoded_samples = 0;
  // The buffer's pre-roll (taken in when the utterance opened) and the silence
  // after its last speech chunk (the hangover), in samples: what the
  // utterance's speech duration leaves out.
  std::uint64_t leading_samples = 0;
  std::uint64_t trailing_silence_samples = 0;
  // The pauses inside the utterance that speech came back after (a comma's breath), in samples of
  // the buffer: the speech duration holds them, its voiced time does not.
  std::uint64_t paused_samples = 0;

  // Settings copied from the profile; the adaptive cadence may change
  // `interim_interval_ms`.
  std::uint64_t end_silence_chunks;
  std::uint64_t end_silence_chunks_punct;
  std::uint32_t sample_rate;
  float max_utterance_s;
  std::uint32_t end_silence_ms;
  std::uint32_t interim_interval_ms;
  std::uint32_t interim_min_new_ms;
  float segment_s;
  std::uint32_t hangover_chunks;
  std::uint32_t hangover_chunks_punct;
  std::uint32_t end_silence_ms_punct;
  bool count_silence_in_hangover;
  bool keep_trailing_chunks;
  // The shortest silence that ends an utterance, whatever the punctuation hint says (0: the
  // profile's times alone). Three quarters of the cap still end it sooner.
  std::uint32_t min_end_silence_ms = 0;
  // The text decoded of the utterance so far stops short of a sentence's end, at a comma: the
  // pause is the speaker's breath inside the sentence, and ends the utterance only after
  // `open_clause_silence_ms` (0: no such rule). Set by the pipeline from each decode of the open
  // utterance; speech clears it, since the text heard after the pause is not known yet. Three
  // quarters of the cap still end it sooner.
  bool clause_open = false;
  std::uint32_t open_clause_silence_ms = 0;
  std::uint64_t pending_capacity;
  // The length of the pre-roll (`pending_capacity` chunks), in samples.
  std::uint64_t preroll_samples;

 private:
  AccumulatorEvent push_speech(std::span<const float> chunk, Clock::time_point now);
  AccumulatorEvent push_silence(std::span<const float> chunk, Clock::time_point now);
  void store_pending(std::span<const float> chunk, Clock::time_point now);
  void recycle(std::vector<float>&& samples);

  std::vector<std::vector<float>> spare_;  // sample vectors of dropped pending entries, reused
};

}  // namespace kavrel::asr::stream
