#include "client/screen_capture/capture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "client/screen_capture/geometry.h"
#include "core/log/log.h"

namespace kavrel::client::screen_capture {

namespace {

using protocol::FrameMeta;
using protocol::Request;

constexpr std::int32_t kMaxMarginX = 12;
constexpr std::int32_t kMaxMarginY = 4;

void send_status(const SendReply& send, std::uint8_t status) { send(protocol::reply(status, std::nullopt, std::nullopt, false), {}); }

bool wants_rgb8_anywhere(const Request& r) { return std::ranges::find(r.formats, ops::FrameFormat::Rgb8) != r.formats.end(); }

// The union box of the rectangles (none for an empty list).
std::optional<ScreenRect> union_box(std::span<const ScreenRect> rects) {
  if (rects.empty()) return std::nullopt;
  std::int64_t l = rects[0].x, t = rects[0].y, r = l + rects[0].width, b = t + rects[0].height;
  for (const ScreenRect& x : rects) {
    l = std::min<std::int64_t>(l, x.x);
    t = std::min<std::int64_t>(t, x.y);
    r = std::max<std::int64_t>(r, std::int64_t{x.x} + x.width);
    b = std::max<std::int64_t>(b, std::int64_t{x.y} + x.height);
  }
  return ScreenRect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t), static_cast<std::uint32_t>(r - l),
                    static_cast<std::uint32_t>(b - t)};
}

// Whether the session's display still has the bounds recorded for it.
bool display_still_there(const HostDisplay& display, std::span<const ScreenRect> rects) {
  if (display.all_displays) return union_box(rects) == display.bounds;
  return std::ranges::find(rects, display.bounds) != rects.end();
}

// The area widened by the margin (each side; x at most 12, y at most 4) and clipped to the display.
ScreenRect widened(const ScreenRect& area, const protocol::Margin& margin, const ScreenRect& display) {
  const std::int64_t mx = std::clamp(margin.x, 0, kMaxMarginX);
  const std::int64_t my = std::clamp(margin.y, 0, kMaxMarginY);
  const std::int64_t l = std::max<std::int64_t>(std::int64_t{area.x} - mx, display.x);
  const std::int64_t t = std::max<std::int64_t>(std::int64_t{area.y} - my, display.y);
  const std::int64_t r = std::min<std::int64_t>(std::int64_t{area.x} + area.width + mx, std::int64_t{display.x} + display.width);
  const std::int64_t b = std::min<std::int64_t>(std::int64_t{area.y} + area.height + my, std::int64_t{display.y} + display.height);
  return ScreenRect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t), static_cast<std::uint32_t>(std::max<std::int64_t>(r - l, 0)),
                    static_cast<std::uint32_t>(std::max<std::int64_t>(b - t, 0))};
}

void to_rgb8(std::span<const std::uint8_t> bgra, std::vector<std::uint8_t>& out) {
  out.resize(bgra.size() / 4 * 3);
  for (std::size_t i = 0, o = 0; i + 4 <= bgra.size(); i += 4, o += 3) {
    out[o] = bgra[i + 2];
    out[o + 1] = bgra[i + 1];
    out[o + 2] = bgra[i];
  }
}

void answer_frozen(ScreenCapture& registry, const Request& r, const SendReply& send) {
  std::optional<RgbImage> cut;
  if (r.selection_id) {
    if (auto open = registry.open_frame(); open && open->selection_id == *r.selection_id && open->image) {
      if (auto c = frozen::crop(*open->image, open->display.bounds, r.area)) cut = std::move(*c);
    } else if (auto confirmed = registry.confirmed(*r.selection_id)) {
      if (auto c = frozen::crop(confirmed->crop, confirmed->area, r.area)) cut = std::move(*c);
    }
  }
  if (!cut) return send_status(send, protocol::kUnavailable);
  const bool rgb8 = wants_rgb8_anywhere(r);
  FrameMeta meta{r.area.x, r.area.y, cut->width, cut->height, std::uint64_t{cut->width} * (rgb8 ? 3 : 4), rgb8};
  if (rgb8) {
    send(protocol::reply(protocol::kOk, meta, std::nullopt, false), cut->pixels);
    return;
  }
  std::vector<std::uint8_t> bgra(std::size_t{cut->width} * cut->height * 4);
  for (std::size_t i = 0, o = 0; i + 3 <= cut->pixels.size(); i += 3, o += 4) {
    bgra[o] = cut->pixels[i + 2];
    bgra[o + 1] = cut->pixels[i + 1];
    bgra[o + 2] = cut->pixels[i];
    bgra[o + 3] = 255;
  }
  send(protocol::reply(protocol::kOk, meta, std::nullopt, false), bgra);
}

