#include "client/screen_capture/ocr_samples.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "client/screen_capture/geometry.h"
#include "client/screen_capture/registry.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "platform/screen/screen.h"

namespace kavrel::client::screen_capture::ocr_samples {

namespace {

using json::Value;
using ops::records::Timing;

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string session_id_of(const Value& args) {
  const Value* id = member(args, "session_id");
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

// A non-negative integer that fits in `Max`.
template <class T>
std::optional<T> read_unsigned(const Value* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
  const auto n = v->get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

// Reading errors are not logged: their text may quote what the engine read off the screen.
std::optional<std::vector<TrackedLine>> read_lines(const Value& args) {
  const Value* lines = member(args, "lines");
  if (!lines || !lines->is_array()) return std::nullopt;
  std::vector<TrackedLine> out;
  out.reserve(lines->size());
  for (const Value& line : *lines) {
    auto read = json::from_value<TrackedLine>(line);
    if (!read) return std::nullopt;
    out.push_back(std::move(*read));
  }
  return out;
}

std::optional<Timing> read_recognized(const Value& args) {
  const Value* r = member(args, "recognized");
  if (!r) return std::nullopt;
  auto read = json::from_value<Timing>(*r);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A missing, null or unreadable "foreground" is no window.
std::optional<SampleWindow> read_foreground(const Value& args) {
  const Value* f = member(args, "foreground");
  if (!f || f->is_null()) return std::nullopt;
  auto read = json::from_value<ForegroundWindow>(*f);
  if (!read) return std::nullopt;
  return SampleWindow::of(*read);
}

void spawn(const Context& ctx, std::function<void()> job) {
  if (ctx.spawn_blocking) ctx.spawn_blocking(std::move(job));
}

// What a run's sampling state still wants; the state is dropped when that is nothing.
struct Wants {
  bool region = false;
  bool thumbnail = false;
};
std::optional<Wants> wants(std::optional<OcrSampler>& sampling) {
  if (!sampling) return std::nullopt;
  const bool cap = sampling->under_daily_cap();
  Wants w{sampling->region_count <= OcrSampler::kMaxRegionCount && cap, !sampling->thumbnail_taken && cap};
  if (!w.region && !w.thumbnail) {
    sampling.reset();
    return std::nullopt;
  }
  return w;
}

}  // namespace

std::optional<RgbImage> read_pixels(const Value& args, std::span<const std::uint8_t> bytes) {
  const Value* format = member(args, "format");
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != "rgb8") return std::nullopt;
  auto width = read_unsigned<std::uint32_t>(member(args, "width"));
  auto height = read_unsigned<std::uint32_t>(member(args, "height"));
  if (!width || !height) return std::nullopt;
  std::uint64_t needed = 0;
  if (__builtin_mul_overflow(std::uint64_t{*width} * *height, std::uint64_t{3}, &needed)) return std::nullopt;
  if (bytes.size() < needed) return std::nullopt;
  return RgbImage{*width, *height, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

Value frame_interest(const Context& ctx, const Value& args) {
  Value out{{"frame", false}, {"thumbnail", false}, {"line_pixels", false}};
  if (!ctx.with_slot) return out;
  ctx.with_slot(session_id_of(args), [&](SlotView* slot) {
    if (!slot) return;
    out["line_pixels"] = slot->telemetry;
    if (auto w = wants(*slot->sampling)) {
      out["frame"] = w->region;
      out["thumbnail"] = w->thumbnail;
    }
  });
  return out;
}

std::optional<bool> wants_sample(const Context& ctx, const std::string& session_id) {
  std::optional<bool> out;
  if (!ctx.with_slot) return out;
  ctx.with_slot(session_id, [&](SlotView* slot) {
    if (!slot) return;
    if (auto w = wants(*slot->sampling)) out = w->region;
  });
  return out;
}

Value thumbnail_clip(const Context& ctx, const Value& args) {
  Value clip;
  if (ctx.with_slot)
    ctx.with_slot(session_id_of(args), [&](SlotView* slot) {
      if (!slot || !*slot->last_recognized || !*slot->sampling) return;
      OcrSampler& sampler = **slot->sampling;
      if (!sampler.wants_thumbnail()) return;
      const Timing& rec = **slot->last_recognized;
      auto job = sampler.thumbnail_job(true, read_foreground(args), rec.engine, rec.model_version);
      if (!job) return;
      clip = json::to_value(job->clip);
      *slot->pending_thumbnail = std::move(job);
    });
  return Value{{"clip", std::move(clip)}};
}

Value thumbnail(const Context& ctx, const Value& args, std::span<const std::uint8_t> bytes) {
  std::optional<ThumbnailJob> job;
  if (ctx.with_slot)
    ctx.with_slot(session_id_of(args), [&](SlotView* slot) {
      if (slot) job = std::exchange(*slot->pending_thumbnail, std::nullopt);
    });
  if (!job) return Value::object();
  auto image = read_pixels(args, bytes);
  if (!image) return Value::object();
  if (auto error = ThumbnailJob::run(std::move(*job), std::move(*image)))
    log::debug("[OCR-SAMPLES] window thumbnail skipped error={}", *error);
  return Value::object();
}

Value frame(const Context& ctx, const Value& args, std::span<const std::uint8_t> bytes) {
  if (!ctx.with_slot) return Value::object();
  ctx.with_slot(session_id_of(args), [&](SlotView* slot) {
    if (!slot || !*slot->sampling) return;
    OcrSampler& sampler = **slot->sampling;
    auto recognized = read_recognized(args);
    auto lines = read_lines(args);
    if (!recognized || !lines) {
      log::warn("[OCR-SAMPLES] unreadable frame hand-over");
      return;
    }
    auto trigger = sampler.region_trigger(*lines, recognized->engine == "windows");
    if (!trigger) return;
    auto job = sampler.region_job(*trigger, std::move(*lines), read_foreground(args), recognized->engine,
                                  recognized->model_version);
    if (!job) return;
    auto image = read_pixels(args, bytes);
    if (!image) {
      log::warn("[OCR-SAMPLES] unreadable frame pixels");
      return;
    }
    spawn(ctx, [job = std::move(*job), image = std::move(*image)]() mutable {
      region_sample_job(std::move(job), std::move(image));
    });
  });
  return Value::object();
}

Value sample(const Context& ctx, const Value& args) {
  auto seq = read_unsigned<std::uint64_t>(member(args, "seq"));
  if (!seq || !ctx.registry) return Value::object();
  const std::string session = session_id_of(args);
  std::optional<KeptFrame> kept = ctx.registry->take_kept(session, *seq);
  if (!kept) return Value::object();
  const std::optional<HostDisplay> display = ctx.registry->session_display(session);
  auto lines = read_lines(args);
  if (!lines) {
    log::warn("[OCR-SAMPLES] unreadable sample lines");
    return Value::object();
  }

  bool slot_found = false;
  bool pixels_taken = false;
  std::optional<ThumbnailJob> thumb;
  if (ctx.with_slot)
    ctx.with_slot(session, [&](SlotView* slot) {
      if (!slot || !*slot->sampling) return;
      slot_found = true;
      OcrSampler& sampler = **slot->sampling;
      std::string engine, model_version;
      if (*slot->last_recognized) {
        engine = (*slot->last_recognized)->engine;
        model_version = (*slot->last_recognized)->model_version;
      }
      std::optional<SampleWindow> window;
      if (kept->window) window = SampleWindow::of(*kept->window);
      if (!kept->pixels.empty()) {
        if (auto trigger = sampler.region_trigger(*lines, engine == "windows")) {
          if (auto job = sampler.region_job(*trigger, *lines, window, engine, model_version)) {
            spawn(ctx, [job = std::move(*job), pixels = std::move(kept->pixels), w = kept->rect.width,
                        h = kept->rect.height]() mutable {
              kept_region_sample_job(std::move(job), std::move(pixels), w, h);
            });
            pixels_taken = true;
          }
        }
      }
      thumb = sampler.thumbnail_job(!lines->empty(), window, engine, model_version);
    });
  if (!slot_found) return Value::object();
  // A buffer no job took is reused for the session's next capture.
  if (!pixels_taken && !kept->pixels.empty()) ctx.registry->give_back(session, std::move(kept->pixels));
  if (thumb && display) {
    std::vector<ScreenRect> own = ctx.exclusions ? ctx.exclusions() : std::vector<ScreenRect>{};
    spawn(ctx, [job = std::move(*thumb), bounds = display->bounds, own = std::move(own), screen = ctx.screen]() mutable {
      thumbnail_sample_job(std::move(job), bounds, std::move(own), std::move(screen));
    });
  }
  return Value::object();
}

// ---------------------------------------------------------------- jobs

void region_sample_job(RegionJob job, RgbImage image) {
  if (auto skipped = RegionJob::run(std::move(job), std::move(image)))
    log::debug("[OCR-SAMPLES] region sample skipped error={}", *skipped);
}

void kept_region_sample_job(RegionJob job, std::vector<std::uint8_t> bgra, std::uint32_t width,
                            std::uint32_t height) {
  auto rgb = frozen::bgra_to_rgb(width, height, bgra);
  bgra = {};
  if (!rgb) return;  // the kept pixels do not match their size
  region_sample_job(std::move(job), std::move(*rgb));
}

void thumbnail_sample_job(ThumbnailJob job, ScreenRect display, std::vector<ScreenRect> exclusions,
                          std::shared_ptr<platform::screen::ScreenHost> screen) {
  // A job that is not run still spent the run's thumbnail and its place of today's allowance.
  const ScreenRect clip = job.clip;
  if (!screen) {
    log::debug("[OCR-SAMPLES] window thumbnail not captured error=no screen to capture from");
    return;
  }
  if (!geometry::contains(display, clip)) {
    log::debug("[OCR-SAMPLES] window thumbnail not captured error=the window is not on the session's display");
    return;
  }
  platform::screen::Frame frame;
  if (auto captured = screen->capture(clip, platform::screen::PixelFormat::Rgb8, frame, exclusions); !captured) {
    log::debug("[OCR-SAMPLES] window thumbnail not captured error={}", captured.error().message);
    return;
  }
  RgbImage image{frame.area.width, frame.area.height, std::move(frame.pixels)};
  if (auto skipped = ThumbnailJob::run(std::move(job), std::move(image)))
    log::debug("[OCR-SAMPLES] window thumbnail skipped error={}", *skipped);
}

}  // namespace kavrel::client::screen_capture::ocr_samples
