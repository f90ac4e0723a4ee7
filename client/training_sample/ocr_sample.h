#pragma once
// A translated line of the automatic screen OCR as a training sample: the
// recognised text and its translation with sender prefixes cut, and the OCR
// session's facts as the sample's metadata. Lines that are too long, were not
// translated, or would still carry a sender's name are refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/ocr_records.h"
#include "core/contract/training_sample.h"

namespace kavrel::client::training_sample::ocr {

// The automatic OCR session a line came from.
struct RunFacts {
  std::string session_id;
  std::string mode;
  std::string output;
};

// The sample of one translated line, or none when it is refused.
std::optional<ops::records::PendingSample> sample_for(const ops::records::OcrTranslateResult& result,
                                                      const std::optional<std::string>& processing_mode,
                                                      std::optional<std::uint64_t> mt_latency_ms, const RunFacts& run);

// Each line of `text` without its sender prefix; the names found are appended to `names`.
std::string strip_sender_prefixes(std::string_view text, std::vector<std::string>& names);
// Whether `text` contains one of `names` (of two characters or more), ignoring case.
bool mentions_sender(std::string_view text, const std::vector<std::string>& names);

}  // namespace kavrel::client::training_sample::ocr
