/*
 * Opens ONNX Runtime sessions for the OCR models, runs the text detector and joins recognised
 * pieces into lines. open_session tries DirectML and falls back to the CPU, unless the calling
 * thread has asked for CPU only. TextDetector::detect scales and tiles the image, feeds each tile
 * through fill_tensor and run_in_place, lets map_regions turn the probability map into quads, and
 * maps those back to the caller's pixels. assemble_lines takes quads with their recognised texts,
 * matched by index. Shared state is a per-thread CPU override and one process-wide flag telling
 * where the detector last opened.
 */
#include "engine/ocr/recognition/engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/text/white_space.h"
#include "engine/asr/recognizers/model_census.h"
#include "engine/inference/ort/onnx_runtime.h"
#include "engine/ocr/recognition/image.h"

namespace kavrel::ocr {
namespace engine {
namespace {

// Per thread, so a CPU-only request affects sessions opened on this thread and leaves loads
// running on others alone.
thread_local std::optional<int> cpu_threads_override;
// Atomic because a load on one thread may set it while another thread asks detection_on_cpu.
std::atomic<bool> detection_cpu_flag{false};

using inference::providers::Picked;
using inference::providers::Policy;

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return std::chrono::duration<double, std::milli>(now - start).count();
}

// One DirectML attempt; the reason it failed, or the session.
std::expected<std::unique_ptr<inference::Session>, std::string> open_on_directml(const std::filesystem::path& model) {
  // The provider list is asked first, so a host without DirectML gets a clear reason instead of a
  // failed model load. No error here is final: open_session logs the text and goes on to the CPU.
  auto offered = inference::available_execution_providers();
  if (!offered) return std::unexpected("DirectML availability probe failed: " + offered.error());
  if (std::ranges::find(*offered, std::string{"DmlExecutionProvider"}) == offered->end()) {
    return std::unexpected(std::string{"DirectML EP not available on this host"});
  }
  inference::SessionOptions options;
  // ONNX Runtime's DirectML provider does not support parallel graph execution, hence the
  // sequential mode.
  options.sequential = true;
  options.directml = true;
  auto session = inference::Session::open(model, options);
  if (session) return std::move(*session);
  if (session.error().step == inference::SessionStep::execution_provider) {
    return std::unexpected("DirectML registration failed: " + session.error().message);
  }
  return std::unexpected(fmt::format("Load {} on DirectML: {}", model.string(), session.error().message));
}

}  // namespace

std::optional<int> cpu_only_threads() { return cpu_threads_override; }
void set_cpu_only_threads(std::optional<int> threads) {
  // Zero and negative counts become 1, so a set override holds a usable thread number; an empty
  // optional lifts the override.
  cpu_threads_override = threads ? std::optional<int>{std::max(*threads, 1)} : std::nullopt;
}

// The old value is saved before the body replaces it, so scopes nest: an inner scope of 2 inside
// an outer one of 4 gives 4 back when it ends. The object must be destroyed on the thread that
// made it, since both ends touch that thread's variable.
CpuOnlyScope::CpuOnlyScope(int threads) : previous_(cpu_threads_override) { set_cpu_only_threads(threads); }
CpuOnlyScope::~CpuOnlyScope() { cpu_threads_override = previous_; }

// False until a session has been opened under the plain detection label; after that it tells the
// outcome of the latest such load.
bool detection_on_cpu() { return detection_cpu_flag.load(); }

void record_model_load(std::string_view label, const std::filesystem::path& model, Picked picked,
                       std::chrono::steady_clock::time_point start) {
  std::string provider{inference::providers::picked_text(picked)};
  if (picked == Picked::directml) provider = "DirectML";
  // Lower-cased after the DirectML name is put in, so the census receives "directml".
  std::ranges::transform(provider, provider.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  asr::model_census::LoadRecord record;
  record.model_id = std::string{label};
  record.provider = provider;
  record.precision = "Fp32";
  record.model_path = model.string();
  record.backend = "ort";
  asr::model_census::record(std::move(record), std::floor(elapsed_ms(start)));
}

// Needs the runtime to be ready beforehand; otherwise it returns kNotReady without touching the
// model. A DirectML failure is only a warning, while a CPU failure is the error the caller sees.
std::expected<std::unique_ptr<inference::Session>, std::string> open_session(const std::filesystem::path& model,
                                                                           std::string_view label) {
  if (!inference::runtime::onnx_runtime_ready()) return std::unexpected(std::string{kNotReady});
  const std::optional<int> cpu_only = cpu_threads_override;
  // The ":cpu" suffix keeps CPU-only loads apart in the census. It also makes the label differ
  // from kDetectionLabel, so such a load leaves the detection flag below as it was.
  const std::string effective = cpu_only ? std::string{label} + ":cpu" : std::string{label};
  const Policy policy = cpu_only ? Policy::cpu_only : Policy::dml_or_cpu;
  const int threads = cpu_only ? *cpu_only : inference::operator_threads(kDefaultIntraOpThreads);

  std::unique_ptr<inference::Session> session;
  Picked picked = Picked::cpu;
  auto start = std::chrono::steady_clock::now();
  if (!cpu_only) {
    auto dml = open_on_directml(model);
    if (dml) {
      session = std::move(*dml);
      picked = Picked::directml;
    } else {
      log::warn("[OCR] DirectML session failed ({}); trying next provider", dml.error());
    }
  }
  if (!session) {
    // The clock restarts so that the recorded load time covers the CPU session alone, not the
    // failed DirectML attempt.
    start = std::chrono::steady_clock::now();
    inference::SessionOptions options;
    options.intra_op_threads = threads;
    auto cpu = inference::Session::open(model, options);
    if (!cpu) {
      // The model path is added only when loading the model itself failed; other steps return
      // their message as it is.
      if (cpu.error().step == inference::SessionStep::model_load) {
        return std::unexpected(fmt::format("Load {}: {}", model.string(), cpu.error().message));
      }
      return std::unexpected(cpu.error().message);
    }
    session = std::move(*cpu);
    picked = Picked::cpu;
  }
  inference::providers::log_policy("ocr-paddle", policy, picked);
  // Set on success only: a failed load returns earlier and keeps the previous answer.
  if (effective == kDetectionLabel) detection_cpu_flag.store(picked == Picked::cpu);
  record_model_load(effective, model, picked, start);
  return session;
}

// Runs the model with one input and one output and hands the result back without copying its
// numbers. The values span points into the data of `held`, so the caller must keep the returned
// object alive while reading it.
std::expected<OutputInPlace, std::string> run_in_place(inference::Session& session, const char* input,
                                                       const inference::TensorRef& tensor, const char* output) {
  auto fed = session.value_over(tensor);
  if (!fed) return std::unexpected(fed.error());
  OutputInPlace out;
  if (auto ran = session.run(std::span<const char* const>(&input, 1), std::span<const inference::Value>(&*fed, 1),
                             std::span<const char* const>(&output, 1), std::span<inference::Value>(&out.held, 1));
      !ran) {
    return std::unexpected(ran.error());
  }
  auto view = out.held.view();
  if (!view) return std::unexpected(view.error());
  out.shape = std::move(view->shape);
  // Another element type is not an error here: the shape is still filled in, is_float stays false
  // and values stays empty, leaving the caller to word its own message.
  out.is_float = view->type == inference::ElementType::float32 && view->data != nullptr;
  if (out.is_float) out.values = std::span<const float>(static_cast<const float*>(view->data), view->count);
  return out;
}

// Writes one image into position `slot` of a batch tensor laid out as [N, C, H, W], resizing it to
// width x height first if needed. Returns false, with the tensor untouched, when the shape, slot,
// sizes or image do not fit.
bool fill_tensor(std::span<float> tensor, std::span<const std::int64_t> shape, std::size_t slot,
                 const RgbView& image, std::uint32_t width, std::uint32_t height, const std::array<float, 3>& mean,
                 const std::array<float, 3>& std) {
  if (shape.size() != 4 || shape[0] < 0 || shape[1] < 3 || shape[2] < 0 || shape[3] < 0) return false;
  const auto n = static_cast<std::size_t>(shape[0]);
  const auto c = static_cast<std::size_t>(shape[1]);
  const auto h = static_cast<std::size_t>(shape[2]);
  const auto w = static_cast<std::size_t>(shape[3]);
  // Dividing the tensor size by the size of one slot, instead of multiplying by n, keeps a huge
  // batch count from overflowing. The max with 1 avoids a division by zero when a dimension is 0.
  if (slot >= n || height > h || width > w || tensor.size() / std::max<std::size_t>(c * h * w, 1) < n) return false;
  if (width == 0 || height == 0 || !check_view(image)) return false;
  RgbBitmap drawn;
  RgbView src = image;
  // An image already at the wanted size is read directly; otherwise `drawn` owns the resized
  // pixels and must outlive `src`.
  if (image.width != width || image.height != height) {
    auto resized = resize(image, width, height, ResizeFilter::linear);
    if (!resized) return false;
    drawn = std::move(*resized);
    src = drawn.view();
  }
  // One table per channel: the same float arithmetic as the formula, once per byte value.
  std::array<std::array<float, 256>, 3> table{};
  for (std::size_t ch = 0; ch < 3; ++ch) {
    for (std::size_t v = 0; v < 256; ++v) {
      table[ch][v] = (static_cast<float>(v) / 255.0F - mean[ch]) / std[ch];
    }
  }
  const std::size_t plane = h * w;
  // Each slot takes c planes of h * w floats, so with c = 3, h = 48 and w = 320 slot 2 starts at 2
  // * 3 * 15360 = 92160.
  float* base = tensor.data() + slot * c * plane;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = src.pixels + y * width * 3;
    // Rows advance by the tensor's width w, not the image's width. Columns from width to w and
    // rows from height to h are not written, so padding keeps whatever the caller put there.
    float* blue = base + y * w;
    float* green = blue + plane;
    float* red = green + plane;
    for (std::size_t x = 0; x < width; ++x) {
      // The source is RGB but the planes are filled in the order blue, green, red, so mean[0] and
      // std[0] apply to blue. Swapping the indices would feed the model exchanged colours without
      // any error.
      blue[x] = table[0][row[x * 3 + 2]];
      green[x] = table[1][row[x * 3 + 1]];
      red[x] = table[2][row[x * 3]];
    }
  }
  return true;
}

// Rounds each side to the nearest multiple of 32, with 32 as the least: 100 gives 3.125, so 96;
// 720 gives 22.5, which rounds away from zero to 23, so 736; 10 gives 0 blocks and is raised to
// 32. The sides are rounded separately, so the aspect may change slightly; map_regions undoes this
// with a scale per axis.
std::pair<std::uint32_t, std::uint32_t> detection_input_size(std::uint32_t cut_width, std::uint32_t cut_height) {
  const auto fit = [](std::uint32_t side) {
    const auto blocks = static_cast<std::uint32_t>(std::round(static_cast<float>(side) / 32.0F));
    return std::max<std::uint32_t>(32, 32 * blocks);
  };
  return {fit(cut_width), fit(cut_height)};
}

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Drops weak pieces, groups the rest into lines and builds one text with a newline between lines.
// No surviving piece gives an empty text and the result's default confidence.
AssembledText assemble_lines(const std::vector<Quad>& quads,
                             const std::vector<std::pair<std::string, float>>& texts) {
  std::vector<Quad> kept_quads;
  std::vector<const std::pair<std::string, float>*> kept_texts;
  // Quads and texts are paired by index; a surplus in either list is ignored.
  const std::size_t n = std::min(quads.size(), texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The comparison is negated so that a NaN confidence is dropped too. Filtering comes before
    // grouping, so a discarded piece cannot stretch a line's box.
    if (text::is_blank(texts[i].first) || !(texts[i].second >= geometry::kMinLineConfidence)) continue;
    kept_quads.push_back(quads[i]);
    kept_texts.push_back(&texts[i]);
  }
  AssembledText out;
  float sum = 0;
  // The group members are indices into the kept lists, not into the arguments.
  for (const auto& members : geometry::group_lines(kept_quads)) {
    std::vector<std::string> parts;
    float confidence = 0;
    geometry::Bounds box = geometry::bounds_of(kept_quads[members.front()]);
    for (const std::size_t i : members) {
      parts.push_back(kept_texts[i]->first);
      confidence += kept_texts[i]->second;
      const geometry::Bounds b = geometry::bounds_of(kept_quads[i]);
      box = {std::min(box.min_x, b.min_x), std::min(box.min_y, b.min_y), std::max(box.max_x, b.max_x),
             std::max(box.max_y, b.max_y)};
    }
    std::string joined = geometry::join_line_texts(parts);
    if (joined.empty()) continue;
    OcrLine line;
    line.text = std::move(joined);
    // The plain mean of the pieces, regardless of their length: 0.9 and 0.7 give 0.8. The overall
    // confidence below is in turn the mean of the lines, so a line of one piece weighs as much as
    // a line of five.
    line.confidence = confidence / static_cast<float>(members.size());
    line.bbox = Quad{Point{box.min_x, box.min_y}, Point{box.max_x, box.min_y}, Point{box.max_x, box.max_y},
                     Point{box.min_x, box.max_y}};
    sum += line.confidence;
    out.lines.push_back(std::move(line));
  }
  for (std::size_t i = 0; i < out.lines.size(); ++i) {
    if (i > 0) out.text.push_back('\n');
    out.text += out.lines[i].text;
  }
  if (!out.lines.empty()) out.confidence = sum / static_cast<float>(out.lines.size());
  return out;
}

}  // namespace engine

