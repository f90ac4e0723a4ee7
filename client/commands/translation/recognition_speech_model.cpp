/*
 * Puts one speech-model operation to the engine and sorts the reply into a state, an absence or an
 * error text. The first reply showing that the engine lacks the operation sets a process-wide
 * flag, and later questions stop at that flag without a call. The state reader builds on this and
 * folds absence and error into none.
 */
#include "client/commands/translation/recognition_speech_model.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_ops.h"
#include "core/log/log.h"

namespace kavrel::commands::recognition {

namespace am = client::asr_model;

boost::asio::awaitable<SpeechModelAnswer> ask_speech_model(client::engine_client::EngineOps& engine, std::string op,
                                                           json::Value args) {
  // Relaxed order is enough: the flag publishes no other data, and questions racing past it only
  // cost an extra call.
  if (am::ENGINE_LACKS_OP.load(std::memory_order_relaxed)) co_return SpeechModelAbsent{};
  auto calling = engine.call(op, std::move(args));
  auto result = co_await std::move(calling);
  auto classified = am::classify(result);
  if (std::holds_alternative<am::LacksOp>(classified)) {
    am::ENGINE_LACKS_OP.store(true, std::memory_order_relaxed);
    KLOG_DEBUG("{}: not in this engine; the speech model choice stays hidden", op);
    co_return SpeechModelAbsent{};
  }
  if (auto* failed = std::get_if<am::Failed>(&classified)) co_return std::move(failed->message);
  // By now one alternative is left; std::get would throw if classify gained another.
  co_return std::move(std::get<std::optional<am::ModelState>>(classified));
}

boost::asio::awaitable<std::optional<client::asr_model::ModelState>> read_speech_model_state(
    client::engine_client::EngineOps& engine) {
  auto asking = ask_speech_model(engine, "asr.model", json::Value::object());
  auto answer = co_await std::move(asking);
  if (auto* state = std::get_if<std::optional<am::ModelState>>(&answer)) co_return std::move(*state);
  if (auto* error = std::get_if<std::string>(&answer)) KLOG_DEBUG("asr.model failed: {}", *error);
  co_return std::nullopt;
}

}  // namespace kavrel::commands::recognition
