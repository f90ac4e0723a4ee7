// The X server's screen on a virtual display of its own (with-display starts
// Xvfb for every case): windows this test draws, RandR monitors it adds and
// removes, a real window manager for the window in front, and a server that
// dies under the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen/screen.h"

extern char** environ;

namespace kavrel::platform::screen {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 60s;  // how long a stuck test waits, never a timing

// Waits for `ready` (checked every 20 ms) up to a bound that only guards against a hang.
bool eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The colour of pattern pixel (x, y) of the test window.
struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
Rgb pattern(std::uint32_t x, std::uint32_t y) {
  return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y * 2), static_cast<std::uint8_t>(0x40 + (x + y) % 64)};
}

// A window of this test, painted with `pattern` by the server itself (its
// background pixmap), so that it shows whenever it is mapped.
class TestWindow {
 public:
  TestWindow(xcb_connection_t* c, Rect r, bool managed, std::string wm_class = {}) : c_(c), rect_(r) {
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, pixmap, s->root, static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    std::vector<std::uint8_t> image(std::size_t{r.width} * r.height * 4);
    for (std::uint32_t y = 0; y < r.height; ++y)
      for (std::uint32_t x = 0; x < r.width; ++x) {
        const Rgb p = pattern(x, y);
        std::uint8_t* d = image.data() + (std::size_t{y} * r.width + x) * 4;
        d[0] = p.b, d[1] = p.g, d[2] = p.r, d[3] = 0;
      }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(r.width),
                  static_cast<std::uint16_t>(r.height), 0, 0, 0, s->root_depth, static_cast<std::uint32_t>(image.size()),
                  image.data());
    id_ = xcb_generate_id(c);
    const std::uint32_t values[] = {pixmap, managed ? 0u : 1u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id_, s->root, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                      static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    if (!wm_class.empty())
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    xcb_free_pixmap(c, pixmap);
    xcb_free_gc(c, gc);
    xcb_flush(c);
  }
  // Returns once the server has mapped it (a round trip after the request).
  void map() {
    xcb_map_window(c_, id_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  void unmap() {
    xcb_unmap_window(c_, id_);
    xcb_flush(c_);
  }
  std::uint32_t id() const { return id_; }
  const Rect& rect() const { return rect_; }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }

 private:
  xcb_connection_t* c_;
  Rect rect_;
  std::uint32_t id_ = 0;
};

class X11Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under tests/platform/shell/with-display";
    conn_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(conn_), 0);
    host_ = x11_host();
  }
  void TearDown() override {
    host_.reset();
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
    if (conn_) xcb_disconnect(conn_);
  }

  // The Rgb of pixel (x, y) of a frame.
  static Rgb at(const Frame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.pixels.data() + std::size_t{y} * f.stride + std::size_t{x} * format_bytes(f.format);
    return f.format == PixelFormat::Rgb8 ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
  }

  // Whether the frame of `area` shows the pattern of `w` at every pixel.
  static bool shows(const Frame& f, const TestWindow& w) {
    for (std::uint32_t y = 0; y < f.area.height; ++y)
      for (std::uint32_t x = 0; x < f.area.width; ++x)
        if (at(f, x, y) != pattern(static_cast<std::uint32_t>(f.area.x - w.rect().x) + x,
                                   static_cast<std::uint32_t>(f.area.y - w.rect().y) + y))
          return false;
    return true;
  }

  // Starts the window manager and waits until it has taken the screen.
  void start_window_manager() {
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    ASSERT_EQ(::posix_spawnp(&wm_, "openbox", nullptr, nullptr, const_cast<char**>(argv), environ), 0)
        << "openbox is installed by scripts/bootstrap";
    TestWindow probe(conn_, Rect{0, 0, 1, 1}, false);
    const xcb_atom_t check = probe.atom("_NET_SUPPORTING_WM_CHECK");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    ASSERT_TRUE(eventually([&] {
      auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
      const bool there = r && xcb_get_property_value_length(r) == 4;
      std::free(r);
      return there;
    }));
  }

  xcb_connection_t* conn_ = nullptr;
  std::shared_ptr<ScreenHost> host_;
  pid_t wm_ = -1;
};

