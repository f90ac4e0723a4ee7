// The scripted screen of the tests.
#include "platform/screen/fake_screen.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kavrel::platform::screen {

FakeHost::FakeHost(std::uint32_t width, std::uint32_t height)
    : screen_{0, 0, width, height}, canvas_(std::size_t{width} * height * 3, 0) {}

std::expected<void, ScreenError> FakeHost::reachable() const {
  if (gone_) return std::unexpected(ScreenError{ScreenError::Kind::ServerUnavailable, "the X server went away"});
  return {};
}

std::expected<std::vector<Display>, ScreenError> FakeHost::displays() {
  std::lock_guard g(m_);
  if (auto ok = reachable(); !ok) return std::unexpected(ok.error());
  return displays_;
}

std::expected<std::unique_ptr<Subscription>, ScreenError> FakeHost::subscribe(ChangeCallback callback) {
  {
    std::lock_guard g(m_);
    if (auto ok = reachable(); !ok) return std::unexpected(ok.error());
  }
  return notices_->add(std::move(callback));
}

std::expected<void, ScreenError> FakeHost::capture(const Rect& area, PixelFormat format, Frame& into,
                                                   std::span<const Rect> masks) {
  into.pixels.clear();
  std::lock_guard g(m_);
  if (auto ok = reachable(); !ok) return std::unexpected(ok.error());
  if (auto bad = check_area(area, screen_, displays_)) return std::unexpected(*bad);
  if (fail_next_) {
    ScreenError error{ScreenError::Kind::Failed, *std::exchange(fail_next_, std::nullopt)};
    return std::unexpected(std::move(error));
  }
  captured_.push_back(area);
  const std::uint32_t bpp = format_bytes(format);
  into.area = area;
  into.format = format;
  into.stride = bpp * area.width;
  into.pixels.resize(std::size_t{into.stride} * area.height);
  for (std::uint32_t y = 0; y < area.height; ++y) {
    const std::uint8_t* src = canvas_.data() + ((static_cast<std::size_t>(area.y - screen_.y) + y) * screen_.width +
                                                static_cast<std::size_t>(area.x - screen_.x)) * 3;
    std::uint8_t* dst = into.pixels.data() + std::size_t{y} * into.stride;
    for (std::uint32_t x = 0; x < area.width; ++x, src += 3, dst += bpp) {
      if (format == PixelFormat::Rgb8) {
        std::memcpy(dst, src, 3);
      } else {
        dst[0] = src[2], dst[1] = src[1], dst[2] = src[0], dst[3] = 255;
      }
    }
  }
  mask_frame(into, masks);
  return {};
}

std::expected<std::optional<ForegroundWindow>, ScreenError> FakeHost::foreground() {
  std::lock_guard g(m_);
  if (auto ok = reachable(); !ok) return std::unexpected(ok.error());
  return foreground_;
}

std::expected<std::vector<Rect>, ScreenError> FakeHost::window_rects(std::span<const std::uint64_t> window_ids) {
  std::lock_guard g(m_);
  if (auto ok = reachable(); !ok) return std::unexpected(ok.error());
  std::vector<Rect> rects;
  for (auto id : window_ids)
    if (auto it = windows_.find(id); it != windows_.end()) rects.push_back(it->second);
  return rects;
}

void FakeHost::set_displays(std::vector<Display> displays) {
  {
    std::lock_guard g(m_);
    displays_ = displays;
  }
  notices_->deliver(DisplayChange{std::move(displays), false});
}

void FakeHost::fill(const Rect& rect, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  std::lock_guard g(m_);
  const std::int64_t l = std::max<std::int64_t>(rect.x, screen_.x), t = std::max<std::int64_t>(rect.y, screen_.y);
  const std::int64_t r = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, std::int64_t{screen_.x} + screen_.width);
  const std::int64_t b = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, std::int64_t{screen_.y} + screen_.height);
  for (std::int64_t y = t; y < b; ++y)
    for (std::int64_t x = l; x < r; ++x) {
      std::uint8_t* p = canvas_.data() + (static_cast<std::size_t>(y - screen_.y) * screen_.width +
                                          static_cast<std::size_t>(x - screen_.x)) * 3;
      p[0] = red, p[1] = green, p[2] = blue;
    }
}

void FakeHost::set_foreground(std::optional<ForegroundWindow> window) {
  std::lock_guard g(m_);
  foreground_ = std::move(window);
}

void FakeHost::set_window(std::uint64_t id, std::optional<Rect> rect) {
  std::lock_guard g(m_);
  if (rect) windows_[id] = *rect;
  else windows_.erase(id);
}

void FakeHost::set_server_gone(bool gone) {
  {
    std::lock_guard g(m_);
    if (gone_ == gone) return;
    gone_ = gone;
  }
  if (gone) notices_->deliver(DisplayChange{{}, true});
}

void FakeHost::fail_next_capture(std::string message) {
  std::lock_guard g(m_);
  fail_next_ = std::move(message);
}

std::vector<Rect> FakeHost::captured() const {
  std::lock_guard g(m_);
  return captured_;
}

}  // namespace kavrel::platform::screen
