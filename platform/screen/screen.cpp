// What every screen host shares: the pixel words, the area rule, masking and
// the host the application uses.
#include "platform/screen/screen.h"

#include "platform/screen/notices.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

namespace kavrel::platform::screen {

namespace {

std::mutex& chosen_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<ScreenHost>& chosen() {
  static std::shared_ptr<ScreenHost> host;
  return host;
}

std::string describe(const Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + " at " + std::to_string(r.x) + "," +
         std::to_string(r.y);
}

}  // namespace

std::string_view format_name(PixelFormat format) noexcept {
  return format == PixelFormat::Rgb8 ? "rgb8" : "bgra8";
}

std::uint32_t format_bytes(PixelFormat format) noexcept { return format == PixelFormat::Rgb8 ? 3 : 4; }

std::optional<ScreenError> check_area(const Rect& area, const Rect& screen, std::span<const Display> displays) {
  using Kind = ScreenError::Kind;
  if (area.width == 0 || area.height == 0)
    return ScreenError{Kind::AreaEmpty, "the capture area " + describe(area) + " is empty"};
  const std::int64_t left = area.x, top = area.y;
  const std::int64_t right = left + area.width, bottom = top + area.height;
  const bool touches = std::ranges::any_of(displays, [&](const Display& d) {
    const std::int64_t dl = d.bounds.x, dt = d.bounds.y;
    return left < dl + d.bounds.width && right > dl && top < dt + d.bounds.height && bottom > dt;
  });
  if (!touches)
    return ScreenError{Kind::AreaOffDisplays, "the capture area " + describe(area) + " lies on no display"};
  if (left < screen.x || top < screen.y || right > std::int64_t{screen.x} + screen.width ||
      bottom > std::int64_t{screen.y} + screen.height)
    return ScreenError{Kind::AreaBeyondScreen, "the capture area " + describe(area) +
                                                   " reaches beyond the screen (" + describe(screen) + ")"};
  return std::nullopt;
}

void mask_frame(Frame& frame, std::span<const Rect> masks) {
  const std::uint32_t bpp = format_bytes(frame.format);
  const std::int64_t fl = frame.area.x, ft = frame.area.y;
  const std::int64_t fr = fl + frame.area.width, fb = ft + frame.area.height;
  for (const Rect& m : masks) {
    const std::int64_t l = std::max<std::int64_t>(fl, m.x), t = std::max<std::int64_t>(ft, m.y);
    const std::int64_t r = std::min<std::int64_t>(fr, std::int64_t{m.x} + m.width);
    const std::int64_t b = std::min<std::int64_t>(fb, std::int64_t{m.y} + m.height);
    if (r <= l || b <= t) continue;
    for (std::int64_t y = t; y < b; ++y) {
      std::uint8_t* p = frame.pixels.data() + static_cast<std::size_t>(y - ft) * frame.stride +
                        static_cast<std::size_t>(l - fl) * bpp;
      for (std::int64_t x = l; x < r; ++x, p += bpp) p[0] = p[1] = p[2] = 0;
    }
  }
}

class Notices::Held final : public Subscription {
 public:
  Held(std::shared_ptr<Notices> notices, std::shared_ptr<Entry> entry)
      : notices_(std::move(notices)), entry_(std::move(entry)) {}
  ~Held() override { notices_->remove(entry_); }

 private:
  std::shared_ptr<Notices> notices_;
  std::shared_ptr<Entry> entry_;
};

std::unique_ptr<Subscription> Notices::add(ChangeCallback callback) {
  auto entry = std::make_shared<Entry>(Entry{std::move(callback)});
  {
    std::lock_guard g(m_);
    entries_.push_back(entry);
  }
  return std::make_unique<Held>(shared_from_this(), std::move(entry));
}

void Notices::remove(const std::shared_ptr<Entry>& entry) {
  std::unique_lock delivering(deliver_m_, std::defer_lock);
  if (delivering_.load() != std::this_thread::get_id()) delivering.lock();
  entry->alive = false;
  std::lock_guard g(m_);
  std::erase(entries_, entry);
}

void Notices::deliver(const DisplayChange& change) {
  std::lock_guard delivering(deliver_m_);
  delivering_ = std::this_thread::get_id();
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard g(m_);
    entries = entries_;
  }
  for (auto& e : entries)
    if (e->alive) e->callback(change);
  delivering_ = std::thread::id{};
}

std::shared_ptr<ScreenHost> default_host() {
  {
    std::lock_guard g(chosen_lock());
    if (chosen()) return chosen();
  }
  static const std::shared_ptr<ScreenHost> x11 = x11_host();
  return x11;
}

void set_default_host(std::shared_ptr<ScreenHost> host) {
  std::lock_guard g(chosen_lock());
  chosen() = std::move(host);
}

}  // namespace kavrel::platform::screen
