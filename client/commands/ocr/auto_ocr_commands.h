#pragma once
// Starting and stopping the engine's automatic screen OCR: the page's commands
// "auto_ocr_start" and "auto_ocr_stop", and the functions that other parts of
// the application call for the same run (start, stop, stop when something is
// running, the engine's short status).
//
// Besides calling the engine they keep the application's screen-OCR state in
// step: the display remembered for host-fed frames, the start marks of the
// overlay's fullscreen restore and the OCR result window. Before
// install_auto_ocr_commands (and after uninstall) the commands answer that the
// screen OCR service is not available.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"
#include "core/contract/auto_ocr.h"
#include "core/contract/ocr_records.h"
#include "core/json/value_fwd.h"

namespace kavrel::client {
struct AppState;
}
namespace kavrel::client::engine_client {
class EngineOps;
}

namespace kavrel::commands::auto_ocr {

struct AutoOcrServices {
  // The application's state: its engine client tells whether the engine takes its frames from us.
  std::shared_ptr<client::AppState> state;
  // The engine's operations; null: the state's engine client.
  std::shared_ptr<client::engine_client::EngineOps> engine;
  // Whether the engine asks us for every frame; none: the state's engine client says.
  std::optional<bool> host_frames;
  // The physical displays, in the screen's order (without the all-displays entry); empty: none.
  std::function<std::vector<ops::OcrMonitor>()> physical_displays;
  // Whether screen capture or a screen-translation start is busy now; empty: never.
  std::function<bool()> capture_busy;
  // Whether the OCR host has a current capture session; empty: never.
  std::function<bool()> host_session;
  // Hides the window "ocr-result" when it exists (failures are ignored); empty: nothing.
  std::function<void()> hide_result_window;
  // Arms the capture registry with the display a host-fed run is about to read, so that the
  // capture session the engine opens next covers it; empty: nothing.
  std::function<void(const ops::HostDisplay&)> arm_capture;
};

void install_auto_ocr_commands(AutoOcrServices services);
void uninstall_auto_ocr_commands();
// The installed services, or null.
std::shared_ptr<const AutoOcrServices> auto_ocr_services();
// The services' engine (their own, else the state's engine client), or null.
client::engine_client::EngineOps* engine_of(const AutoOcrServices& services);
// Whether the engine asks the application for every frame.
bool host_frames_of(const AutoOcrServices& services);

// "auto_ocr_start" {config, suppressOverlay?, continueRun?}: the engine's reply
// to "ocr.auto.start", unchanged.
boost::asio::awaitable<Outcome> auto_ocr_start(Call& call);
// "auto_ocr_stop": the engine's reply to "ocr.auto.stop", unchanged.
boost::asio::awaitable<Outcome> auto_ocr_stop(Call& call);

using Reply = std::expected<json::Value, std::string>;

// Starts a run with `config` (an object). With host frames the configuration
// first gets the "display" of its "monitorIndex" (with_display), which is
// remembered; a failed start forgets it again.
boost::asio::awaitable<Reply> start_screen_translation(const AutoOcrServices& services, json::Value config,
                                                       bool suppress_overlay, bool continue_run);
// Stops the run ("stopped") and hides the OCR result window whatever the engine answered.
boost::asio::awaitable<Reply> stop_engine_ocr(const AutoOcrServices& services);
// Stops the run only when the engine runs one or holds a selection, or the OCR
// host has a session; `reason` only reaches the log. Never fails; does nothing
// before the services are installed.
boost::asio::awaitable<void> stop_if_active(std::string reason);
// The engine's short status ("ocr.auto.status").
boost::asio::awaitable<std::expected<ops::records::AutoOcrStatus, std::string>> engine_status(
    const AutoOcrServices& services);

// `config` with "display" set to the display its "monitorIndex" names among
// `physical` plus the all-displays entry: {"index", "count" (physical
// displays), "all_displays", "bounds", "scale_factor" (clamped to 0.25..8, 1
// when not finite)}. Errors: "Invalid screen recognition preferences" (no
// unsigned "monitorIndex"), "OCR display is no longer available; select it
// again". Remembers the display it found.
std::expected<json::Value, std::string> with_display(const std::vector<ops::OcrMonitor>& physical, json::Value config);
// The display remembered by the last with_display, and forgetting it.
std::optional<ops::HostDisplay> remembered_display();
void forget_remembered_display();

}  // namespace kavrel::commands::auto_ocr