// The live answer under the session's lock; `send` is called once, before any kept buffer moves.
void answer_live(LiveSession& s, const std::string& session_id, const CaptureContext& context, const Request& r,
                 const SendReply& send) {
  const auto finish = [&](std::uint8_t status, const std::optional<FrameMeta>& meta,
                          const std::optional<WindowDescription>& window, bool keep,
                          std::span<const std::uint8_t> bytes) {
    if (status != s.last_status) {
      log::info("[SCREEN-CAPTURE] answering session={} status={}", session_id,
                protocol::reply(status, std::nullopt, std::nullopt, false)["status"].get<std::string>());
      s.last_status = status;
    }
    send(protocol::reply(status, meta, window, keep), bytes);
  };

  s.discard_kept();
  const std::vector<ScreenRect> rects = s.source->rects();
  const ScreenRect& bounds = s.display.bounds;
  if (!display_still_there(s.display, rects) || !geometry::contains(bounds, r.area))
    return finish(protocol::kGone, std::nullopt, std::nullopt, false, {});
  const ScreenRect rect = widened(r.area, r.margin, bounds);

  const std::vector<ScreenRect> own = context.exclusions ? context.exclusions() : std::vector<ScreenRect>{};
  if (geometry::fully_covered(r.area, own)) return finish(protocol::kOccluded, std::nullopt, std::nullopt, false, {});

  const std::uint8_t code = s.source->capture(rect, s.spare);
  const bool same_rect = s.last_frame && s.last_frame->rect == rect;
  if (code == kHidden || code == kHiddenToo) return finish(protocol::kOccluded, std::nullopt, std::nullopt, false, {});
  if (code == kNoNewFrame) {
    return finish(r.unchanged_ok && same_rect ? protocol::kUnchanged : protocol::kNoFrame, std::nullopt, std::nullopt,
                  false, {});
  }
  const std::size_t bytes = std::size_t{rect.width} * rect.height * 4;
  if (code != kCaptured || s.spare.size() != bytes)
    return finish(protocol::kUnavailable, std::nullopt, std::nullopt, false, {});

  geometry::mask(s.spare, std::size_t{rect.width} * 4, 4, rect, own);
  const std::uint64_t hash = frame_hash(s.spare);
  const bool unchanged = same_rect && s.last_frame->hash == hash;
  s.last_frame = FrameSignature{rect, hash};
  if (unchanged && r.unchanged_ok) return finish(protocol::kUnchanged, std::nullopt, std::nullopt, false, {});

  const bool rgb8 = !r.formats.empty() && r.formats.front() == ops::FrameFormat::Rgb8;
  if (rgb8) to_rgb8(s.spare, s.converted);
  const FrameMeta meta{rect.x, rect.y, rect.width, rect.height, std::uint64_t{rect.width} * (rgb8 ? 3 : 4), rgb8};
  std::optional<WindowDescription> window = s.source->window();
  std::optional<bool> sample;
  if (window && window->game && context.wants_sample) sample = context.wants_sample(session_id);
  finish(protocol::kOk, meta, window, sample.has_value(), rgb8 ? std::span<const std::uint8_t>(s.converted) : std::span<const std::uint8_t>(s.spare));
  if (sample) {
    KeptFrame kept{{}, window, r.seq, rect};
    if (*sample) kept.pixels = std::move(s.spare);
    s.kept = std::move(kept);
  }
}

}  // namespace

std::uint64_t frame_hash(std::span<const std::uint8_t> pixels) noexcept {
  // FNV-1a over 8-byte words, then the tail bytes.
  std::uint64_t h = 1469598103934665603ULL;
  std::size_t i = 0;
  for (; i + 8 <= pixels.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, pixels.data() + i, 8);
    h = (h ^ w) * 1099511628211ULL;
  }
  for (; i < pixels.size(); ++i) h = (h ^ pixels[i]) * 1099511628211ULL;
  return h ^ pixels.size();
}

void capture_for_engine(ScreenCapture& registry, const CaptureContext& context, const json::Value& args,
                        const SendReply& send) {
  auto request = protocol::read_request(args);
  if (!request) {
    log::warn("[SCREEN-CAPTURE] unreadable capture request: {}", request.error());
    return send_status(send, protocol::kUnavailable);
  }
  if (request->source == ops::CaptureSourceKind::Frozen) return answer_frozen(registry, *request, send);
  const std::string id = request->session_id.value_or(std::string());
  auto session = registry.session(id);
  if (!session) return send_status(send, protocol::kGone);
  std::lock_guard lock(session->m);
  answer_live(*session, id, context, *request, send);
}

}  // namespace kavrel::client::screen_capture
