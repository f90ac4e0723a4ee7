#pragma once
// Frames the host captures for the engine's screen OCR ("frame_source":
// "host" at engine creation). The engine asks with "ocr_host.capture" and the
// host answers with a HostFrame document; the pixels travel as the answer's
// byte payload, never inside JSON. The engine hands recognised samples back
// with "ocr_host.sample".

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "core/json/io.h"
#include "core/records/screen_rect.h"

namespace kavrel::host {

// The host's answer to "ocr_host.capture". Only "status" is required; an
// absent field takes the default below. Unknown keys are skipped.
struct HostFrame {
  ops::HostFrameStatus status = ops::HostFrameStatus::Ok;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t stride = 0;  // bytes per row
  ops::FrameFormat format = ops::FrameFormat::Bgra8;
  ops::ScreenPoint origin{};
  std::optional<std::string> game;
  std::optional<ops::HostWindow> window;
  bool keep = false;
  friend bool operator==(const HostFrame&, const HostFrame&) = default;
};

// A captured frame as the seam hands it on: the reply's bytes, unchecked
// against the dimensions (turning them into an image is the caller's).
struct CapturedFrame {
  std::vector<std::uint8_t> bytes;
  HostFrame frame;
};

class HostFrameSource {
 public:
  virtual ~HostFrameSource() = default;
  // One "ocr_host.capture" call; blocks the calling thread while the host
  // answers (run it on a blocking worker). None when the host gives no
  // answer or one that is not a HostFrame (logged as a warning).
  virtual std::optional<CapturedFrame> capture(const ops::CaptureRequest& request) = 0;
  // "ocr_host.sample"; the answer is ignored and nothing is reported.
  virtual void sample(const ops::OcrSample& sample) = 0;
};

}  // namespace kavrel::host

KAVREL_JSON_DECLARE(kavrel::host::HostFrame);
