#pragma once
// The screen layer: the displays and their geometry, change notices when a
// display comes or goes, the capture of one area of the screen into 8-bit
// pixels, and the window in front. One interface, two implementations: the X
// server (`x11_host()`: RandR monitors, MIT-SHM images of the root window,
// the window manager's _NET_ACTIVE_WINDOW) and a scripted host for tests
// (`FakeHost`, fake_screen.h).
//
// Coordinates are screen pixels of the X screen: (0, 0) is the top-left
// corner of the root window, every display is a rectangle inside it.
//
// A Wayland session is reached through its XWayland server (the DISPLAY it
// exports). Its root window holds no pixels, so a capture there is made of
// the X windows' own contents (a game running through XWayland is one);
// whatever native Wayland programs and the desktop show is not readable and
// comes back black. RandR lists XWayland's outputs, and _NET_ACTIVE_WINDOW
// names an X window only while one has the focus (otherwise there is no
// foreground window). A session without XWayland has no DISPLAY: every call
// answers `ServerUnavailable`, its message saying so.
//
// Thread safety: every call may come from any thread; calls on one host are
// serialised by the host. Change notices arrive on the host's own thread.
//
// For the application's live capture of the engine's frames: `displays()`
// gives the display rectangles a session checks its own against (a session
// whose rectangle is no longer listed has lost its display); `capture()` into
// the session's reused Frame in Bgra8 gives the pixels, with the
// application's windows (`window_rects()` of its own window ids) as masks;
// ServerUnavailable and the area errors mean the display is gone, Failed
// that no frame could be read this time; `foreground()` names the game's
// window (its exe_name, client rectangle and mode).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/screen_rect.h"

namespace kavrel::platform::screen {

using Rect = kavrel::records::ScreenRect;

// How a captured pixel is laid out: Bgra8 is 4 bytes (blue, green, red,
// alpha 255), Rgb8 is 3 bytes (red, green, blue).
enum class PixelFormat : std::uint8_t { Bgra8, Rgb8 };
// "bgra8" or "rgb8": the word the engine's frame replies carry.
std::string_view format_name(PixelFormat format) noexcept;
std::uint32_t format_bytes(PixelFormat format) noexcept;

// One display (a RandR monitor).
struct Display {
  std::string name{};          // the server's name for it ("DP-1", "HDMI-A-0", ...)
  Rect bounds{};               // its rectangle on the screen
  double scale_factor = 1.0;   // pixels per logical pixel (from Xft.dpi; 1 when unset)
  bool primary = false;
  std::optional<std::uint32_t> refresh_hz{};  // the current mode's rate, when the server says
  std::uint32_t rotation = 0;  // degrees: 0, 90, 180 or 270
  friend bool operator==(const Display&, const Display&) = default;
};

struct ScreenError {
  enum class Kind : std::uint8_t {
    ServerUnavailable,  // no X server (no DISPLAY, a Wayland session without XWayland), or it went away
    AreaEmpty,          // width or height 0
    AreaOffDisplays,    // the area touches no display
    AreaBeyondScreen,   // the area reaches past the screen's edge (larger than the displays)
    Failed,             // the server refused a request
  };
  Kind kind = Kind::Failed;
  std::string message;
};

// The pixels of one captured area, reused from capture to capture: rows of
// `stride` bytes (bytes per pixel × width, no padding), top row first.
struct Frame {
  Rect area;
  PixelFormat format = PixelFormat::Bgra8;
  std::uint32_t stride = 0;
  std::vector<std::uint8_t> pixels;
};

enum class WindowMode : std::uint8_t {
  Exclusive,   // owns the display so that it cannot be captured (never reported by the X server host)
  Borderless,  // full-screen (_NET_WM_STATE_FULLSCREEN, or its client area is a whole display)
  Windowed,
};

// The window that has the input focus, as the window manager names it.
struct ForegroundWindow {
  std::uint64_t window_id = 0;      // the X window
  std::string exe_name{};           // file name of its process's executable; else WM_CLASS's instance
  std::optional<std::uint32_t> pid{};  // _NET_WM_PID, when the window states it
  std::string wm_class{};           // WM_CLASS's class part ("" when unset)
  std::string title{};              // _NET_WM_NAME, else WM_NAME
  Rect client{};                    // the window's area on the screen (without the manager's frame)
  WindowMode mode = WindowMode::Windowed;
  friend bool operator==(const ForegroundWindow&, const ForegroundWindow&) = default;
};

// What a change notice carries: the displays after the change, or the server gone.
struct DisplayChange {
  std::vector<Display> displays{};
  bool server_gone = false;
};
using ChangeCallback = std::function<void(const DisplayChange& change)>;

// Keeps a change subscription alive; dropping it ends the notices (no
// callback runs after the destructor returns).
class Subscription {
 public:
  virtual ~Subscription() = default;
};

class ScreenHost {
 public:
  virtual ~ScreenHost() = default;
  // "x11" or "fake".
  virtual std::string_view name() const = 0;

  // The displays now present, primary first, then by position (left to right, top to bottom).
  virtual std::expected<std::vector<Display>, ScreenError> displays() = 0;

  // Notices of displays added, removed, moved or resized (a monitor
  // unplugged mid-run among them), and of the server going away.
  virtual std::expected<std::unique_ptr<Subscription>, ScreenError> subscribe(ChangeCallback callback) = 0;

  // Captures `area` into `into` (its buffer is reused; its `area`, `format`
  // and `stride` are set). The area must have a size, touch a display and lie
  // inside the screen; an area spanning two displays is captured whole. Only
  // the area is read from the server, never the whole screen. Pixels inside
  // `masks` (screen rectangles, for instance the application's own windows)
  // come back black: their colour bytes 0, alpha kept. On an error `into` is
  // left empty.
  virtual std::expected<void, ScreenError> capture(const Rect& area, PixelFormat format, Frame& into,
                                                   std::span<const Rect> masks = {}) = 0;

  // The window in front, or none when no window has the focus or the
  // window manager does not say (_NET_ACTIVE_WINDOW unset or 0).
  virtual std::expected<std::optional<ForegroundWindow>, ScreenError> foreground() = 0;

  // The screen rectangles of the given windows (the application's own, by
  // their X window ids) that are mapped now, with the window manager's frame
  // when they have one: what a capture masks out. Unknown or unmapped ids are
  // left out.
  virtual std::expected<std::vector<Rect>, ScreenError> window_rects(std::span<const std::uint64_t> window_ids) = 0;
};

// The X server of `display_name`, or of $DISPLAY when empty. Connects
// lazily and again after the server went away; without a server each call
// answers ServerUnavailable.
std::shared_ptr<ScreenHost> x11_host(std::string display_name = {});

// The host the application uses: the one installed by `set_default_host` (tests), else `x11_host()`.
std::shared_ptr<ScreenHost> default_host();
void set_default_host(std::shared_ptr<ScreenHost> host);

// Helpers both hosts use, public for the callers' own checks.
// Nothing when `area` can be captured on a screen of `screen` size showing
// `displays`, else the error the capture answers.
std::optional<ScreenError> check_area(const Rect& area, const Rect& screen, std::span<const Display> displays);
// Blacks out the colour bytes of every pixel of `frame` that lies in one of `masks`.
void mask_frame(Frame& frame, std::span<const Rect> masks);

}  // namespace kavrel::platform::screen
