/*
 * Turns quads found in an image into upright line crops and reads each crop with a CTC recognition
 * model. Cropping, cleaning and trimming work on pixels alone and need no model; the load
 * functions all end in build, which ties a session to its dictionary. recognize sorts crops by
 * drawn width, groups them into batches, and hands each to run_batch, which fills one tensor, runs
 * the session and decodes every row block with decode_ctc. What a run teaches about the model
 * (whether it takes batches, whether it outputs probabilities) is kept in the recognizer along
 * with the input buffer, so one recognizer serves one call at a time.
 */
#include "engine/ocr/recognition/recognizer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "engine/asr/recognizers/model_census.h"
#include "engine/ocr/measure/line_pixels.h"
#include "engine/ocr/recognition/engine.h"

namespace kavrel::ocr {
namespace engine {
namespace {

constexpr std::array<float, 3> kHalf{0.5F, 0.5F, 0.5F};

// Truncation towards zero that treats NaN as 0 and saturates.
std::int64_t truncated(float v) {
  // NaN is the one value unequal to itself. std::clamp would pass it through, and casting it to an
  // integer is undefined.
  if (!(v == v)) return 0;
  return static_cast<std::int64_t>(std::clamp(v, -1e9F, 1e9F));
}

RgbBitmap axis_aligned_crop(const RgbView& image, const Quad& q) {
  const geometry::Bounds b = geometry::bounds_of(q);
  const auto iw = static_cast<std::int64_t>(image.width);
  const auto ih = static_cast<std::int64_t>(image.height);
  // The start is held to the last column, so at least one column is left to its right: in an image
  // 100 wide, a min_x of 120 gives left 99 and a width limit of 1. The inner max keeps the clamp's
  // bounds in order.
  const std::int64_t left = std::clamp<std::int64_t>(truncated(b.min_x), 0, std::max<std::int64_t>(iw - 1, 0));
  const std::int64_t top = std::clamp<std::int64_t>(truncated(b.min_y), 0, std::max<std::int64_t>(ih - 1, 0));
  std::int64_t w = std::clamp<std::int64_t>(truncated(b.max_x - b.min_x), 0, iw - left);
  std::int64_t h = std::clamp<std::int64_t>(truncated(b.max_y - b.min_y), 0, ih - top);
  // A box thinner than one pixel truncates to 0, which cut would answer with an empty bitmap; one
  // row or column is taken instead.
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  RgbBitmap out = cut(image, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                      static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  if (out.empty()) out = RgbBitmap::create(1, 1).value_or(RgbBitmap{});
  return out;
}

// The sum of the luminance steps between neighbouring pixels of each row: high across a line of
// text, low in the gaps between lines.
std::vector<std::uint64_t> row_activity(const RgbBitmap& crop) {
  std::vector<std::uint64_t> activity(crop.height(), 0);
  for (std::uint32_t y = 0; y < crop.height(); ++y) {
    const std::uint8_t* p = crop.row(y);
    const auto luma = [p](std::uint32_t x) { return line_pixels::luma(p[x * 3], p[x * 3 + 1], p[x * 3 + 2]); };
    // Reads the first pixel without a check, so a crop with rows must also have columns. Both
    // callers return early on crops narrower than twice their height.
    int previous = luma(0);
    for (std::uint32_t x = 1; x < crop.width(); ++x) {
      const int v = luma(x);
      // Steps count in both directions: lumas 10, 200, 10 add 190 + 190 = 380, while an even row
      // of whatever brightness adds 0.
      activity[y] += static_cast<std::uint64_t>(std::abs(v - previous));
      previous = v;
    }
  }
  return activity;
}

// The busiest row of the middle third of a crop's rows (the first of equally busy ones).
std::uint32_t busiest_middle_row(const std::vector<std::uint64_t>& activity) {
  const auto h = static_cast<std::uint32_t>(activity.size());
  // For 40 rows the search covers rows 14 to 25. The vector must not be empty, which the callers'
  // minimum of 8 rows ensures.
  std::uint32_t peak = h * 35 / 100;
  for (std::uint32_t y = peak; y < std::max(peak + 1, h * 65 / 100); ++y) {
    if (activity[y] > activity[peak]) peak = y;
  }
  return peak;
}

// The shorter of a quad's two sides (each the longer of its two opposite edges).
float thickness_of(const Quad& q) {
  // Opposite edges of 200 and 198, and of 30 and 32, give min(200, 32) = 32. The result does not
  // depend on which corner the quad starts with.
  return std::min(std::max(geometry::distance(q[0], q[1]), geometry::distance(q[2], q[3])),
                  std::max(geometry::distance(q[0], q[3]), geometry::distance(q[1], q[2])));
}

// Paints rows [from, to) of the crop in the mean colour of row `source`.
void fill_rows(RgbBitmap& crop, std::uint32_t source, std::uint32_t from, std::uint32_t to) {
  // The mean is complete before any row is painted. Callers leave the source row itself outside
  // the painted range, so the gap row keeps its own pixels.
  std::array<std::uint64_t, 3> sum{};
  const std::uint8_t* p = crop.row(source);
  for (std::uint32_t x = 0; x < crop.width(); ++x) {
    for (std::size_t c = 0; c < 3; ++c) sum[c] += p[x * 3 + c];
  }
  std::array<std::uint8_t, 3> mean{};
  for (std::size_t c = 0; c < 3; ++c) mean[c] = static_cast<std::uint8_t>(sum[c] / crop.width());
  for (std::uint32_t y = from; y < to; ++y) {
    std::uint8_t* d = crop.row(y);
    for (std::uint32_t x = 0; x < crop.width(); ++x) std::memcpy(d + std::size_t{x} * 3, mean.data(), 3);
  }
}

}  // namespace

// Works in place and keeps the crop's size: rows holding parts of the line above or below are
// painted over, not removed. It finds the band of the main line, then the gap on each side, then
// decides for each side whether anything beyond the gap needs clearing.
void clear_neighbour_lines(RgbBitmap& crop) {
  const std::uint32_t h = crop.height();
  // Row activity says little about a crop this low or this narrow. Upright columns of text also
  // stop here, since crop_boxes turns them after this step.
  if (h < 8 || crop.width() < 2 * h) return;
  const std::vector<std::uint64_t> activity = row_activity(crop);
  // The line itself: the busiest row of the middle third and the rows around it that keep at least
  // 15 % of its activity.
  const std::uint32_t peak = busiest_middle_row(activity);
  // A peak of 1000 gives a floor of 150. A peak below 7 rounds down to 0, a floor every row would
  // reach, so such a nearly flat crop is left as it is.
  const std::uint64_t band_floor = activity[peak] * 15 / 100;
  if (band_floor == 0) return;
  std::uint32_t top = peak;
  std::uint32_t bottom = peak;
  while (top > 0 && activity[top - 1] >= band_floor) --top;
  while (bottom + 1 < h && activity[bottom + 1] >= band_floor) ++bottom;
  // The quietest row on each side, the nearest to the line of equally quiet ones, is the gap to the
  // neighbouring line; the rows beyond it are cleared when they hold another line (a row as busy as
  // the band's edge), so that a line alone keeps every row.
  const auto busy = [&](std::uint32_t from, std::uint32_t to) {
    return std::any_of(activity.begin() + from, activity.begin() + to,
                       [band_floor](std::uint64_t a) { return a >= band_floor; });
  };
  if (top > 0) {
    std::uint32_t gap = top - 1;
    // Walks from top - 2 up to row 0; testing before the decrement lets the unsigned counter stop
    // there. The strict comparison keeps the nearest of equally quiet rows.
    for (std::uint32_t y = top - 1; y-- > 0;) {
      if (activity[y] < activity[gap]) gap = y;
    }
    // With a floor of 150, top = 4 and activities 400, 30, 5, 60 above it, the gap is row 2; row 0
    // is busy, so rows 0 and 1 are painted. Had row 0 been 100, as with an accent or a speck,
    // nothing would change.
    if (busy(0, gap)) fill_rows(crop, gap, 0, gap);
  }
  if (bottom + 1 < h) {
    std::uint32_t gap = bottom + 1;
    for (std::uint32_t y = bottom + 2; y < h; ++y) {
      if (activity[y] < activity[gap]) gap = y;
    }
    // When the gap is the last row, the range is empty, busy answers false and nothing is painted.
    if (busy(gap + 1, h)) fill_rows(crop, gap, gap + 1, h);
  }
}

// Takes rows off the top and bottom, the quieter edge first, until `rows` are left or both edges
// are busy. Unlike clear_neighbour_lines it changes the crop's height, and so how large the text
// is drawn for the model.
void trim_quiet_rows(RgbBitmap& crop, std::uint32_t rows) {
  const std::uint32_t h = crop.height();
  if (h < 8 || crop.width() < 2 * h) return;
  const std::vector<std::uint64_t> activity = row_activity(crop);
  // For a nearly flat crop this is 0, which stops the loop below at its first test, so the crop
  // keeps all its rows.
  const std::uint64_t quiet = activity[busiest_middle_row(activity)] * 15 / 100;
  std::uint32_t top = 0;
  std::uint32_t bottom = h;  // one past the last row kept
  // At least 8 rows stay, even when the caller's rounded target is smaller or 0.
  while (bottom - top > std::max<std::uint32_t>(rows, 8)) {
    const bool from_top = activity[top] <= activity[bottom - 1];
    // The edge tested is the quieter of the two, so once it is busy the other is as well and
    // trimming can end.
    if ((from_top ? activity[top] : activity[bottom - 1]) >= quiet) break;
    if (from_top) ++top;
    else --bottom;
  }
  // cut returns a bitmap with its own pixels, so the crop whose view it reads can be overwritten
  // with the result.
  if (top > 0 || bottom < h) crop = cut(crop.view(), 0, top, crop.width(), bottom - top);
}

// The median thickness of the clearly elongated quads, or none when fewer than three qualify, as
// one odd box would then weigh too much. Thicknesses 30, 32 and 90 give 32; with an even count it
// is the upper of the two middle values.
std::optional<float> typical_line_thickness(const std::vector<Quad>& quads) {
  std::vector<float> lines;
  for (const Quad& q : quads) {
    const float thickness = thickness_of(q);
    const float length = std::max(std::max(geometry::distance(q[0], q[1]), geometry::distance(q[2], q[3])),
                                  std::max(geometry::distance(q[0], q[3]), geometry::distance(q[1], q[2])));
    // Boxes less than twice as long as they are thick, such as single characters, say little about
    // line height. Quads collapsed to zero thickness are left out too.
    if (thickness > 0 && length >= 2 * thickness) lines.push_back(thickness);
  }
  if (lines.size() < 3) return std::nullopt;
  std::ranges::sort(lines);
  return lines[lines.size() / 2];
}

// Gives exactly one crop for each quad, in the same order, so callers can match them by index. The
// order of steps matters: the margin is added, the region straightened, neighbouring lines cleared
// and loose rows trimmed while text still runs along the rows, and tall crops are turned last.
std::vector<RgbBitmap> crop_boxes(const RgbView& image, const std::vector<Quad>& quads, float margin,
                                  std::optional<float> typical_thickness) {
  std::vector<RgbBitmap> crops;
  crops.reserve(quads.size());
  // An image that cannot be read still yields a 1 x 1 crop for each quad, which keeps the result
  // as long as the input.
  const bool readable = check_view(image).has_value();
  const auto iw = static_cast<float>(image.width);
  const auto ih = static_cast<float>(image.height);
  for (const Quad& region : quads) {
    Quad q = region;
    // Measured before the margin is added, so that the comparison with the typical thickness below
    // is not inflated by it.
    const float thickness = thickness_of(q);
    if (margin > 0) {
      q = geometry::expand(q, margin * thickness);
      for (Point& p : q) {
        // Corners pushed out by the margin are brought back to the image, since the warp would
        // fill what lies outside with black.
        p.x = std::clamp(p.x, 0.0F, iw);
        p.y = std::clamp(p.y, 0.0F, ih);
      }
    }
    const float fw = std::max(geometry::distance(q[0], q[1]), geometry::distance(q[2], q[3]));
    const float fh = std::max(geometry::distance(q[0], q[3]), geometry::distance(q[1], q[2]));
    const auto side = [](float v) {
      const float r = std::round(v);
      // Sides that round to 0, exceed the limit or are NaN become 1. The range test comes before
      // the cast, which is undefined for values an unsigned integer cannot hold.
      return r >= 1.0F && r <= static_cast<float>(kMaxImageSide) ? static_cast<std::uint32_t>(r) : std::uint32_t{1};
    };
    const std::uint32_t w = side(fw);
    const std::uint32_t h = side(fh);
    std::optional<RgbBitmap> crop = readable ? warp_perspective(image, q, w, h) : std::nullopt;
    // The warp gives none for corners without a valid transform, such as collapsed quads, or for a
    // refused size.
    if (!crop) crop = readable ? axis_aligned_crop(image, q) : RgbBitmap::create(1, 1).value_or(RgbBitmap{});
    if (margin > 0) clear_neighbour_lines(*crop);
    if (margin > 0 && typical_thickness && *typical_thickness > 0 && thickness > kLooseLine * *typical_thickness) {
      // Scales the crop's own height, margin included, by how far the box is too thick: 60 rows of
      // a region 50 thick, with a typical 30, aim at 60 * 30 / 50 = 36 rows.
      const float rows = static_cast<float>(crop->height()) * *typical_thickness / thickness;
      trim_quiet_rows(*crop, static_cast<std::uint32_t>(std::lround(rows)));
    }
    crops.push_back(std::move(*crop));
  }
  for (RgbBitmap& crop : crops) {
    // A crop 30 wide is turned from 45 rows on; at 44 it stays upright.
    if (static_cast<double>(crop.height()) >= 1.5 * static_cast<double>(crop.width())) crop = rotate_ccw(crop.view());
  }
  return crops;
}

// Spreads the crop's values linearly over 0 to 255. One range and one map serve all three
// channels, so equal channels stay equal and grey remains grey.
void stretch_levels(RgbBitmap& crop) {
  if (crop.empty()) return;
  const auto [lo, hi] = std::ranges::minmax(crop.bytes());
  // Stretching a nearly uniform crop would blow its noise up into full contrast. The test also
  // keeps the divisor below from being 0.
  if (hi - lo < 8) return;
  std::array<std::uint8_t, 256> map{};
  const int range = hi - lo;
  // Half the range is added to round to nearest: with lo 50 and hi 150, the value 100 maps to (50
  // * 255 + 50) / 100 = 128.
  for (int v = lo; v <= hi; ++v)
    map[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(((v - lo) * 255 + range / 2) / range);
  for (std::uint32_t y = 0; y < crop.height(); ++y) {
    std::uint8_t* row = crop.row(y);
    for (std::size_t i = 0; i < std::size_t{crop.width()} * 3; ++i) row[i] = map[row[i]];
  }
}

// The width a crop takes when scaled to the model's height, widened by the stretch percentage and
// rounded up. A 100 x 29 crop at height 48 and 100 percent gives 480000 / 2900 = 165.5, so 166.
// Zero sizes count as 1, and the result lies between 1 and max_width.
std::uint32_t drawn_width(std::uint32_t crop_width, std::uint32_t crop_height, std::uint32_t height,
                          std::uint32_t max_width, std::uint32_t stretch_percent) {
  const std::uint64_t w = std::max<std::uint32_t>(crop_width, 1);
  const std::uint64_t h = std::uint64_t{std::max<std::uint32_t>(crop_height, 1)} * 100;
  const std::uint64_t drawn = (std::uint64_t{height} * w * std::max<std::uint32_t>(stretch_percent, 1) + h - 1) / h;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(drawn, 1, std::max<std::uint32_t>(max_width, 1)));
}

// One entry for each line, in file order, because the position of an entry decides the model class
// it stands for: entry i belongs to class i + 1.
std::expected<std::vector<std::string>, std::string> read_dictionary_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("Dict read: " + ec.message());
  // Checked before the buffer for the whole file is allocated.
  if (size > kMaxDictionaryBytes) {
    return std::unexpected(fmt::format("Dict read: {} bytes, more than a dictionary holds", size));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string{"Dict read: cannot open the file"});
  std::string body(static_cast<std::size_t>(size), '\0');
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  if (in.gcount() != static_cast<std::streamsize>(body.size())) {
    return std::unexpected(std::string{"Dict read: the file changed while it was read"});
  }
  if (!text::is_valid_utf8(body)) return std::unexpected(std::string{"Dict read: the file is not UTF-8 text"});
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + at, end - at);
    if (line.ends_with('\r') && end < body.size()) line.remove_suffix(1);
    // Blank lines are kept as empty entries; dropping one would shift every later character by a
    // class. A newline at the end of the file adds no entry of its own.
    entries.emplace_back(line);
    at = end + 1;
  }
  // The space takes the class after the last line of the file, so a file of 95 lines needs a model
  // of 97 classes, with the blank as class 0.
  entries.emplace_back(" ");
  return entries;
}

