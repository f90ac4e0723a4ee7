/*
 * Answers each chunk with one event while gathering the utterance's audio in buffer. Silence
 * outside an utterance goes to the pending ring; the first speech chunk opens the utterance and
 * pours that ring into buffer ahead of itself. Later speech can hit the cap, force a segment or
 * make an interim due, while silence first fills the hangover and then counts towards the end. A
 * final event closes the utterance but leaves buffer and the counters for the reader. Opening the
 * next one does not empty buffer either, so reset() has to run in between to keep the old audio
 * out.
 */
#include "engine/asr/stream/speech_accumulator.h"

#include <algorithm>
#include <cmath>

#include "core/log/log.h"

namespace kavrel::asr::stream {
namespace {

// Whole milliseconds from `from` to `to`; 0 when `to` is not later.
std::uint32_t acc_elapsed_ms(Clock::time_point from, Clock::time_point to) noexcept {
  if (to <= from) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, UINT32_MAX));
}

std::uint64_t acc_seconds_to_samples(float seconds, std::uint32_t rate) noexcept {
  double samples = static_cast<double>(seconds) * rate;
  // Converting a negative double to an unsigned type is undefined, so zero and below are caught
  // first.
  return samples <= 0.0 ? 0 : static_cast<std::uint64_t>(samples);
}

}  // namespace

