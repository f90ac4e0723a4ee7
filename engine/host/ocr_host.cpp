#include "engine/host/ocr_host.h"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json/io.h"

namespace kavrel::host {

namespace ocr_host {

namespace {

// Answers every call with its empty value.
class NoOcrHost final : public OcrHost {
 public:
  std::vector<ScreenRect> exclusions() override { return {}; }
  std::vector<ops::OcrMonitor> monitors() override { return {}; }
  std::vector<std::string> user_languages() override { return {}; }
  std::optional<std::string> their_language() override { return std::nullopt; }
  std::optional<std::string> save_app_output_config(const ops::AutoOcrConfig&, const ops::OcrMonitor&) override {
    return std::nullopt;
  }
  std::optional<std::string> prepare_output(const OutputPlan&) override { return std::nullopt; }
  FrameInterest frame_interest(const std::string&) override { return {}; }
  void session_report(const OcrSessionReport&) override {}
  void frame(OcrFrameReport) override {}
};

std::mutex g_m;
std::shared_ptr<OcrHost> g_installed;
std::atomic<OcrHost*> g_current{nullptr};

}  // namespace

bool install(std::shared_ptr<OcrHost> host) {
  if (!host) return false;
  std::lock_guard lock(g_m);
  if (g_installed) return false;
  g_installed = std::move(host);
  g_current.store(g_installed.get());
  return true;
}

OcrHost& current() noexcept {
  static NoOcrHost none;
  OcrHost* installed = g_current.load();
  return installed ? *installed : none;
}

}  // namespace ocr_host
}  // namespace kavrel::host