RecognitionProfile dictionary_file_profile(std::vector<std::string> dictionary) {
  return RecognitionProfile{std::move(dictionary), 48, 16, 1200};
}

bool looks_like_probabilities(std::span<const float> step) {
  double sum = 0;
  for (const float v : step) {
    // Written as a negated range test so that NaN fails too. Raw scores usually fail here or on
    // the sum, while the tolerance admits rounding in a softmax output.
    if (!(v >= -0.0001F && v <= 1.0001F)) return false;
    sum += v;
  }
  return std::abs(sum - 1.0) < 0.05;
}

// Greedy CTC decoding: the best class of each step, with repeats merged and blanks (class 0)
// dropped. Best classes 0, 5, 5, 0, 5 give dictionary[4] twice, the first spanning steps 1 to 3.
// `content` is how many steps the drawn part of the crop covers; all positions are fractions of
// it.
RecognizedText decode_ctc(std::span<const float> rows, std::size_t steps, std::size_t classes, float content,
                          bool probabilities, std::span<const std::size_t> space_classes,
                          const std::vector<std::string>& dictionary) {
  RecognizedText out;
  if (classes == 0 || rows.size() < steps * classes) return out;
  const float a = std::max(content, 1.0F);
  // Positions in the padding are held at 1. With a content of 40 steps, step 10 lies at 0.25.
  const auto frac = [a](float t) { return std::min(t / a, 1.0F); };
  std::size_t previous = 0;
  bool in_run = false;
  float best_u = 0;
  std::size_t best_t = 0;
  // Each run of neighbouring candidate steps leaves one soft space, placed at the middle of its
  // strongest step.
  const auto close_run = [&] {
    if (in_run) out.soft_spaces.push_back(frac(static_cast<float>(best_t) + 0.5F));
    in_run = false;
  };
  double sum = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = rows.data() + t * classes;
    const std::size_t c = static_cast<std::size_t>(std::max_element(row, row + classes) - row);
    bool candidate = false;
    // A soft space is a step where the blank wins but a space comes close. It is reported apart
    // from the text, which is left unchanged.
    if (c == 0 && !space_classes.empty()) {
      float u = 0;
      if (probabilities) {
        float spaces = 0;
        for (const std::size_t s : space_classes) spaces += s < classes ? row[s] : 0.0F;
        u = spaces / std::max(row[0], std::numeric_limits<float>::epsilon());
      } else {
        // For raw scores, exp of the difference equals the ratio of the softmax probabilities, so
        // the threshold below means the same in both branches: a space at 0.09 against a blank at
        // 0.6 gives 0.15 and counts.
        for (const std::size_t s : space_classes) u += s < classes ? std::exp(row[s] - row[0]) : 0.0F;
      }
      // Steps past the content see just padding, where a near space would mean nothing.
      if (u >= 0.12F && static_cast<float>(t) < a) {
        candidate = true;
        if (!in_run || u > best_u) {
          best_u = u;
          best_t = t;
        }
        in_run = true;
      }
    }
    if (!candidate) close_run();
    // The same class again without a blank between is the same character: its end moves on, while
    // its probability stays that of its first step.
    if (c != 0 && c == previous && !out.chars.empty()) {
      out.chars.back().end = frac(static_cast<float>(t + 1));
    } else if (c != 0 && c != previous) {
      float p = row[c];
      if (!probabilities) {
        double total = 0;
        // The softmax probability of the winner, taken relative to its own score: no exponent is
        // above 0, so nothing overflows, and the total is at least 1. Two equal top scores with
        // the rest far below give about 0.5.
        for (std::size_t k = 0; k < classes; ++k) total += std::exp(static_cast<double>(row[k]) - row[c]);
        p = static_cast<float>(1.0 / total);
      }
      const std::string& entry = c - 1 < dictionary.size() ? dictionary[c - 1] : std::string{};
      out.text += entry;
      out.chars.push_back(CharSpan{entry, frac(static_cast<float>(t)), frac(static_cast<float>(t + 1)), p});
      sum += p;
    }
    // Blanks are remembered too, which is what lets a doubled letter with a blank between its
    // halves come out as two characters.
    previous = c;
  }
  close_run();
  if (!out.chars.empty()) out.confidence = static_cast<float>(sum / static_cast<double>(out.chars.size()));
  return out;
}

}  // namespace engine

