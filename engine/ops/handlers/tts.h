#pragma once
// The speech-synthesis operations ("tts." and their public "speech." names):
// reading and checking their arguments, asking the engine's synthesis side to
// act and building the replies.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_error.h"
#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}
namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::tts {
class EngineSynth;
struct AdmitError;
}  // namespace kavrel::tts

namespace kavrel::ops::tts {

// What the operations act on: the engine's synthesis side and the runtime whose blocking pool
// runs the request checks and the recording analysis.
struct Context {
  std::shared_ptr<kavrel::tts::EngineSynth> synth;
  runtime::Runtime* runtime = nullptr;
};

// Answers one "tts." operation; any other name is unknown_op. Without a synthesis side every
// name answers not_ready.
boost::asio::awaitable<OpResult> handle_with(const json::Value& args, Context context, std::string_view name);

// The domain handler: the engine's synthesis side on its runtime. Without an engine, a name of
// the domain answers that the speech synthesis service is not available, any other unknown_op.
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);

// A refusal of the synthesis side: argument refusals are invalid_args, everything else
// (residency off, missing payloads, voice and queue failures) engine, with the service's text.
OpError to_op_error(const kavrel::tts::AdmitError& error);

}  // namespace kavrel::ops::tts