float chunk_rms(std::span<const float> samples) noexcept {
  if (samples.empty()) return 0.0F;
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// Members are initialised in the header's order, and preroll_samples reads pending_capacity, so
// that one must stay declared before it.
SpeechAccumulator::SpeechAccumulator(const PipelineProfile& p)
    : end_silence_chunks(p.end_silence_chunks),
      end_silence_chunks_punct(p.end_silence_chunks_punct),
      sample_rate(p.sample_rate),
      max_utterance_s(p.max_utterance_s),
      end_silence_ms(p.end_silence_ms),
      interim_interval_ms(p.interim_interval_ms),
      interim_min_new_ms(p.interim_min_new_ms),
      segment_s(p.segment_s),
      hangover_chunks(p.hangover_chunks),
      hangover_chunks_punct(p.hangover_chunks_punct),
      end_silence_ms_punct(p.end_silence_ms_punct),
      count_silence_in_hangover(p.count_silence_in_hangover),
      keep_trailing_chunks(p.keep_trailing_chunks),
      pending_capacity(p.preroll_chunks()),
      preroll_samples(chunks_to_samples(pending_capacity, p.sample_rate)) {
  buffer.reserve(kBufferRoom);
}

// Either limit may be absent, and the smaller wins: 30 s at 16 kHz is 480000 samples, and a
// utterance_cap_samples of 320000 lowers it to 320000. A max_utterance_s of 0 or less switches the
// absolute cap off.
std::optional<std::uint64_t> SpeechAccumulator::cap_in_force() const noexcept {
  if (max_utterance_s > 0.0F) {
    std::uint64_t cap = acc_seconds_to_samples(max_utterance_s, sample_rate);
    if (utterance_cap_samples && *utterance_cap_samples < cap) cap = *utterance_cap_samples;
    return cap;
  }
  return utterance_cap_samples;
}

AccumulatorEvent SpeechAccumulator::push(bool speech, std::span<const float> chunk, Clock::time_point now) {
  if (speech) return push_speech(chunk, now);
  if (!in_utterance) {
    store_pending(chunk, now);
    return AccumulatorEvent::none;
  }
  return push_silence(chunk, now);
}

AccumulatorEvent SpeechAccumulator::push_speech(std::span<const float> chunk, Clock::time_point now) {
  const std::uint64_t n = chunk.size();
  silence_ms = 0;
  silence_reached = false;
  silent_chunks = 0;
  // Each speech chunk refills the hangover, so it is measured from the latest speech.
  hangover_left = hangover_chunks;
  punct_hint = false;
  clause_open = false;

  if (!in_utterance) {
    in_utterance = true;
    utterance_start = now;
    last_interim_at = now;
    samples_since_interim = 0;
    samples_since_forced_segment = 0;
    segment_mark_ms = 0;
    leading_samples = 0;
    paused_samples = 0;
    // Must be summed before the loop below moves the samples out and empties the ring.
    for (const auto& entry : pending) leading_samples += entry.samples.size();
  } else {
    // A pause ends: the hangover it left in the buffer and the chunks kept after it go in now.
    paused_samples += trailing_silence_samples;
    for (const auto& entry : pending) paused_samples += entry.samples.size();
  }
  // The pre-roll on opening; on resumption, the chunks kept after the hangover.
  for (auto& entry : pending) {
    buffer.insert(buffer.end(), entry.samples.begin(), entry.samples.end());
    recycle(std::move(entry.samples));
  }
  pending.clear();
  trailing_silence_samples = 0;

  last_speech_at = now;
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  buffered_samples = buffer.size();
  samples_since_forced_segment += n;
  samples_since_interim += n;
  // Wall-clock time from the opening speech chunk to this one, not the length of buffer: the
  // pre-roll is outside it, and push_silence does not advance it.
  if (utterance_start) utterance_ms = acc_elapsed_ms(*utterance_start, now);

  // Checked first, so a final outranks a segment or an interim due on the same chunk. The pre-roll
  // and hangover in buffer count towards the cap.
  if (auto cap = cap_in_force(); cap && buffered_samples >= *cap) {
    bool cumulative = utterance_cap_samples && *utterance_cap_samples <= *cap;
    if (cumulative) {
      KLOG_INFO("Forcing final: cumulative utterance cap reached");
    } else {
      KLOG_INFO("Forcing final: absolute (buffer_duration_s) utterance cap reached");
    }
    finish_utterance();
    return AccumulatorEvent::final;
  }

  const std::uint64_t segment_samples = acc_seconds_to_samples(segment_s, sample_rate);
  // 1000 ms per second times 1.5. With segment_s at 10 and 16 kHz, a segment is forced after
  // 160000 speech samples or 15000 ms, whichever comes first. Silent chunks are not in the sample
  // count, so the clock covers an utterance with many pauses.
  const double segment_elapsed_ms = static_cast<double>(segment_s) * 1500.0;
  const std::uint32_t since_mark = utterance_ms > segment_mark_ms ? utterance_ms - segment_mark_ms : 0;
  if (samples_since_forced_segment >= segment_samples || static_cast<double>(since_mark) >= segment_elapsed_ms) {
    KLOG_INFO("Forcing segment");
    samples_since_forced_segment = 0;
    segment_mark_ms = utterance_ms;
    return AccumulatorEvent::forced_segment;
  }

  if (!last_interim_at || now <= *last_interim_at) return AccumulatorEvent::none;
  if (acc_elapsed_ms(*last_interim_at, now) < interim_interval_ms) return AccumulatorEvent::none;
  // Enough time alone is not enough: 500 ms at 16 kHz also asks for 8000 new samples, hangover
  // included. The product is 64-bit because 32 bits could overflow.
  if (samples_since_interim < std::uint64_t{interim_min_new_ms} * sample_rate / 1000) return AccumulatorEvent::none;
  mark_interim(now);
  return AccumulatorEvent::interim_due;
}

AccumulatorEvent SpeechAccumulator::push_silence(std::span<const float> chunk, Clock::time_point now) {
  const std::uint64_t n = chunk.size();
  if (sample_rate > 0) {
    float added = static_cast<float>(n) / static_cast<float>(sample_rate) * 1000.0F;
    // The fraction is dropped per chunk: 520 samples at 16 kHz are 32.5 ms and add 32.
    silence_ms += static_cast<std::uint32_t>(added);
  }

  const bool punct = punct_hint && end_silence_ms_punct != 0;
  std::uint32_t needed_ms = punct ? end_silence_ms_punct : end_silence_ms;
  std::uint64_t needed_chunks = punct ? end_silence_chunks_punct : end_silence_chunks;
  needed_ms = std::max(needed_ms, min_end_silence_ms);
  if (clause_open) needed_ms = std::max(needed_ms, open_clause_silence_ms);
  // Comes after both minimums so that it can override them. With a cap of 480000, from 360000
  // samples on, 250 ms and one chunk of silence are enough, which favours ending at a pause over
  // being cut by the cap in mid-speech.
  if (auto cap = cap_in_force(); cap && buffered_samples >= 3 * (*cap / 4)) {
    needed_ms = std::min<std::uint32_t>(needed_ms, 250);
    if (needed_chunks > 0) needed_chunks = 1;
  }

  // A hint that arrives during the hangover shortens what is left: 10 chunks left with a limit of
  // 3 become 3.
  if (punct && hangover_left > 0 && hangover_left > hangover_chunks_punct) hangover_left = hangover_chunks_punct;
  if (hangover_left > 0) {
    --hangover_left;
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    trailing_silence_samples += n;
    buffered_samples = buffer.size();
    samples_since_interim += n;
    // The hangover itself never ends the utterance, but its silence can count in advance. With 32
    // ms chunks, a hangover of 12, needed_ms 320 and needed_chunks 3, chunks 10 to 12 count and
    // chunk 13 is final; without the setting, chunk 15 is.
    if (count_silence_in_hangover && silence_ms >= needed_ms) {
      silence_reached = true;
      ++silent_chunks;
    }
    return AccumulatorEvent::none;
  }

  // Stored before the checks return, so the audio is in the ring both when speech resumes and when
  // this chunk is the final one.
  if (keep_trailing_chunks) store_pending(chunk, now);
  if (silence_ms < needed_ms) return AccumulatorEvent::none;
  silence_reached = true;
  ++silent_chunks;
  if (silent_chunks >= needed_chunks) {
    finish_utterance();
    return AccumulatorEvent::final;
  }
  return AccumulatorEvent::none;
}

void SpeechAccumulator::store_pending(std::span<const float> chunk, Clock::time_point now) {
  if (chunk.empty() && !pending.empty()) return;  // it would hold no audio
  std::vector<float> samples;
  if (!spare_.empty()) {
    samples = std::move(spare_.back());
    spare_.pop_back();
  }
  samples.assign(chunk.begin(), chunk.end());
  pending.push_back(PendingChunk{std::move(samples), now, chunk_rms(chunk), false});
  // The oldest chunk goes once the newer ones hold the pre-roll's length without it; an empty
  // one (kept only alone) goes as soon as another follows it.
  std::uint64_t held = 0;
  for (const auto& entry : pending) held += entry.samples.size();
  while (pending.size() > 1) {
    const std::uint64_t oldest = pending.front().samples.size();
    // With a pre-roll of 5120 samples and chunks of 512, the eleventh chunk makes 5632; without
    // the oldest, 5120 remain, so it goes and ten stay.
    if (oldest != 0 && held - oldest < preroll_samples) break;
    held -= oldest;
    recycle(std::move(pending.front().samples));
    pending.pop_front();
  }
}

void SpeechAccumulator::recycle(std::vector<float>&& samples) {
  // Bounds the spares. The ring's size counts too, since short chunks can make it longer than
  // pending_capacity. A vector not taken stays with the caller, which then destroys it.
  if (spare_.size() <= std::max<std::size_t>(pending_capacity, pending.size())) spare_.push_back(std::move(samples));
}

void SpeechAccumulator::finish_utterance() {
  KLOG_INFO("Sentence finalized (punct_hint={})", punct_hint);
  // Copied because reset() zeroes utterance_ms but leaves this value.
  last_utterance_ms = utterance_ms;
  in_utterance = false;
  silence_reached = false;
  silent_chunks = 0;
  punct_hint = false;
  clause_open = false;
}

void SpeechAccumulator::mark_interim(Clock::time_point now) {
  // Read before the counter is zeroed below: it records how much audio arrived since the previous
  // interim.
  interim_samples = samples_since_interim;
  last_interim_at = now;
  samples_since_interim = 0;
}

void SpeechAccumulator::reset() {
  buffer.clear();
  utterance_start.reset();
  last_speech_at.reset();
  last_interim_at.reset();
  buffered_samples = 0;
  leading_samples = 0;
  trailing_silence_samples = 0;
  paused_samples = 0;
  samples_since_forced_segment = 0;
  silent_chunks = 0;
  samples_since_interim = 0;
  silence_ms = 0;
  utterance_ms = 0;
  segment_mark_ms = 0;
  hangover_left = 0;
  in_utterance = false;
  silence_reached = false;
  // The ring is emptied as well, so chunks kept after a final do not become the next pre-roll
  // unless the caller takes them out first. Their vectors go to the spares before clear() would
  // free them.
  for (auto& entry : pending) recycle(std::move(entry.samples));
  pending.clear();
  punct_hint = false;
  clause_open = false;
}

}  // namespace kavrel::asr::stream