// ------------------------------------------------------------------- loading
std::expected<TextRecognizer, std::string> TextRecognizer::build(const std::filesystem::path& model,
                                                                 const RecognitionProfile& profile,
                                                                 std::string label) {
  // Every loader ends here: the session is opened, its declared output is checked against the
  // dictionary, and the profile is copied with zero sizes raised to 1.
  auto session = engine::open_session(model, label);
  if (!session) return std::unexpected(session.error());
  const std::size_t entries = profile.dictionary.size();
  if (auto shape = (*session)->output_shape(0); shape) {
    if (!shape->empty() && shape->size() != 3) {
      return std::unexpected(fmt::format("Not a text recognition model: {} (its output has {} dimensions)",
                                         model.string(), shape->size()));
    }
    // A class count that is not positive is taken as left open by the model and passes; run_batch
    // checks the real output again. The one extra class is the CTC blank.
    if (shape->size() == 3 && shape->back() > 0 && static_cast<std::uint64_t>(shape->back()) != entries + 1) {
      return std::unexpected(fmt::format("OCR model/dictionary mismatch: model has {} classes, dictionary requires {}",
                                         shape->back(), entries + 1));
    }
  }
  log::info("[OCR] Recognition model loaded: {} ({} chars)", model.filename().string(), entries);
  TextRecognizer r;
  r.session_ = std::move(*session);
  r.label_ = std::move(label);
  r.dictionary_ = profile.dictionary;
  r.height_ = std::max<std::uint32_t>(profile.height, 1);
  r.min_width_ = profile.min_width;
  r.max_width_ = std::max<std::uint32_t>(profile.max_width, 1);
  r.stretch_percent_ = std::max<std::uint32_t>(profile.width_stretch_percent, 1);
  // A dictionary may hold the space more than once, for instance a line of its own plus the one
  // read_dictionary_file appends. All their classes are kept, and decode_ctc adds up their shares.
  for (std::size_t i = 0; i < entries; ++i) {
    if (profile.dictionary[i] == " ") r.space_classes_.push_back(i + 1);
  }
  return r;
}

