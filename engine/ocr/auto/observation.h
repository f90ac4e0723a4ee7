#pragma once
// The report of one frame of an automatic OCR run: what happened to it from
// the capture through reading to publishing, written as the document of the
// "sdk-ocr-frame" event and handed to the host once, when the frame is done.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/enums.h"
#include "core/json/value_fwd.h"
#include "core/contract/line_fates.h"
#include "core/records/screen_rect.h"
#include "engine/host/ocr_host.h"
#include "engine/ocr/auto/host_capture.h"
#include "engine/ocr/frame/frame_chat.h"

namespace kavrel::auto_ocr {

// Whether the window in front was looked at for this frame, and what was found.
struct ForegroundProbe {
  bool probed = false;
  std::optional<host::ForegroundWindow> window;  // only when probed
};

struct FrameRecord {
  std::string session_id;
  records::ScreenRect monitor;  // the run's display
  ops::CaptureBackend backend = ops::CaptureBackend::X11;  // how the run's frames are captured
  // What the reading and the chat-line steps wrote: confidences, kept lines, engine, model
  // version, timings, drop counters, messages and translation requests.
  FrameReading lines;
  std::optional<CaptureOutcome> capture;  // unset: null
  std::optional<std::string> desktop_format;
  bool unchanged = false;
  bool recognized = false;  // the frame was read: "recognized" carries lines' engine and timings
  std::optional<std::vector<ocr::fates::TrackedLine>> fates;
  bool frame_offered = false;
  bool clip_capture_offered = false;
  ForegroundProbe foreground;
  std::optional<host::ForegroundWindow> sample_foreground;

  // A record for a capture that starts now: nothing else set.
  static FrameRecord start(std::string session_id, const records::ScreenRect& monitor,
                           ops::CaptureBackend backend);

  // The document: every key present, null where unset; a confidence that is not finite is null.
  json::Value to_json() const;
};

// Hands a finished frame's report to the host (the event "sdk-ocr-frame").
void report_frame(host::OcrHost& host, const FrameRecord& record);

}  // namespace kavrel::auto_ocr
