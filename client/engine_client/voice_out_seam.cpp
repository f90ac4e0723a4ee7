#include "client/engine_client/voice_out_seam.h"

#include <nlohmann/json.hpp>

namespace kavrel::client::engine_client {

namespace {

class NoVoiceOut final : public VoiceOutSeam {
 public:
  json::Value accept(const json::Value&, std::span<const std::uint8_t>) override {
    return json::Value{{"stop", true}};  // nothing plays it: the engine stops the request
  }
  bool route_event(std::string_view, const json::Value&) override { return false; }
};

}  // namespace

std::shared_ptr<VoiceOutSeam> no_voice_out() { return std::make_shared<NoVoiceOut>(); }

}  // namespace kavrel::client::engine_client
