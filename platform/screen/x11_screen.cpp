// The screen of an X server, spoken to through XCB: every request's error
// comes back with its reply, and a server that goes away shows as a broken
// connection instead of ending the process (Xlib's error and I/O-error
// handlers are process-wide and shared with the toolkit; XCB needs none).
//
// Displays are RandR monitors; frames are MIT-SHM images of the root window
// cut to the asked area (a plain GetImage where the server cannot share
// memory with us, for instance a server in another container; under XWayland,
// whose root holds no pixels, the X windows over the area); the window in
// front is the window manager's _NET_ACTIVE_WINDOW.
//
// The shared-memory segment is marked for removal as soon as the server has
// attached it, so the kernel frees it once both sides let go, whatever path
// ends the capture: an error, the server going away, or this process dying.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/log/log.h"
#include "platform/screen/notices.h"
#include "platform/screen/screen.h"

namespace kavrel::platform::screen {

namespace {

using Kind = ScreenError::Kind;

template <class T>
struct FreeDeleter {
  void operator()(T* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

ScreenError server_error(std::string message) { return ScreenError{Kind::ServerUnavailable, std::move(message)}; }

std::string request_error(std::string_view what, const xcb_generic_error_t* error) {
  return std::string(what) + " was refused by the X server (error " +
         std::to_string(error ? error->error_code : 0) + ")";
}

// Why there is no X server to talk to.
std::string no_server_message(const std::string& name) {
  const char* env = std::getenv("DISPLAY");
  if (name.empty() && (!env || !*env)) {
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
      return "this Wayland session has no XWayland server (DISPLAY is unset): the screen cannot be read";
    return "no X display to read the screen from (DISPLAY is unset)";
  }
  return "cannot connect to the X display \"" + (name.empty() ? std::string(env) : name) + "\"";
}

// How the root window's pixels are stored in an image.
struct PixelLayout {
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t scanline_pad = 32;
  bool lsb_first = true;
  std::uint32_t red = 0xff0000, green = 0xff00, blue = 0xff;
  bool plain32() const { return bits_per_pixel == 32 && lsb_first && red == 0xff0000 && green == 0xff00 && blue == 0xff; }
  std::uint32_t stride(std::uint32_t width) const {
    const std::uint64_t bits = std::uint64_t{width} * bits_per_pixel;
    return static_cast<std::uint32_t>((bits + scanline_pad - 1) / scanline_pad * scanline_pad / 8);
  }
};

// A mask's value scaled to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint32_t top = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255u / top);
}

// Converts server rows into packed BGRA8 or RGB8 rows: `width` × `height`
// pixels written at (`x0`, `y0`) of the frame.
void convert(const std::uint8_t* src, std::uint32_t src_stride, const PixelLayout& layout, Frame& into,
             std::uint32_t x0, std::uint32_t y0, std::uint32_t width, std::uint32_t height) {
  const bool rgb = into.format == PixelFormat::Rgb8;
  const std::uint32_t out_bytes = format_bytes(into.format);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* s = src + std::size_t{y} * src_stride;
    std::uint8_t* d = into.pixels.data() + std::size_t{y0 + y} * into.stride + std::size_t{x0} * out_bytes;
    if (layout.plain32()) {
      if (!rgb) {
        std::memcpy(d, s, std::size_t{width} * 4);
        for (std::uint32_t x = 0; x < width; ++x) d[x * 4 + 3] = 255;  // the pad byte is undefined
      } else {
        for (std::uint32_t x = 0; x < width; ++x, s += 4, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
      }
      continue;
    }
    const std::uint32_t bytes = layout.bits_per_pixel / 8;
    for (std::uint32_t x = 0; x < width; ++x, s += bytes) {
      std::uint32_t pixel = 0;
      for (std::uint32_t b = 0; b < bytes; ++b)
        pixel |= std::uint32_t{s[layout.lsb_first ? b : bytes - 1 - b]} << (8 * b);
      const std::uint8_t r = channel(pixel, layout.red), g = channel(pixel, layout.green), bl = channel(pixel, layout.blue);
      if (rgb) {
        d[0] = r, d[1] = g, d[2] = bl, d += 3;
      } else {
        d[0] = bl, d[1] = g, d[2] = r, d[3] = 255, d += 4;
      }
    }
  }
}

void convert(const std::uint8_t* src, std::uint32_t src_stride, const PixelLayout& layout, Frame& into) {
  convert(src, src_stride, layout, into, 0, 0, into.area.width, into.area.height);
}

double scale_from_resources(std::string_view resources) {
  // The desktop's Xft.dpi: 96 is a scale of 1.
  std::size_t at = 0;
  while (at < resources.size()) {
    std::size_t end = resources.find('\n', at);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Xft.dpi:")) continue;
    line.remove_prefix(8);
    const double dpi = std::strtod(std::string(line).c_str(), nullptr);
    if (std::isfinite(dpi) && dpi > 0) return std::clamp(dpi / 96.0, 0.25, 8.0);
  }
  return 1.0;
}

std::uint32_t rotation_degrees(std::uint16_t rotation) {
  if (rotation & XCB_RANDR_ROTATION_ROTATE_90) return 90;
  if (rotation & XCB_RANDR_ROTATION_ROTATE_180) return 180;
  if (rotation & XCB_RANDR_ROTATION_ROTATE_270) return 270;
  return 0;
}

void order_displays(std::vector<Display>& displays) {
  std::ranges::stable_sort(displays, [](const Display& a, const Display& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.bounds.x != b.bounds.x) return a.bounds.x < b.bounds.x;
    return a.bounds.y < b.bounds.y;
  });
}

// One connection to the server and what was learnt about it on connecting.
struct Connection {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  Rect screen{};
  PixelLayout layout{};
  bool randr_monitors = false;  // RandR 1.5 or later
  bool shm = false;
  // XWayland's root window holds no pixels: the X windows' own contents are read instead.
  bool xwayland = false;
  std::unordered_map<std::string, xcb_atom_t> atoms;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (conn) xcb_disconnect(conn);
  }