std::expected<TextRecognizer, std::string> TextRecognizer::load(const std::filesystem::path& model,
                                                                const RecognitionProfile& profile) {
  const std::string stem = model.has_filename() ? model.stem().string() : std::string{"unknown"};
  return build(model, profile, std::string{engine::kRecognitionLabelPrefix} + stem);
}

std::expected<TextRecognizer, std::string> TextRecognizer::load_cyrillic(const std::filesystem::path& model,
                                                                         std::string_view rec_yml) {
  auto profile = profile::parse_recognition_profile(rec_yml, (model.parent_path() / "rec.yml").string(),
                                                    kCyrillicModelName);
  if (!profile) return std::unexpected(profile.error());
  return build(model, *profile, std::string{engine::kRecognitionLabelPrefix} + "cyrillic");
}

std::expected<TextRecognizer, std::string> TextRecognizer::load_with_dictionary_file(
    const std::filesystem::path& model, const std::filesystem::path& dictionary) {
  auto entries = engine::read_dictionary_file(dictionary);
  if (!entries) return std::unexpected(entries.error());
  // The label comes from the folder of the model: latin/rec.onnx is labelled with "latin", while a
  // bare file name has no folder and falls back to "pack".
  const std::filesystem::path folder = model.parent_path().filename();
  const std::string name = folder.string();
  const bool plain = !name.empty() && name != "." && name != "..";
  return build(model, engine::dictionary_file_profile(std::move(*entries)),
               std::string{engine::kRecognitionLabelPrefix} + (plain ? name : std::string{"pack"}));
}

