// Incremental OCR: the frame gate, the pacing interval and the line cache, on small
// painted frames and lines and a recognizer that records what it was asked to read.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/ocr/quad_fixture.h"
#include "engine/ocr/measure/incremental.h"

namespace kavrel::ocr {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Pixels {
  std::size_t width = 0, height = 0;
  std::vector<std::uint8_t> bytes;
  Pixels(std::size_t w, std::size_t h, std::uint8_t fill = 40) : width(w), height(h), bytes(w * h * 3, fill) {}
  void set(std::size_t x, std::size_t y, std::uint8_t v) {
    for (int c = 0; c < 3; ++c) bytes[(y * width + x) * 3 + std::size_t(c)] = v;
  }
  RgbView view() const { return {width, height, bytes.data()}; }
};

// A line image of noise drawn from `seed`: two seeds give lines that differ under every shift.
Pixels noise_line(unsigned seed, std::size_t w = 40, std::size_t h = 10) {
  Pixels p(w, h);
  std::mt19937 rng(seed);
  for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng() % 256);
  return p;
}

using kavrel::ocr::fixtures::axis_quad;

TEST(FrameGate, SkipsAFrameTheSameAsTheLastRead) {
  const auto t0 = Clock::now();
  Pixels read(32, 8);
  const struct {
    const char* what;
    std::size_t changed_pixels;
    std::uint8_t by;
    bool want_read;
  } cases[] = {
      {"identical", 0, 0, false},
      {"three pixels differ", 3, 200, false},
      {"four pixels differ", 4, 200, true},
      {"many pixels within the tolerance of 12", 200, 52, false},
      {"one channel step of 13", 4, 53, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameGate gate(t0);
    gate.baseline = RgbBitmap::copy_of(read.view()).value();
    Pixels frame = read;
    for (std::size_t i = 0; i < c.changed_pixels; ++i) frame.set(i % 32, i / 32, c.by);
    EXPECT_EQ(gate.should_read(frame.view(), t0), c.want_read);
    ASSERT_TRUE(gate.last);
    EXPECT_EQ(gate.last->bytes(), frame.bytes);
    EXPECT_EQ(gate.changing_since.has_value(), c.want_read);
  }

  // No baseline, or one of another size: read.
  FrameGate fresh(t0);
  EXPECT_TRUE(fresh.should_read(read.view(), t0));
  fresh.baseline = RgbBitmap::copy_of(Pixels(31, 8).view()).value();
  EXPECT_TRUE(fresh.should_read(read.view(), t0));
}

TEST(FrameGate, SettleAndMaximumWait) {
  const auto t0 = Clock::now();
  FrameGate gate(t0);
  gate.settle = milliseconds(300);
  gate.max_wait = seconds(2);
  gate.baseline = RgbBitmap::copy_of(Pixels(16, 4, 0).view()).value();
  // Frames that keep changing are read once they have changed for max_wait.
  for (int k = 1; k <= 5; ++k) {
    Pixels frame(16, 4, static_cast<std::uint8_t>(40 * k));
    EXPECT_EQ(gate.should_read(frame.view(), t0 + milliseconds(100 * k)), false) << k;
  }
  EXPECT_TRUE(gate.should_read(Pixels(16, 4, 250).view(), t0 + seconds(2) + milliseconds(100)));
  // A still frame is read once it has been still for settle.
  FrameGate still(t0);
  still.settle = milliseconds(300);
  still.max_wait = seconds(60);
  const Pixels frame(16, 4, 90);
  EXPECT_FALSE(still.should_read(frame.view(), t0));
  EXPECT_FALSE(still.should_read(frame.view(), t0 + milliseconds(200)));
  EXPECT_TRUE(still.should_read(frame.view(), t0 + milliseconds(300)));
  // A clock that went backwards counts as no time passed.
  EXPECT_FALSE(still.should_read(Pixels(16, 4, 10).view(), t0 - seconds(5)));
}

TEST(Pacing, NextInterval) {
  const struct {
    std::optional<float> sample_ms, read_ms;
    std::uint32_t unchanged;
    long base_ms;
    long want_ms;
  } cases[] = {
      {30, 40, 0, 500, 250},    // reads fast: half the base
      {60, 40, 0, 500, 300},    // never closer than five sampling times
      {30, 200, 0, 500, 500},   // slow reads: the base
      {30, 200, 3, 500, 1000},  // 3 unchanged frames: twice
      {30, 200, 5, 500, 1000},
      {30, 200, 6, 500, 1500},  // 6 or more: three times
      {30, 200, 4000000000U, 500, 1500},
      {std::nullopt, 40, 0, 500, 500},  // an average missing: the base
      {30, std::nullopt, 7, 500, 1500},
      {0.1F, 0.2F, 0, 1001, 500},       // half of an odd base, to the nanosecond: checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base_ms << " " << c.unchanged);
    const auto got = pacing::next_interval({c.sample_ms, c.read_ms, c.unchanged}, milliseconds(c.base_ms));
    if (c.base_ms == 1001)
      EXPECT_EQ(got, std::chrono::microseconds(500500));
    else
      EXPECT_EQ(got, milliseconds(c.want_ms));
  }
  EXPECT_EQ(pacing::next_interval({0.1F, 0.1F, 0}, seconds(1)), milliseconds(500));
  EXPECT_EQ(pacing::duration_from_ms(-3.0F), Clock::duration::zero());
  EXPECT_EQ(pacing::duration_from_ms(1.5F), std::chrono::microseconds(1500));
}

TEST(LineThumbnail, SizesAndShifts) {
  const struct {
    std::size_t w, h;
    std::uint32_t want_w, want_h;
  } sizes[] = {{40, 10, 40, 10}, {400, 32, 200, 16}, {2000, 16, 256, 16}, {3, 64, 1, 16}, {0, 0, 1, 1}, {1, 300, 1, 16}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
    const Pixels p(s.w, s.h, 100);
    const auto t = incremental::line_thumbnail(p.view());
    EXPECT_EQ(t.width, s.want_w);
    EXPECT_EQ(t.height, s.want_h);
    EXPECT_EQ(t.grey.size(), std::size_t{s.want_w} * s.want_h);
  }

  // A glyph-like pattern moved by one pixel in any direction is the same line; another
  // pattern, or a thumbnail of another size, is a changed one.
  Pixels base(40, 12, 30);
  for (std::size_t x = 4; x < 36; x += 5)
    for (std::size_t y = 3; y < 9; ++y) base.set(x, y, 230);
  const auto cached = incremental::line_thumbnail(base.view());
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      Pixels moved(40, 12, 30);
      for (std::size_t x = 4; x < 36; x += 5)
        for (std::size_t y = 3; y < 9; ++y) moved.set(std::size_t(long(x) + dx), std::size_t(long(y) + dy), 230);
      EXPECT_FALSE(incremental::line_changed(incremental::line_thumbnail(moved.view()), cached)) << dx << "," << dy;
    }
  Pixels other(40, 12, 30);
  for (std::size_t x = 6; x < 36; x += 3)
    for (std::size_t y = 2; y < 10; ++y) other.set(x, y, 230);
  EXPECT_TRUE(incremental::line_changed(incremental::line_thumbnail(other.view()), cached));
  EXPECT_TRUE(incremental::line_changed(incremental::line_thumbnail(Pixels(41, 12, 30).view()), cached));
}

