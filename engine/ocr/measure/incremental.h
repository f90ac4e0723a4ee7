#pragma once
// Incremental OCR: what keeps the automatic screen OCR cheap while the chat
// it samples several times a second changes only now and then, and then only
// in a few lines.
//
// - FrameGate: asked for every captured frame whether it must be read; a frame
//   that looks like the one last read is skipped.
// - pacing::next_interval: the sampling loop's next interval.
// - LineCache: one per OCR service, used only by continuous reads. It lets a
//   read skip text detection when only text inside the previous frame's text
//   boxes changed, and re-recognises only new, changed or stale lines, in
//   batches under a time budget, leaving the rest to a later frame.
//
// Two RGB pixels differ when any channel differs by more than 12; two frames of
// one size are the same when fewer than 4 pixels differ.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/ocr/ocr_line.h"
#include "engine/ocr/recognition/image.h"
#include "engine/ocr/text/ocr_text.h"

namespace kavrel::ocr {

using Clock = std::chrono::steady_clock;

// A recognised text and its confidence.
using TextScore = std::pair<std::string, float>;

namespace incremental {
// Fewer than 4 differing pixels over the first min(pixel counts) pixels; stops counting at 4.
bool same_frame(const RgbView& a, const RgbView& b);
// Copies `frame` into `slot`, reusing its pixels when the size is the same. A frame that
// cannot be copied (empty or refused) leaves an empty image there.
void keep_copy(std::optional<RgbBitmap>& slot, const RgbView& frame);
}  // namespace incremental

class FrameGate {
 public:
  std::optional<RgbBitmap> baseline;  // the frame of the last read; cleared to force the next read
  std::optional<RgbBitmap> last;      // the last frame the gate saw
  Clock::time_point last_change;      // when the seen frames last changed
  Clock::duration settle{};           // read once the frames have been still this long
  Clock::duration max_wait{};         // read once the frames have been changing this long
  std::optional<Clock::time_point> changing_since;

  explicit FrameGate(Clock::time_point now = Clock::now()) : last_change(now) {}

  // Whether the loop must read `frame`. A frame the same as `baseline` is skipped.
  bool should_read(const RgbView& frame, Clock::time_point now);
};

namespace pacing {

struct Inputs {
  std::optional<float> sample_ms;  // cycle-time average
  std::optional<float> read_ms;    // read-time average
  std::uint32_t unchanged_frames = 0;
};

// max(ms, 0) milliseconds, to the nanosecond.
Clock::duration duration_from_ms(float ms);
// Denser sampling (half the base, never closer than five sampling times) while reads take
// at most a fifth of the base; otherwise the base, doubled after 3 unchanged frames and
// tripled after 6.
Clock::duration next_interval(const Inputs& inputs, Clock::duration base);

}  // namespace pacing

// A line image in grey (one byte a pixel), at most 256 x 16.
struct LineThumbnail {
  std::vector<std::uint8_t> grey;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LineRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct CachedLine {
  LineThumbnail thumbnail;          // the line image as last compared
  std::optional<std::string> text;  // absent while the line was never read
  float confidence = 0.0F;
  Clock::time_point recognised_at;  // for an unread new line: when it was first seen
  Quad quad{};
  LineRect rect;
};

struct CachedFrame {
  RgbBitmap image;
  std::vector<std::uint8_t> mask;  // 1 = cell of 4 x 4 pixels inside a text box
  std::size_t mask_width = 0;      // cells per mask row
  Clock::time_point taken_at;
  bool complete = false;           // every line of that read has an entry
};

struct IncrementalRead {
  std::vector<std::optional<TextScore>> results;  // one per line image, in line order
  std::vector<std::size_t> read_indices;           // lines recognised in this call, in result order
  std::size_t line_count = 0;
  std::uint64_t reused = 0;
  std::uint64_t recognised = 0;
  std::uint64_t refreshed = 0;
  std::uint64_t deferred = 0;
};

struct BatchSettings {
  std::size_t batch_size = 16;
  Clock::duration budget = std::chrono::milliseconds(250);
  // The clock the budget is measured on.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

// Recognises the line images of the given indices, one result per index in order.
using LineRecognizer =
    std::function<std::expected<std::vector<TextScore>, std::string>(std::span<const std::size_t> indices)>;

class LineCache {
 public:
  static constexpr std::size_t kMaxEntries = 2048;
  static constexpr auto kFrameReuse = std::chrono::seconds(10);
  static constexpr auto kRefreshAge = std::chrono::seconds(30);

  std::vector<CachedLine> entries;  // the lines of the last continuous read, in line order
  std::optional<CachedFrame> frame; // the image of the last read that ran detection
  std::uint64_t deferred = 0;       // lines the last read left unread

  // The previous text boxes when every pixel that changed since the last detection lies
  // inside them, that detection was under 10 s ago and recorded every line.
  std::optional<std::vector<Quad>> reusable_boxes(const RgbView& image, Clock::time_point now) const;

  // Recognises the new, changed and stale lines (most urgent first, in batches under the
  // budget) and refreshes the cache. `lines` are the crops of `quads`, one each; `image` is
  // passed only when detection ran for this read. A recognizer error is returned as it is
  // and leaves the cache unchanged. `thumbnails`, when given, are the line_thumbnail of each
  // line image, made earlier from the same pixels.
  std::expected<IncrementalRead, std::string> read_lines(std::span<const Quad> quads,
                                                         std::span<const RgbView> lines,
                                                         const RgbView* image, Clock::time_point now,
                                                         const BatchSettings& settings,
                                                         const LineRecognizer& recognize,
                                                         std::span<const LineThumbnail> thumbnails = {});

  // Replaces the cached text of the given lines (the service's final texts).
  void store_texts(std::span<const std::size_t> indices, std::span<const TextScore> texts);

  void clear();
};

namespace incremental {

LineThumbnail line_thumbnail(const RgbView& line);
// Whether the new thumbnail differs from the cached one beyond a shift of one pixel.
bool line_changed(const LineThumbnail& fresh, const LineThumbnail& cached);

struct CoverageMask {
  std::vector<std::uint8_t> cells;
  std::size_t width = 0;  // cells per row
};
// Cells of 4 x 4 pixels lying wholly inside one of the quads.
CoverageMask coverage_mask(std::size_t width, std::size_t height, std::span<const Quad> quads);

// Orders box indices (into `boxes`) by the box's area, (x1 - x0) x (y1 - y0) in 32-bit floats,
// largest first in the floats' total order; equal areas put the lower index first.
void order_by_area(std::span<const LineRect> boxes, std::span<std::size_t> indices);

// The two ordering values of a line that matched entries refer to.
struct LineOrder {
  std::uint64_t first = 0;
  std::uint32_t second = 0;
};
// The entries that refer to a line (`refers[i]`: entry i's index into `lines`, or none), ordered
// by their line's first value, then its second, then their own index. Entries without a line, or
// with an index past the end of `lines`, are left out.
std::vector<std::size_t> order_matches(std::span<const std::optional<std::size_t>> refers,
                                       std::span<const LineOrder> lines);

}  // namespace incremental
}  // namespace kavrel::ocr
