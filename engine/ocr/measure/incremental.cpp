/*
 * Limits how much of a captured frame gets recognised again. FrameGate compares a frame with the
 * one last read and with the one last seen, and lets it through once it has been still, or
 * changing, for long enough. For a frame that is read, reusable_boxes tells whether the earlier
 * text boxes still hold; read_lines then matches the line images with the cached entries,
 * recognises what is new, changed or old in batches, and rebuilds the entries. Entry i stands for
 * line i of that read, which store_texts relies on. The stored frame and its mask move when
 * read_lines is given an image.
 */
#include "engine/ocr/measure/incremental.h"

#include <algorithm>
#include <compare>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>

namespace kavrel::ocr {
namespace {

constexpr int kPixelTolerance = 12;
constexpr int kSameFrameLimit = 4;

// The tolerance is inclusive: channel values 100 and 112 still match, 100 and 113 differ.
bool pixels_differ(const std::uint8_t* a, const std::uint8_t* b) {
  return std::abs(int{a[0]} - int{b[0]}) > kPixelTolerance || std::abs(int{a[1]} - int{b[1]}) > kPixelTolerance ||
         std::abs(int{a[2]} - int{b[2]}) > kPixelTolerance;
}

bool same_size(const RgbView& a, const RgbBitmap& b) { return a.width == b.width() && a.height == b.height(); }

}  // namespace

namespace incremental {

// Pixels are compared by their position in the flat buffer, so the result means little for frames
// of different widths; should_read checks same_size before each call. Two empty frames count as
// the same.
bool same_frame(const RgbView& a, const RgbView& b) {
  const std::size_t count = std::min(a.width * a.height, b.width * b.height);
  if (count == 0 || a.pixels == b.pixels) return true;
  // Equal stretches are skipped a block at a time; only differing blocks are walked.
  constexpr std::size_t kBlock = 4096;
  // Counts across blocks, so two differing pixels in one block and two in a later one reach the
  // limit of 4.
  int differing = 0;
  for (std::size_t start = 0; start < count; start += kBlock) {
    const std::size_t n = std::min(kBlock, count - start);
    const std::uint8_t* pa = a.pixels + start * 3;
    const std::uint8_t* pb = b.pixels + start * 3;
    if (std::memcmp(pa, pb, n * 3) == 0) continue;
    for (std::size_t i = 0; i < n; ++i)
      if (pixels_differ(pa + i * 3, pb + i * 3) && ++differing >= kSameFrameLimit) return false;
  }
  return true;
}

void keep_copy(std::optional<RgbBitmap>& slot, const RgbView& frame) {
  // Writing over the existing pixels avoids a new allocation for every frame of an unchanged size.
  if (slot && same_size(frame, *slot) && !slot->empty() && frame.pixels != nullptr) {
    const std::size_t row = frame.width * 3;
    for (std::uint32_t y = 0; y < slot->height(); ++y) std::memcpy(slot->row(y), frame.pixels + y * row, row);
    return;
  }
  // The slot holds a value on every path, even when the copy fails; read_lines dereferences it
  // without a check.
  auto copy = RgbBitmap::copy_of(frame);
  slot = copy ? std::move(*copy) : RgbBitmap{};
}

}  // namespace incremental

// The gate never sets `baseline` itself: the caller has to store the frame it read, or later
// frames keep being judged against the older one. With `settle` at its default of zero, any frame
// that differs from the baseline is read at once.
bool FrameGate::should_read(const RgbView& frame, Clock::time_point now) {
  if (baseline && same_size(frame, *baseline) && incremental::same_frame(baseline->view(), frame)) {
    changing_since.reset();
    incremental::keep_copy(last, frame);
    last_change = now;
    return false;
  }
  // Set at the first differing frame and kept until a frame matches the baseline again, so
  // `max_wait` ends the wait even when the picture never comes to rest.
  if (!changing_since) changing_since = now;
  // Must come before the copy into `last`; after it the frame would be compared with itself and
  // the change time would never move.
  if (!(last && same_size(frame, *last) && incremental::same_frame(last->view(), frame))) last_change = now;
  incremental::keep_copy(last, frame);
  // A `now` earlier than the stored time counts as no time passed.
  const auto since = [&](Clock::time_point t) { return std::max(now - t, Clock::duration::zero()); };
  return since(last_change) >= settle || since(*changing_since) >= max_wait;
}

namespace pacing {

Clock::duration duration_from_ms(float ms) {
  const double ns = std::max(static_cast<double>(ms), 0.0) * 1e6;
  // The negated test also catches NaN, which gives zero, while infinity and huge values give the
  // longest duration. The bound lies below the largest 64-bit integer, so the cast that follows
  // stays in range; 1.5 ms becomes 1,500,000 ns.
  if (!(ns < 9.0e18)) return ns > 0 ? Clock::duration::max() : Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

Clock::duration next_interval(const Inputs& inputs, Clock::duration base) {
  // With a base of 1000 ms, reads of 150 ms pass (750 <= 1000). Samples of 20 ms then give
  // max(500, 100) = 500 ms, samples of 120 ms give 600 ms. Unchanged frames play no part in this
  // branch.
  if (inputs.sample_ms && inputs.read_ms && base >= 5 * duration_from_ms(*inputs.read_ms))
    return std::max(base / 2, 5 * duration_from_ms(*inputs.sample_ms));
  // Integer division makes the steps: 0 to 2 unchanged frames give 1 x base, 3 to 5 give 2 x, 6 or
  // more give 3 x.
  return base * std::min<std::uint32_t>(inputs.unchanged_frames / 3 + 1, 3);
}

}  // namespace pacing

namespace incremental {
namespace {

// 2^-23: a cross product this small puts the point on the edge.
constexpr float kOnEdge = 1.0F / 8388608.0F;

// The cross product's sign tells on which side of an edge the point lies. A point inside a convex
// quad is on one side of all four edges, so mixed signs mean outside, and the corners may run in
// either direction.
bool inside_or_on(const Quad& q, float x, float y) {
  bool negative = false, positive = false;
  for (std::size_t k = 0; k < 4; ++k) {
    const Point& a = q[k];
    const Point& b = q[(k + 1) % 4];
    const float cross = (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
    if (std::fabs(cross) <= kOnEdge) continue;
    (cross < 0 ? negative : positive) = true;
  }
  return !(negative && positive);
}

// Negative values and NaN become cell 0, since casting them to an unsigned type is undefined.
std::size_t cell_from(float v) { return v > 0.0F ? static_cast<std::size_t>(v) : 0; }

}  // namespace

CoverageMask coverage_mask(std::size_t width, std::size_t height, std::span<const Quad> quads) {
  // Rounded up so the last columns and rows have a cell too: a width of 10 gives 3 cells. The
  // third spans x 8 to 12 and is set only if a quad reaches 12.
  const std::size_t u = (width + 3) / 4, v = (height + 3) / 4;
  CoverageMask mask{std::vector<std::uint8_t>(u * v, 0), u};
  for (const Quad& q : quads) {
    float min_x = std::numeric_limits<float>::infinity(), min_y = min_x, max_x = -min_x, max_y = -min_x;
    bool finite = true;
    for (const Point& p : q) {
      finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y);
      max_y = std::max(max_y, p.y);
    }
    if (!finite) continue;  // covers nothing, so a change there forces detection
    // Starts are rounded up and ends down, leaving cells wholly within the bounding box: x from 3
    // to 21 gives cells 1 to 4, pixels 4 to 19.
    const std::size_t i_end = std::min(u, cell_from(std::floor(max_x / 4.0F)));
    const std::size_t j_end = std::min(v, cell_from(std::floor(max_y / 4.0F)));
    for (std::size_t j = cell_from(std::ceil(min_y / 4.0F)); j < j_end; ++j)
      for (std::size_t i = cell_from(std::ceil(min_x / 4.0F)); i < i_end; ++i) {
        const float x = 4.0F * float(i), y = 4.0F * float(j);
        // The bounding box is not enough for a tilted quad. For a convex one, four corners inside
        // mean the whole cell is inside.
        if (inside_or_on(q, x, y) && inside_or_on(q, x + 4, y) && inside_or_on(q, x + 4, y + 4) &&
            inside_or_on(q, x, y + 4))
          mask.cells[j * u + i] = 1;
      }
  }
  return mask;
}

}  // namespace incremental

// Compares with the image of the last detection, not of the last read, so small changes over
// several reads add up instead of passing unnoticed. Having no entries, an incomplete record or
// another image size also rules out reuse.
std::optional<std::vector<Quad>> LineCache::reusable_boxes(const RgbView& image, Clock::time_point now) const {
  if (!frame || entries.empty() || !frame->complete || now - frame->taken_at >= kFrameReuse ||
      !same_size(image, frame->image))
    return std::nullopt;
  const RgbView cached = frame->image.view();
  const std::size_t row_bytes = image.width * 3;
  if (image.pixels != nullptr && !frame->image.empty()) {
    for (std::size_t y = 0; y < image.height; ++y) {
      const std::uint8_t* a = image.pixels + y * row_bytes;
      const std::uint8_t* b = cached.pixels + y * row_bytes;
      if (std::memcmp(a, b, row_bytes) == 0) continue;
      // Mask rows cover four pixel rows: pixel (9, 6) looks up column 2 of mask row 1. A single
      // differing pixel in an unset cell is enough to refuse; the four-pixel allowance of
      // same_frame does not apply here.
      const std::uint8_t* cells = frame->mask.data() + (y / 4) * frame->mask_width;
      for (std::size_t x = 0; x < image.width; ++x)
        if (pixels_differ(a + x * 3, b + x * 3) && cells[x / 4] == 0) return std::nullopt;
    }
  }
  std::vector<Quad> boxes;
  boxes.reserve(entries.size());
  for (const CachedLine& e : entries) boxes.push_back(e.quad);
  return boxes;
}

namespace incremental {

LineThumbnail line_thumbnail(const RgbView& line) {
  // A side of zero is raised to 1, which avoids a division by zero below and gives an empty line a
  // small black thumbnail.
  const std::size_t w = std::max<std::size_t>(line.width, 1), h = std::max<std::size_t>(line.height, 1);
  const std::size_t target_h = std::min<std::size_t>(h, 16);
  // Keeps the proportions: a 320 x 40 line becomes 128 x 16. A 2000 x 32 line would be 1000 wide
  // and is cut to 256, squeezing it sideways.
  const float scaled = static_cast<float>(w) * static_cast<float>(target_h) / static_cast<float>(h);
  const auto target_w = static_cast<std::size_t>(std::clamp(std::lround(scaled), 1L, 256L));
  LineThumbnail thumb;
  thumb.width = static_cast<std::uint32_t>(target_w);
  thumb.height = static_cast<std::uint32_t>(target_h);
  thumb.grey.assign(target_w * target_h, 0);
  if (line.pixels == nullptr || line.width == 0 || line.height == 0) return thumb;
  auto grey = [](const std::uint8_t* p) {
    // The weights add up to 256, so the shift by 8 brings the sum back to 0..255 and white stays
    // 255.
    return static_cast<std::uint8_t>((77 * unsigned{p[0]} + 150 * unsigned{p[1]} + 29 * unsigned{p[2]}) >> 8);
  };
  if (line.height > 16 || target_w != line.width) {
    const auto small = resize(line, thumb.width, thumb.height, ResizeFilter::linear);
    if (!small) return thumb;  // a line the image checks refuse compares as blank
    for (std::size_t i = 0; i < target_w * target_h; ++i) thumb.grey[i] = grey(&small->bytes()[i * 3]);
  } else {
    for (std::size_t i = 0; i < target_w * target_h; ++i) thumb.grey[i] = grey(line.pixels + i * 3);
  }
  return thumb;
}

bool line_changed(const LineThumbnail& fresh, const LineThumbnail& cached) {
  // Thumbnails of different sizes cannot be compared pixel by pixel, so a line whose crop changed
  // its scaled size counts as changed.
  if (fresh.width != cached.width || fresh.height != cached.height) return true;
  constexpr std::size_t kChangedPixels = 6;
  const auto w = static_cast<long>(fresh.width), h = static_cast<long>(fresh.height);
  // The answer is whether any shift stays under 6 differing pixels, so the unshifted comparison,
  // which settles an unchanged line at once, goes first; each count stops at 6.
  static constexpr std::pair<long, long> kShifts[] = {{0, 0},  {-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                                      {0, 1},  {1, -1},  {1, 0},  {1, 1}};
  for (const auto& [dy, dx] : kShifts) {
    std::size_t count = 0;
    // The bounds keep both images' coordinates valid, so just the overlapping part is compared:
    // with dy = -1 the rows start at 1, with dy = 1 they end one row early.
    for (long y = std::max(0L, -dy); y < std::min(h, h - dy) && count < kChangedPixels; ++y) {
      const std::uint8_t* a = fresh.grey.data() + y * w;
      const std::uint8_t* b = cached.grey.data() + (y + dy) * w + dx;
      for (long x = std::max(0L, -dx); x < std::min(w, w - dx); ++x)
        if (std::abs(int{a[x]} - int{b[x]}) > 20 && ++count >= kChangedPixels) break;
    }
    if (count < kChangedPixels) return false;
  }
  return true;
}

void order_by_area(std::span<const LineRect> boxes, std::span<std::size_t> indices) {
  const auto area_of = [&](std::size_t i) { return (boxes[i].x1 - boxes[i].x0) * (boxes[i].y1 - boxes[i].y0); };
  std::ranges::stable_sort(indices, [&](std::size_t a, std::size_t b) {
    // A NaN area would break the ordering a sort needs if compared with plain <; the total order
    // gives it a fixed place.
    const auto order = std::strong_order(area_of(b), area_of(a));
    return order != 0 ? order < 0 : a < b;
  });
}

std::vector<std::size_t> order_matches(std::span<const std::optional<std::size_t>> refers,
                                       std::span<const LineOrder> lines) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < refers.size(); ++i)
    if (refers[i] && *refers[i] < lines.size()) out.push_back(i);
  std::ranges::stable_sort(out, [&](std::size_t a, std::size_t b) {
    // Both dereferences are valid because the loop above kept only entries with an index inside
    // `lines`.
    const LineOrder& la = lines[*refers[a]];
    const LineOrder& lb = lines[*refers[b]];
    return std::tie(la.first, la.second, a) < std::tie(lb.first, lb.second, b);
  });
  return out;
}

}  // namespace incremental

namespace {

// What to do with a line: keep its text (reuse), read it again because of its age (refresh) or its
// pixels (changed), or read it for the first time (fresh).
enum class Kind { reuse, refresh, changed, fresh };

LineRect rect_of(const Quad& q) {
  // fmin/fmax pass over a NaN coordinate.
  LineRect r{q[0].x, q[0].y, q[0].x, q[0].y};
  for (const Point& p : q) {
    r.x0 = std::fmin(r.x0, p.x);
    r.y0 = std::fmin(r.y0, p.y);
    r.x1 = std::fmax(r.x1, p.x);
    r.y1 = std::fmax(r.y1, p.y);
  }
  return r;
}

float area(const LineRect& r) { return (r.x1 - r.x0) * (r.y1 - r.y0); }

// Intersection over union. Two 100 x 20 boxes 10 apart sideways share 1800 of 2200, about 0.82,
// and match at the 0.8 limit; 12 apart they share 1760 of 2240, about 0.79, and do not.
float overlap(const LineRect& a, const LineRect& b) {
  const float w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  const float h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  const float inter = (w > 0 && h > 0) ? w * h : 0.0F;
  const float denominator = area(a) + area(b) - inter;
  return denominator > 0 ? inter / denominator : 0.0F;
}

}  // namespace

// Works on local copies until recognition is done and replaces the members at the end, which is
// why an early error return leaves the cache as it was.
std::expected<IncrementalRead, std::string> LineCache::read_lines(std::span<const Quad> quads,
                                                                  std::span<const RgbView> lines,
                                                                  const RgbView* image, Clock::time_point now,
                                                                  const BatchSettings& settings,
                                                                  const LineRecognizer& recognize,
                                                                  std::span<const LineThumbnail> thumbnails) {
  // Taken before the thumbnails and the matching, so their time counts against the budget too.
  const Clock::time_point start = settings.clock();
  const std::size_t n = std::min(quads.size(), lines.size());
  std::vector<LineThumbnail> thumbs;
  thumbs.reserve(lines.size());
  if (thumbnails.size() == lines.size())
    thumbs.assign(thumbnails.begin(), thumbnails.end());
  else
    for (const RgbView& line : lines) thumbs.push_back(incremental::line_thumbnail(line));
  std::vector<LineRect> rects;
  rects.reserve(quads.size());
  for (const Quad& q : quads) rects.push_back(rect_of(q));

  // Match each line with the unclaimed cached line it overlaps most (IoU at least 0.8).
  std::vector<Kind> kinds(n, Kind::fresh);
  std::vector<std::optional<std::size_t>> matched(n);
  std::vector<bool> claimed(entries.size(), false);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<std::size_t> best;
    float best_iou = 0.0F;
    for (std::size_t j = 0; j < entries.size(); ++j) {
      // An entry serves one line at most. Lines choose in index order, so an earlier line can take
      // an entry that a later one overlaps more.
      if (claimed[j]) continue;
      const float iou = overlap(rects[i], entries[j].rect);
      if (iou >= 0.8F && (!best || iou > best_iou)) {
        best = j;
        best_iou = iou;
      }
    }
    if (!best) continue;
    claimed[*best] = true;
    matched[i] = best;
    const CachedLine& e = entries[*best];
    // A match that was never read has no text to fall back on, so it is queued as new whatever its
    // pixels look like.
    if (!e.text)
      kinds[i] = Kind::fresh;
    else if (incremental::line_changed(thumbs[i], e.thumbnail))
      kinds[i] = Kind::changed;
    else
      kinds[i] = now - e.recognised_at < kRefreshAge ? Kind::reuse : Kind::refresh;
  }

