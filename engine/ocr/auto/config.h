#pragma once
// The checks of an automatic screen-OCR configuration before and during a
// run: the configuration itself, the display the host describes for its
// frames, the capture area on that display, the virtual entry that stands
// for all displays of a list, and the names a run's reports carry.
//
// Every check answers nothing when it passes, else the user-facing message of
// the first failed check; none changes any state.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "core/records/screen_rect.h"

namespace kavrel::auto_ocr {

// The answers of the automatic loop with the engine's own capture, which takes no picture here.
inline constexpr std::string_view kOwnCaptureRefused = "Automatic screen OCR is currently available on Windows";
inline constexpr std::string_view kDxgiCaptureRefused = "DXGI capture requires Windows";
constexpr std::string_view own_capture_refusal(ops::CaptureBackend backend) noexcept {
  return backend == ops::CaptureBackend::Dxgi ? kDxgiCaptureRefused : kOwnCaptureRefused;
}

// The name of a display list entry that stands for all displays together begins with this.
inline constexpr std::string_view kAllDisplays = "__kavrel_all_displays__";

// Candidate languages, confidence floor, chat/output pairing, interval and target language.
std::optional<std::string> check_config(const ops::AutoOcrConfig& config);

// The display of a run fed with frames by the host, as the configuration describes it.
std::expected<ops::HostDisplay, std::string> check_host_config(const ops::AutoOcrConfig& config);

// The area to capture: the configured region, or the whole display; checked for size and
// for lying wholly inside `display`.
std::expected<records::ScreenRect, std::string> capture_area(const records::ScreenRect& display,
                                                             const ops::AutoOcrConfig& config);

// Appends the entry that covers every display of `monitors` when there are two or more and
// their union can be captured. Its name carries each display's geometry, so a change of the
// layout changes the name.
void all_displays_entry(std::vector<ops::OcrMonitor>& monitors);

// The name under which the host knows a checked display: "host-display-{index}", or the
// all-displays name followed by "host".
std::string display_key(const ops::HostDisplay& display);

// What accompanies the reports of a run's translated frames.
struct ReportSource {
  std::string session_id;
  std::string mode;    // "chat" or "screen"
  std::string output;  // "app" or "popup"
  friend bool operator==(const ReportSource&, const ReportSource&) = default;
};
ReportSource report_source(std::string session_id, const ops::AutoOcrConfig& config);

}  // namespace kavrel::auto_ocr
