/*
 * Passes requests to the inner encoder or, while warming, answers them by repeating the rows of a
 * stored real answer.
 */
#include "engine/asr/qwen/handover.h"

#include <algorithm>

namespace kavrel::asr::qwen {

std::expected<EncodedAudio, QwenError> HandoverEncoder::encode(std::span<const float> samples) {
  const std::uint32_t width = inner_->width();
  if (!warming_.load()) return inner_->encode(samples);
  std::lock_guard lock(template_lock_);
  if (!template_) {
    auto result = inner_->encode(samples);
    // An empty or misshapen answer is returned but not kept, so the next request encodes again;
    // this also keeps t.rows non-zero for the modulo below.
    if (result && result->rows != 0 &&
        result->embeddings.size() == static_cast<std::size_t>(result->rows) * width) {
      template_ = Template{result->embeddings, result->rows, samples.size()};
    }
    return result;
  }
  const Template& t = *template_;
  const std::uint64_t scaled = static_cast<std::uint64_t>(t.rows) * samples.size();
  const std::uint64_t base = std::max<std::size_t>(t.samples, 1);
  // Rounds up, with at least one row: 100 rows from 16000 samples give 51 rows for 8001 samples.
  const auto rows = static_cast<std::uint32_t>(std::max<std::uint64_t>((scaled + base - 1) / base, 1));
  EncodedAudio out;
  out.rows = rows;
  out.ms = 0;
  out.embeddings.resize(static_cast<std::size_t>(rows) * width);
  for (std::uint32_t i = 0; i < rows; ++i) {
    const auto from = t.embeddings.begin() + static_cast<std::ptrdiff_t>((i % t.rows) * width);
    std::copy(from, from + width, out.embeddings.begin() + static_cast<std::ptrdiff_t>(i) * width);
  }
  return out;
}

}  // namespace kavrel::asr::qwen