TEST_F(X11Screen, CapturesExactlyTheAreaInEitherFormat) {
  TestWindow w(conn_, Rect{100, 50, 200, 100}, false);
  w.map();
  const Rect area{130, 70, 150, 60};  // inside the window, off its corner
  for (const PixelFormat format : {PixelFormat::Bgra8, PixelFormat::Rgb8}) {
    SCOPED_TRACE(std::string(format_name(format)));
    Frame f;
    ASSERT_TRUE(eventually([&] { return host_->capture(area, format, f).has_value() && shows(f, w); }));
    EXPECT_EQ(f.area, area);
    EXPECT_EQ(f.format, format);
    EXPECT_EQ(f.stride, format_bytes(format) * area.width);
    EXPECT_EQ(f.pixels.size(), std::size_t{f.stride} * area.height);
    if (format == PixelFormat::Bgra8) {
      for (std::size_t i = 3; i < f.pixels.size(); i += 4) ASSERT_EQ(f.pixels[i], 255) << "alpha at byte " << i;
    }
  }
  // The same frame, reused for a smaller area, holds that area alone.
  Frame f;
  ASSERT_TRUE(host_->capture(Rect{100, 50, 200, 100}, PixelFormat::Bgra8, f));
  ASSERT_TRUE(host_->capture(Rect{299, 149, 1, 1}, PixelFormat::Rgb8, f));
  EXPECT_EQ(f.pixels.size(), 3u);
  EXPECT_EQ(at(f, 0, 0), pattern(199, 99));
}

TEST_F(X11Screen, RefusesAreasNoDisplayCanShow) {
  struct Case {
    const char* what;
    Rect area;
    ScreenError::Kind kind;
  };
  const Case cases[] = {
      {"no width", {10, 10, 0, 50}, ScreenError::Kind::AreaEmpty},
      {"no height", {10, 10, 50, 0}, ScreenError::Kind::AreaEmpty},
      {"right of the screen", {1400, 10, 100, 100}, ScreenError::Kind::AreaOffDisplays},
      {"above the screen", {10, -300, 100, 100}, ScreenError::Kind::AreaOffDisplays},
      {"larger than the display", {0, 0, 1281, 1024}, ScreenError::Kind::AreaBeyondScreen},
      {"across the bottom edge", {100, 1000, 100, 100}, ScreenError::Kind::AreaBeyondScreen},
      {"across the left edge", {-1, 0, 100, 100}, ScreenError::Kind::AreaBeyondScreen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f;
    f.pixels.assign(16, 7);
    auto r = host_->capture(c.area, PixelFormat::Bgra8, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_TRUE(f.pixels.empty());
  }
  Frame whole;
  EXPECT_TRUE(host_->capture(Rect{0, 0, 1280, 1024}, PixelFormat::Bgra8, whole)) << "the whole display is an area too";
}

TEST_F(X11Screen, MasksTheApplicationsOwnWindows) {
  TestWindow game(conn_, Rect{0, 0, 400, 200}, false);
  TestWindow own(conn_, Rect{50, 20, 30, 40}, false);
  TestWindow hidden(conn_, Rect{300, 100, 20, 20}, false);
  game.map();
  Frame plain;
  ASSERT_TRUE(eventually([&] { return host_->capture(game.rect(), PixelFormat::Bgra8, plain) && shows(plain, game); }));
  // The application's window over the game: the frame shows the game only, its own window black.
  own.map();
  auto rects = host_->window_rects(std::vector<std::uint64_t>{own.id(), hidden.id(), 0xdeadbeefu});
  ASSERT_TRUE(rects) << rects.error().message;
  ASSERT_EQ(rects->size(), 1u) << "unmapped and unknown windows are left out";
  EXPECT_EQ(rects->front(), own.rect());
  Frame f;
  ASSERT_TRUE(host_->capture(game.rect(), PixelFormat::Bgra8, f, *rects));
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 0; x < 400; ++x) {
      const bool inside = x >= 50 && x < 80 && y >= 20 && y < 60;
      ASSERT_EQ(at(f, x, y), (inside ? Rgb{0, 0, 0} : pattern(x, y))) << x << "," << y;
      ASSERT_EQ(f.pixels[(std::size_t{y} * 400 + x) * 4 + 3], 255);
    }
}

// RandR monitors live as long as the connection that made them: this one.
class Monitors {
 public:
  Monitors() : d_(XOpenDisplay(nullptr)) {}
  Monitors(const Monitors&) = delete;
  Monitors& operator=(const Monitors&) = delete;
  ~Monitors() { XCloseDisplay(d_); }
  void add(const char* name, int x, int width, bool with_output) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, with_output ? 1 : 0);
    m->name = XInternAtom(d_, name, False);
    m->x = x, m->y = 0, m->width = width, m->height = 1024, m->mwidth = width / 4, m->mheight = 256;
    if (with_output) {
      XRRScreenResources* res = XRRGetScreenResourcesCurrent(d_, DefaultRootWindow(d_));
      m->outputs[0] = res->outputs[0];
      XRRFreeScreenResources(res);
    }
    XRRSetMonitor(d_, DefaultRootWindow(d_), m);
    XSync(d_, False);
    XRRFreeMonitors(m);
  }
  // Turns the screen's one output off.
  void disable_output() {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d_, DefaultRootWindow(d_));
    XRRSetCrtcConfig(d_, res, res->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRFreeScreenResources(res);
    XSync(d_, False);
  }
  void remove(const char* name) {
    XRRDeleteMonitor(d_, DefaultRootWindow(d_), XInternAtom(d_, name, False));
    XSync(d_, False);
  }

 private:
  ::Display* d_;
};