  bool broken() const { return !conn || xcb_connection_has_error(conn) != 0; }

  static std::expected<std::unique_ptr<Connection>, ScreenError> open(const std::string& name) {
    auto c = std::make_unique<Connection>();
    int screen_number = 0;
    c->conn = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
    if (xcb_connection_has_error(c->conn)) return std::unexpected(server_error(no_server_message(name)));
    const xcb_setup_t* setup = xcb_get_setup(c->conn);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::unexpected(server_error("the X display has no screen " + std::to_string(screen_number)));
    const xcb_screen_t* s = it.data;
    c->root = s->root;
    c->screen = Rect{0, 0, s->width_in_pixels, s->height_in_pixels};
    c->layout.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
      if (f.data->depth == s->root_depth) {
        c->layout.bits_per_pixel = f.data->bits_per_pixel;
        c->layout.scanline_pad = f.data->scanline_pad;
      }
    for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == s->root_visual) {
          c->layout.red = v.data->red_mask;
          c->layout.green = v.data->green_mask;
          c->layout.blue = v.data->blue_mask;
        }
    if (c->layout.bits_per_pixel != 16 && c->layout.bits_per_pixel != 24 && c->layout.bits_per_pixel != 32)
      return std::unexpected(ScreenError{Kind::Failed, "the X screen stores " +
                                                           std::to_string(c->layout.bits_per_pixel) +
                                                           " bits per pixel, which cannot be read"});
    if (const auto* ext = xcb_get_extension_data(c->conn, &xcb_randr_id); ext && ext->present) {
      Reply<xcb_randr_query_version_reply_t> v(
          xcb_randr_query_version_reply(c->conn, xcb_randr_query_version(c->conn, 1, 6), nullptr));
      c->randr_monitors = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    }
    if (const auto* ext = xcb_get_extension_data(c->conn, &xcb_shm_id); ext && ext->present) c->shm = true;
    {
      static constexpr char kXWayland[] = "XWAYLAND";
      Reply<xcb_query_extension_reply_t> x(xcb_query_extension_reply(
          c->conn, xcb_query_extension(c->conn, sizeof kXWayland - 1, kXWayland), nullptr));
      c->xwayland = (x && x->present) || (c->randr_monitors && c->outputs_named_xwayland());
    }
    if (c->broken()) return std::unexpected(server_error("the X server went away"));
    return c;
  }

