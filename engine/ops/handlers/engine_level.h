#pragma once
// The engine-level operations that the dispatcher answers itself, besides the
// "sdk." ones: the shutdown hook, the load sample, the speech status summary,
// the recognition placement and quality switches, the timeline and the
// data-collection session. They reach other domains only through Ports.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/contract/shared.h"
#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"
#include "engine/ops/handlers/handler.h"

namespace kavrel::ops::engine_level {

// The engine status document from the replies of "asr.cloud_assist" and "asr.model".
using EngineStatusFn = OpResult (*)(const json::Value& cloud_assist, const json::Value& model);

// What these operations call elsewhere. The defaults are the engine's own handlers and
// models::engine_status; tests script them. An empty engine_status answers not_ready.
struct Ports {
  Handler asr;
  Handler tts;
  EngineStatusFn engine_status = nullptr;
};
Ports default_ports();

// True for the names answered here.
bool serves(std::string_view name) noexcept;

// Runs one of the names `serves` accepts; any other name fails with unknown_op.
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name, Ports ports);

// How long "sdk.shutdown" waits for the automatic screen OCR: "wait_ms" up to 10 s, else 1 s.
std::chrono::milliseconds shutdown_wait_bound(const ShutdownArgs& args) noexcept;

// The "speech.status" reply from the "tts.status" reply: "state", "gpu_constrained" and
// "learning" copied (null when missing), "components_missing" the length of "missing" (0 when
// it is not an array), "counters" with "clips", "skipped_busy", "language_unavailable".
json::Value speech_status_reply(const json::Value& tts_status);

}  // namespace kavrel::ops::engine_level
