#include "client/voice_out/voice_out.h"

#include <nlohmann/json.hpp>

namespace kavrel::client::voice_out {

namespace {

class UnavailableVoiceOut final : public VoiceOut {
 public:
  json::Value accept(const json::Value&, std::span<const std::uint8_t>) override {
    return json::Value{{"stop", true}};  // nothing plays it: the engine stops the request
  }
  bool route_event(std::string_view, const json::Value&) override { return false; }
};

}  // namespace

std::shared_ptr<VoiceOut> unavailable_voice_out() { return std::make_shared<UnavailableVoiceOut>(); }

}  // namespace kavrel::client::voice_out