// --------------------------------------------------------------- recognizing
std::expected<std::vector<RecognizedText>, std::string> TextRecognizer::run_batch(
    std::span<const RgbView> crops, const std::vector<std::pair<std::size_t, std::uint32_t>>& entries,
    std::uint32_t batch_width) {
  // Each entry pairs an index into `crops` with that crop's drawn width; texts come back in the
  // order of the entries. Widths must not exceed batch_width, or the crop is squeezed to it.
  const std::size_t m = entries.size();
  if (m == 0) return std::vector<RecognizedText>{};
  const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(m), 3, height_, batch_width};
  // The batch's input is written into the block of the reads before (a few MB for a batch of
  // wide lines), instead of a fresh one each batch.
  std::vector<float>& tensor = batch_input_;
  // assign clears the whole block, so the columns to the right of narrower crops are 0 and nothing
  // of an earlier batch shows through, while memory already held is reused.
  tensor.assign(m * 3 * height_ * std::size_t{batch_width}, 0.0F);
  for (std::size_t k = 0; k < m; ++k) {
    const auto& [index, width] = entries[k];
    const std::uint32_t drawn = std::min(width, batch_width);
    // Crops are drawn with the Lanczos kernel: most are blown up to the model's height, and the
    // triangle kernel blurs the narrow gaps between doubled letters and words away; the Catmull-Rom
    // kernel keeps those too, but small Chinese characters drawn with it are misread more often.
    RgbBitmap sharp;
    RgbView source = crops[index];
    if (source.width != drawn || source.height != height_) {
      auto resized = resize(source, drawn, height_, ResizeFilter::lanczos3);
      if (!resized) return std::unexpected("Rec input: " + resized.error());
      sharp = std::move(*resized);
      // The view borrows the pixels of `sharp`, so it is taken after the move, and `sharp` lives
      // until the tensor is filled.
      source = sharp.view();
    }
    engine::fill_tensor(tensor, shape, k, source, drawn, height_, engine::kHalf, engine::kHalf);
  }
  auto inputs = session_->input_names();
  if (!inputs) return std::unexpected("Rec input: " + inputs.error());
  if (inputs->empty()) return std::unexpected(std::string{"Recognition input missing"});
  auto outputs = session_->output_names();
  if (!outputs) return std::unexpected("Rec output: " + outputs.error());
  if (outputs->empty()) return std::unexpected(std::string{"Rec output: the model declares no output"});
  // Points into `outputs`, which therefore has to stay alive until the run is over.
  const char* const output_name = outputs->front().c_str();
  const auto started = std::chrono::steady_clock::now();
  auto result = engine::run_in_place(*session_, inputs->front().c_str(), inference::TensorRef::of(tensor, shape),
                                     output_name);
  // Noted before the result is looked at, so failed runs count towards the session time as well.
  asr::model_census::note_session_time(
      label_, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  if (!result) return std::unexpected("Rec run: " + result.error());
  if (!result->is_float) {
    return std::unexpected(std::string{"Rec output: the first output is not a float tensor"});
  }
  const engine::OutputInPlace& out = *result;
  if (out.shape.size() != 3 || out.shape[1] < 1 || out.shape[2] < 1) {
    return std::unexpected(out.shape.size() != 3
                               ? fmt::format("Rec output: expected 3D, got {}D", out.shape.size())
                               : "Rec output: expected [N, T, C], got " + engine::shape_text(out.shape));
  }
  const auto steps = static_cast<std::size_t>(out.shape[1]);
  const auto classes = static_cast<std::size_t>(out.shape[2]);
  // Decoding below slices the values by these sizes, so the batch size, class count and total
  // length must all agree first.
  if (classes != dictionary_.size() + 1 || out.shape[0] != static_cast<std::int64_t>(m) ||
      out.values.size() != m * steps * classes) {
    return std::unexpected(std::string{"OCR output shape / dictionary mismatch"});
  }
  const std::span<const float> values = out.values;
  // Settled once, from the first step of the first output that passes the checks, and reused for
  // all later batches.
  if (probabilities_ == Known::unknown) {
    probabilities_ = engine::looks_like_probabilities(values.first(classes)) ? Known::yes : Known::no;
  }
  std::vector<RecognizedText> texts;
  texts.reserve(m);
  for (std::size_t k = 0; k < m; ++k) {
    // The share of steps the crop itself covers: drawn 300 wide in a batch 400 wide, 160 steps
    // leave 120 for content and 40 for padding.
    const float content = static_cast<float>(steps) * static_cast<float>(entries[k].second) /
                          static_cast<float>(batch_width);
    texts.push_back(engine::decode_ctc(values.subspan(k * steps * classes, steps * classes), steps, classes, content,
                                       probabilities_ == Known::yes, space_classes_, dictionary_));
  }
  return texts;
}

