#include "client/screen_capture/ocr_host.h"

#include <nlohmann/json.hpp>

namespace kavrel::client::screen_capture {

namespace {

class UnavailableOcrHost final : public AppOcrHost {
 public:
  void capture_for_engine(const json::Value&, engine_binding::HostReply) override {}
  std::optional<json::Value> host_call(std::string_view, const json::Value&, std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
  void on_engine_event(const json::Value&) override {}
  void observe_frame(const json::Value&) override {}
};

}  // namespace

std::shared_ptr<AppOcrHost> unavailable_ocr_host() { return std::make_shared<UnavailableOcrHost>(); }

}  // namespace kavrel::client::screen_capture