// ------------------------------------------------------------------ detection
namespace {

// Minimum-area rectangle corners snapped outward to whole pixels.
std::array<Point, 4> snapped_rectangle(std::span<const Point> points) {
  std::array<Point, 4> r = min_area_rect(points);
  // strong_order gives a total order even for NaN, which a plain < would not, and std sorts need a
  // consistent order. Afterwards the first two corners are the left pair and the last two the
  // right pair.
  std::ranges::stable_sort(r, [](const Point& a, const Point& b) { return std::strong_order(a.x, b.x) < 0; });
  for (std::size_t pair = 0; pair < 4; pair += 2) {
    const bool left = pair == 0;
    Point& a = r[pair];
    Point& b = r[pair + 1];
    a.x = left ? std::floor(a.x) : std::ceil(a.x);
    b.x = left ? std::floor(b.x) : std::ceil(b.x);
    // Picks the upper and lower corner of the pair by reference, so the rounding changes r itself.
    // A left pair (2.4, 7.6) and (2.9, 3.2) becomes (2, 8) and (2, 3): x goes outward to the left,
    // the upper y up and the lower y down.
    Point& upper = b.y < a.y ? b : a;
    Point& lower = b.y < a.y ? a : b;
    upper.y = std::floor(upper.y);
    lower.y = std::ceil(lower.y);
  }
  return r;
}

}  // namespace

