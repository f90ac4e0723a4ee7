#include "engine/pipeline/records/utterance_records.h"

#include "core/text/white_space.h"

namespace kavrel::pipeline::records {

std::vector<SegmentResult> segment_results(const std::vector<Segment>& segments,
                                           const std::set<std::uint32_t>& pending, std::string_view target_language) {
  std::vector<SegmentResult> out;
  for (const Segment& s : segments) {
    if (s.text.empty()) continue;
    SegmentResult r{s.text, s.index, std::nullopt, std::string(target_language)};
    if (!pending.contains(s.index)) r.translated = s.translation;
    out.push_back(std::move(r));
  }
  return out;
}

bool incomplete(const std::vector<SegmentResult>& results) {
  if (results.empty()) return true;
  for (const SegmentResult& r : results)
    if (!r.translated || text::is_blank(*r.translated)) return true;
  return false;
}

std::string next_id(IdCounters& counters, std::uint32_t stream, std::uint64_t wall_ms) {
  const std::uint64_t n = ++counters[stream];
  return "stream-" + std::to_string(stream) + "-" + std::to_string(wall_ms) + "-" + std::to_string(n);
}

}  // namespace kavrel::pipeline::records
