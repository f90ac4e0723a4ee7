#include "engine/ocr/service/read_task.h"
#include "core/contract/events.h"

#include <bit>
#include <cmath>

#include <nlohmann/json.hpp>

#include "engine/host/host_hooks.h"

namespace kavrel::ocr {

QuadKey quad_key(const Quad& quad) {
  QuadKey key{};
  for (std::size_t i = 0; i < 4; ++i) {
    key[2 * i] = std::bit_cast<std::uint32_t>(quad[i].x);
    key[2 * i + 1] = std::bit_cast<std::uint32_t>(quad[i].y);
  }
  return key;
}

namespace service {
namespace {

constexpr double kMaxPreparedPixels = 12'000'000.0;

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void scale_boxes(OcrResult& result, float sx, float sy) {
  for (OcrLine& line : result.lines) {
    if (!line.bbox) continue;
    for (Point& p : *line.bbox) {
      p.x /= sx;
      p.y /= sy;
    }
  }
}

}  // namespace

std::optional<std::tuple<RgbBitmap, float, float>> prepare_image(const RgbView& image, float upscale, bool invert) {
  const float s = std::isfinite(upscale) ? std::clamp(upscale, 1.0F, 2.0F) : 1.0F;
  const std::uint64_t w = image.width, h = image.height;
  if ((s <= 1.0F && !invert) || w == 0 || h == 0) return std::nullopt;
  std::uint64_t W = w, H = h;
  if (s > 1.0F) {
    const double area = static_cast<double>(w) * static_cast<double>(h);
    const double g = std::max(std::min(static_cast<double>(s), std::sqrt(kMaxPreparedPixels / area)), 1.0);
    W = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(g * static_cast<double>(w))), w);
    H = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(g * static_cast<double>(h))), h);
    const double limit = std::max(area, kMaxPreparedPixels);
    while (static_cast<double>(W) * static_cast<double>(H) > limit && (W > w || H > h)) {
      if (W > w) --W;
      if (H > h) --H;
    }
  }
  std::expected<RgbBitmap, std::string> out =
      W * H == w * h ? RgbBitmap::copy_of(image)
                     : resize(image, static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H),
                              ResizeFilter::catmull_rom);
  if (!out) return std::nullopt;  // the service refuses the captured image with the same check
  if (invert)
    for (std::uint32_t y = 0; y < out->height(); ++y) {
      std::uint8_t* row = out->row(y);
      for (std::size_t i = 0; i < std::size_t{out->width()} * 3; ++i) row[i] = static_cast<std::uint8_t>(255 - row[i]);
    }
  const float sx = static_cast<float>(W) / static_cast<float>(w), sy = static_cast<float>(H) / static_cast<float>(h);
  return std::tuple<RgbBitmap, float, float>{std::move(*out), sx, sy};
}

OcrReadOutcome read_task(OcrReadRequest request) {
  OcrReadOutcome outcome;
  outcome.warm_up = request.warm_up;
  const RgbView frame = request.image ? request.image->view() : RgbView{};
  outcome.image_width = static_cast<float>(frame.width);

  auto finish = [&]() {
    if (request.deferred)
      outcome.deferred = *request.deferred;
    else if (request.service)
      outcome.deferred = request.service->deferred_lines();
    request.permits.reset();
    request.reader.reset();
    request.image.reset();
    request.service.reset();
    return std::move(outcome);
  };

  if (!request.reader && !request.service) {
    outcome.result = std::unexpected(std::string("OCR service missing"));
    return finish();
  }
  if (request.warm_up && request.models && request.service) {
    if (auto ok = request.service->warm_up(*request.models); !ok) {
      outcome.result = std::unexpected(ok.error());
      return finish();
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (request.reader) {
    outcome.result = request.reader->read(frame);
  } else {
    std::optional<engine::CpuOnlyScope> budget;
    if (const auto n = request.service->cpu_threads()) budget.emplace(static_cast<int>(*n));
    if (auto prepared = prepare_image(frame, request.upscale, request.invert)) {
      auto& [image, sx, sy] = *prepared;
      outcome.result = request.service->recognize(image.view(), request.models, true);
      if (outcome.result && !(sx == 1.0F && sy == 1.0F)) scale_boxes(*outcome.result, sx, sy);
    } else {
      outcome.result = request.service->recognize(frame, request.models, true);
    }
  }
  if (!outcome.result) return finish();
  outcome.elapsed_ms = whole_ms(std::chrono::steady_clock::now() - t0);

  if (request.want_line_pixels)
    for (const OcrLine& line : outcome.result->lines)
      if (line.bbox)
        if (auto m = line_pixels::measure_line(frame, *line.bbox)) outcome.line_pixels[quad_key(*line.bbox)] = *m;
  if (request.want_line_ink)
    for (const OcrLine& line : outcome.result->lines)
      if (line.bbox) {
        const LineInk ink = line_ink::measure_line(frame, *line.bbox);
        if (ink.head || ink.tail) outcome.line_ink[quad_key(*line.bbox)] = ink;
      }
  return finish();
}

runtime::JoinHandle<OcrReadOutcome> spawn_read_task(runtime::Runtime& rt, OcrReadRequest request) {
  return rt.spawn_blocking([request = std::move(request)]() mutable { return read_task(std::move(request)); });
}

void emit_ocr_status(const host::HostHooks* hooks, const std::optional<std::string>& request_id,
                     std::string_view phase) {
  if (hooks == nullptr) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["requestId"] = request_id ? nlohmann::json(*request_id) : nlohmann::json(nullptr);
  payload["phase"] = std::string(phase);
  hooks->emit_event(::kavrel::events::kOcrStatus, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ops::OpError image_path_error(const std::error_code& error) {
  return ops::OpError::invalid_args("image_path: cannot read (" + error.message() + ")");
}

}  // namespace service
}  // namespace kavrel::ocr