  std::vector<std::size_t> changed, fresh, stale;
  for (std::size_t i = 0; i < n; ++i) {
    if (kinds[i] == Kind::changed) changed.push_back(i);
    if (kinds[i] == Kind::fresh) fresh.push_back(i);
    if (kinds[i] == Kind::refresh) stale.push_back(i);
  }
  // Largest first, so when the budget runs out it is the small lines that wait.
  incremental::order_by_area(rects, changed);
  incremental::order_by_area(rects, fresh);
  std::ranges::sort(stale, [&](std::size_t a, std::size_t b) {
    const auto ta = entries[*matched[a]].recognised_at, tb = entries[*matched[b]].recognised_at;
    return ta != tb ? ta < tb : a < b;
  });

  // Queue: a batch of changed lines, a batch of new ones, the rest of both, then the stale.
  const std::size_t batch = std::max<std::size_t>(settings.batch_size, 1);
  const std::size_t changed_head = std::min(batch, changed.size()), fresh_head = std::min(batch, fresh.size());
  std::vector<std::size_t> queue;
  queue.reserve(n);
  queue.insert(queue.end(), changed.begin(), changed.begin() + long(changed_head));
  queue.insert(queue.end(), fresh.begin(), fresh.begin() + long(fresh_head));
  queue.insert(queue.end(), changed.begin() + long(changed_head), changed.end());
  queue.insert(queue.end(), fresh.begin() + long(fresh_head), fresh.end());
  queue.insert(queue.end(), stale.begin(), stale.end());
  // When changed lines fill the first batch, a second one is guaranteed so that new lines are not
  // starved. With batches of 16, 20 changed and 5 new lines, the second batch holds the 5 new and
  // the 4 remaining changed lines. With 10 changed lines the first batch already reaches the new
  // ones.
  const std::size_t guaranteed = (changed.size() >= batch && !fresh.empty()) ? 2 : 1;