TextDetector::TextDetector(std::unique_ptr<inference::Session> session, const DetectionProfile& profile)
    : session_(std::move(session)), profile_(profile) {}

std::expected<TextDetector, std::string> TextDetector::load(const std::filesystem::path& model,
                                                            const DetectionProfile& profile) {
  auto session = engine::open_session(model, engine::kDetectionLabel);
  if (!session) return std::unexpected(session.error());
  // Refuses a wrong model at load time when its declared rank is known. An unavailable or empty
  // shape is let through, because detect checks the real output of each run.
  if (auto shape = (*session)->output_shape(0); shape && !shape->empty() && shape->size() != 4) {
    return std::unexpected(fmt::format("Not a text detection model: {} (its output has {} dimensions)",
                                       model.string(), shape->size()));
  }
  return TextDetector{std::move(*session), profile};
}

// Turns one tile's probability map into scored quads in the pixels of the cut tile. Each outer
// contour of the thresholded map is scored, boxed, grown by the unclip ratio and scaled. An empty
// map, or one with fewer values than cells, gives no regions.
std::vector<ScoredQuad> engine::map_regions(std::span<const float> map, std::uint32_t map_width,
                                            std::uint32_t map_height, std::uint32_t fed_width,
                                            std::uint32_t fed_height, std::uint32_t cut_width,
                                            std::uint32_t cut_height, const DetectionProfile& profile) {
  const float thresh = profile.thresh;
  const float box_thresh = profile.box_thresh;
  const float unclip_ratio = profile.unclip_ratio;
  std::vector<ScoredQuad> out;
  const std::size_t cells = static_cast<std::size_t>(map_width) * map_height;
  if (map_width == 0 || map_height == 0 || map.size() < cells) return out;
  std::vector<std::uint8_t> mask(cells);
  for (std::size_t i = 0; i < cells; ++i) mask[i] = map[i] > thresh ? 1 : 0;
  // The fed size cancels out, so each factor amounts to cut size over map size: a tile 100 wide,
  // fed at 96 with a map 96 wide, gives 100 / 96 = 1.04.
  const float sx = (static_cast<float>(cut_width) / static_cast<float>(fed_width)) *
                   (static_cast<float>(fed_width) / static_cast<float>(map_width));
  const float sy = (static_cast<float>(cut_height) / static_cast<float>(fed_height)) *
                   (static_cast<float>(fed_height) / static_cast<float>(map_height));
  const auto max_x = static_cast<float>(map_width - 1);
  const auto max_y = static_cast<float>(map_height - 1);
  std::vector<Point> points;
  for (const Contour& contour : find_contours(mask, map_width, map_height)) {
    // A hole lies inside a region that its outer contour already covers, and fewer than four
    // points are too few to make a box from.
    if (contour.hole || contour.points.size() < 4) continue;
    // Score: the mean of the text probabilities inside the bounding rectangle.
    std::int32_t x0 = contour.points[0].x, x1 = x0, y0 = contour.points[0].y, y1 = y0;
    for (const PixelPoint& p : contour.points) {
      x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    x0 = std::clamp<std::int32_t>(x0, 0, static_cast<std::int32_t>(map_width) - 1);
    x1 = std::clamp<std::int32_t>(x1, 0, static_cast<std::int32_t>(map_width) - 1);
    y0 = std::clamp<std::int32_t>(y0, 0, static_cast<std::int32_t>(map_height) - 1);
    y1 = std::clamp<std::int32_t>(y1, 0, static_cast<std::int32_t>(map_height) - 1);
    double sum = 0;
    std::size_t count = 0;
    for (std::int32_t y = y0; y <= y1; ++y) {
      for (std::int32_t x = x0; x <= x1; ++x) {
        const float v = map[static_cast<std::size_t>(y) * map_width + static_cast<std::size_t>(x)];
        // Cells at or below the threshold are left out of the mean, so background in the corners
        // of a slanted line's rectangle does not lower its score: 0.9, 0.7 and 0.1 with threshold
        // 0.3 score 0.8, not 0.57.
        if (v > thresh) {
          sum += v;
          ++count;
        }
      }
    }
    const float score = count == 0 ? 0.0F : static_cast<float>(sum / static_cast<double>(count));
    if (score < box_thresh) continue;

    points.clear();
    for (const PixelPoint& p : contour.points) points.push_back({static_cast<float>(p.x), static_cast<float>(p.y)});
    const Quad ordered = geometry::order_corners(snapped_rectangle(points));
    const float side_w = std::max(geometry::distance(ordered[0], ordered[1]), geometry::distance(ordered[3], ordered[2]));
    const float side_h = std::max(geometry::distance(ordered[0], ordered[3]), geometry::distance(ordered[1], ordered[2]));
    // Measured in map cells before growing, so specks under 3 cells on their shorter side are
    // dropped whatever the unclip ratio.
    if (std::min(side_w, side_h) < 3.0F) continue;
    Quad grown = geometry::unclip(ordered, unclip_ratio);
    for (Point& p : grown) {
      // Growing can push corners past the border, so they are first held inside the map, then
      // scaled, then held inside the tile.
      p.x = std::clamp(std::clamp(p.x, 0.0F, max_x) * sx, 0.0F, static_cast<float>(cut_width));
      p.y = std::clamp(std::clamp(p.y, 0.0F, max_y) * sy, 0.0F, static_cast<float>(cut_height));
    }
    out.push_back(ScoredQuad{grown, score});
  }
  return out;
}

// Coordinates pass through three spaces: tile, scaled image, original image. A failure in one tile
// ends the whole call with an error, not a partial result.
std::expected<std::vector<Quad>, std::string> TextDetector::detect(const RgbView& image) const {
  if (auto ok = check_view(image); !ok) return std::unexpected(ok.error());
  const auto w = static_cast<std::uint32_t>(image.width);
  const auto h = static_cast<std::uint32_t>(image.height);
  const TilePlan plan = geometry::detection_tiles(w, h);
  const float s = plan.scale;

  RgbBitmap scaled;
  RgbView work = image;
  // At a scale of 1 the caller's pixels are used without a copy; otherwise `scaled` owns the
  // pixels that `work` points to and has to live until the loop ends.
  if (std::abs(s - 1.0F) >= std::numeric_limits<float>::epsilon()) {
    // At least 1 pixel, since a very thin image could round to 0 and leave nothing to resize to.
    const auto sw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(s * static_cast<float>(w))));
    const auto sh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(s * static_cast<float>(h))));
    auto resized = resize(image, sw, sh, ResizeFilter::linear);
    if (!resized) return std::unexpected(resized.error());
    scaled = std::move(*resized);
    work = scaled.view();
  }
  const auto ww = static_cast<std::uint32_t>(work.width);
  const auto wh = static_cast<std::uint32_t>(work.height);

  auto inputs = session_->input_names();
  if (!inputs) return std::unexpected("Det input: " + inputs.error());
  if (inputs->empty()) return std::unexpected(std::string{"Detection input missing"});
  auto outputs = session_->output_names();
  if (!outputs) return std::unexpected("Det output: " + outputs.error());
  if (outputs->empty()) return std::unexpected(std::string{"Det output: the model declares no output"});
  // Points into `outputs`, which must stay alive and unchanged for as long as the tiles are run.
  const char* const output_name = outputs->front().c_str();

  std::vector<ScoredQuad> found;
  for (const TileRect& tile : plan.tiles) {
    const std::uint32_t x0 = std::min(tile.x, ww);
    const std::uint32_t y0 = std::min(tile.y, wh);
    const std::uint32_t cw = std::min(ww - x0, tile.width);
    const std::uint32_t ch = std::min(wh - y0, tile.height);
    if (cw == 0 || ch == 0) continue;
    RgbBitmap piece;
    RgbView tile_image = work;
    // A tile that covers the whole work image is passed on as it is, saving a copy; otherwise
    // `piece` holds the pixels for this round.
    if (x0 != 0 || y0 != 0 || cw != ww || ch != wh) {
      piece = cut(work, x0, y0, cw, ch);
      tile_image = piece.view();
    }
    const auto [win, hin] = engine::detection_input_size(cw, ch);
    const std::array<std::int64_t, 4> shape{1, 3, hin, win};
    std::vector<float> tensor(static_cast<std::size_t>(3) * hin * win, 0.0F);
    engine::fill_tensor(tensor, shape, 0, tile_image, win, hin, engine::kDetectionMean, engine::kDetectionStd);

    const auto started = std::chrono::steady_clock::now();
    auto result = engine::run_in_place(*session_, inputs->front().c_str(), inference::TensorRef::of(tensor, shape),
                                       output_name);
    // Noted before the result is checked, so the time of failed runs is counted as well.
    asr::model_census::note_session_time(std::string{engine::kDetectionLabel},
                                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                                   started)
                                             .count());
    if (!result) {
      // The runtime names a refused input in its text; both end the call.
      return std::unexpected("Det run: " + result.error());
    }
    if (!result->is_float) {
      return std::unexpected(std::string{"Det output: the first output is not a float tensor"});
    }
    const engine::OutputInPlace& out = *result;
    // Both sides are known to be at least 1 before they are multiplied and cast, so a negative
    // dimension cannot turn into a huge count.
    const bool fits = out.shape.size() == 4 && out.shape[0] == 1 && out.shape[1] == 1 && out.shape[2] >= 1 &&
                      out.shape[3] >= 1 &&
                      out.values.size() == static_cast<std::size_t>(out.shape[2] * out.shape[3]);
    if (!fits) {
      return std::unexpected("Det output: expected [1, 1, H, W], got " + engine::shape_text(out.shape));
    }
    const auto hout = static_cast<std::uint32_t>(out.shape[2]);
    const auto wout = static_cast<std::uint32_t>(out.shape[3]);
    for (ScoredQuad& region : engine::map_regions(out.values, wout, hout, win, hin, cw, ch,
                                                       profile_)) {
      for (Point& p : region.quad) {
        // The tile offset is in scaled pixels and must be added before dividing by the scale: x =
        // 60 in a tile at 640 with s = 0.5 gives 700 / 0.5 = 1400 in the original. The clamp
        // absorbs rounding at the image's edge.
        p.x = std::clamp((p.x + static_cast<float>(tile.x)) / s, 0.0F, static_cast<float>(w));
        p.y = std::clamp((p.y + static_cast<float>(tile.y)) / s, 0.0F, static_cast<float>(h));
      }
      found.push_back(region);
    }
  }
  // Merging concerns text reported by more than one tile, so a single-tile plan skips it. It must
  // run while the scores are still attached; the loop below keeps only the quads.
  if (plan.tiles.size() > 1) found = geometry::merge_tile_boxes(found, 0.5F);
  std::vector<Quad> quads;
  quads.reserve(found.size());
  for (const ScoredQuad& region : found) quads.push_back(region.quad);
  return quads;
}

}  // namespace kavrel::ocr