  // XWayland before 23.1 has no extension of its own; its outputs are named "XWAYLAND0", "XWAYLAND1", ...
  bool outputs_named_xwayland() {
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(
        xcb_randr_get_screen_resources_current_reply(conn, xcb_randr_get_screen_resources_current(conn, root), nullptr));
    if (!res || xcb_randr_get_screen_resources_current_outputs_length(res.get()) == 0) return false;
    const xcb_randr_output_t first = xcb_randr_get_screen_resources_current_outputs(res.get())[0];
    Reply<xcb_randr_get_output_info_reply_t> o(
        xcb_randr_get_output_info_reply(conn, xcb_randr_get_output_info(conn, first, XCB_CURRENT_TIME), nullptr));
    if (!o) return false;
    const std::string_view name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(o.get())),
                                static_cast<std::size_t>(xcb_randr_get_output_info_name_length(o.get())));
    return name.starts_with("XWAYLAND");
  }

  // How a window of that visual and depth stores its pixels; none for a depth that cannot be read.
  std::optional<PixelLayout> layout_of(xcb_visualid_t visual, std::uint8_t depth) const {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    PixelLayout l = layout;
    bool found_format = false, found_visual = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
      if (f.data->depth == depth) {
        l.bits_per_pixel = f.data->bits_per_pixel;
        l.scanline_pad = f.data->scanline_pad;
        found_format = true;
      }
    for (auto sc = xcb_setup_roots_iterator(setup); sc.rem; xcb_screen_next(&sc))
      for (auto d = xcb_screen_allowed_depths_iterator(sc.data); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
          if (v.data->visual_id == visual) {
            l.red = v.data->red_mask, l.green = v.data->green_mask, l.blue = v.data->blue_mask;
            found_visual = true;
          }
    if (!found_format || !found_visual) return std::nullopt;
    if (l.bits_per_pixel != 16 && l.bits_per_pixel != 24 && l.bits_per_pixel != 32) return std::nullopt;
    return l;
  }

  xcb_atom_t atom(const std::string& name) {
    if (auto it = atoms.find(name); it != atoms.end()) return it->second;
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    if (r) atoms.emplace(name, a);
    return a;
  }

  // The displays with their bounds; `details` adds names, rates, rotation and scale.
  // A monitor made of outputs shows only while one of them drives a CRTC:
  // the server keeps listing a user-defined monitor whose output went dark.
  std::expected<std::vector<Display>, ScreenError> monitors(bool details) {
    std::vector<Display> out;
    // The screen's size changes with RandR: asked with the monitors, in the same round trip.
    auto geometry_cookie = xcb_get_geometry(conn, root);
    if (!randr_monitors) {
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn, geometry_cookie, nullptr));
      if (!g) return std::unexpected(server_error("the X server went away"));
      screen = Rect{0, 0, g->width, g->height};
      out.push_back(Display{"default", screen, 1.0, true, std::nullopt, 0});
    } else {
      auto monitors_cookie = xcb_randr_get_monitors(conn, root, 1);
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn, geometry_cookie, nullptr));
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_randr_get_monitors_reply_t> m(xcb_randr_get_monitors_reply(conn, monitors_cookie, &error));
      if (!g || !m) {
        std::string why = request_error("listing the displays", error);
        std::free(error);
        if (broken()) return std::unexpected(server_error("the X server went away"));
        return std::unexpected(ScreenError{Kind::Failed, why});
      }
      screen = Rect{0, 0, g->width, g->height};
      struct Asked {
        Display display;
        std::vector<xcb_randr_get_output_info_cookie_t> outputs;
        xcb_get_atom_name_cookie_t name{};
      };
      std::vector<Asked> asked;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(m.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const auto* info = it.data;
        Asked a{Display{{}, Rect{info->x, info->y, info->width, info->height}, 1.0, info->primary != 0, std::nullopt, 0},
                {}, {}};
        const auto* outputs = xcb_randr_monitor_info_outputs(info);
        for (int k = 0; k < info->nOutput; ++k)
          a.outputs.push_back(xcb_randr_get_output_info(conn, outputs[k], XCB_CURRENT_TIME));
        if (details) a.name = xcb_get_atom_name(conn, info->name);
        asked.push_back(std::move(a));
      }
      auto resources_cookie = details ? xcb_randr_get_screen_resources_current(conn, root)
                                      : xcb_randr_get_screen_resources_current_cookie_t{};
      std::vector<std::optional<xcb_randr_get_crtc_info_cookie_t>> crtcs;
      for (auto& a : asked) {
        bool shown = a.outputs.empty();
        std::optional<xcb_randr_get_crtc_info_cookie_t> crtc;
        for (auto cookie : a.outputs) {
          Reply<xcb_randr_get_output_info_reply_t> o(xcb_randr_get_output_info_reply(conn, cookie, nullptr));
          if (!o || !o->crtc) continue;
          if (!shown && details) crtc = xcb_randr_get_crtc_info(conn, o->crtc, XCB_CURRENT_TIME);
          shown = true;
        }
        if (details) {
          Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(conn, a.name, nullptr));
          if (n) a.display.name.assign(xcb_get_atom_name_name(n.get()), xcb_get_atom_name_name_length(n.get()));
        }
        if (!shown) continue;
        out.push_back(std::move(a.display));
        crtcs.push_back(crtc);
      }
      if (details) add_modes(out, crtcs, resources_cookie);
    }
    if (details) {
      const double scale = desktop_scale();
      for (auto& d : out) d.scale_factor = scale;
    }
    order_displays(out);
    if (broken()) return std::unexpected(server_error("the X server went away"));
    return out;
  }

  // Rotation and refresh rate from each display's CRTC.
  void add_modes(std::vector<Display>& out, const std::vector<std::optional<xcb_randr_get_crtc_info_cookie_t>>& crtcs,
                 xcb_randr_get_screen_resources_current_cookie_t resources_cookie) {
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(
        xcb_randr_get_screen_resources_current_reply(conn, resources_cookie, nullptr));
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!crtcs[i]) continue;
      Reply<xcb_randr_get_crtc_info_reply_t> c(xcb_randr_get_crtc_info_reply(conn, *crtcs[i], nullptr));
      if (!c) continue;
      out[i].rotation = rotation_degrees(c->rotation);
      if (!res) continue;
      const auto* modes = xcb_randr_get_screen_resources_current_modes(res.get());
      const int count = xcb_randr_get_screen_resources_current_modes_length(res.get());
      for (int k = 0; k < count; ++k) {
        const auto& mode = modes[k];
        if (mode.id != c->mode || mode.htotal == 0 || mode.vtotal == 0) continue;
        const double hz = double(mode.dot_clock) / (double(mode.htotal) * mode.vtotal);
        if (hz > 0) out[i].refresh_hz = static_cast<std::uint32_t>(std::lround(hz));
      }
    }
  }

  double desktop_scale() {
    Reply<xcb_get_property_reply_t> p(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16), nullptr));
    if (!p || p->format != 8) return 1.0;
    return scale_from_resources(std::string_view(static_cast<const char*>(xcb_get_property_value(p.get())),
                                                 static_cast<std::size_t>(xcb_get_property_value_length(p.get()))));
  }
};