  IncrementalRead out;
  out.line_count = lines.size();
  out.results.resize(lines.size());
  std::vector<bool> read(n, false);
  std::size_t batches = 0;
  for (std::size_t pos = 0; pos < queue.size(); pos += batch, ++batches) {
    // Checked between batches only: a running batch is not cut short, and the first one runs even
    // with a budget of zero.
    if (batches >= guaranteed && settings.clock() - start >= settings.budget) break;
    const std::span<const std::size_t> indices(queue.data() + pos, std::min(batch, queue.size() - pos));
    auto texts = recognize(indices);
    if (!texts) return std::unexpected(std::move(texts.error()));
    // Results are paired with lines by position, so a wrong count could attach texts to the wrong
    // lines.
    if (texts->size() != indices.size())
      return std::unexpected("text recognition gave " + std::to_string(texts->size()) + " results for " +
                             std::to_string(indices.size()) + " lines");
    for (std::size_t k = 0; k < indices.size(); ++k) {
      out.results[indices[k]] = std::move((*texts)[k]);
      out.read_indices.push_back(indices[k]);
      read[indices[k]] = true;
    }
  }

  std::vector<CachedLine> next;
  next.reserve(std::min(n, kMaxEntries));
  for (std::size_t i = 0; i < std::min(n, kMaxEntries); ++i) {
    CachedLine line;
    if (read[i]) {
      line.text = out.results[i]->first;
      line.confidence = out.results[i]->second;
      line.recognised_at = now;
      line.thumbnail = std::move(thumbs[i]);
      ++(kinds[i] == Kind::refresh ? out.refreshed : out.recognised);
    } else if (kinds[i] == Kind::fresh) {
      line.recognised_at = now;
      line.thumbnail = std::move(thumbs[i]);
      ++out.deferred;
    } else {
      // Kept as it was, so a deferred changed line is still found changed next time.
      const CachedLine& old = entries[*matched[i]];
      line.text = old.text;
      line.confidence = old.confidence;
      // Keeping the old time lets a stale line that missed its turn stay stale and keep its place
      // by age.
      line.recognised_at = old.recognised_at;
      line.thumbnail = old.thumbnail;
      out.results[i] = TextScore{*old.text, old.confidence};
      ++(kinds[i] == Kind::reuse ? out.reused : out.deferred);
    }
    // Position is updated even for reused text, so a line drifting slowly is matched against where
    // it was last seen.
    line.quad = quads[i];
    line.rect = rects[i];
    next.push_back(std::move(line));
  }

  entries = std::move(next);
  deferred = out.deferred;
  if (image != nullptr) {
    auto mask = incremental::coverage_mask(image->width, image->height, quads.first(n));
    std::optional<RgbBitmap> copy;
    incremental::keep_copy(copy, *image);
    // `complete` is false when lines exceed kMaxEntries or have no quad; reusable_boxes then
    // refuses, as its boxes would leave lines out.
    frame = CachedFrame{std::move(*copy), std::move(mask.cells), mask.width, now, entries.size() == lines.size()};
  }
  return out;
}

// The indices are line indices of the latest read_lines call. Those beyond the entries are
// skipped, and thumbnails and recognition times stay untouched.
void LineCache::store_texts(std::span<const std::size_t> indices, std::span<const TextScore> texts) {
  for (std::size_t k = 0; k < std::min(indices.size(), texts.size()); ++k)
    if (indices[k] < entries.size()) {
      entries[indices[k]].text = texts[k].first;
      entries[indices[k]].confidence = texts[k].second;
    }
}

void LineCache::clear() {
  entries.clear();
  deferred = 0;
  frame.reset();
}

}  // namespace kavrel::ocr