std::vector<Rect> bounds_of(const std::vector<Display>& displays) {
  std::vector<Rect> out;
  for (const auto& d : displays) out.push_back(d.bounds);
  return out;
}

TEST_F(X11Screen, ListsDisplaysAndNoticesAMonitorUnpluggedMidRun) {
  auto first = host_->displays();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().bounds, (Rect{0, 0, 1280, 1024}));
  EXPECT_FALSE(first->front().name.empty());
  EXPECT_EQ(first->front().scale_factor, 1.0);
  EXPECT_EQ(first->front().rotation, 0u);

  // Two displays: the output's own monitor cut to the left half, and a second one on the right.
  Monitors monitors;
  monitors.add("left", 0, 640, true);
  monitors.add("right", 640, 640, false);
  const std::vector<Rect> two{{0, 0, 640, 1024}, {640, 0, 640, 1024}};
  auto listed = host_->displays();
  ASSERT_TRUE(listed);
  EXPECT_EQ(bounds_of(*listed), two);
  EXPECT_EQ((*listed)[1].name, "right");
  Frame f;
  ASSERT_TRUE(host_->capture(Rect{600, 10, 100, 50}, PixelFormat::Rgb8, f)) << "an area across two displays";

  std::mutex m;
  std::condition_variable cv;
  std::vector<DisplayChange> notices;
  auto sub = host_->subscribe([&](const DisplayChange& change) {
    std::lock_guard g(m);
    notices.push_back(change);
    cv.notify_all();
  });
  ASSERT_TRUE(sub) << sub.error().message;
  // Waits for a notice listing `wanted`; on a time-out, says what came instead.
  auto wait_for = [&](std::vector<Rect> wanted) -> ::testing::AssertionResult {
    std::unique_lock g(m);
    if (cv.wait_for(g, kBound, [&] { return !notices.empty() && bounds_of(notices.back().displays) == wanted; }))
      return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "notices:";
    for (const auto& n : notices) {
      failure << " [";
      for (const auto& d : n.displays) failure << " " << d.name << " " << d.bounds.x << "+" << d.bounds.width;
      failure << " ]";
    }
    if (auto now = host_->displays())
      for (const auto& d : *now) failure << "; listed now " << d.name << " " << d.bounds.x << "+" << d.bounds.width;
    return failure;
  };

  // The output goes dark, as when its cable is pulled: its monitor leaves the list.
  monitors.disable_output();
  ASSERT_TRUE(wait_for({{640, 0, 640, 1024}}));
  EXPECT_FALSE(notices.back().server_gone);
  auto gone = host_->capture(Rect{10, 10, 100, 50}, PixelFormat::Rgb8, f);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ScreenError::Kind::AreaOffDisplays);
  EXPECT_TRUE(host_->capture(Rect{700, 10, 100, 50}, PixelFormat::Rgb8, f));

  // A monitor the server adds without announcing it is noticed all the same.
  monitors.add("middle", 320, 320, false);
  ASSERT_TRUE(wait_for({{320, 0, 320, 1024}, {640, 0, 640, 1024}}));

  // No notice reaches a dropped subscription: a second one, still held, hears the next change.
  sub->reset();
  const std::size_t seen = [&] { std::lock_guard g(m); return notices.size(); }();
  bool heard = false;
  auto second = host_->subscribe([&](const DisplayChange& change) {
    std::lock_guard g(m);
    heard = heard || change.displays.size() == 1;
    cv.notify_all();
  });
  ASSERT_TRUE(second);
  monitors.remove("middle");
  std::unique_lock g(m);
  ASSERT_TRUE(cv.wait_for(g, kBound, [&] { return heard; }));
  EXPECT_EQ(notices.size(), seen);
}