std::expected<std::vector<RecognizedText>, std::string> TextRecognizer::recognize(std::span<const RgbView> crops) {
  std::vector<RecognizedText> results(crops.size());
  if (crops.empty()) return results;
  // All crops are checked before the first run, so one unreadable crop fails the call without any
  // inference.
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (auto ok = check_view(crops[i]); !ok) {
      return std::unexpected(fmt::format("OCR recognition failed for region {}: {}", i, ok.error()));
    }
  }
  std::vector<std::pair<std::size_t, std::uint32_t>> order;
  order.reserve(crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    order.emplace_back(i, engine::drawn_width(static_cast<std::uint32_t>(crops[i].width),
                                              static_cast<std::uint32_t>(crops[i].height), height_, max_width_,
                                              stretch_percent_));
  }
  // Neighbours in this order have similar widths, which keeps padding small. Each entry carries
  // its original index, so results still land in the order of the input.
  std::ranges::stable_sort(order, [](const auto& a, const auto& b) { return a.second < b.second; });
  for (std::size_t first = 0; first < order.size();) {
    // Up to 16 crops, as long as the padded batch stays within the column budget.
    std::size_t last = first + 1;
    // Widths ascend, so the crop about to join is the widest and sets the padded size: a fourth
    // crop 300 wide makes 4 * 300 = 1200 columns. The first crop is taken without this test, so
    // one over the budget still runs alone.
    while (last < order.size() && last - first < engine::kRecognitionBatchSize &&
           (last - first + 1) * std::max<std::uint64_t>(min_width_, order[last].second) <=
               engine::kRecognitionBatchColumns) {
      ++last;
    }
    const std::vector<std::pair<std::size_t, std::uint32_t>> chunk(order.begin() + static_cast<std::ptrdiff_t>(first),
                                                                   order.begin() + static_cast<std::ptrdiff_t>(last));
    // Moved on before the batch runs, because the successful path leaves through continue.
    first = last;
    if (chunk.size() > 1 && batching_ != Known::no) {
      std::uint32_t widest = 0;
      for (const auto& entry : chunk) widest = std::max(widest, entry.second);
      auto batch = run_batch(crops, chunk, std::max(min_width_, widest));
      if (batch) {
        batching_ = Known::yes;
        for (std::size_t k = 0; k < chunk.size(); ++k) results[chunk[k].first] = std::move((*batch)[k]);
        continue;
      }
      // A failed batch is not yet an error: its crops are read again one by one, and this
      // recognizer stops trying batches, as a model with a fixed batch size of 1 would refuse each
      // of them.
      batching_ = Known::no;
    }
    for (const auto& entry : chunk) {
      auto single = run_batch(crops, {entry}, std::max(min_width_, entry.second));
      if (!single) {
        // A crop that fails on its own ends the whole call, and texts already read are dropped.
        // The message gives its place in the input, not in the sorted order.
        return std::unexpected(fmt::format("OCR recognition failed for region {}: {}", entry.first, single.error()));
      }
      results[entry.first] = std::move(single->front());
    }
  }
  return results;
}

