#pragma once
// The OCR host seam over the newest live engine's host hooks: host calls
// "ocr_host.exclusions", "ocr_host.monitors", "ocr_host.user_languages",
// "ocr_host.their_language", "ocr_host.save_app_output_config",
// "ocr_host.prepare_output", "ocr_host.frame_interest", "ocr_host.frame",
// "ocr_host.thumbnail_clip", and the events "sdk-ocr-session" and
// "sdk-ocr-frame". Keeps no state: each operation takes a counted reference
// to the current hooks for its own duration.

#include "engine/host/ocr_host.h"

namespace kavrel::capi {

class HookedOcrHost final : public host::OcrHost {
 public:
  std::vector<records::ScreenRect> exclusions() override;
  std::vector<ops::OcrMonitor> monitors() override;
  std::vector<std::string> user_languages() override;
  std::optional<std::string> their_language() override;
  std::optional<std::string> save_app_output_config(const ops::AutoOcrConfig& config,
                                                    const ops::OcrMonitor& monitor) override;
  std::optional<std::string> prepare_output(const host::OutputPlan& plan) override;
  host::FrameInterest frame_interest(const std::string& session_id) override;
  void session_report(const host::OcrSessionReport& report) override;
  void frame(host::OcrFrameReport report) override;
};

// Installs a HookedOcrHost as the process's OCR host (first engine creation; later calls keep it).
void install_ocr_host();

}  // namespace kavrel::capi
