#pragma once
// The frame source seam over one engine's host hooks: "ocr_host.capture" and
// "ocr_host.sample". Installed in the engine only when it was created with
// "frame_source": "host". Keeps no state besides its counted reference to the
// hooks; callable from several threads at once.

#include <memory>

#include "engine/host/frame_source.h"

namespace kavrel::host {
class HostHooks;
}

namespace kavrel::capi {

class HookedFrameSource final : public host::HostFrameSource {
 public:
  explicit HookedFrameSource(std::shared_ptr<host::HostHooks> hooks);

  // An answer that is not a HostFrame logs "[FFI] ocr_host.capture answered
  // with the wrong shape: {reader's error}" and gives none; its bytes are dropped.
  std::optional<host::CapturedFrame> capture(const ops::CaptureRequest& request) override;
  void sample(const ops::OcrSample& sample) override;

 private:
  std::shared_ptr<host::HostHooks> hooks_;
};

}  // namespace kavrel::capi
