#include "engine/inference/gpu/gpu_lane.h"

#include "core/log/log.h"
#include "engine/host/time_source.h"

namespace kavrel::inference::runtime {

namespace {
constexpr std::chrono::milliseconds kWaitWorthLogging{50};
}

bool GpuLane::OnceHook::install(Hook h) {
  bool installed = false;
  std::call_once(once, [&] {
    hook = std::move(h);
    ready.store(true, std::memory_order_release);
    installed = true;
  });
  return installed;
}

void GpuLane::OnceHook::call(std::string_view text) const {
  if (ready.load(std::memory_order_acquire) && hook) hook(text);
}

GpuLane::GpuLane(std::shared_ptr<const host::TimeSource> clock) : clock_(std::move(clock)) {}

GpuLane::Guard GpuLane::acquire(std::string owner) {
  // The last holder is read before the start time, both before the lane is taken.
  const std::optional<std::string> previous = last_holder();
  const auto t0 = clock_->monotonic();
  std::unique_lock lane(lane_);
  const auto now = clock_->monotonic();
  const auto waited = now - t0;
  if (waited >= kWaitWorthLogging) {
    log::info("[GPU-LANE] {} waited {} ms for {} to finish its GPU warm-up", owner, waited.count(),
              previous.value_or("another load"));
  }
  {
    std::lock_guard l(last_lock_);
    last_holder_ = owner;
    current_ = owner;
  }
  if (owner == "speech" || owner == "voice") {
    {
      std::lock_guard l(speech_lock_);
      speech_holder_ = owner;
    }
    speech_hook_.call(owner);
  }
  return Guard(std::move(owner), std::move(lane), clock_->monotonic(), this);
}

void GpuLane::released(const std::string& owner) {
  {
    std::lock_guard l(last_lock_);
    current_.reset();
  }
  if (owner == "speech" || owner == "voice") set_reported_stage(std::nullopt);
}

void GpuLane::set_reported_stage(std::optional<std::string> stage) {
  {
    std::lock_guard l(speech_lock_);
    speech_holder_ = stage;
  }
  speech_hook_.call(stage ? std::string_view(*stage) : std::string_view{});
}

std::optional<std::string> GpuLane::current_stage() const {
  std::lock_guard l(last_lock_);
  return current_;
}

std::optional<std::string> GpuLane::last_holder() const {
  std::lock_guard l(last_lock_);
  return last_holder_;
}

std::optional<std::string> GpuLane::speech_holder() const {
  std::lock_guard l(speech_lock_);
  return speech_holder_;
}

bool GpuLane::set_speech_hook(Hook hook) { return speech_hook_.install(std::move(hook)); }
bool GpuLane::set_notice_hook(Hook hook) { return notice_hook_.install(std::move(hook)); }

void GpuLane::register_user(std::string name, std::function<bool()> active) {
  std::lock_guard l(users_lock_);
  users_.emplace_back(std::move(name), std::move(active));
}

std::vector<std::string> GpuLane::holders() const {
  std::lock_guard l(users_lock_);
  std::vector<std::string> out;
  for (const auto& [name, active] : users_) {
    if (active && active()) out.push_back(name);
  }
  return out;
}

void GpuLane::log_warmup_notice(std::string_view reason) {
  log::info("[GPU-LANE] warm-up notice: {}", reason);
  notice_hook_.call(reason);
}

GpuLane& process_gpu_lane() {
  static auto* lane = new GpuLane(host::system_time());
  return *lane;
}

namespace gpu_lane {
GpuLane::Guard acquire(std::string owner) { return process_gpu_lane().acquire(std::move(owner)); }
std::vector<std::string> holders() { return process_gpu_lane().holders(); }
void log_warmup_notice(std::string_view reason) { process_gpu_lane().log_warmup_notice(reason); }
}  // namespace gpu_lane

}  // namespace kavrel::inference::runtime