namespace {
// The views borrow the bitmaps' pixels, so the crops must outlive them and stay unchanged
// meanwhile.
std::vector<RgbView> views_of(const std::vector<RgbBitmap>& crops) {
  std::vector<RgbView> views;
  views.reserve(crops.size());
  for (const RgbBitmap& crop : crops) views.push_back(crop.view());
  return views;
}
}  // namespace

std::expected<std::vector<RecognizedText>, std::string> TextRecognizer::recognize(
    const std::vector<RgbBitmap>& crops) {
  const std::vector<RgbView> views = views_of(crops);
  return recognize(std::span<const RgbView>(views));
}

std::expected<std::vector<std::pair<std::string, float>>, std::string> TextRecognizer::recognize_texts(
    std::span<const RgbView> crops) {
  auto results = recognize(crops);
  if (!results) return std::unexpected(results.error());
  std::vector<std::pair<std::string, float>> texts;
  texts.reserve(results->size());
  // Character spans and soft spaces are dropped here; callers that need positions use recognize.
  for (RecognizedText& r : *results) texts.emplace_back(std::move(r.text), r.confidence);
  return texts;
}

std::expected<std::vector<std::pair<std::string, float>>, std::string> TextRecognizer::recognize_texts(
    const std::vector<RgbBitmap>& crops) {
  const std::vector<RgbView> views = views_of(crops);
  return recognize_texts(std::span<const RgbView>(views));
}

}  // namespace kavrel::ocr