std::string self_executable() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

TEST_F(X11Screen, NamesTheWindowTheWindowManagerActivated) {
  auto none = host_->foreground();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value()) << "no window manager, no window in front";

  start_window_manager();
  TestWindow game(conn_, Rect{100, 100, 320, 200}, true, std::string("chatgame\0ChatGame\0", 18));
  TestWindow other(conn_, Rect{500, 300, 200, 150}, true, std::string("notes\0Notes\0", 12));
  // The manager focuses new windows as it maps them: both are mapped before either is activated.
  // A map request that reaches the manager while it is still starting can be lost: it is asked again.
  ASSERT_TRUE(eventually([&] {
    auto r = host_->window_rects(std::vector<std::uint64_t>{game.id(), other.id()});
    if (r && r->size() == 2) return true;
    game.map();
    other.map();
    return false;
  }));
  for (const TestWindow* w : {&game, &other}) {
    const std::string activate = "xdotool windowactivate --sync " + std::to_string(w->id()) + " >/dev/null 2>&1";
    std::optional<ForegroundWindow> front;
    ASSERT_TRUE(eventually([&] {
      if (std::system(activate.c_str()) != 0) return false;
      auto f = host_->foreground();
      if (f && f->has_value()) front = **f;
      return front && front->window_id == w->id();
    }));
    EXPECT_EQ(front->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(front->exe_name, self_executable());
    EXPECT_EQ(front->wm_class, w == &game ? "ChatGame" : "Notes");
    EXPECT_EQ(front->client.width, w->rect().width);
    EXPECT_EQ(front->client.height, w->rect().height);
    EXPECT_EQ(front->mode, WindowMode::Windowed);
    // The client rectangle is where the window's pixels are on the screen.
    Frame f;
    ASSERT_TRUE(eventually([&] { return host_->capture(front->client, PixelFormat::Rgb8, f) && at(f, 5, 7) == pattern(5, 7); }));
    // With the manager's frame, the window's rectangle holds its client area.
    auto framed = host_->window_rects(std::vector<std::uint64_t>{w->id()});
    ASSERT_TRUE(framed);
    ASSERT_EQ(framed->size(), 1u);
    EXPECT_LE(framed->front().x, front->client.x);
    EXPECT_GE(framed->front().width, front->client.width);
  }

  // Asked to go full-screen, the manager gives the game the whole display: it is then borderless.
  xcb_client_message_event_t ask{};
  ask.response_type = XCB_CLIENT_MESSAGE;
  ask.format = 32;
  ask.window = game.id();
  ask.type = game.atom("_NET_WM_STATE");
  ask.data.data32[0] = 1;  // add
  ask.data.data32[1] = game.atom("_NET_WM_STATE_FULLSCREEN");
  ask.data.data32[3] = 2;  // from a pager
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  xcb_send_event(conn_, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ask));
  xcb_flush(conn_);
  const std::string activate = "xdotool windowactivate --sync " + std::to_string(game.id()) + " >/dev/null 2>&1";
  std::optional<ForegroundWindow> front;
  ASSERT_TRUE(eventually([&] {
    if (std::system(activate.c_str()) != 0) return false;
    auto f = host_->foreground();
    if (f && f->has_value()) front = **f;
    return front && front->window_id == game.id() && front->mode == WindowMode::Borderless;
  }));
  EXPECT_EQ(front->client, (Rect{0, 0, 1280, 1024}));
}

// A server of this test's own, which it can end under the host.
class OwnServer {
 public:
  explicit OwnServer(std::vector<std::string> options = {"-screen", "0", "640x480x24"}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-nolisten", "tcp"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnServer() {
    end();
    if (held_) ::unlink(lock_path().c_str());
    if (held_socket_ >= 0) ::close(held_socket_);
  }
  // Kills the server. Its display number stays held by this test: the lock
  // file is made to name this process before the server dies, so at no moment
  // does it name a dead one, and a server another test starts meanwhile cannot
  // take the number and answer in the ended server's place.
  void end() {
    if (pid_ <= 0) return;
    if (!name_.empty()) {
      const std::string staged = lock_path() + ".held-" + std::to_string(::getpid());
      {
        std::ofstream lock(staged, std::ios::trunc);
        lock << std::setw(10) << ::getpid() << '\n';
      }
      held_ = ::rename(staged.c_str(), lock_path().c_str()) == 0;
      if (!held_) ::unlink(staged.c_str());
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The server's abstract socket name is held too, bound and never listening: a server started
    // without regard to the lock file cannot take the number either, and a client is refused at once.
    if (!name_.empty() && held_socket_ < 0) {
      held_socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const std::string path = "/tmp/.X11-unix/X" + name_.substr(1);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + 1, path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (held_socket_ >= 0) (void)::bind(held_socket_, reinterpret_cast<const sockaddr*>(&addr), length);
    }
  }
  const std::string& name() const { return name_; }

 private:
  std::string lock_path() const { return "/tmp/.X" + name_.substr(1) + "-lock"; }

  pid_t pid_ = -1;
  std::string name_;
  bool held_ = false;
  int held_socket_ = -1;
};

// Shared-memory segments this process created that still exist.
int own_segments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // the header
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key, shmid, perms, size, cpid;
    fields >> key >> shmid >> perms >> size >> cpid;
    if (cpid == ::getpid()) ++count;
  }
  return count;
}

