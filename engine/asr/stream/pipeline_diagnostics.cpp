/*
 * Accumulates one pipeline's counters and averages, and separately extracts token times from a
 * recognizer's JSON. Accumulator events feed the counters and the duration windows, while
 * recognition results feed the latency mean. The two paths share no counters, so events and
 * results may arrive in either order.
 */
#include "engine/asr/stream/pipeline_diagnostics.h"

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/log/redacted.h"

namespace kavrel::asr::stream {

void DurationWindow::add(std::uint32_t value) {
  values.push_back(value);
  if (values.size() > kCapacity) values.pop_front();
  total += value;
  // The mean covers only the values still in the window, while `total` keeps the dropped ones.
  // Re-summing the window, at most 50 values, avoids having to subtract what was popped.
  std::uint64_t sum = 0;
  for (auto v : values) sum += v;
  mean = values.empty() ? 0.0F : static_cast<float>(static_cast<double>(sum) / static_cast<double>(values.size()));
}

void PipelineDiagnostics::record_event(AccumulatorEvent event, const SpeechAccumulator& acc) {
  record_event(static_cast<std::uint8_t>(event), acc);
}

void PipelineDiagnostics::record_event(std::uint8_t event, const SpeechAccumulator& acc) {
  switch (event) {
    case 0:
      return;
    case 1:
      ++interim_count_;
      return;
    case 2:
    case 3:
      ++closed_count_;
      ++segment_or_final_count_;
      record_utterance_ms(acc.utterance_ms);
      return;
    // Only this branch records a silence duration; codes 2 and 3 record the utterance alone, so
    // the silence window can hold fewer entries than the utterance window.
    default:  // the pipeline's flush, and anything above it
      ++closed_count_;
      record_utterance_ms(acc.utterance_ms);
      silence_ms_.add(acc.silence_ms);
      return;
  }
}

void PipelineDiagnostics::log_result(std::uint32_t stream, std::string_view text, bool is_final,
                                     std::uint64_t latency_ms) {
  if (text.empty()) ++empty_results_;
  // The count must rise before the mean is updated, since it is the divisor. Latencies of 100 and
  // then 200 give 100/1 = 100, then 100 + (200 - 100)/2 = 150.
  ++result_count_;
  latency_mean_ms_ += (static_cast<float>(latency_ms) - latency_mean_ms_) / static_cast<float>(result_count_);
  if (detail_level_ > 2) {
    KLOG_INFO("[kavrel_sdk::asr::pipeline_diagnostics] ASR result stream={} text={} is_final={} latency_ms={}",
              stream, log::Redacted(text), is_final, latency_ms);
  }
}

std::optional<TokenTimestamps> parse_token_timestamps(std::string_view document) {
  auto root = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;  // a parse error gives a discarded value
  auto tokens = root.find("tokens");
  auto times = root.find("timestamps");
  if (tokens == root.end() || !tokens->is_array() || times == root.end() || !times->is_array()) return std::nullopt;
  TokenTimestamps out;
  // Elements of the wrong type are dropped before the lengths are compared: tokens ["a", 1] with
  // two numeric times leave 1 against 2, so the result is absent.
  for (const auto& t : *tokens) {
    if (t.is_string()) out.tokens.push_back(t.get<std::string>());
  }
  for (const auto& t : *times) {
    if (t.is_number()) out.times.push_back(t.get<float>());
  }
  if (out.tokens.empty() || out.tokens.size() != out.times.size()) return std::nullopt;
  return out;
}

}  // namespace kavrel::asr::stream
