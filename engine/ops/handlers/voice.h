#pragma once
// The voice-out operations ("voice."): the switches, preferences, status and
// diagnostics of the engine's voice output, a spoken test, and the set-up,
// readiness and virtual-microphone operations that prepare it. The handler
// keeps nothing: every effect lands in the engine's voice-out service.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}
namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::resources {
class ResourceManager;
}
namespace kavrel::tts {
class EngineSynth;
}
namespace kavrel::tts::setup {
class SetupHostSlot;
}

namespace kavrel::ops::voice {

// What the operations act on: the engine's synthesis side (which starts the voice-out service),
// the runtime whose blocking pool runs the probes, the engine's set-up host slot and resource
// store, and whether the host plays synthesis itself.
struct Context {
  std::shared_ptr<kavrel::tts::EngineSynth> synth;
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<kavrel::tts::setup::SetupHostSlot> setup;
  std::shared_ptr<::kavrel::resources::ResourceManager> resources;
  bool host_plays = false;
};

// Answers one "voice." operation; any other name is unknown_op.
boost::asio::awaitable<OpResult> handle_with(const json::Value& args, Context context, std::string_view name);

// The domain handler over the engine's parts. Without an engine, a name of the domain answers
// that the voice-out service is not available, any other unknown_op.
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);

}  // namespace kavrel::ops::voice
