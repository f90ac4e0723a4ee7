#pragma once
// The long-running tasks of a started pipeline: the one that drives the audio
// router's tick loop and the one that runs the recognition result loop. Each
// holds shared copies of what it uses and the run's stop flag; when its main
// call returns, a raised flag marks a normal end, anything else an unexpected
// one, which is logged and, for a normal (non-headless) start, reported to the
// host as a "system-notification". A task that ended unexpectedly is not
// restarted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/audio/router/audio_router.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/loop/result_loop.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::pipeline {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A normal start reports an unexpected end to the host; a headless start
// (host-fed audio) only logs it.
enum class TaskMode : std::uint8_t { Normal, Headless };

// Passes events on while the run's stop flag is down and drops them after:
// whatever a stopped run still has in flight emits nothing.
class StopGatedSink final : public host::EventSink {
 public:
  StopGatedSink(std::shared_ptr<host::EventSink> inner, StopFlag stopped)
      : inner_(std::move(inner)), stopped_(std::move(stopped)) {}
  void emit(std::string_view name, const json::Value& payload) override;
  std::shared_ptr<host::SynthesisHandle> synthesis_service() const override { return inner_->synthesis_service(); }

 private:
  std::shared_ptr<host::EventSink> inner_;
  StopFlag stopped_;
};

// The "system-notification" payload of an unexpected task end; `message` is its message key.
json::Value pipeline_error_notice(std::string_view message, std::uint64_t timestamp_ms);

struct RouterTaskInputs {
  std::shared_ptr<audio::PipelineAudioRouter> router;
  StopFlag stopped;
  std::shared_ptr<host::EventSink> host;  // optional
  std::function<std::uint64_t()> wall_ms;
  // The tick loop's clock and sleep; the steady clock and a thread sleep when empty.
  audio::PipelineAudioRouter::Now now;
  audio::router::SleepUntil sleep_until;
};

// Runs the router's tick loop every 32 ms until it returns.
boost::asio::awaitable<void> run_router_task(runtime::Runtime& rt, RouterTaskInputs in, TaskMode mode);

struct ResultTaskInputs {
  // Built inside the task, so the loop's set-up runs on the task runtime.
  loop::LoopInputs loop;
  audio::ResultReceiver results;
  StopFlag stopped;
  std::shared_ptr<host::EventSink> host;  // optional; the unexpected-end notice goes here
  std::function<std::uint64_t()> wall_ms;
};

// Runs the result loop over the router's channel until its last sender is gone.
boost::asio::awaitable<void> run_result_task(ResultTaskInputs in, TaskMode mode);

}  // namespace kavrel::pipeline
