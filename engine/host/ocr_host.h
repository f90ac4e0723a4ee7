#pragma once
// What the automatic screen OCR needs of the host application: its displays,
// the areas to leave out (its own windows), the user's languages, where
// translated chat is shown, whether it wants frame pixels, and a place to
// report what the loop saw. Every operation is a host call or a host event
// addressed to the newest live engine's host; with no engine alive each one
// does nothing and answers its empty value. The C interface installs the one
// implementation of the process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "core/contract/enums.h"
#include "core/contract/ocr_records.h"
#include "core/json/io.h"
#include "core/json/value_fwd.h"
#include "core/records/screen_rect.h"

namespace kavrel::host {

using records::ScreenRect;

// Where the loop's translated chat is going to be shown (the display by its rectangle).
using ops::OutputPlan;

// What the host wants with its frame reports; all false by default.
struct FrameInterest {
  bool frame = false;
  bool thumbnail = false;
  bool line_pixels = false;
  friend bool operator==(const FrameInterest&, const FrameInterest&) = default;
};

// The window in front while a frame was read.
using ops::ForegroundWindow;

// How one frame was recognised.
struct FrameRecognition {
  std::string engine;
  std::string model_version;
  std::uint64_t capture_ms = 0;
  std::uint64_t ocr_ms = 0;
};

// A thumbnail of the window in front: 8-bit RGB, rows packed.
struct WindowThumbnail {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// What the loop learned from one frame.
struct OcrFrameReport {
  std::string session_id;
  ScreenRect monitor;          // the session's display
  std::shared_ptr<const json::Value> observation;  // the observation document (an object); null: {}
  std::optional<std::vector<std::uint8_t>> pixels;  // RGB, 3 bytes a pixel, rows packed
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::vector<ops::records::TrackedLine>> lines;
  std::optional<FrameRecognition> recognized;
  std::optional<ForegroundWindow> foreground;
  std::optional<WindowThumbnail> thumbnail;
};

namespace session_report {
struct Started {
  std::string run_id;
  ops::AutoOcrConfig config;
  ops::OcrMonitor monitor;
  std::uint32_t monitor_count = 0;
  bool all_displays = false;
  bool resumed_from_selection = false;
  ScreenRect region;
};
struct Display {
  std::optional<bool> hdr;
  std::optional<std::uint32_t> refresh_hz;
  std::optional<std::uint32_t> rotation;
};
struct Translated {
  std::string mode;
  std::string output;
  ops::records::OcrTranslateResult result;
  std::optional<std::string> processing_mode;
};
struct UsageRefreshDue {};
struct Ended {
  std::string end_reason;
};
}  // namespace session_report

// One event of an OCR session, sent as "sdk-ocr-session".
struct OcrSessionReport {
  std::string session_id;
  std::variant<session_report::Started, session_report::Display, session_report::Translated,
               session_report::UsageRefreshDue, session_report::Ended>
      kind;
};

// Callable from any thread; each call blocks its thread while the host answers. No operation
// fails towards its caller: a missing or badly formed answer gives the empty value (a badly
// formed one logs a warning that begins "[FFI] host call ").
class OcrHost {
 public:
  virtual ~OcrHost() = default;
  virtual std::vector<ScreenRect> exclusions() = 0;
  virtual std::vector<ops::OcrMonitor> monitors() = 0;
  virtual std::vector<std::string> user_languages() = 0;
  // None when the host names none (or only white space); otherwise exactly as sent.
  virtual std::optional<std::string> their_language() = 0;
  // The host's error text; none means success.
  virtual std::optional<std::string> save_app_output_config(const ops::AutoOcrConfig& config,
                                                            const ops::OcrMonitor& monitor) = 0;
  virtual std::optional<std::string> prepare_output(const OutputPlan& plan) = 0;
  virtual FrameInterest frame_interest(const std::string& session_id) = 0;
  virtual void session_report(const OcrSessionReport& report) = 0;
  virtual void frame(OcrFrameReport report) = 0;
};

namespace ocr_host {

// Offers the process's OCR host: the first one offered stays. Returns whether it was taken.
bool install(std::shared_ptr<OcrHost> host);
// The installed OCR host, or one that answers every call with its empty value.
OcrHost& current() noexcept;

}  // namespace ocr_host

}  // namespace kavrel::host

KAVREL_JSON_DECLARE(kavrel::host::FrameInterest);
