#pragma once
// Choosing a screen area: the page's commands "auto_ocr_select_region" (a new
// area for screen translation), "ocr_snapshot_select" (an area for one still
// picture) and "auto_ocr_commit_region" (the selector window confirms its
// area), the selector window "ocr-region" and what follows a selection.
//
// With host frames the application selects itself: it freezes the display,
// pauses the running screen translation, opens the selector window over the
// display with the frozen picture, and after the commit (or the window's
// closing) resumes the paused run, on the new area or display. Otherwise the
// engine is asked to select ("ocr.auto.selection_open") and its answer is
// passed on. Engine and host-frames choice are those of the installed
// screen-translation services (auto_ocr_commands.h).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"
#include "client/screen_capture/frozen.h"
#include "client/screen_capture/ocr_host.h"
#include "core/contract/auto_ocr.h"
#include "core/json/boxed_value.h"
#include "core/json/value_fwd.h"

namespace kavrel::client {
class AppHandle;
}
namespace kavrel::client::screen_capture {
class ScreenCapture;
}

namespace kavrel::commands::auto_ocr {

namespace sc = client::screen_capture;

struct SelectionServices {
  // The application's windows; null: the selector cannot be opened.
  std::shared_ptr<client::AppHandle> app;
  // The OCR host holding the selector state; null: the process's host.
  std::shared_ptr<sc::AppOcrHost> host;
  // The capture registry holding the frozen picture and the confirmed area; null: the process's.
  sc::ScreenCapture* registry = nullptr;
  // Freezes `display` with the application's own windows blacked out. Called on a worker of the
  // runtime's blocking pool only. Empty: the selector cannot be opened.
  std::function<std::expected<sc::FrozenFrame, std::string>(std::string selection_id, const ops::OcrMonitor& display,
                                                            std::vector<ops::OcrMonitor> displays, bool snapshot,
                                                            std::optional<std::string> game)>
      freeze;
  // Hides the overlay while the selector is open: true when it was shown and is hidden now.
  std::function<bool()> hide_overlay;
  // Shows the overlay again after the selector closed (only when hide_overlay hid it).
  std::function<void()> show_overlay;
  // Asks the window with this label to close (its close handling runs); the error text when refused.
  std::function<std::expected<void, std::string>(std::string_view label)> close_window;
  // How long a confirmed area is kept for its text check.
  std::chrono::milliseconds confirmed_for{std::chrono::seconds(30)};
};

void install_selection_services(SelectionServices services);
void uninstall_selection_services();

// ---- the decisions around a selection ----

// What the user chose: a display (none when the selection was given up) and an area on it.
struct Selection {
  std::optional<ops::OcrMonitor> display;
  ops::ScreenRect area;
};

// How screen translation continues after a selection.
struct AfterSelection {
  enum class Kind : std::uint8_t { nothing, resume, restart };
  Kind kind = Kind::nothing;
  json::BoxedValue args;    // resume: the "ocr.auto.resume" arguments
  json::BoxedValue config;  // resume: the paused configuration; restart: the new one
  std::uint64_t version = 0;  // restart: the paused snapshot's version
};

// Nothing when no run was paused or another run started since the selector
// opened (`epoch` differs); resume as it was when the selection was given up
// or the run keeps its area; resume on the new area on the same display;
// otherwise restart on the new display (its "display" and capture worked out
// again by the start).
AfterSelection after_selection(const std::optional<sc::SelectorState>& state, std::uint64_t epoch,
                               const Selection& selection);
// A paused run may be restarted only while the engine's snapshot still has
// `version` and says it is not running.
bool restart_allowed(const json::Value& snapshot, std::uint64_t version);

// The "selection" value of a page path's query ("ocr-region?monitor=1&selection=ab%20c"),
// form-decoded; none without a query or such a parameter. The first one wins.
std::optional<std::string> selection_of_page(std::string_view page_path);
// The selection id of the window with `label` (its page's query); none when it cannot be had. Main loop.
std::optional<std::string> window_selection_id(client::AppHandle& app, std::string_view label);

// The selector window's page for a display and a selection.
std::string region_page(std::uint64_t monitor_index, std::string_view selection_id);

// ---- commands ----
boost::asio::awaitable<Outcome> auto_ocr_select_region(Call& call);
boost::asio::awaitable<Outcome> ocr_snapshot_select(Call& call);
boost::asio::awaitable<Outcome> auto_ocr_commit_region(Call& call);

// The picture and displays behind the selector window ("auto_ocr_region_background"), and
// showing the window once the page drew it ("auto_ocr_show_region"), for host frames.
std::expected<json::Value, std::string> region_background_for(std::string_view selection_id);
std::expected<void, std::string> show_selector_window();

// The selector window is gone: a selection still open there is given up and
// the paused run resumes as it was ("auto-ocr-region-cancelled"). Runs the
// engine calls on the application's runtime; returns at once.
void on_selector_closed();

}  // namespace kavrel::commands::auto_ocr
