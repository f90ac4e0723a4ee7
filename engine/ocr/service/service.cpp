/*
 * Carries a read from pixels to assembled lines and manages the life of the models it needs. A
 * read finds or reuses boxes, cuts crops, recognises them, looks again at unsure lines, runs the
 * Korean and Cyrillic passes, and assembles the text once the engine lock is released. engine_m_
 * guards the models and the crop memo, and cache_m_ guards the line cache and is taken inside it.
 * The "ocr" lane must be acquired before engine_m_, so code that holds the engine lock and finds a
 * model absent lets go of it first. Since that leaves gaps, the engine's state is checked again
 * after each relock.
 */
#include "engine/ocr/service/service.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <boost/asio/awaitable.hpp>

#include "core/log/log.h"
#include "core/ocr/ocr_bundle.h"
#include "core/runtime/cores.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "engine/host/runtime_handle.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/ocr/recognition/hangul.h"
#include "engine/ocr/service/image_decode.h"
#include "engine/ocr/models/profile.h"

namespace kavrel::ocr {
namespace {

namespace fs = std::filesystem;
using inference::runtime::gpu_lane::acquire;

// The longest unload_for_asr_rebuild waits for a running read before it leaves the models loaded.
constexpr auto kUnloadWait = std::chrono::seconds(2);

long long ms_since(OcrService::Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(OcrService::Clock::now() - t0).count();
}

// Sets the calling thread's CPU-only session override while it lives, when a budget is set.
struct CpuBudgetScope {
  std::optional<engine::CpuOnlyScope> scope;
  explicit CpuBudgetScope(std::optional<unsigned> threads) {
    if (threads) scope.emplace(static_cast<int>(*threads));
  }
};

// The views point into `crops`, which must outlive them and stay unchanged.
std::vector<RgbView> views_of(std::span<const RgbBitmap> crops) {
  std::vector<RgbView> out;
  out.reserve(crops.size());
  for (const RgbBitmap& c : crops) out.push_back(c.view());
  return out;
}

// The views come in the order of `indices`, so result k of a recogniser belongs to line
// indices[k]. The indices must be below crops.size().
std::vector<RgbView> views_of(std::span<const RgbBitmap> crops, std::span<const std::size_t> indices) {
  std::vector<RgbView> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(crops[i].view());
  return out;
}

// The lines of `read` (indices into `boxes` and `texts`) whose texts came with less than
// engine::kSecondLookBelow, read again from crops with the wider margin and stretched levels:
// small, outlined and pixel letters often read better drawn smaller, with more of the backdrop
// around them and the whole range between ink and backdrop. Gives the lines whose second read
// is the more confident, with that read. A failed second read keeps the first ones.
std::vector<Replacement> second_look(TextRecognizer& recognizer, const RgbView& image,
                                     const std::vector<Quad>& boxes, std::span<const std::size_t> read,
                                     const std::vector<std::optional<TextScore>>& texts) {
  // `unsure`, `quads`, the crops and the second readings run in parallel: position k in each is
  // the same line.
  std::vector<std::size_t> unsure;
  std::vector<Quad> quads;
  for (const std::size_t i : read)
    if (i < texts.size() && i < boxes.size() && texts[i] && texts[i]->second < engine::kSecondLookBelow) {
      unsure.push_back(i);
      quads.push_back(boxes[i]);
    }
  if (unsure.empty()) return {};
  std::vector<RgbBitmap> crops = engine::crop_boxes(image, quads, engine::kSecondLookMargin);
  for (RgbBitmap& crop : crops) engine::stretch_levels(crop);
  auto again = recognizer.recognize_texts(crops);
  if (!again) {
    log::warn("[OCR] A second look at {} unsure lines failed: {}", unsure.size(), again.error());
    return {};
  }
  std::vector<Replacement> better;
  // An equal confidence keeps the first reading. Both list lengths are checked, so a short result
  // leaves the remaining lines as they were.
  for (std::size_t k = 0; k < unsure.size() && k < again->size(); ++k)
    if ((*again)[k].second > texts[unsure[k]]->second) better.emplace_back(unsure[k], std::move((*again)[k]));
  return better;
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  // Binary mode hands the bytes on without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returned when detection finds no box, so the version names detection alone.
OcrResult empty_result() {
  OcrResult r;
  r.model_version = std::string(kVersionDetectionOnly);
  return r;
}

}  // namespace

// The caller holds engine_m_ and clears crop_memo_ itself. last_used is left as it is.
void OcrService::Engine::free_all() {
  detector.reset();
  recognizer.reset();
  korean_recognizer.reset();
  cyrillic_recognizer.reset();
  loaded_dir.reset();
}

OcrService::OcrService(std::optional<unsigned> cpu_threads) : cpu_threads_(cpu_threads) {
  engine_.last_used = Clock::now();
}

std::shared_ptr<OcrService> OcrService::create() { return std::make_shared<OcrService>(std::nullopt); }

// Up to 7 processors give 1 thread, 8 give 2, and 16 or more give 4.
unsigned OcrService::cpu_budget(unsigned processors) {
  if (processors <= 3) return 1;
  return std::min(processors / 4, 4U);
}

std::shared_ptr<OcrService> OcrService::with_cpu_threads() {
  return std::make_shared<OcrService>(cpu_budget(runtime::available_cores()));
}

void OcrService::ensure_idle_eviction(const std::shared_ptr<OcrService>& service) {
  // The exchange is atomic, so when several callers arrive together just one of them starts the
  // task.
  if (!service || service->eviction_started_.exchange(true)) return;
  runtime::Runtime* rt = host::global();
  if (rt == nullptr) {
    log::warn("[OCR] idle eviction not started: no task runtime");
    return;
  }
  // The task holds the service for the rest of the process.
  rt->spawn([service]() -> boost::asio::awaitable<void> {
    runtime::Interval every(kIdleCheck, runtime::MissedTicks::Skip, runtime::FirstTick::Immediate);
    for (;;) {
      co_await every.tick();
      service->evict_if_idle(Clock::now());
    }
  }).detach();
}

bool OcrService::evict_if_idle(Clock::time_point now) {
  // An engine a read holds right now is not idle; the check never waits a read out on a worker.
  EngineLock lock(engine_m_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const bool loaded = engine_.detector && engine_.recognizer && engine_.loaded_dir;
  // Pinned models stay, and so does an engine idle for exactly kIdleLimit, since the comparison
  // needs more than that.
  if (!loaded || pins_.load() != 0 || now - engine_.last_used <= kIdleLimit) return false;
  engine_.free_all();
  // The memo is guarded by the engine lock as well, so it can go here together with the models.
  crop_memo_.clear();
  log::info("[OCR] Engine evicted after idle");
  return true;
}

// On success the engine lock has been released again, so callers that go on to use the engine lock
// it and call load_models once more.
std::expected<void, std::string> OcrService::ensure_loaded(const fs::path& model_dir) {
  {
    // A short look under the lock, released before the lane is requested, so the common case of
    // loaded models needs no lane.
    EngineLock lock(engine_m_);
    if (engine_.loaded_from(model_dir)) return {};
  }
  // A service with a CPU budget loads without taking the lane.
  if (cpu_threads_) {
    EngineLock lock(engine_m_);
    return load_models(model_dir);
  }
  // The lane comes first and the engine lock second. Taking them the other way round in one place
  // could deadlock with this one. On return the lock goes before the lane, in reverse order of
  // declaration.
  auto lane = acquire("ocr");
  EngineLock lock(engine_m_);
  return load_models(model_dir);
}

std::expected<void, std::string> OcrService::load_models(const fs::path& model_dir) {
  // The caller holds engine_m_. Another thread may have loaded the same directory while this one
  // waited for the lane or the lock, in which case nothing is left to do.
  if (engine_.loaded_from(model_dir)) return {};
  log::info("[OCR] Loading PP-OCRv6 from: {}", model_dir.string());
  // The bundle is verified before a profile or model in it is opened.
  if (auto ok = ocr_bundle::verify_v6_bundle(model_dir); !ok) return std::unexpected(ok.error().message);
  const fs::path set = model_dir / "v6-small";
  auto det_profile = profile::read_detection_profile(set / "det.yml");
  if (!det_profile) return std::unexpected(det_profile.error());
  auto detector = TextDetector::load(set / "det.onnx", *det_profile);
  if (!detector)
    return std::unexpected("OCR detection init failed at " + (set / "det.onnx").string() + ": " + detector.error());
  auto rec_profile = profile::read_recognition_profile(set / "rec.yml", kRecognitionModelName);
  if (!rec_profile) return std::unexpected(rec_profile.error());
  auto recognizer = TextRecognizer::load(set / "rec.onnx", *rec_profile);
  if (!recognizer) return std::unexpected(recognizer.error());
  // The engine changes only from here on, when both models have loaded, so a failure above leaves
  // the earlier models usable.
  engine_.detector.emplace(std::move(*detector));
  engine_.recognizer.emplace(std::move(*recognizer));
  // The Korean recogniser does not remember its directory, and korean_pass tests only whether one
  // is present. Dropping both secondary recognisers makes the next pass that needs one load it
  // afresh.
  engine_.korean_recognizer.reset();
  engine_.cyrillic_recognizer.reset();
  engine_.loaded_dir = model_dir;
  return {};
}

std::expected<void, std::string> OcrService::preload(const fs::path& model_dir) {
  if (auto ok = ensure_loaded(model_dir); !ok) return ok;
  EngineLock lock(engine_m_);
  // The models may have been evicted between the two locks, so they are checked again while this
  // one is held.
  if (auto ok = load_models(model_dir); !ok) return ok;
  // Restarts the idle time, so the eviction task does not free models that were just preloaded.
  engine_.last_used = Clock::now();
  return {};
}

std::expected<void, std::string> OcrService::warm_up(const OcrModelPaths& models) {
  // Declared first so that the thread limit covers loading as well as the trial recognition.
  const CpuBudgetScope budget(cpu_threads_);
  clear_cache();
  if (auto ok = ensure_loaded(models.model_dir); !ok) return ok;
  EngineLock lock(engine_m_);
  if (auto ok = load_models(models.model_dir); !ok) return ok;
  auto grey = RgbBitmap::create(320, 48);
  if (!grey) return std::unexpected(grey.error());
  // Fills the whole bitmap from its first row, 320 * 48 * 3 = 46080 bytes, which relies on rows
  // lying next to each other without padding.
  std::fill(grey->row(0), grey->row(0) + std::size_t{320} * 48 * 3, std::uint8_t{128});
  // The corners are those of the outermost pixels, hence 319 and 47 rather than 320 and 48.
  const std::vector<Quad> whole{Quad{{{0, 0}, {319, 0}, {319, 47}, {0, 47}}}};
  const auto crops = engine::crop_boxes(grey->view(), whole);
  const auto views = views_of(crops);
  // Only the main recogniser gets a trial run; the detector is loaded but not run. The text is
  // discarded and just a failure is reported.
  if (auto texts = engine_.recognizer->recognize_texts(views); !texts) return std::unexpected(texts.error());
  engine_.last_used = Clock::now();
  return {};
}

// Waits for a running read, which holds the same lock.
bool OcrService::is_loaded() {
  EngineLock lock(engine_m_);
  return engine_.detector.has_value();
}

std::optional<fs::path> OcrService::loaded_dir() {
  EngineLock lock(engine_m_);
  return engine_.loaded_dir;
}

void OcrService::unpin() {
  std::uint32_t held = pins_.load();
  // A failed exchange reloads `held`, so the loop retries with the current count. Stopping at 0
  // keeps a surplus unpin from wrapping the count round to a huge value that would block eviction.
  while (held > 0 && !pins_.compare_exchange_weak(held, held - 1)) {
  }
}

OcrService::Clock::time_point OcrService::last_used() {
  EngineLock lock(engine_m_);
  return engine_.last_used;
}

std::pair<bool, bool> OcrService::secondary_loaded() {
  EngineLock lock(engine_m_);
  return {engine_.korean_recognizer.has_value(), engine_.cyrillic_recognizer.has_value()};
}

bool OcrService::unload_for_asr_rebuild() {
  EngineLock lock(engine_m_, std::defer_lock);
  if (!lock.try_lock_for(kUnloadWait)) {
    log::warn("[OCR] busy; models kept through the speech-recognition rebuild");
    return false;
  }
  // The main recogniser needs no test of its own, because load_models sets it together with the
  // detector. False tells the caller that nothing was freed.
  if (!engine_.detector && !engine_.korean_recognizer && !engine_.cyrillic_recognizer) return false;
  engine_.free_all();
  crop_memo_.clear();
  return true;
}

// Takes cache_m_ itself, so recognize calls it after its own cache lock has gone out of scope.
void OcrService::clear_cache() {
  std::lock_guard lock(cache_m_);
  cache_.clear();
}

std::uint64_t OcrService::deferred_lines() {
  std::lock_guard lock(cache_m_);
  return cache_.deferred;
}

std::expected<OcrResult, std::string> OcrService::recognize_encoded(std::span<const std::uint8_t> bytes,
                                                                    const std::optional<OcrModelPaths>& models) {
  auto image = decode_image(bytes);
  if (!image) return std::unexpected("Image decode: " + image.error());
  // Passing false for `continuous` keeps a single image away from the line cache, the crop memo
  // and the passes' learned keys.
  return recognize(image->view(), models, false);
}

std::expected<OcrResult, std::string> OcrService::recognize(const RgbView& image,
                                                            const std::optional<OcrModelPaths>& models,
                                                            bool continuous) {
  // Missing models and a bad view are turned down before time is spent on loading.
  if (!models) return std::unexpected(std::string(kModelsNotFound));
  if (auto ok = check_view(image); !ok) return std::unexpected(ok.error());
  if (auto ok = ensure_loaded(models->model_dir); !ok) return std::unexpected(ok.error());

  EngineLock lock(engine_m_);
  // Idle time counts from the start of the read. That is enough, as evict_if_idle gives up while
  // the lock is held.
  engine_.last_used = Clock::now();
  // The engine may have been evicted or switched to another directory since ensure_loaded let go
  // of the lock. When it still matches, this returns at once.
  if (auto ok = load_models(models->model_dir); !ok) return std::unexpected(ok.error());
  const Clock::time_point t0 = Clock::now();

  // Stays empty when there is nothing to reuse, and that is what sends the read through the
  // detector.
  std::optional<std::vector<Quad>> boxes;
  if (continuous) {
    std::lock_guard cache(cache_m_);
    boxes = cache_.reusable_boxes(image, t0);
  }
  const bool detected = !boxes;
  if (detected) {
    auto found = engine_.detector->detect(image);
    if (!found) return std::unexpected(found.error());
    boxes = std::move(*found);
  }
  if (boxes->empty()) {
    // An empty screen drops the cached lines, so a later frame does not reuse texts from before
    // it.
    if (continuous) clear_cache();
    log::info("[OCR] No text regions detected ({}ms)", ms_since(t0));
    return empty_result();
  }

  std::vector<RgbBitmap> crops;
  std::vector<LineThumbnail> thumbnails;
  // cut_continuous may rewrite entries of `boxes` to the moved boxes of the memo, so everything
  // after it must use the boxes as they are then.
  if (continuous)
    cut_continuous(image, *boxes, crops, thumbnails);
  else
    crops = engine::crop_boxes(image, *boxes, engine::kCropMargin, engine::typical_line_thickness(*boxes));
  // These views and the later passes refer to `crops`, which must not change for the rest of the
  // read.
  const std::vector<RgbView> crop_views = views_of(crops);
  std::vector<std::optional<TextScore>> texts;
  std::vector<std::size_t> recognised;
  std::uint64_t reused = 0, deferred = 0;
  if (continuous) {
    std::lock_guard cache(cache_m_);
    TextRecognizer& main = *engine_.recognizer;
    // cache_m_ stays locked while the callback recognises, so the callback must not take it. The
    // image is passed only when the detector ran; reused boxes come with a null pointer.
    auto read = cache_.read_lines(*boxes, crop_views, detected ? &image : nullptr, t0, BatchSettings{},
                                  [&](std::span<const std::size_t> indices) {
                                    return main.recognize_texts(views_of(crops, indices));
                                  },
                                  thumbnails);
    if (!read) return std::unexpected(read.error());
    texts = std::move(read->results);
    // The second look and both passes work only on these indices, so lines taken from the cache
    // are not examined again.
    recognised = std::move(read->read_indices);
    reused = read->reused;
    deferred = read->deferred;
  } else {
    auto all = engine_.recognizer->recognize_texts(crop_views);
    if (!all) return std::unexpected(all.error());
    for (auto& t : *all) texts.emplace_back(std::move(t));
    // A one-off read has recognised every line, so all indices go in.
    for (std::size_t i = 0; i < texts.size(); ++i) recognised.push_back(i);
  }
  // Gives each box exactly one slot, empty where no text came back, so the loops below can index
  // `texts` by box.
  texts.resize(boxes->size());
  // Puts replaced texts in place, and into the line cache for a continuous read.
  const auto replace_texts = [&](const std::vector<Replacement>& replaced) {
    if (replaced.empty()) return;
    if (continuous) {
      std::vector<std::size_t> indices;
      std::vector<TextScore> values;
      for (const auto& [i, t] : replaced) {
        indices.push_back(i);
        values.push_back(t);
      }
      // Taken here, so this must run outside the cache lock above. Storing the better text lets a
      // later frame reuse it instead of the first reading.
      std::lock_guard cache(cache_m_);
      cache_.store_texts(indices, values);
    }
    for (const auto& [i, t] : replaced) texts[i] = t;
  };
  // Done before `lines` is built, so the passes judge the improved texts and confidences.
  replace_texts(second_look(*engine_.recognizer, image, *boxes, recognised, texts));

  std::string model_version(kVersionMain);
  if (models->korean_dir || models->cyrillic_dir) {
    std::vector<PassLine> lines;
    lines.reserve(crops.size());
    for (std::size_t i = 0; i < crops.size(); ++i) lines.push_back({texts[i], crops[i].width(), crops[i].height()});
    // Updates `lines` along with `texts`, so that the Cyrillic pass sees what the Korean pass
    // changed.
    auto apply = [&](const std::vector<Replacement>& replaced) {
      replace_texts(replaced);
      for (const auto& [i, t] : replaced) lines[i].text = t;
    };
    // Called even when only a Cyrillic pack is present. has_model is false then and the pass ends
    // before calling the reader, so the empty korean_dir is not dereferenced.
    const auto korean = passes_.korean(lines, recognised, continuous, models->korean_dir.has_value(),
                                       [&](std::span<const std::size_t> indices) {
                                         return korean_pass(lock, *models->korean_dir, crops, indices);
                                       });
    apply(korean);
    if (!korean.empty()) model_version = std::string(kVersionKorean);
    if (models->cyrillic_dir) {
      const auto cyrillic = passes_.cyrillic(lines, recognised, korean, continuous,
                                             [&](std::span<const std::size_t> indices) {
                                               return cyrillic_pass(lock, *models->cyrillic_dir, crops, indices);
                                             });
      apply(cyrillic);
      // The version names the passes that replaced something, not those that ran: a Cyrillic
      // replacement alone gives kVersionCyrillic, one in each pass gives kVersionBoth.
      if (!cyrillic.empty()) model_version = std::string(korean.empty() ? kVersionCyrillic : kVersionBoth);
    }
  }

  // A box without a text, such as a deferred line, is left out together with its slot, so the two
  // lists stay parallel.
  std::vector<Quad> kept_boxes;
  std::vector<std::pair<std::string, float>> kept_texts;
  for (std::size_t i = 0; i < boxes->size(); ++i)
    if (texts[i]) {
      kept_boxes.push_back((*boxes)[i]);
      kept_texts.push_back(std::move(*texts[i]));
    }
  // Assembly uses only local data, so another read can have the engine meanwhile.
  lock.unlock();

  AssembledText assembled = engine::assemble_lines(kept_boxes, kept_texts);
  log::info("[OCR] PaddleOCR ({}): {} regions ({}, {} reused, {} deferred) -> {} lines, {}ms", model_version,
            boxes->size(), detected ? "detected" : "boxes reused", reused, deferred, assembled.lines.size(),
            ms_since(t0));
  OcrResult result;
  result.lines = std::move(assembled.lines);
  result.text = std::move(assembled.text);
  result.avg_confidence = assembled.confidence;
  result.model_version = std::move(model_version);
  return result;
}

namespace {

// The pixels a cut of `quad` may read: its bounding box grown by 2 (bilinear neighbours), cut
// to the image. False for a quad with a non-finite corner.
bool source_rect(const RgbView& image, const Quad& quad, std::uint32_t& x0, std::uint32_t& y0, std::uint32_t& x1,
                 std::uint32_t& y1) {
  float min_x = quad[0].x, max_x = quad[0].x, min_y = quad[0].y, max_y = quad[0].y;
  for (const Point& p : quad) {
    // Checked before the conversion below, because casting a NaN to an integer is undefined.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  auto clamp_to = [](float v, std::size_t limit) {
    // A box wholly outside the image is clamped to an empty rectangle.
    return static_cast<std::uint32_t>(std::clamp(v, 0.0F, static_cast<float>(limit)));
  };
  x0 = clamp_to(std::floor(min_x) - 2, image.width);
  y0 = clamp_to(std::floor(min_y) - 2, image.height);
  // The upper edge is exclusive, hence 3 rather than 2: corners from x = 10.4 to 20.2 give [8,
  // 24), which is pixels 8 to 23.
  x1 = clamp_to(std::ceil(max_x) + 3, image.width);
  y1 = clamp_to(std::ceil(max_y) + 3, image.height);
  return true;
}

// A rectangle of image pixels, [x0, x1) x [y0, y1).
struct PixelRect {
  // Signed, since a rectangle moved by a negative shift can start left of or above the image.
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool inside(const PixelRect& o) const { return x0 >= o.x0 && y0 >= o.y0 && x1 <= o.x1 && y1 <= o.y1; }
  bool operator==(const PixelRect&) const = default;
};

// Whether the pixels of `image` inside `r` equal those that `kept` (the pixels of `area`, row by row)
// holds at `r` moved back by (dx, dy). False when `r` moved back leaves `area`.
bool same_pixels(const RgbView& image, const PixelRect& r, const PixelRect& area, const std::vector<std::uint8_t>& kept,
                 std::int64_t dx, std::int64_t dy) {
  // A row that moved down by one has dy = 1, so image row 50 is compared with kept row 49.
  const PixelRect back{r.x0 - dx, r.y0 - dy, r.x1 - dx, r.y1 - dy};
  // These bounds come before the pointer arithmetic below, which relies on them. An empty
  // rectangle counts as different, so it cannot match by having nothing to compare.
  if (!back.inside(area) || r.x0 < 0 || r.y0 < 0 || r.x1 > static_cast<std::int64_t>(image.width) ||
      r.y1 > static_cast<std::int64_t>(image.height) || r.x1 <= r.x0 || r.y1 <= r.y0)
    return false;
  const auto area_row = static_cast<std::size_t>(area.x1 - area.x0) * 3;
  // A memo without kept pixels, or one whose size does not fit its area, is no match.
  if (kept.size() != area_row * static_cast<std::size_t>(area.y1 - area.y0)) return false;
  const auto bytes = static_cast<std::size_t>(r.x1 - r.x0) * 3;
  for (std::int64_t y = r.y0; y < r.y1; ++y) {
    // Image rows are image.width * 3 bytes apart, while kept rows are as wide as `area`.
    const std::uint8_t* now = image.pixels + (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(r.x0)) * 3;
    const std::uint8_t* then = kept.data() + static_cast<std::size_t>(y - dy - area.y0) * area_row +
                               static_cast<std::size_t>(back.x0 - area.x0) * 3;
    if (std::memcmp(now, then, bytes) != 0) return false;
  }
  return true;
}

// How far a row may have moved since the last read and still be taken from the memo: a chat that
// scrolls smoothly, or a capture rectangle that moved, shifts every row by a pixel or two.
constexpr int kMaxRowShift = 2;
// The memo keeps the pixels around a box too, this far on every side, so that a row whose box the
// detector draws a little differently after it moved can be checked pixel for pixel.
constexpr int kMemoBorder = 16;

Quad shifted(const Quad& q, int dx, int dy) {
  Quad out = q;
  for (Point& p : out) {
    p.x += static_cast<float>(dx);
    p.y += static_cast<float>(dy);
  }
  return out;
}

// Whether every corner of `a` lies within `limit` pixels of the same corner of `b`.
bool near_quad(const Quad& a, const Quad& b, float limit) {
  // The condition is negated so that a NaN coordinate counts as not near.
  for (std::size_t k = 0; k < 4; ++k)
    if (!(std::abs(a[k].x - b[k].x) <= limit && std::abs(a[k].y - b[k].y) <= limit)) return false;
  return true;
}

PixelRect rect_of(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  return {x0, y0, x1, y1};
}

}  // namespace

void OcrService::cut_continuous(const RgbView& image, std::vector<Quad>& boxes, std::vector<RgbBitmap>& crops,
                                std::vector<LineThumbnail>& thumbnails) {
  // The engine lock must be held, since crop_memo_ is read and replaced here. `next` collects one
  // entry per box in box order and becomes the memo for the coming frame.
  std::vector<CropMemo> next;
  next.reserve(boxes.size());
  // An entry serves at most one box, because its crop is moved out when it is used.
  std::vector<bool> taken(crop_memo_.size(), false);
  // Each new cut is measured against the lines of this frame; a kept crop keeps the cut it had.
  const std::optional<float> typical = engine::typical_line_thickness(boxes);
  // The memo entry whose row, moved by (dx, dy) with |dx|, |dy| <= kMaxRowShift, is what the image
  // shows now: every pixel under the detected box and under the moved entry's box equals the pixel
  // the memo kept at that place before the move. Its crop and thumbnail are then exactly what a cut of
  // the moved box gives, and the box becomes the moved box. Entry `first` is tried first.
  auto moved_entry = [&](const Quad& box, const PixelRect& cut, std::size_t first, int& dx,
                         int& dy) -> std::optional<std::size_t> {
    // 2 + 16 = 18 pixels: a corner may differ by the row's own shift plus the border kept around
    // the box.
    constexpr auto limit = static_cast<float>(kMaxRowShift + kMemoBorder);
    for (std::size_t n = 0; n < crop_memo_.size(); ++n) {
      // Visits each entry once, starting with `first`: for first = 3 of 5 the order is 3, 0, 1, 2,
      // 4. When there are more boxes than entries, the last entry is tried first instead.
      const std::size_t j = n == 0 ? std::min(first, crop_memo_.size() - 1) : (n <= first ? n - 1 : n);
      const CropMemo& m = crop_memo_[j];
      // Cheap tests first, so the 25 shifts and their pixel comparisons run only for entries close
      // to the box. Entries made from a non-finite box have no kept pixels and drop out here.
      if (taken[j] || m.source.empty() || !near_quad(box, m.quad, limit)) continue;
      const PixelRect area{m.ax0, m.ay0, m.ax1, m.ay1};
      for (int y = -kMaxRowShift; y <= kMaxRowShift; ++y)
        for (int x = -kMaxRowShift; x <= kMaxRowShift; ++x) {
          if (x == 0 && y == 0 && std::memcmp(&m.quad, &box, sizeof(Quad)) == 0) continue;
          const PixelRect old{m.x0 + x, m.y0 + y, m.x1 + x, m.y1 + y};
          // The moved box must read the moved pixels, none cut off or added by the image's edge.
          std::uint32_t sx0 = 0, sy0 = 0, sx1 = 0, sy1 = 0;
          if (!source_rect(image, shifted(m.quad, x, y), sx0, sy0, sx1, sy1)) continue;
          // Near an edge the clamping changes the rectangle: one starting at x0 = 0 and moved
          // right by 1 should start at 1, but source_rect may still give 0. Such an entry is
          // refused, because a fresh cut would read other pixels.
          if (rect_of(sx0, sy0, sx1, sy1) != old) continue;
          // Covers both rectangles, so that neither a letter the detector has newly included nor
          // one it has left out goes unnoticed. It can reach past the old cut, which is what the
          // kept border is for.
          const PixelRect both{std::min(old.x0, cut.x0), std::min(old.y0, cut.y0), std::max(old.x1, cut.x1),
                               std::max(old.y1, cut.y1)};
          if (!same_pixels(image, both, area, m.source, x, y)) continue;
          dx = x;
          dy = y;
          return j;
        }
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    CropMemo memo;
    memo.quad = boxes[i];
    const bool finite = source_rect(image, boxes[i], memo.x0, memo.y0, memo.x1, memo.y1);
    const PixelRect cut = rect_of(memo.x0, memo.y0, memo.x1, memo.y1);
    // The cheapest case, a line that has not changed: same position in the list, a quad equal bit
    // for bit, and equal pixels. The rectangles are compared as well, since a different image size
    // can clamp the same quad differently.
    const bool kept = finite && i < crop_memo_.size() && !taken[i] &&
                      std::memcmp(&crop_memo_[i].quad, &boxes[i], sizeof(Quad)) == 0 &&
                      crop_memo_[i].x0 == memo.x0 && crop_memo_[i].y0 == memo.y0 && crop_memo_[i].x1 == memo.x1 &&
                      crop_memo_[i].y1 == memo.y1 &&
                      same_pixels(image, cut,
                                  PixelRect{crop_memo_[i].ax0, crop_memo_[i].ay0, crop_memo_[i].ax1, crop_memo_[i].ay1},
                                  crop_memo_[i].source, 0, 0);
    int dx = 0, dy = 0;
    // The search runs only when the direct comparison failed, and not for a non-finite box, which
    // has no rectangle to compare.
    const std::optional<std::size_t> moved = kept || !finite ? std::nullopt : moved_entry(boxes[i], cut, i, dx, dy);
    if (kept) {
      taken[i] = true;
      // Takes the whole entry, replacing the quad and rectangle just filled in, which are equal.
      memo = std::move(crop_memo_[i]);
    } else if (moved) {
      // The kept pixels stay those of the last cut; the moved rectangles say where they are now.
      taken[*moved] = true;
      memo = std::move(crop_memo_[*moved]);
      memo.quad = shifted(memo.quad, dx, dy);
      // The cut's rectangle stays inside the image (checked); the kept area may reach past its edge.
      const auto move = [](std::uint32_t& v, int by) { v = static_cast<std::uint32_t>(std::int64_t{v} + by); };
      move(memo.x0, dx), move(memo.x1, dx), move(memo.y0, dy), move(memo.y1, dy);
      memo.ax0 += dx, memo.ax1 += dx, memo.ay0 += dy, memo.ay1 += dy;
      // Hands the moved box back to the caller, so that box and crop describe the same cut.
      boxes[i] = memo.quad;
    } else {
      // One box goes in, so the front of the result is its crop.
      memo.crop = std::move(engine::crop_boxes(image, {boxes[i]}, engine::kCropMargin, typical).front());
      memo.thumbnail = incremental::line_thumbnail(memo.crop.view());
      // For a non-finite box the crop is still made, but without kept pixels, so later frames cut
      // it anew.
      if (finite) {
        const auto clamp_to = [](std::int64_t v, std::size_t limit) {
          return std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(limit));
        };
        // A cut over columns [8, 24) keeps [0, 40): 8 - 16 is clamped to 0, and 24 + 16 = 40 if
        // the image is that wide.
        memo.ax0 = clamp_to(std::int64_t{memo.x0} - kMemoBorder, image.width);
        memo.ay0 = clamp_to(std::int64_t{memo.y0} - kMemoBorder, image.height);
        memo.ax1 = clamp_to(std::int64_t{memo.x1} + kMemoBorder, image.width);
        memo.ay1 = clamp_to(std::int64_t{memo.y1} + kMemoBorder, image.height);
        const auto row = static_cast<std::size_t>(memo.ax1 - memo.ax0) * 3;
        memo.source.resize(row * static_cast<std::size_t>(memo.ay1 - memo.ay0));
        // Row by row, because the image's rows are longer than the kept ones unless the area spans
        // the full width.
        for (std::int64_t y = memo.ay0; y < memo.ay1; ++y)
          std::memcpy(memo.source.data() + static_cast<std::size_t>(y - memo.ay0) * row,
                      image.pixels + (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(memo.ax0)) * 3,
                      row);
      }
    }
    next.push_back(std::move(memo));
  }
  crops.clear();
  thumbnails.clear();
  crops.reserve(next.size());
  thumbnails.reserve(next.size());
  for (const CropMemo& m : next) {
    // The caller gets copies, since the memo needs its own crops for the next frame. A copy that
    // fails becomes an empty bitmap, so `crops` still has one entry per box.
    crops.push_back(RgbBitmap::copy_of(m.crop.view()).value_or(RgbBitmap{}));
    thumbnails.push_back(m.thumbnail);
  }
  // Entries no box claimed disappear here, so the memo holds no more rows than the latest frame
  // had boxes.
  crop_memo_ = std::move(next);
}

std::expected<std::vector<std::optional<TextScore>>, std::string> OcrService::korean_pass(
    EngineLock& lock, const fs::path& korean_dir, std::span<const RgbBitmap> crops,
    std::span<const std::size_t> indices) {
  if (!engine_.korean_recognizer) {
    // Released first because ensure_loaded takes the lane and then this lock; waiting for the lane
    // with the lock held could deadlock with it.
    lock.unlock();
    auto lane = acquire("ocr");
    lock.lock();
    // Another read may have loaded the model while the lock was free.
    if (!engine_.korean_recognizer) {
      const auto model = catalog::korean_rec_model(korean_dir);
      if (!model) return std::unexpected(std::string("Korean recognition model missing"));
      auto loaded = TextRecognizer::load_with_dictionary_file(*model, korean_dir / "korean_dict.txt");
      if (!loaded) return std::unexpected(loaded.error());
      engine_.korean_recognizer.emplace(std::move(*loaded));
    }
  }
  // The main recogniser could have been evicted in that same gap, and both it and the Korean one
  // are needed below.
  if (!engine_.recognizer) return std::unexpected(std::string("PP-OCRv6 not loaded"));
  const std::vector<RgbView> views = views_of(crops, indices);
  // Both recognisers read the same views, so their results for crop k can be combined at index k.
  auto korean = engine_.korean_recognizer->recognize(views);
  if (!korean) return std::unexpected(korean.error());
  auto main = engine_.recognizer->recognize(views);
  if (!main) return std::unexpected(main.error());

  // The pieces of every crop that the composition wants read again, in one call.
  std::vector<std::vector<std::pair<float, float>>> plans(views.size());
  std::vector<RgbBitmap> pieces;
  for (std::size_t k = 0; k < views.size(); ++k) {
    const auto w = static_cast<std::uint32_t>(views[k].width), h = static_cast<std::uint32_t>(views[k].height);
    if (w == 0 || h == 0) continue;  // crops are never empty; nothing to plan on one that is
    plans[k] = hangul::plan_rereads((*main)[k], (*korean)[k], hangul::aspect_of(w, h));
    for (const auto& [start, end] : plans[k]) {
      // The plan gives fractions of the crop's width, turned here into whole pixel columns. The
      // piece keeps the crop's full height.
      const auto [x0, x1] = service::piece_columns(start, end, w);
      pieces.push_back(cut(views[k], x0, 0, x1 - x0, h));
    }
  }
  std::vector<RecognizedText> piece_texts;
  if (!pieces.empty()) {
    // The pieces go to the main recogniser, not the Korean one.
    auto read = engine_.recognizer->recognize(pieces);
    if (!read) return std::unexpected(read.error());
    piece_texts = std::move(*read);
  }
  std::vector<std::optional<TextScore>> out;
  std::size_t next_piece = 0;
  for (std::size_t k = 0; k < views.size(); ++k) {
    const auto w = static_cast<std::uint32_t>(views[k].width), h = static_cast<std::uint32_t>(views[k].height);
    // The pieces lie one after another in crop order, and next_piece marks where those of crop k
    // begin. Plans of 2, 0 and 1 pieces give the ranges [0, 2), [2, 2) and [2, 3), so a crop
    // without a plan gets an empty list.
    const std::vector<RecognizedText> own(piece_texts.begin() + long(next_piece),
                                          piece_texts.begin() + long(next_piece + plans[k].size()));
    next_piece += plans[k].size();
    const auto composed = hangul::compose_line((*main)[k], (*korean)[k], own, hangul::aspect_of(w, h));
    // An empty entry says that the composition gave no text; SecondaryPasses::korean then learns
    // the line's key.
    out.push_back(composed ? std::optional<TextScore>(TextScore{composed->text, composed->confidence})
                           : std::nullopt);
  }
  return out;
}

std::expected<std::vector<std::optional<TextScore>>, std::string> OcrService::cyrillic_pass(
    EngineLock& lock, const fs::path& pack_dir, std::span<const RgbBitmap> crops,
    std::span<const std::size_t> indices) {
  // The recogniser is stored with its directory, so a read that names another pack loads that one
  // instead.
  if (!(engine_.cyrillic_recognizer && engine_.cyrillic_recognizer->first == pack_dir)) {
    // The same order as in korean_pass: give up the engine lock, take the lane, lock again and
    // repeat the test.
    lock.unlock();
    auto lane = acquire("ocr");
    lock.lock();
    if (!(engine_.cyrillic_recognizer && engine_.cyrillic_recognizer->first == pack_dir)) {
      // The pack is verified before its files are read.
      if (auto ok = ocr_bundle::verify_cyrillic_pack(pack_dir); !ok) return std::unexpected(ok.error().message);
      auto yml = read_text_file(pack_dir / "rec.yml");
      if (!yml) return std::unexpected(yml.error());
      auto loaded = TextRecognizer::load_cyrillic(pack_dir / "rec.onnx", *yml);
      if (!loaded) return std::unexpected(loaded.error());
      log::info("[OCR] Cyrillic pack loaded");
      // Replaces the recogniser of an earlier pack only after the new one has loaded, so a failure
      // above leaves the old one in place.
      engine_.cyrillic_recognizer.emplace(pack_dir, std::move(*loaded));
    }
  }
  // The recogniser was found or set under the lock that is still held, so it cannot have been
  // evicted by now. The main recogniser is not used here.
  auto read = engine_.cyrillic_recognizer->second.recognize_texts(views_of(crops, indices));
  if (!read) return std::unexpected(read.error());
  std::vector<std::optional<TextScore>> out;
  out.reserve(read->size());
  // Every reading is passed on as it is; whether it is Cyrillic enough is decided in
  // SecondaryPasses::cyrillic.
  for (auto& t : *read) out.emplace_back(std::move(t));
  return out;
}

}  // namespace kavrel::ocr
