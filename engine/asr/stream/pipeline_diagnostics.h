#pragma once
// PipelineDiagnostics: the statistics of one stream pipeline. It counts
// accumulator events and recognition results, keeps rolling windows of the
// last 50 utterance and silence durations and a running mean of result
// latency, and logs one line per result in which the text is only a character
// count. Not thread-safe: the pipeline's statistics lock guards it.
//
// parse_token_timestamps reads per-token times out of a recognizer's result
// document.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/asr/stream/speech_accumulator.h"

namespace kavrel::asr::stream {

// A window of the last kCapacity values with the sum of every value ever added.
struct DurationWindow {
  static constexpr std::size_t kCapacity = 50;
  std::deque<std::uint32_t> values;
  std::uint64_t total = 0;
  float mean = 0.0F;

  void add(std::uint32_t value);
};

class PipelineDiagnostics {
 public:
  explicit PipelineDiagnostics(std::uint8_t detail_level) : detail_level_(detail_level) {}

  // Counts the event of one chunk; reads the accumulator's `utterance_ms` and
  // `silence_ms` for closing events (2, 3 and the pipeline's flush, 4).
  void record_event(AccumulatorEvent event, const SpeechAccumulator& acc);
  void record_event(std::uint8_t event, const SpeechAccumulator& acc);
  void record_utterance_ms(std::uint32_t ms) { utterance_ms_.add(ms); }

  // Counts one recognition result and logs it (text redacted) when the
  // detail level is above 2.
  void log_result(std::uint32_t stream, std::string_view text, bool is_final, std::uint64_t latency_ms);

  const DurationWindow& utterance_ms() const noexcept { return utterance_ms_; }
  const DurationWindow& silence_ms() const noexcept { return silence_ms_; }
  std::uint64_t closed_count() const noexcept { return closed_count_; }
  std::uint64_t segment_or_final_count() const noexcept { return segment_or_final_count_; }
  std::uint64_t interim_count() const noexcept { return interim_count_; }
  std::uint64_t empty_results() const noexcept { return empty_results_; }
  std::uint64_t result_count() const noexcept { return result_count_; }
  float latency_mean_ms() const noexcept { return latency_mean_ms_; }
  std::uint8_t detail_level() const noexcept { return detail_level_; }

 private:
  DurationWindow utterance_ms_;
  DurationWindow silence_ms_;
  std::uint64_t closed_count_ = 0;
  std::uint64_t segment_or_final_count_ = 0;
  std::uint64_t interim_count_ = 0;
  std::uint64_t empty_results_ = 0;
  std::uint64_t result_count_ = 0;
  float latency_mean_ms_ = 0.0F;
  std::uint8_t detail_level_;
};

struct TokenTimestamps {
  std::vector<std::string> tokens;
  std::vector<float> times;  // in the document's unit
};

// The "tokens" (string elements) and "timestamps" (numeric elements) arrays of
// a JSON object; absent unless both exist, the tokens are not empty and the
// two lists have the same length.
std::optional<TokenTimestamps> parse_token_timestamps(std::string_view document);

}  // namespace kavrel::asr::stream
