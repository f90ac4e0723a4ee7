#pragma once
// Live-tail previews: while a speaker is still talking, the last, uncommitted
// segment of a stream's interim result is sent to translation so that a
// translation shows before the segment is committed. The sending is
// throttled per stream: one preview in flight, none before the tail grew by
// 15 bytes (or changed segment, or shrank), none faster than the service
// answers (three quarters of the smoothed latency, held between 500 and
// 800 ms) and at most 40 in any rolling minute. The newest preview stands
// for the tail, and for a committed segment once the same (message, segment)
// was previewed twice. The rules below are the pure parts of that; the run
// itself is SegmentStages::run_live_tail (live_tail.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "engine/pipeline/stages/segment_stages.h"
#include "engine/pipeline/translation/mt_router.h"

namespace kavrel::pipeline::stages::live_tail {

inline constexpr std::uint32_t kPreviewKind = translation::kPreviewTagKind;
inline constexpr std::uint64_t kGrowthBytes = 15;
inline constexpr std::size_t kWindowLimit = 40;
inline constexpr std::chrono::milliseconds kWindow{60'000};
inline constexpr std::chrono::milliseconds kThresholdFloor{500};
inline constexpr std::chrono::milliseconds kThresholdCeiling{800};

// The language-mismatch check of a settled microphone preview. This build
// has no mismatch detector for previews, so nothing answers it; a stage
// without one skips the check.
class LanguageCheck {
 public:
  virtual ~LanguageCheck() = default;
  virtual void check_preview(host::EventSink& sink, std::uint32_t stream, std::string_view translation,
                             std::string_view target_language) = 0;
};

// Previews run when the setting is 2 (on), or 0 (default) while no usable
// service token is held (`token_refused` none or true).
bool enabled(std::uint8_t setting, std::optional<bool> token_refused) noexcept;

// How long after a preview the next may go: 800 ms without an estimate,
// otherwise 3/4 of it held between 500 and 800 ms (not a number or negative
// counts as 0).
std::chrono::milliseconds threshold(std::optional<double> latency_estimate_ms) noexcept;

// Whether the tail changed enough since the last preview: another segment,
// a shorter text, or at least 15 bytes more.
bool changed(const LiveTail& state, std::uint32_t segment, std::uint64_t bytes) noexcept;

// The time, change and idle tests together for the stream's tail.
bool is_due(const LiveTail& state, const Segment& tail, std::chrono::milliseconds now,
            std::optional<double> latency_estimate_ms);

// The tag of the next preview of (message, segment): revision 0 for the
// first, counting up (saturating) while the pair stays the same.
PreviewTag revision(LiveTail& state, std::string_view message_id, std::uint32_t segment);

// Drops send times 60 s old or older (a time after `now` stays); true when
// another preview may still go.
bool window_open(std::deque<std::chrono::milliseconds>& window, std::chrono::milliseconds now);

// The translation router's tag of a preview: kind in the high word, revision in the low.
std::uint64_t request_tag(PreviewTag tag) noexcept;

}  // namespace kavrel::pipeline::stages::live_tail