// A property read as a whole (up to 64 KiB), asked in one batch with others.
struct PropertyAsk {
  xcb_get_property_cookie_t cookie;
  static PropertyAsk of(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    return PropertyAsk{xcb_get_property(conn, 0, window, property, type, 0, 1 << 14)};
  }
  Reply<xcb_get_property_reply_t> take(xcb_connection_t* conn) {
    return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(conn, cookie, nullptr));
  }
};

std::string property_text(const Reply<xcb_get_property_reply_t>& p) {
  if (!p || p->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(p.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(p.get())));
}

std::optional<std::uint32_t> property_card(const Reply<xcb_get_property_reply_t>& p) {
  if (!p || p->format != 32 || xcb_get_property_value_length(p.get()) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
}

std::string local_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The file name of a local process's executable, else its command name.
std::string executable_of(std::uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  char target[4096];
  const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<std::size_t>(n));
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    return path.substr(path.find_last_of('/') + 1);
  }
  std::ifstream comm(base + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The shared-memory segment the server writes images into.
struct Segment {
  xcb_shm_seg_t id = 0;
  std::uint8_t* addr = nullptr;
  std::size_t size = 0;
};

// RandR announces outputs and CRTCs that change, but some servers add and
// remove monitors without a word (Xvfb does): the list is read again after
// this long without an event.
constexpr int kRelistMs = 2000;

// Reads display changes on a connection of its own (the capturing calls
// would otherwise take its events off the socket) and hands them to the
// subscribers when the list differs from the one last handed out.
class Watcher {
 public:
  explicit Watcher(std::string name) : name_(std::move(name)) {}
  ~Watcher() { stop(); }

  std::expected<std::unique_ptr<Subscription>, ScreenError> add(ChangeCallback callback) {
    std::lock_guard g(m_);
    if (!thread_.joinable() || finished_) {
      if (thread_.joinable()) thread_.join();
      auto started = start();
      if (!started) return std::unexpected(started.error());
    }
    return notices_->add(std::move(callback));
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard g(m_);
      if (!thread_.joinable()) return;
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
      thread = std::move(thread_);
    }
    thread.join();
    ::close(wake_);
    wake_ = -1;
  }

 private:
  std::expected<void, ScreenError> start() {
    auto c = Connection::open(name_);
    if (!c) return std::unexpected(c.error());
    if (!(*c)->randr_monitors)
      return std::unexpected(ScreenError{Kind::Failed, "the X server has no RandR 1.5: display changes cannot be followed"});
    xcb_randr_select_input(
        (*c)->conn, (*c)->root,
        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
            XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    auto first = (*c)->monitors(true);
    if (!first) return std::unexpected(first.error());
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::unexpected(ScreenError{Kind::Failed, "no event descriptor: " + std::string(std::strerror(errno))});
    last_ = std::move(*first);
    finished_ = false;
    thread_ = std::thread([this, conn = std::move(*c)] { run(*conn); });
    return {};
  }

  void run(Connection& c) {
    const int fd = xcb_get_file_descriptor(c.conn);
    bool relist = false;
    for (;;) {
      bool changed = std::exchange(relist, false);
      while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(c.conn)}) changed = true;
      if (c.broken()) {
        deliver(DisplayChange{{}, true});
        break;
      }
      if (changed) {
        auto now = c.monitors(true);
        if (!now) {
          if (c.broken()) {
            deliver(DisplayChange{{}, true});
            break;
          }
        } else if (*now != last_) {
          last_ = *now;
          deliver(DisplayChange{std::move(*now), false});
        }
        continue;  // more may have come in while the displays were listed
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, kRelistMs);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (ready == 0) relist = true;
    }
    std::lock_guard g(m_);
    finished_ = true;
  }

  void deliver(const DisplayChange& change) { notices_->deliver(change); }

  std::string name_;
  std::mutex m_;
  std::thread thread_;
  bool finished_ = false;
  int wake_ = -1;
  std::vector<Display> last_;
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
};

