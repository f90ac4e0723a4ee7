#pragma once
// The speech-model probe of the speech-model commands: asks the engine for the
// state of the speech-model choice, and remembers for the rest of the process
// when the engine does not offer the operation (asr_model::ENGINE_LACKS_OP),
// so that no later question reaches it.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "client/engine_client/settings_snapshot.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::engine_client {
class EngineOps;
}

namespace kavrel::commands::recognition {

// The state read from the reply (none when the reply carries none), Absent
// when the engine lacks the operation, or the engine error's message.
struct SpeechModelAbsent {};
using SpeechModelAnswer =
    std::variant<std::optional<client::asr_model::ModelState>, SpeechModelAbsent, std::string>;

// One call of `op` with `args`, unless the engine is already known to lack the
// speech-model operations (then Absent without a call).
boost::asio::awaitable<SpeechModelAnswer> ask_speech_model(client::engine_client::EngineOps& engine, std::string op,
                                                           json::Value args);

// "asr.model" with {}: the state, or none on any failure or absence.
boost::asio::awaitable<std::optional<client::asr_model::ModelState>> read_speech_model_state(
    client::engine_client::EngineOps& engine);

}  // namespace kavrel::commands::recognition
