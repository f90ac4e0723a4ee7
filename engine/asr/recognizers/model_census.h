#pragma once
// The process-wide census of loaded models: one entry per model id with its load
// record and the count and total time of its decodes.

#include <cstdint>
#include <optional>
#include <string>

namespace kavrel::asr::model_census {

struct LoadRecord {
  std::string model_id;
  std::string provider;
  std::string precision;  // "Int8", "Fp16", "Fp32"
  std::string model_path;
  std::string backend;  // "sherpa-onnx"
};

struct Entry {
  LoadRecord record;
  double load_ms = 0;
  std::uint64_t decodes = 0;
  double decode_ms = 0;
};

// Stores (or replaces) the entry of record.model_id; returns that id.
std::string record(LoadRecord record, double load_ms);
// Adds one decode of `ms` to the entry of `model_id`; nothing when there is none.
void note_session_time(const std::string& model_id, double ms) noexcept;
std::optional<Entry> entry(const std::string& model_id);

}  // namespace kavrel::asr::model_census