class X11Host final : public ScreenHost {
 public:
  explicit X11Host(std::string name) : name_(std::move(name)), watcher_(std::make_shared<Watcher>(name_)) {}
  ~X11Host() override {
    std::lock_guard g(m_);
    drop();
  }

  std::string_view name() const override { return "x11"; }

  std::expected<std::vector<Display>, ScreenError> displays() override {
    std::lock_guard g(m_);
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    return checked((*c)->monitors(true));
  }

  std::expected<std::unique_ptr<Subscription>, ScreenError> subscribe(ChangeCallback callback) override {
    return watcher_->add(std::move(callback));
  }

  std::expected<void, ScreenError> capture(const Rect& area, PixelFormat format, Frame& into,
                                           std::span<const Rect> masks) override {
    into.pixels.clear();
    std::lock_guard g(m_);
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    Connection& conn = **c;
    auto displays = checked(conn.monitors(false));
    if (!displays) return std::unexpected(displays.error());
    if (auto bad = check_area(area, conn.screen, *displays)) return std::unexpected(*bad);
    const std::uint32_t src_stride = conn.layout.stride(area.width);
    const std::size_t bytes = std::size_t{src_stride} * area.height;
    into.area = area;
    into.format = format;
    into.stride = format_bytes(format) * area.width;
    if (conn.xwayland) {
      into.pixels.assign(std::size_t{into.stride} * area.height, 0);
      if (auto read = capture_windows(conn, area, into); !read) {
        into.pixels.clear();
        return read;
      }
    } else if (conn.shm && ensure_segment(conn, bytes)) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          conn.conn,
          xcb_shm_get_image(conn.conn, conn.root, static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                            static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, segment_.id, 0),
          &error));
      if (!r) return failed(conn, "reading the screen", error);
      into.pixels.resize(std::size_t{into.stride} * area.height);
      convert(segment_.addr, src_stride, conn.layout, into);
    } else {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
          conn.conn,
          xcb_get_image(conn.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, conn.root, static_cast<std::int16_t>(area.x),
                        static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                        static_cast<std::uint16_t>(area.height), ~0u),
          &error));
      if (!r) return failed(conn, "reading the screen", error);
      if (static_cast<std::size_t>(xcb_get_image_data_length(r.get())) < bytes) {
        return std::unexpected(ScreenError{Kind::Failed, "the X server sent a short image"});
      }
      into.pixels.resize(std::size_t{into.stride} * area.height);
      convert(xcb_get_image_data(r.get()), src_stride, conn.layout, into);
    }
    mask_frame(into, masks);
    return {};
  }

  std::expected<std::optional<ForegroundWindow>, ScreenError> foreground() override {
    std::lock_guard g(m_);
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    Connection& conn = **c;
    auto active = PropertyAsk::of(conn.conn, conn.root, conn.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW).take(conn.conn);
    if (conn.broken()) return lost<std::optional<ForegroundWindow>>();
    const auto id = property_card(active);
    if (!id || *id == 0 || *id == conn.root) return std::optional<ForegroundWindow>{};
    const xcb_window_t w = *id;
    auto pid_ask = PropertyAsk::of(conn.conn, w, conn.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    auto class_ask = PropertyAsk::of(conn.conn, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    auto machine_ask = PropertyAsk::of(conn.conn, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING);
    auto net_name_ask = PropertyAsk::of(conn.conn, w, conn.atom("_NET_WM_NAME"), conn.atom("UTF8_STRING"));
    auto name_ask = PropertyAsk::of(conn.conn, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    auto state_ask = PropertyAsk::of(conn.conn, w, conn.atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
    auto rect = window_rect(conn, w, false);
    auto pid = property_card(pid_ask.take(conn.conn));
    const std::string wm_class = property_text(class_ask.take(conn.conn));
    const std::string machine = property_text(machine_ask.take(conn.conn));
    std::string title = property_text(net_name_ask.take(conn.conn));
    std::string plain_title = property_text(name_ask.take(conn.conn));
    auto state = state_ask.take(conn.conn);
    if (conn.broken()) return lost<std::optional<ForegroundWindow>>();
    if (!rect) return std::optional<ForegroundWindow>{};  // closed while it was asked about

    ForegroundWindow fw;
    fw.window_id = w;
    fw.client = *rect;
    fw.title = title.empty() ? plain_title : title;
    const std::string instance = wm_class.substr(0, wm_class.find('\0'));
    if (const auto split = wm_class.find('\0'); split != std::string::npos) {
      fw.wm_class = wm_class.substr(split + 1);
      if (const auto end = fw.wm_class.find('\0'); end != std::string::npos) fw.wm_class.resize(end);
    }
    // A process id names a process of this machine only.
    std::string machine_name = machine.substr(0, machine.find('\0'));
    const bool local = machine_name.empty() || machine_name == local_host_name();
    if (pid && *pid != 0) fw.pid = *pid;
    if (fw.pid && local) fw.exe_name = executable_of(*fw.pid);
    if (fw.exe_name.empty()) fw.exe_name = instance;
    bool fullscreen = false;
    if (state && state->format == 32) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
      const int n = xcb_get_property_value_length(state.get()) / 4;
      const xcb_atom_t full = conn.atom("_NET_WM_STATE_FULLSCREEN");
      fullscreen = std::find(atoms, atoms + n, full) != atoms + n;
    }
    if (!fullscreen) {
      auto displays = conn.monitors(false);
      if (displays) fullscreen = std::ranges::any_of(*displays, [&](const Display& d) { return d.bounds == fw.client; });
    }
    fw.mode = fullscreen ? WindowMode::Borderless : WindowMode::Windowed;
    if (conn.broken()) return lost<std::optional<ForegroundWindow>>();
    return std::optional<ForegroundWindow>(std::move(fw));
  }

  std::expected<std::vector<Rect>, ScreenError> window_rects(std::span<const std::uint64_t> window_ids) override {
    std::lock_guard g(m_);
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    std::vector<Rect> rects;
    for (auto id : window_ids) {
      if (id == 0 || id > 0xffffffffu) continue;
      if (auto r = window_rect(**c, static_cast<xcb_window_t>(id), true)) rects.push_back(*r);
    }
    if ((*c)->broken()) return lost<std::vector<Rect>>();
    return rects;
  }

 private:
  // XWayland: the root window reads black (a plain GetImage of it is refused),
  // but every X window keeps its own contents. The frame is made of the
  // top-level X windows over the area, bottom to top; what no X window covers
  // (native Wayland windows, the desktop) stays black, alpha 255.
  std::expected<void, ScreenError> capture_windows(Connection& conn, const Rect& area, Frame& into) {
    if (into.format == PixelFormat::Bgra8)
      for (std::size_t i = 3; i < into.pixels.size(); i += 4) into.pixels[i] = 255;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn.conn, xcb_query_tree(conn.conn, conn.root), &error));
    if (!tree) return failed(conn, "listing the windows", error);
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (int i = 0; i < count; ++i) {
      attributes.push_back(xcb_get_window_attributes(conn.conn, children[i]));
      geometries.push_back(xcb_get_geometry(conn.conn, children[i]));
    }
    const std::int64_t al = area.x, at = area.y, ar = al + area.width, ab = at + area.height;
    for (int i = 0; i < count; ++i) {
      Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(conn.conn, attributes[i], nullptr));
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn.conn, geometries[i], nullptr));
      if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
      const std::int64_t wl = std::int64_t{g->x} + g->border_width, wt = std::int64_t{g->y} + g->border_width;
      const std::int64_t l = std::max(al, wl), t = std::max(at, wt);
      const std::int64_t r = std::min(ar, wl + g->width), b = std::min(ab, wt + g->height);
      if (r <= l || b <= t) continue;
      const auto layout = conn.layout_of(a->visual, g->depth);
      if (!layout) continue;
      Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
          conn.conn,
          xcb_get_image(conn.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, children[i], static_cast<std::int16_t>(l - wl),
                        static_cast<std::int16_t>(t - wt), static_cast<std::uint16_t>(r - l),
                        static_cast<std::uint16_t>(b - t), ~0u),
          nullptr));
      if (!img) continue;  // unmapped or resized meanwhile
      const auto w = static_cast<std::uint32_t>(r - l), h = static_cast<std::uint32_t>(b - t);
      const std::uint32_t stride = layout->stride(w);
      if (static_cast<std::size_t>(xcb_get_image_data_length(img.get())) < std::size_t{stride} * h) continue;
      convert(xcb_get_image_data(img.get()), stride, *layout, into, static_cast<std::uint32_t>(l - al),
              static_cast<std::uint32_t>(t - at), w, h);
    }
    if (conn.broken()) return lost<void>();
    return {};
  }

  // The window's rectangle on the screen when it is viewable; with its manager's frame when `framed`.
  std::optional<Rect> window_rect(Connection& conn, xcb_window_t w, bool framed) {
    auto attributes = xcb_get_window_attributes(conn.conn, w);
    auto geometry = xcb_get_geometry(conn.conn, w);
    auto origin = xcb_translate_coordinates(conn.conn, w, conn.root, 0, 0);
    auto extents = PropertyAsk::of(conn.conn, w, conn.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(conn.conn, attributes, nullptr));
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn.conn, geometry, nullptr));
    Reply<xcb_translate_coordinates_reply_t> o(xcb_translate_coordinates_reply(conn.conn, origin, nullptr));
    auto e = extents.take(conn.conn);
    if (!a || !g || !o || a->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    Rect r{o->dst_x, o->dst_y, g->width, g->height};
    if (framed && e && e->format == 32 && xcb_get_property_value_length(e.get()) >= 16) {
      const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(e.get()));
      // left, right, top, bottom
      r.x -= static_cast<std::int32_t>(v[0]);
      r.y -= static_cast<std::int32_t>(v[2]);
      r.width += v[0] + v[1];
      r.height += v[2] + v[3];
    }
    return r;
  }

  std::expected<Connection*, ScreenError> connection() {
    if (conn_ && conn_->broken()) drop();
    if (!conn_) {
      auto c = Connection::open(name_);
      if (!c) return std::unexpected(c.error());
      conn_ = std::move(*c);
    }
    return conn_.get();
  }

  template <class T>
  std::expected<T, ScreenError> checked(std::expected<T, ScreenError> result) {
    if (!result && result.error().kind == Kind::ServerUnavailable) drop();
    return result;
  }

  template <class T>
  std::expected<T, ScreenError> lost() {
    drop();
    return std::unexpected(server_error("the X server went away"));
  }

  std::expected<void, ScreenError> failed(Connection& conn, std::string_view what, xcb_generic_error_t* error) {
    std::string why = request_error(what, error);
    std::free(error);
    if (conn.broken()) return lost<void>();
    return std::unexpected(ScreenError{Kind::Failed, std::move(why)});
  }

  // A segment of at least `bytes`, attached by the server; false when the
  // server cannot share memory with this process (captures then use GetImage).
  bool ensure_segment(Connection& conn, std::size_t bytes) {
    if (segment_.addr && segment_.size >= bytes) return true;
    release_segment(true);
    const std::size_t size = (bytes + 0xffff) & ~std::size_t{0xffff};
    const int shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmid < 0) {
      log::warn("[SCREEN] no shared memory for captures ({}); reading images through the socket",
                std::strerror(errno));
      conn.shm = false;
      return false;
    }
    void* addr = ::shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      ::shmctl(shmid, IPC_RMID, nullptr);
      conn.shm = false;
      return false;
    }
    const xcb_shm_seg_t id = xcb_generate_id(conn.conn);
    xcb_generic_error_t* error = xcb_request_check(conn.conn, xcb_shm_attach_checked(conn.conn, id, shmid, 0));
    // Attached or not, the segment goes once both sides detach.
    ::shmctl(shmid, IPC_RMID, nullptr);
    if (error || conn.broken()) {
      std::free(error);
      ::shmdt(addr);
      if (!conn.broken()) {
        log::warn("[SCREEN] the X server cannot attach shared memory; reading images through the socket");
        conn.shm = false;
      }
      return false;
    }
    segment_ = Segment{id, static_cast<std::uint8_t*>(addr), size};
    return true;
  }

  void release_segment(bool tell_server) {
    if (!segment_.addr) return;
    if (tell_server && conn_ && !conn_->broken()) xcb_shm_detach(conn_->conn, segment_.id), xcb_flush(conn_->conn);
    ::shmdt(segment_.addr);
    segment_ = {};
  }

  void drop() {
    release_segment(true);
    conn_.reset();
  }

  std::string name_;
  std::mutex m_;
  std::unique_ptr<Connection> conn_;
  Segment segment_;
  std::shared_ptr<Watcher> watcher_;
};

}  // namespace

std::shared_ptr<ScreenHost> x11_host(std::string display_name) {
  return std::make_shared<X11Host>(std::move(display_name));
}

}  // namespace kavrel::platform::screen
