#pragma once
// The process's one registry of screen-capture state: the frozen image the
// user is selecting on, the display armed for the next capture session, the
// live capture sessions of the engine's OCR runs (and the ids of the last 32
// that ended), and the confirmed area of the last committed selection. It
// stores and hands out; it captures nothing itself.
//
// Every slot has its own lock, held only to copy, insert, remove or move;
// no call holds two slot locks at once. The live-sessions lock may be held
// while a session's own lock is taken (always in that order), never the
// other way round. All calls may come from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/screen_capture/frozen.h"
#include "core/contract/auto_ocr.h"
#include "platform/screen/screen.h"

namespace kavrel::client::screen_capture {

using ops::HostDisplay;

// The window under capture, as the capture reply describes it.
struct WindowDescription {
  std::string name;                          // the primary name
  std::optional<std::string> preferred_name; // shown instead when present
  std::uint8_t mode = 2;                     // 0 fullscreen, 1 borderless, 2 windowed
  ScreenRect client;
  bool game = false;                         // a game's window (sampling takes only those)
  friend bool operator==(const WindowDescription&, const WindowDescription&) = default;
};

// Result codes of CaptureSource::capture.
enum CaptureCode : std::uint8_t {
  kCaptured = 0,   // a frame was written
  kHidden = 1,     // the content is hidden (3 says the same)
  kNoNewFrame = 2,
  kHiddenToo = 3,
  kCaptureFailed = 4,  // 4 and above: failure
};

// Where a capture session's pixels come from: one object per session, used
// under the session's lock.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // The display rectangles that make up the screen now (a display unplugged
  // since the session began is no longer among them).
  virtual std::vector<ScreenRect> rects() = 0;
  // Captures `rect` into `pixels` as BGRA rows without padding (the buffer is
  // reused and resized). One of CaptureCode.
  virtual std::uint8_t capture(const ScreenRect& rect, std::vector<std::uint8_t>& pixels) = 0;
  // The window under capture, when the source knows it.
  virtual std::optional<WindowDescription> window() = 0;
  virtual void reset() = 0;
};

// Builds the capture source of a session for its display.
using SourceFactory = std::function<std::unique_ptr<CaptureSource>(const HostDisplay& display)>;

// A source that lists nothing and captures nothing: every live request on it
// is answered "gone".
std::unique_ptr<CaptureSource> empty_source(const HostDisplay& display);

// Sources that read `screen`: the display rectangles it lists now, BGRA
// captures of an area, and the window in front while it lies on the
// session's display (named by its executable; never marked a game).
SourceFactory screen_sources(std::shared_ptr<platform::screen::ScreenHost> screen);
// screen_sources over the platform's default screen, taken when a session is made (the registry's default).
SourceFactory platform_sources();

// The rectangle and pixel hash of the last masked frame answered on a session.
struct FrameSignature {
  ScreenRect rect;
  std::uint64_t hash = 0;
  friend bool operator==(const FrameSignature&, const FrameSignature&) = default;
};

// A frame kept after an "ok" answer for a later "ocr_host.sample" call.
struct KeptFrame {
  std::vector<std::uint8_t> pixels;  // in the captured layout; may be empty
  std::optional<WindowDescription> window;
  std::uint64_t seq = 0;
  ScreenRect rect;
};

// One engine OCR run the application captures for. Read and written under `m`.
struct LiveSession {
  explicit LiveSession(HostDisplay d, std::unique_ptr<CaptureSource> s)
      : display(std::move(d)), source(std::move(s)) {}

  std::mutex m;
  HostDisplay display;                    // its bounds: the area the session may capture
  std::unique_ptr<CaptureSource> source;
  std::optional<FrameSignature> last_frame;
  std::vector<std::uint8_t> spare;        // reused capture buffer; unallocated = empty slot
  std::vector<std::uint8_t> converted;    // reused "rgb8" buffer
  std::optional<KeptFrame> kept;
  std::uint8_t last_status = 255;         // none yet

  // Drops a kept frame nobody took; its buffer becomes the spare one when that slot is empty.
  void discard_kept();
};

// What take_confirmed_area hands out (the cut pixels stay in the registry).
struct ConfirmedArea {
  std::string selection_id;
  std::size_t monitor_index = 0;
  ScreenRect area;
  friend bool operator==(const ConfirmedArea&, const ConfirmedArea&) = default;
};

class ScreenCapture {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kEndedKept = 32;
  static constexpr std::chrono::seconds kConfirmedFor{30};

  // An empty `sources` gives every session the empty source; an empty `now` the steady clock.
  explicit ScreenCapture(SourceFactory sources = {}, Clock now = {});

  // The process's registry, created on first use with the platform's capture sources.
  static ScreenCapture& global();

  // ---- selection ----
  // Holds `frame` as the open selection (releasing the previous one) and drops any confirmed area.
  void open_selection(FrozenFrame frame);
  // The open selection when it has exactly this id (taken out of the slot); else none, slot untouched.
  std::shared_ptr<const FrozenFrame> close_selection(std::string_view selection_id);
  // The open selection without taking it (for cutting "frozen" frames).
  std::shared_ptr<const FrozenFrame> open_frame() const;
  // Stores the frame's cut of `area`; when the cut fails the slot ends up empty.
  void confirm(const FrozenFrame& frame, std::size_t monitor_index, const ScreenRect& area);
  // The confirmed area once (taken flag), while at most 30 s old; an older one is dropped.
  std::optional<ConfirmedArea> take_confirmed_area();
  // A copy of the confirmed cut of this selection while at most 30 s old (taken or not).
  std::optional<Confirmed> confirmed(std::string_view selection_id);
  void release_confirmed(std::string_view selection_id);

  // ---- capture sessions ----
  void arm(HostDisplay display);
  void session_started(const std::string& session_id, std::optional<HostDisplay> display);
  void session_ended(const std::string& session_id);
  // The session a capture request names; created from the armed display when there is none yet.
  std::shared_ptr<LiveSession> session(const std::string& session_id);
  std::optional<HostDisplay> session_display(const std::string& session_id);
  std::optional<KeptFrame> take_kept(const std::string& session_id, std::uint64_t seq);
  void give_back(const std::string& session_id, std::vector<std::uint8_t> buffer);

  // How many live sessions there are (for tests and logs).
  std::size_t live_count() const;

 private:
  std::optional<HostDisplay> take_armed();
  bool recently_ended(const std::string& session_id) const;
  std::shared_ptr<LiveSession> make_session(HostDisplay display);

  SourceFactory sources_;
  Clock now_;

  mutable std::mutex selection_m_;
  std::shared_ptr<const FrozenFrame> selection_;
  mutable std::mutex armed_m_;
  std::optional<HostDisplay> armed_;
  mutable std::mutex live_m_;
  std::unordered_map<std::string, std::shared_ptr<LiveSession>> live_;
  mutable std::mutex ended_m_;
  std::deque<std::string> ended_;
  mutable std::mutex confirmed_m_;
  std::optional<Confirmed> confirmed_;
};

}  // namespace kavrel::client::screen_capture
