#pragma once
// The page's questions about screen OCR: preloading the engine's OCR, the
// displays and their previews, the engine's run snapshot, whether a just-chosen
// area holds text, the frozen picture behind the area-selection window, and the
// game window in front.
//
// With host frames (the engine asks the application for every frame) the
// displays, previews and confirmed area come from the application's own screen
// capture; otherwise the engine answers. The engine and the host-frames choice
// are those of the installed screen-translation services
// (auto_ocr_commands.h); before they are installed the commands answer that the
// screen OCR service is not available.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"
#include "client/engine_client/engine_ops.h"
#include "client/screen_capture/frozen.h"
#include "core/contract/auto_ocr.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::screen_capture {
class ScreenCapture;
}

namespace kavrel::commands::auto_ocr {

struct QueryServices {
  // Builds the previews of these displays (slow: reads and scales each one). Called only on a worker of
  // the runtime's blocking pool. Empty: previews with host frames are not available.
  std::function<std::vector<client::screen_capture::frozen::ScreenPreview>(const std::vector<ops::OcrMonitor>&)>
      screen_previews;
  // The application's screen capture (frozen selection frame, confirmed area); null: ScreenCapture::global().
  client::screen_capture::ScreenCapture* registry = nullptr;
};

void install_query_services(QueryServices services);
void uninstall_query_services();

// The answer of "auto_ocr_area_text".
struct AreaTextCheck {
  bool available = false;
  std::vector<std::string> lines;
  std::uint32_t line_count = 0;
  friend bool operator==(const AreaTextCheck&, const AreaTextCheck&) = default;
};

// Reads the outcome of "ocr.auto.selection_text" or "ocr.recognize_area":
// {"available", "lineCount" (or "line_count", default 0), "lines" (default
// none)}, or those three values as an array. An error handed in is logged at
// debug level and yields no text; so does an answer of any other shape.
std::expected<AreaTextCheck, std::string> area_text_check(std::expected<json::Value, std::string> outcome);
// {"available", "lines", "lineCount"}.
json::Value to_json(const AreaTextCheck& check);

// The window label of the area-selection window.
inline constexpr std::string_view kRegionWindow = "ocr-region";

boost::asio::awaitable<Outcome> auto_ocr_monitors(Call& call);
boost::asio::awaitable<Outcome> auto_ocr_screen_previews(Call& call);
boost::asio::awaitable<Outcome> auto_ocr_snapshot(Call& call);
boost::asio::awaitable<Outcome> auto_ocr_area_text(Call& call);
boost::asio::awaitable<Outcome> auto_ocr_region_background(Call& call);
boost::asio::awaitable<Outcome> auto_ocr_show_region(Call& call);
boost::asio::awaitable<Outcome> auto_ocr_foreground_game(Call& call);

}  // namespace kavrel::commands::auto_ocr

namespace kavrel::commands::ocr {
// "ocr_preload": the engine's "ocr.preload" answer, true or false.
boost::asio::awaitable<Outcome> ocr_preload(Call& call);
}  // namespace kavrel::commands::ocr
