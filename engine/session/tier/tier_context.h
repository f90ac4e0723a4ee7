#pragma once
// What the recognition tier decision works on, shared by the decision, the
// Qwen3-ASR load, the background fetches and the recognition lanes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/asr/mode_selector.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/session/settings_store.h"

namespace kavrel::runtime {
class Runtime;
}  // namespace kavrel::runtime
namespace kavrel::host {
class EventSink;
}  // namespace kavrel::host
namespace kavrel::resources {
class ResourceManager;
}  // namespace kavrel::resources

namespace kavrel::session::tier {

struct TierContext {
  std::shared_ptr<asr::qwen::QwenRuntimeState> runtime;
  std::shared_ptr<asr::AsrModeSelector> selector;
  std::shared_ptr<SettingsStore> settings;
  // The session's Qwen3-ASR biasing text; the decision only carries it along.
  std::string biasing_text;
  std::shared_ptr<resources::ResourceManager> resources;
  // Optional: without it no host event is sent.
  std::shared_ptr<host::EventSink> sink;
  // The engine's task runtime, on which the decision starts its tasks; must outlive them.
  runtime::Runtime* tasks = nullptr;
};

// Decides the recognition tier, backend and model for the session and acts on it (publishes the
// model choice and the selector's flags, starts loads and downloads). Synchronous; never fails.
void decide_session_tier(const TierContext& context);
// The blocking-pool body: runs the decision with the captured context and lowers the tier-work
// counter when it returns (also when it throws).
void run_decision_task(TierContext context);
// Starts `run_decision_task` on the context's blocking pool.
void spawn_decision(TierContext context);
// Runs `run_decision_task` on the context's blocking pool (inline without one) and awaits its
// end, so that the caller's own end covers the decision's.
boost::asio::awaitable<void> await_decision(TierContext context);

// The local decoder fetch is in flight (set by the fetch's atomic swap, read with acquire ordering).
std::atomic<bool>& decoder_fetch_in_flight();
// The 1.7B download was started and has not ended (at most one at a time).
std::atomic<bool>& large_download_started();

}  // namespace kavrel::session::tier
