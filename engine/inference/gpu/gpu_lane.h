#pragma once
// The GPU lane: one process-wide lane through which every GPU warm-up passes
// (local speech recognition, screen OCR, speech synthesis), so that two
// warm-ups never run at once. A load takes the lane before its warm-up and
// the guard gives it back. The lane logs when a load had to wait 50 ms or
// more, tells the host which speech warm-up is running (speech hook) and
// forwards warm-up notices (notice hook).
//
// acquire() blocks the calling thread: call it from blocking tasks, never on
// the asynchronous runtime's workers. The hooks run while the lane is held and
// must not take the lane.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::inference::runtime {

class GpuLane {
 public:
  using Hook = std::function<void(std::string_view)>;

  class Guard {
   public:
    Guard(std::string owner, std::unique_lock<std::mutex> lock, std::chrono::milliseconds acquired_at,
          GpuLane* lane = nullptr)
        : owner_(std::move(owner)), lock_(std::move(lock)), acquired_at_(acquired_at), lane_(lane) {}
    Guard(Guard&& other) noexcept
        : owner_(std::move(other.owner_)),
          lock_(std::move(other.lock_)),
          acquired_at_(other.acquired_at_),
          lane_(std::exchange(other.lane_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Giving the lane back clears the current stage (and the reported one for "speech" and "voice").
    ~Guard() {
      if (lane_ != nullptr && lock_.owns_lock()) lane_->released(owner_);
    }
    const std::string& owner() const noexcept { return owner_; }
    // Monotonic time at which the lane was taken.
    std::chrono::milliseconds acquired_at() const noexcept { return acquired_at_; }

   private:
    std::string owner_;
    std::unique_lock<std::mutex> lock_;
    std::chrono::milliseconds acquired_at_;
    GpuLane* lane_ = nullptr;
  };

  explicit GpuLane(std::shared_ptr<const host::TimeSource> clock);
  GpuLane(const GpuLane&) = delete;
  GpuLane& operator=(const GpuLane&) = delete;

  // Waits for the lane. A wait of 50 ms or more logs "[GPU-LANE] <owner>
  // waited <n> ms for <last holder | another load> to finish its GPU warm-up".
  // The owners "speech" and "voice" (exact case) become the speech holder and
  // are passed to the speech hook.
  Guard acquire(std::string owner);

  std::optional<std::string> last_holder() const;
  // The reported warm-up stage: "speech" or "voice" while such a warm-up holds the lane, or the
  // stage a session start holding for a warm-up set; none otherwise.
  std::optional<std::string> speech_holder() const;
  // Sets or clears the reported stage and tells the speech hook (an empty stage means none).
  void set_reported_stage(std::optional<std::string> stage);
  // The warm-up that holds the lane now (none while it is free).
  std::optional<std::string> current_stage() const;

  // Each hook is installed once; later calls are ignored (false).
  bool set_speech_hook(Hook hook);
  bool set_notice_hook(Hook hook);

  // A user whose activity check says whether it holds GPU work now.
  void register_user(std::string name, std::function<bool()> active);
  // The registered users whose check answers yes, in registration order.
  std::vector<std::string> holders() const;

  // Logs "[GPU-LANE] warm-up notice: <reason>" and passes it to the notice hook.
  void log_warmup_notice(std::string_view reason);

 private:
  struct OnceHook {
    std::once_flag once;
    Hook hook;
    std::atomic<bool> ready{false};
    bool install(Hook h);
    void call(std::string_view text) const;
  };

  void released(const std::string& owner);

  std::shared_ptr<const host::TimeSource> clock_;
  std::mutex lane_;
  mutable std::mutex last_lock_;
  std::optional<std::string> last_holder_;
  std::optional<std::string> current_;  // under last_lock_
  mutable std::mutex speech_lock_;
  std::optional<std::string> speech_holder_;
  OnceHook speech_hook_;
  OnceHook notice_hook_;
  mutable std::mutex users_lock_;
  std::vector<std::pair<std::string, std::function<bool()>>> users_;
};

// The process's lane over the system clock.
GpuLane& process_gpu_lane();

namespace gpu_lane {
GpuLane::Guard acquire(std::string owner);
std::vector<std::string> holders();
void log_warmup_notice(std::string_view reason);
}  // namespace gpu_lane

}  // namespace kavrel::inference::runtime