TEST(X11ScreenServers, ReadsScreensOfEveryDepthWithOrWithoutSharedMemory) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::uint32_t pixel;  // the window's colour as the server stores it
    Rgb want;
  };
  const Case cases[] = {
      {"24-bit, shared memory", {"-screen", "0", "320x240x24"}, 0x123456, {0x12, 0x34, 0x56}},
      {"24-bit, through the socket", {"-screen", "0", "320x240x24", "-extension", "MIT-SHM"}, 0x123456, {0x12, 0x34, 0x56}},
      {"16-bit red", {"-screen", "0", "320x240x16"}, 0xf800, {255, 0, 0}},
      {"16-bit grey", {"-screen", "0", "320x240x16"}, 0x8410, {131, 129, 131}},
      {"16-bit, through the socket", {"-screen", "0", "320x240x16", "-extension", "MIT-SHM"}, 0x07ff, {0, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnServer server(c.options);
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    xcb_connection_t* x = xcb_connect(server.name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(x), 0);
    const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const xcb_window_t w = xcb_generate_id(x);
    const std::uint32_t values[] = {c.pixel, 1};
    xcb_create_window(x, XCB_COPY_FROM_PARENT, w, root->root, 20, 30, 100, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      root->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(x, w);
    std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    auto host = x11_host(server.name());
    for (const PixelFormat format : {PixelFormat::Bgra8, PixelFormat::Rgb8}) {
      Frame f;
      ASSERT_TRUE(host->capture(Rect{10, 25, 120, 60}, format, f));
      const std::uint32_t bpp = format_bytes(format);
      for (std::uint32_t y = 0; y < 60; ++y)
        for (std::uint32_t px = 0; px < 120; ++px) {
          const bool inside = px >= 10 && px < 110 && y >= 5 && y < 55;
          const std::uint8_t* p = f.pixels.data() + std::size_t{y} * f.stride + px * bpp;
          const Rgb got = format == PixelFormat::Rgb8 ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
          ASSERT_EQ(got, (inside ? c.want : Rgb{0, 0, 0})) << format_name(format) << " at " << px << "," << y;
        }
    }
    xcb_disconnect(x);
  }
}

TEST_F(X11Screen, ServerGoneMidRunLeavesNoSegmentBehind) {
  OwnServer server;
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  auto host = x11_host(server.name());
  std::mutex m;
  std::condition_variable cv;
  bool gone_noticed = false;
  auto sub = host->subscribe([&](const DisplayChange& change) {
    std::lock_guard g(m);
    gone_noticed = gone_noticed || change.server_gone;
    cv.notify_all();
  });
  ASSERT_TRUE(sub) << sub.error().message;
  Frame f;
  // Growing areas reuse or replace one segment: never more than one is held.
  for (std::uint32_t side : {8u, 300u, 100u, 640u}) {
    ASSERT_TRUE(host->capture(Rect{0, 0, side, std::min(side, 480u)}, PixelFormat::Bgra8, f));
    EXPECT_LE(own_segments(), 1);
  }
  // A host dropped while the server runs gives its segment back.
  {
    auto second = x11_host(server.name());
    ASSERT_TRUE(second->capture(Rect{0, 0, 64, 64}, PixelFormat::Rgb8, f));
    EXPECT_EQ(own_segments(), 2);
  }
  EXPECT_TRUE(eventually([] { return own_segments() == 1; }));
  server.end();
  {
    std::unique_lock g(m);
    EXPECT_TRUE(cv.wait_for(g, kBound, [&] { return gone_noticed; }));
  }
  auto after = host->capture(Rect{0, 0, 100, 100}, PixelFormat::Bgra8, f);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ScreenError::Kind::ServerUnavailable);
  auto listed = host->displays();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, ScreenError::Kind::ServerUnavailable);
  EXPECT_EQ(own_segments(), 0);
  sub->reset();
  host.reset();
  EXPECT_EQ(own_segments(), 0);
}

