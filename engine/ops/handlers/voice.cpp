#include "engine/ops/handlers/handlers.h"

#include <nlohmann/json.hpp>

namespace kavrel::ops::voice {

namespace {

// The voice-out service is not part of this build yet: every operation of the
// domain answers not_ready, and never a stand-in result.
constexpr Domain kDomain{"voice.", {}, "voice-out"};

}  // namespace

boost::asio::awaitable<OpResult> handle(const json::Value& /*args*/, std::shared_ptr<engine::Engine> /*engine*/,
                                        std::string_view name) {
  co_return answer_not_built(kDomain, name);
}

}  // namespace kavrel::ops::voice
