#pragma once
// The session start's hold for a GPU warm-up: speech recognition and speech
// synthesis warm up on the GPU one at a time, and a start waits (at most 90 s)
// until the warm-up it depends on has finished, publishing the stage it waits
// for as the reported warm-up stage. Beside it, the long warm-up watchdog tells
// the host once when a start is still initialising 5 s later behind a warm-up.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/pipeline/lifecycle/pipeline_state.h"

namespace kavrel::asr::qwen {
class QwenRuntimeState;
}  // namespace kavrel::asr::qwen
namespace kavrel::inference::runtime {
class GpuLane;
}  // namespace kavrel::inference::runtime
namespace kavrel::host {
class TimeSource;
}  // namespace kavrel::host

namespace kavrel::session::tier {

// What the hold reads of the speech-synthesis service.
class VoiceService {
 public:
  virtual ~VoiceService() = default;
  // The service's active flag is set or its state byte is 2.
  virtual bool active() const = 0;
  // The worker's state, read under the service's small lock; 2 and 4 mean it is not warming up.
  virtual std::uint8_t worker_state() const = 0;
  // Sends the service's command channel its wake message.
  virtual void wake() = 0;
};

// The cloud-audio start marker: written by the cloud pre-start check when it moves the session to
// cloud audio, cleared by "session.start"; 0 when unset.
std::atomic<std::uint64_t>& cloud_audio_start_marker();

struct WarmupEnv {
  inference::runtime::GpuLane* lane = nullptr;  // none: the process's lane
  std::shared_ptr<const host::TimeSource> time;  // none: the system clock
};

enum class HoldOutcome : std::uint8_t { Done, Cancelled };

// Polls every 100 ms until no relevant warm-up runs, 90 s have passed or the start is stopped.
boost::asio::awaitable<HoldOutcome> hold_for_gpu_warmup(std::shared_ptr<const asr::qwen::QwenRuntimeState> runtime,
                                                        pipeline::InitCancel cancel,
                                                        std::shared_ptr<VoiceService> voice, WarmupEnv env);

// Sleeps 5 s, then reports "long_warmup" once when the start captured by `claim` is still
// initialising behind a warm-up. `lifecycle` must outlive the task.
boost::asio::awaitable<void> long_warmup_watchdog(std::shared_ptr<const pipeline::PipelineState> lifecycle,
                                                  std::uint64_t claim, pipeline::InitCancel cancel,
                                                  std::shared_ptr<const asr::qwen::QwenRuntimeState> runtime,
                                                  std::shared_ptr<VoiceService> voice, WarmupEnv env);

}  // namespace kavrel::session::tier
