#pragma once
// The recognition operations that steer local against cloud recognition: the
// Qwen3-ASR model preference and its state, cloud assist, the route override,
// the cloud-audio choice and its developer override, connect, disconnect and
// reset. The cloud recognizer is not part of this engine, so every body answers
// for "no cloud runtime" where it needs one.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}  // namespace kavrel::engine

namespace kavrel::ops::asr {

// The reply of a record, or the error.
template <class T>
OpResult reply_or_error(std::expected<T, OpError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return reply(*outcome);
}

// The answer of a cloud-steering or model-preference operation; none for any other name.
std::optional<OpResult> cloud_op(const std::shared_ptr<engine::Engine>& engine, std::string_view name,
                                 const json::Value& args);

}  // namespace kavrel::ops::asr
