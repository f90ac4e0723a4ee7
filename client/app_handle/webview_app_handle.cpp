/*
 * Carries out window, event and delayed-work requests by passing them to the host and the runtime,
 * and reduces host errors to their message text. Showing, hiding, unminimizing, focusing and
 * webview rendering can be asked from another thread, where they are posted and the caller gets no
 * real outcome. Geometry, state queries and the remaining window changes refuse other threads
 * instead, because their answer must be ready on return. Callers deal in physical pixels while the
 * host deals in logical units, so window_scale supplies the factor for both directions.
 */
#include "client/app_handle/webview_app_handle.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/runtime/runtime.h"
#include "platform/shell/host.h"

namespace kavrel::client {

namespace {

std::expected<void, std::string> text_error(const platform::shell::Result<>& r) {
  if (r) return {};
  return std::unexpected(r.error().message);
}

// Returns wrap this in std::string, because a string_view does not convert implicitly to the error
// type.
constexpr std::string_view kWrongThread = "window queries belong to the main thread";

// Halves round away from zero: 101 at scale 1.5 is 151.5 and gives 152. The limits are applied
// before the cast, since casting an out-of-range double to an integer is undefined.
std::int32_t to_physical(int logical, double scale) {
  double v = std::round(static_cast<double>(logical) * scale);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// Zero and negative sizes give 0, which also keeps a negative double away from the unsigned cast.
std::uint32_t to_physical_size(int logical, double scale) {
  if (logical <= 0) return 0;
  double v = std::round(static_cast<double>(logical) * scale);
  return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// The scale must be above zero. With 1.5, physical 152 gives 101.33 and so 101, the value
// to_physical started from.
int to_logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

// Position and size are both multiplied by the display's own scale: 1920x1080 at 1.25 becomes
// 2400x1350. A scale that is not positive counts as 1, so the reported scale can be used as a
// divisor.
MonitorArea physical_area(const platform::shell::Monitor& m) {
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  return MonitorArea{{to_physical(m.position.x, s), to_physical(m.position.y, s)},
                     {to_physical_size(m.size.width, s), to_physical_size(m.size.height, s)},
                     s,
                     m.primary};
}

// Left and top edges are inside, right and bottom edges outside, so neighbours do not both claim a
// shared edge: with x 0 and width 1920, 1919 is in and 1920 is out. The cast to double matters for
// displays left of the origin, as int32 plus uint32 is computed unsigned and -1920 + 1000 would
// wrap to a huge number.
bool contains(const MonitorArea& m, double x, double y) {
  return x >= m.position.x && y >= m.position.y && x < static_cast<double>(m.position.x) + m.size.width &&
         y < static_cast<double>(m.position.y) + m.size.height;
}

}  // namespace

// The calling thread's id is stored as the main thread, and each later on_main() check compares
// against it.
WebviewAppHandle::WebviewAppHandle(platform::shell::Host& host, runtime::Runtime& runtime)
    : host_(host), runtime_(runtime), main_(std::this_thread::get_id()) {}

template <class F>
std::expected<void, std::string> WebviewAppHandle::on_main_thread(F op) {
  if (on_main()) return text_error(op());
  // The operation is moved into the posted closure because it runs after this call has returned.
  // Its result is dropped there, so a failure does not reach the caller.
  host_.post([op = std::move(op)]() mutable { (void)op(); });
  return {};
}

std::expected<void, std::string> WebviewAppHandle::emit_all(std::string_view name, std::string_view payload_json) {
  return text_error(host_.emit(name, payload_json));
}

std::expected<void, std::string> WebviewAppHandle::emit_to(std::string_view label, std::string_view name,
                                                  std::string_view payload_json) {
  return text_error(host_.emit_to(label, name, payload_json));
}

// A window counts as present when the host has a spec for its label, the same lookup page_path
// makes.
bool WebviewAppHandle::has_window(std::string_view label) { return host_.window_spec(label).has_value(); }

std::vector<std::string> WebviewAppHandle::window_labels() { return host_.window_labels(); }

std::expected<void, std::string> WebviewAppHandle::show_window(std::string_view label) {
  // The label is copied into a string because a posted lambda can outlive the text the caller's
  // view points to. The operations below do the same.
  return on_main_thread([this, l = std::string(label)] { return host_.show(l); });
}

std::expected<void, std::string> WebviewAppHandle::hide_window(std::string_view label) {
  return on_main_thread([this, l = std::string(label)] { return host_.hide(l); });
}

std::expected<void, std::string> WebviewAppHandle::unminimize_window(std::string_view label) {
  return on_main_thread([this, l = std::string(label)] { return host_.unminimize(l); });
}

std::expected<void, std::string> WebviewAppHandle::focus_window(std::string_view label) {
  return on_main_thread([this, l = std::string(label)] { return host_.focus(l); });
}

std::expected<bool, std::string> WebviewAppHandle::is_visible(std::string_view label) {
  // A query cannot be posted like the operations above, since its value has to be returned now.
  if (!on_main()) return std::unexpected("window queries belong to the main thread");
  auto r = host_.is_visible(label);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

std::expected<bool, std::string> WebviewAppHandle::is_minimized(std::string_view label) {
  if (!on_main()) return std::unexpected("window queries belong to the main thread");
  auto r = host_.is_minimized(label);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

std::expected<void, std::string> WebviewAppHandle::set_webview_rendering(std::string_view label, bool on) {
  return on_main_thread([this, l = std::string(label), on] { return host_.set_webview_visible(l, on); });
}

void WebviewAppHandle::run_on_main(std::function<void()> job) {
  // On the main thread the job has finished when this returns, and an exception from it reaches
  // the caller. From another thread, a return says only that the job was posted.
  if (on_main()) {
    job();
    return;
  }
  host_.post(std::move(job));
}

// Compares the window and the displays in the host's logical units, before any conversion. The
// result is above zero on every path, so callers may divide by it.
double WebviewAppHandle::window_scale(std::string_view label) {
  auto displays = host_.monitors();
  if (!displays || displays->empty()) return 1.0;
  // One scale for the whole desktop (as X11 has): no need to find the window.
  const bool uniform = std::all_of(displays->begin(), displays->end(), [&](const platform::shell::Monitor& m) {
    return m.scale_factor == displays->front().scale_factor;
  });
  if (uniform) return displays->front().scale_factor > 0 ? displays->front().scale_factor : 1.0;
  auto pos = host_.outer_position(label);
  auto size = host_.outer_size(label);
  // Starts as the first display and is replaced by the primary one if the loop meets it.
  const platform::shell::Monitor* fallback = &displays->front();
  for (const auto& m : *displays) {
    if (m.primary) fallback = &m;
    // Without a position or size no display can match, but the loop goes on so that the primary
    // display is still found.
    if (!pos || !size) continue;
    // The centre decides, not the corner: a window at x 1800 with width 400 has its centre at
    // 2000, so it belongs to a display starting at 1920 although its left edge lies before it.
    const double cx = pos->x + size->width / 2.0;
    const double cy = pos->y + size->height / 2.0;
    if (cx >= m.position.x && cy >= m.position.y && cx < m.position.x + m.size.width &&
        cy < m.position.y + m.size.height)
      return m.scale_factor > 0 ? m.scale_factor : 1.0;
  }
  return fallback->scale_factor > 0 ? fallback->scale_factor : 1.0;
}

std::expected<PhysicalPoint, std::string> WebviewAppHandle::outer_position(std::string_view label) {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  auto p = host_.outer_position(label);
  if (!p) return std::unexpected(p.error().message);
  // The factor is looked up on each call, because the window may have moved to a display with
  // another scale. Logical 100 at 1.5 is reported as 150.
  const double s = window_scale(label);
  return PhysicalPoint{to_physical(p->x, s), to_physical(p->y, s)};
}

std::expected<PhysicalSize, std::string> WebviewAppHandle::outer_size(std::string_view label) {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  auto z = host_.outer_size(label);
  if (!z) return std::unexpected(z.error().message);
  const double s = window_scale(label);
  return PhysicalSize{to_physical_size(z->width, s), to_physical_size(z->height, s)};
}

std::expected<PhysicalPoint, std::string> WebviewAppHandle::inner_position(std::string_view label) {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  auto p = host_.inner_position(label);
  if (!p) return std::unexpected(p.error().message);
  // window_scale measures the outer rectangle, so inner and outer figures of a window are
  // converted by the same rule.
  const double s = window_scale(label);
  return PhysicalPoint{to_physical(p->x, s), to_physical(p->y, s)};
}

std::expected<PhysicalSize, std::string> WebviewAppHandle::inner_size(std::string_view label) {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  auto z = host_.inner_size(label);
  if (!z) return std::unexpected(z.error().message);
  const double s = window_scale(label);
  return PhysicalSize{to_physical_size(z->width, s), to_physical_size(z->height, s)};
}

std::expected<std::string, std::string> WebviewAppHandle::page_path(std::string_view label) {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  auto spec = host_.window_spec(label);
  // An unknown label is an error here, while has_window reports it as false.
  if (!spec) return std::unexpected("no window labelled " + std::string(label));
  return spec->url;
}

std::expected<void, std::string> WebviewAppHandle::set_outer_position(std::string_view label, PhysicalPoint position) {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  // The point is converted with the scale of the display it lands on.
  double s = 0;
  // The point is physical, so it is tested against the physical rectangles from monitors(), and
  // the first match in the host's order wins.
  if (auto displays = monitors())
    for (const auto& m : *displays)
      if (contains(m, position.x, position.y)) {
        s = m.scale_factor;
        break;
      }
  // Reached when the point lies on no display or the displays could not be read; the window's
  // present scale is used then.
  if (s <= 0) s = window_scale(label);
  // Physical x 2400 aimed at a display with scale 1.25 is sent to the host as 1920.
  return text_error(host_.set_position(label, {to_logical(position.x, s), to_logical(position.y, s)}));
}

std::expected<void, std::string> WebviewAppHandle::create_window(const NewWindow& w) {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  platform::shell::WindowSpec spec;
  spec.label = w.label;
  spec.url = w.url;
  spec.title = w.title;
  spec.create_at_start = false;
  // Width and height go to the host unscaled, unlike the physical size set_content_size takes.
  spec.size = {w.width, w.height};
  // One positive side is enough to set a minimum, and the other is passed as it is: 300 and 0 give
  // {300, 0}. With neither positive, the spec's own default stays.
  if (w.min_width > 0 || w.min_height > 0) spec.min_size = platform::shell::Size{w.min_width, w.min_height};
  spec.decorations = w.decorations;
  spec.always_on_top = w.always_on_top;
  spec.visible = w.visible;
  spec.focus = w.focus;
  spec.focusable = w.focusable;
  spec.content_protected = w.content_protected;
  return text_error(host_.create_window(spec));
}

std::expected<void, std::string> WebviewAppHandle::set_content_size(std::string_view label, PhysicalSize size) {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  if (size.width == 0 || size.height == 0) return std::unexpected(std::string("a window size must be positive"));
  // At scale 1 the number reaches the host's int unchanged, so a larger one would not fit.
  if (size.width > INT_MAX || size.height > INT_MAX) return std::unexpected(std::string("the window size is too large"));
  const double s = window_scale(label);
  // Rounding can reach zero for tiny sizes: 1 pixel at scale 2.5 is 0.4 and rounds to 0, which is
  // raised to 1.
  const int w = std::max(1, to_logical(size.width, s));
  const int h = std::max(1, to_logical(size.height, s));
  return text_error(host_.set_size(label, {w, h}));
}

std::expected<std::vector<MonitorArea>, std::string> WebviewAppHandle::monitors() {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  auto displays = host_.monitors();
  if (!displays) return std::unexpected(displays.error().message);
  std::vector<MonitorArea> out;
  out.reserve(displays->size());
  for (const auto& m : *displays) out.push_back(physical_area(m));
  return out;
}

std::expected<bool, std::string> WebviewAppHandle::composited() {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  auto on = host_.composited();
  if (!on) return std::unexpected(on.error().message);
  return *on;
}

std::expected<void, std::string> WebviewAppHandle::set_always_on_top(std::string_view label, bool on) {
  // Not posted from other threads as show_window is, so a caller that gets past this check
  // receives the host's real result. The two setters below work alike.
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  return text_error(host_.set_always_on_top(label, on));
}

std::expected<void, std::string> WebviewAppHandle::set_ignore_cursor_events(std::string_view label, bool ignore) {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  return text_error(host_.set_ignore_cursor_events(label, ignore));
}

std::expected<void, std::string> WebviewAppHandle::set_skip_taskbar(std::string_view label, bool skip) {
  if (!on_main()) return std::unexpected(std::string(kWrongThread));
  return text_error(host_.set_skip_taskbar(label, skip));
}

std::expected<void, std::string> WebviewAppHandle::exit_app(int code) {
  // The host's exit gives nothing back here, so success means only that the request was passed on.
  host_.exit(code);
  return {};
}

void WebviewAppHandle::spawn_after(std::chrono::milliseconds delay, std::function<void()> job) {
  // Tasks of the runtime keep an exception to themselves; the handle is
  // dropped, so the job runs detached.
  if (delay.count() <= 0) {
    (void)runtime_.spawn(std::move(job));
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.executor(), delay);
  // The handler holds the timer's own shared_ptr, because destroying a steady_timer cancels its
  // wait: without the capture it would be gone when this function returns. The handler then only
  // hands the job to the runtime.
  timer->async_wait([this, timer, job = std::move(job)](const boost::system::error_code& ec) mutable {
    // An error code means the wait was cancelled, and the job is dropped without running.
    if (!ec) (void)runtime_.spawn(std::move(job));
  });
}

void WebviewAppHandle::spawn_blocking(std::function<void()> job) { (void)runtime_.spawn_blocking(std::move(job)); }

}  // namespace kavrel::client