// A Wayland compositor without a screen of its own, with its XWayland server.
class Compositor {
 public:
  Compositor() {
    char dir[] = "/tmp/kavrel-wayland-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    const std::string log = dir_ + "/weston.log", runtime = "XDG_RUNTIME_DIR=" + dir_;
    const std::string log_arg = "--log=" + log;
    std::vector<std::string> env_strings{runtime};
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=") && !std::string_view(*e).starts_with("WAYLAND_DISPLAY="))
        env_strings.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    const char* argv[] = {"weston", "--backend=headless-backend.so", "--xwayland", "--width=1024", "--height=768",
                          "--socket=kavrel-test", log_arg.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "weston", nullptr, nullptr, const_cast<char**>(argv), env.data()) != 0) {
      pid_ = -1;
      return;
    }
    // The compositor names its X display in its log once it listens.
    eventually([&] {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line))
        if (auto at = line.find("xserver listening on display "); at != std::string::npos)
          display_ = line.substr(at + 29);
      return !display_.empty() || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    });
  }
  ~Compositor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string display_;
};

TEST(X11ScreenOnXWayland, ReadsTheXWindowsAndLeavesTheRestBlack) {
  Compositor compositor;
  ASSERT_FALSE(compositor.display().empty()) << "weston and xwayland are installed by scripts/bootstrap";
  xcb_connection_t* c = xcb_connect(compositor.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  TestWindow w(c, Rect{100, 80, 200, 100}, false);
  w.map();
  auto host = x11_host(compositor.display());
  auto displays = host->displays();
  ASSERT_TRUE(displays) << displays.error().message;
  ASSERT_FALSE(displays->empty());
  // Half over the window, half over what only the compositor shows.
  const Rect area{200, 100, 200, 40};
  Frame f;
  auto shown = [&] {
    if (!host->capture(area, PixelFormat::Rgb8, f)) return false;
    for (std::uint32_t y = 0; y < 40; ++y)
      for (std::uint32_t x = 0; x < 200; ++x) {
        const Rgb want = x < 100 ? pattern(100 + x, 20 + y) : Rgb{0, 0, 0};
        const std::uint8_t* p = f.pixels.data() + std::size_t{y} * f.stride + x * 3;
        if (Rgb{p[0], p[1], p[2]} != want) return false;
      }
    return true;
  };
  EXPECT_TRUE(eventually(shown)) << [&] {
    if (f.pixels.size() < 3 * 200 * 40) return std::string("no frame");
    const std::uint8_t* p = f.pixels.data() + 3 * 10;
    const std::uint8_t* q = f.pixels.data() + 3 * 150;
    return "pixel (10,0) " + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) +
           "; pixel (150,0) " + std::to_string(q[0]) + "," + std::to_string(q[1]) + "," + std::to_string(q[2]);
  }();
  xcb_disconnect(c);
}

TEST(X11ScreenWithoutServer, SaysWhyThereIsNoScreen) {
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  struct Case {
    const char* what;
    const char* display;  // null: unset
    const char* wayland;
    std::string name;
    const char* says;
  };
  const Case cases[] = {
      {"a display that is not there", ":4097", nullptr, {}, ":4097"},
      {"a named display that is not there", nullptr, nullptr, ":4098", ":4098"},
      {"a Wayland session without XWayland", nullptr, "wayland-0", {}, "XWayland"},
      {"no display at all", nullptr, nullptr, {}, "DISPLAY is unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    c.wayland ? ::setenv("WAYLAND_DISPLAY", c.wayland, 1) : ::unsetenv("WAYLAND_DISPLAY");
    auto host = x11_host(c.name);
    Frame f;
    auto captured = host->capture(Rect{0, 0, 10, 10}, PixelFormat::Bgra8, f);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().kind, ScreenError::Kind::ServerUnavailable);
    EXPECT_NE(captured.error().message.find(c.says), std::string::npos) << captured.error().message;
    for (auto err : {host->displays().error(), host->foreground().error(), host->subscribe([](const DisplayChange&) {}).error()})
      EXPECT_EQ(err.kind, ScreenError::Kind::ServerUnavailable);
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace kavrel::platform::screen