TEST(CoverageMask, CellsWhollyInsideAQuad) {
  // 20 x 12 pixels: 5 x 3 cells.
  const auto mask = incremental::coverage_mask(20, 12, std::vector<Quad>{axis_quad(0, 0, 16, 8)});
  EXPECT_EQ(mask.width, 5U);
  EXPECT_EQ(mask.cells, (std::vector<std::uint8_t>{1, 1, 1, 1, 0,  //
                                                    1, 1, 1, 1, 0,  //
                                                    0, 0, 0, 0, 0}));
  // Cells a box only partly covers stay 0; a quad beyond the image is cut; a tilted quad
  // covers only the cells whose four corners it holds; a NaN quad covers nothing.
  EXPECT_EQ(incremental::coverage_mask(20, 12, std::vector<Quad>{axis_quad(1, 1, 15, 7)}).cells,
            std::vector<std::uint8_t>(15, 0));
  EXPECT_EQ(incremental::coverage_mask(8, 8, std::vector<Quad>{axis_quad(-10, -10, 100, 100)}).cells,
            (std::vector<std::uint8_t>{1, 1, 1, 1}));
  const Quad diamond{{{8, 0}, {16, 8}, {8, 16}, {0, 8}}};
  EXPECT_EQ(incremental::coverage_mask(16, 16, std::vector<Quad>{diamond}).cells,
            (std::vector<std::uint8_t>{0, 0, 0, 0,  //
                                       0, 1, 1, 0,  //
                                       0, 1, 1, 0,  //
                                       0, 0, 0, 0}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(incremental::coverage_mask(8, 8, std::vector<Quad>{axis_quad(0, 0, nan, 8)}).cells,
            std::vector<std::uint8_t>(4, 0));
}

// Recognizes by handing out "<line>#<call>" and records each batch; each call can move a
// test clock on.
struct Recorder {
  std::vector<std::vector<std::size_t>> batches;
  Clock::time_point* clock = nullptr;
  Clock::duration per_call{};
  std::optional<std::string> fail;
  LineRecognizer fn() {
    return [this](std::span<const std::size_t> indices) -> std::expected<std::vector<TextScore>, std::string> {
      if (fail) return std::unexpected(*fail);
      batches.emplace_back(indices.begin(), indices.end());
      if (clock) *clock += per_call;
      std::vector<TextScore> out;
      for (std::size_t i : indices) out.emplace_back(std::to_string(i) + "#" + std::to_string(batches.size()), 0.9F);
      return out;
    };
  }
};

struct Lines {
  std::vector<Quad> quads;
  std::vector<Pixels> images;
  std::vector<RgbView> views() const {
    std::vector<RgbView> v;
    for (const auto& p : images) v.push_back(p.view());
    return v;
  }
};

// `count` lines of 40 x 10 stacked 12 pixels apart; line i drawn from seed seeds[i].
Lines stack(std::size_t count, const std::function<unsigned(std::size_t)>& seed) {
  Lines l;
  for (std::size_t i = 0; i < count; ++i) {
    l.quads.push_back(axis_quad(0, float(12 * i), 40, float(12 * i + 10)));
    l.images.push_back(noise_line(seed(i)));
  }
  return l;
}

TEST(LineCache, ReusesUnchangedLinesAndReadsChangedOnes) {
  LineCache cache;
  Recorder rec;
  const auto t0 = Clock::now();
  const Lines first = stack(3, [](std::size_t i) { return unsigned(i); });
  auto r = cache.read_lines(first.quads, first.views(), nullptr, t0, {}, rec.fn());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->recognised, 3U);
  EXPECT_EQ(r->read_indices, (std::vector<std::size_t>{0, 1, 2}));  // equal areas: by index

  // Line 1 changed, the others did not: only line 1 is read; the others keep their text.
  Lines second = stack(3, [](std::size_t i) { return i == 1 ? 100U : unsigned(i); });
  r = cache.read_lines(second.quads, second.views(), nullptr, t0 + seconds(1), {}, rec.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(rec.batches.back(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(r->reused, 2U);
  EXPECT_EQ(r->recognised, 1U);
  ASSERT_TRUE(r->results[0] && r->results[1]);
  EXPECT_EQ(r->results[0]->first, "0#1");
  EXPECT_EQ(r->results[1]->first, "1#2");

  // 30 s after line 0 and 2 were read they are stale: re-read after the fresh work, oldest first.
  Lines third = stack(4, [](std::size_t i) { return i == 1 ? 100U : unsigned(i); });
  r = cache.read_lines(third.quads, third.views(), nullptr, t0 + seconds(30), {}, rec.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(rec.batches.back(), (std::vector<std::size_t>{3, 0, 2}));
  EXPECT_EQ(r->refreshed, 2U);
  EXPECT_EQ(r->recognised, 1U);
  EXPECT_EQ(r->reused, 1U);

  // A recognizer error is returned and the cache keeps what it had.
  rec.fail = "model broke";
  const Lines fourth = stack(4, [](std::size_t i) { return unsigned(i + 50); });
  r = cache.read_lines(fourth.quads, fourth.views(), nullptr, t0 + seconds(31), {}, rec.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "model broke");
  ASSERT_EQ(cache.entries.size(), 4U);
  EXPECT_EQ(cache.entries[3].text, "3#3");

  // The service's final texts replace the cached ones; indices past the entries are ignored.
  cache.store_texts(std::vector<std::size_t>{2, 9}, std::vector<TextScore>{{"final", 0.5F}, {"x", 1}});
  EXPECT_EQ(cache.entries[2].text, "final");
  cache.clear();
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_FALSE(cache.frame);
}

TEST(LineCache, BudgetRunsTheGuaranteedBatchesAndDefersTheRest) {
  LineCache cache;
  Clock::time_point now = Clock::now();
  BatchSettings settings;
  settings.clock = [&] { return now; };
  Recorder rec;
  rec.clock = &now;
  rec.per_call = milliseconds(200);
  const Lines old = stack(40, [](std::size_t i) { return unsigned(i); });
  settings.budget = seconds(100);
  ASSERT_TRUE(cache.read_lines(old.quads, old.views(), nullptr, now, settings, rec.fn()));
  rec.batches.clear();
  settings.budget = milliseconds(250);

  // Forty changed lines (larger boxes for the lower indices) and five new ones.
  Lines next = stack(45, [](std::size_t i) { return unsigned(i + 1000); });
  const auto t1 = now;
  auto r = cache.read_lines(next.quads, next.views(), nullptr, t1, settings, rec.fn());
  ASSERT_TRUE(r);
  ASSERT_EQ(rec.batches.size(), 2U);  // the second batch is guaranteed; the budget stops the third
  std::vector<std::size_t> want_first, want_second;
  for (std::size_t i = 0; i < 16; ++i) want_first.push_back(i);
  for (std::size_t i = 40; i < 45; ++i) want_second.push_back(i);
  for (std::size_t i = 16; i < 27; ++i) want_second.push_back(i);
  EXPECT_EQ(rec.batches[0], want_first);
  EXPECT_EQ(rec.batches[1], want_second);
  EXPECT_EQ(r->recognised, 32U);
  EXPECT_EQ(r->deferred, 13U);
  EXPECT_EQ(cache.deferred, 13U);
  // Deferred changed lines keep their old text and stay changed for the next read.
  ASSERT_TRUE(r->results[30]);
  EXPECT_EQ(r->results[30]->first, "30#2");  // from the third batch of the first read
  rec.batches.clear();
  settings.budget = seconds(100);
  r = cache.read_lines(next.quads, next.views(), nullptr, t1 + seconds(1), settings, rec.fn());
  ASSERT_TRUE(r);
  ASSERT_EQ(rec.batches.size(), 1U);
  EXPECT_EQ(rec.batches[0].size(), 13U);
  EXPECT_EQ(r->reused, 32U);

  // Five new lines alone, with a recognizer slower than the budget: one guaranteed batch.
  LineCache other;
  rec.batches.clear();
  rec.per_call = milliseconds(300);
  settings.budget = milliseconds(250);
  settings.batch_size = 2;
  const Lines five = stack(5, [](std::size_t i) { return unsigned(i); });
  r = other.read_lines(five.quads, five.views(), nullptr, now, settings, rec.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(rec.batches.size(), 1U);
  EXPECT_EQ(r->deferred, 3U);
  EXPECT_FALSE(r->results[4]);  // a deferred new line has no text yet
}

TEST(LineCache, BoxesAreReusedOnlyWhenChangesStayInsideThem) {
  // A 40 x 30 frame with two lines: rows [0, 12) and [16, 28).
  Pixels frame(40, 30);
  const std::vector<Quad> quads{axis_quad(0, 0, 40, 12), axis_quad(0, 16, 40, 28)};
  const std::vector<Pixels> crops{noise_line(1, 40, 12), noise_line(2, 40, 12)};
  std::vector<RgbView> views{crops[0].view(), crops[1].view()};
  LineCache cache;
  Recorder rec;
  const auto t0 = Clock::now();
  const RgbView image = frame.view();
  ASSERT_TRUE(cache.read_lines(quads, views, &image, t0, {}, rec.fn()));
  ASSERT_TRUE(cache.frame && cache.frame->complete);

  const struct {
    const char* what;
    std::size_t x, y;
    std::size_t w = 40, h = 30;
    Clock::duration after = seconds(1);
    bool want;
  } cases[] = {
      {"nothing changed", 40, 0, 40, 30, seconds(1), true},
      {"a pixel inside the first box", 10, 5, 40, 30, seconds(1), true},
      {"a pixel in the gap between the lines", 10, 14, 40, 30, seconds(1), false},
      {"a pixel below the last line", 39, 29, 40, 30, seconds(1), false},
      {"ten seconds after detection", 10, 5, 40, 30, seconds(10), false},
      {"a frame of another size", 40, 0, 41, 30, seconds(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pixels next(c.w, c.h);
    if (c.x < c.w) next.set(c.x, c.y, 255);
    const auto boxes = cache.reusable_boxes(next.view(), t0 + c.after);
    EXPECT_EQ(boxes.has_value(), c.want);
    if (boxes) {
      EXPECT_EQ(boxes->size(), 2U);
    }
  }

  // A read without an image keeps the frame of the last detection.
  ASSERT_TRUE(cache.read_lines(quads, views, nullptr, t0 + seconds(2), {}, rec.fn()));
  EXPECT_EQ(cache.frame->taken_at, t0);
}

TEST(LineCache, MoreLinesThanEntriesLeaveTheFrameIncomplete) {
  const std::size_t count = LineCache::kMaxEntries + 3;
  std::vector<Quad> quads;
  for (std::size_t i = 0; i < count; ++i) quads.push_back(axis_quad(float(i % 64), float(i / 64), float(i % 64) + 1, float(i / 64) + 1));
  const Pixels tiny(2, 2);
  const std::vector<RgbView> crops(count, tiny.view());
  const Pixels frame(64, 40);
  const RgbView image = frame.view();
  LineCache cache;
  Recorder rec;
  BatchSettings settings;
  settings.budget = std::chrono::hours(1);
  const auto r = cache.read_lines(quads, crops, &image, Clock::now(), settings, rec.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(cache.entries.size(), LineCache::kMaxEntries);
  EXPECT_EQ(r->read_indices.size(), count);
  EXPECT_FALSE(cache.frame->complete);
  EXPECT_FALSE(cache.reusable_boxes(image, cache.frame->taken_at));
}

TEST(IncrementalOrder, BoxesByAreaLargestFirst) {
  // Areas 10, 30, 30 and 5.
  const std::vector<LineRect> boxes = {{0, 0, 10, 1}, {0, 0, 10, 3}, {5, 5, 8, 15}, {0, 0, 1, 5}};
  std::vector<std::size_t> order = {3, 2, 1, 0};
  incremental::order_by_area(boxes, order);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 0, 3}));
  // A NaN area sorts by the floats' total order (above every number) instead of breaking the sort.
  const std::vector<LineRect> odd = {{0, 0, 1, 1}, {0, 0, std::numeric_limits<float>::quiet_NaN(), 1}, {0, 0, 2, 2}};
  std::vector<std::size_t> all = {0, 1, 2};
  incremental::order_by_area(odd, all);
  EXPECT_EQ(all, (std::vector<std::size_t>{1, 2, 0}));
}

TEST(IncrementalOrder, MatchedEntriesByTheirLinesPosition) {
  const std::vector<incremental::LineOrder> lines = {{5, 0}, {2, 9}, {2, 1}, {1ULL << 40, 0}};
  // Entries 1 and 5 have no line, entry 6 points past the list: all three are left out.
  const std::vector<std::optional<std::size_t>> refers = {0, std::nullopt, 1, 2, 3, std::nullopt, 7, 2};
  EXPECT_EQ(incremental::order_matches(refers, lines), (std::vector<std::size_t>{3, 7, 2, 0, 4}));
  EXPECT_TRUE(incremental::order_matches({}, lines).empty());
}

}  // namespace
}  // namespace kavrel::ocr
