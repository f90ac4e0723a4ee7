#include "engine/capi/frame_source.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "core/log/log.h"
#include "engine/host/host_hooks.h"

template <>
struct kavrel::json::Describe<kavrel::host::HostFrame> {
  using T = kavrel::host::HostFrame;
  static constexpr std::string_view name = "HostFrame";
  static constexpr auto fields = std::tuple{
      field("status", &T::status),
      field("width", &T::width).defaulted(std::uint32_t{0}),
      field("height", &T::height).defaulted(std::uint32_t{0}),
      field("stride", &T::stride).defaulted(std::uint64_t{0}),
      field("format", &T::format).defaulted(kavrel::ops::FrameFormat::Bgra8),
      field("origin", &T::origin).defaulted(),
      field("game", &T::game),
      field("window", &T::window),
      field("keep", &T::keep).defaulted(false),
  };
};
KAVREL_JSON_DEFINE(kavrel::host::HostFrame);

namespace kavrel::capi {

namespace {
constexpr std::string_view kCapture = "ocr_host.capture";
constexpr std::string_view kSample = "ocr_host.sample";
}  // namespace

HookedFrameSource::HookedFrameSource(std::shared_ptr<host::HostHooks> hooks) : hooks_(std::move(hooks)) {}

std::optional<host::CapturedFrame> HookedFrameSource::capture(const ops::CaptureRequest& request) {
  if (!hooks_) return std::nullopt;
  auto answer = hooks_->call(kCapture, request.to_json());
  if (!answer) return std::nullopt;
  auto frame = json::from_value<host::HostFrame>(answer->value());
  if (!frame) {
    log::warn("[FFI] {} answered with the wrong shape: {}", kCapture, frame.error().text());
    return std::nullopt;
  }
  return host::CapturedFrame{answer->take_bytes(), std::move(*frame)};
}

void HookedFrameSource::sample(const ops::OcrSample& sample) {
  if (!hooks_) return;
  static_cast<void>(hooks_->call(kSample, sample.to_json()));
}

}  // namespace kavrel::capi
