#include "engine/tts/synthesis/synthesis_pacer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kavrel::tts::cosy {

namespace {

using Clock = std::chrono::steady_clock;

struct CarriedDebt {
  service::Duration debt;
  Clock::time_point stored;
};

// The process-wide pacing state: the duty in percent (0 until the first pacer
// sets the built-in 50) and the debt the last closed pacer left.
std::atomic<std::uint32_t> g_duty_percent{0};
std::mutex g_carry_mutex;
std::optional<CarriedDebt> g_carried;

constexpr std::uint32_t kDefaultDutyPercent = 50;

}  // namespace

namespace service {

Duration pacing_sleep(Duration work, float duty) {
  if (!(duty < 1.0F)) return Duration::zero();
  if (work <= Duration::zero() || duty <= 0.0F) return Duration::zero();
  const float seconds = std::chrono::duration<float>(work).count();
  const float owed = seconds * (1.0F - duty) / duty;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<float>(owed));
}

void record_stage_time(Pacer& pacer, Duration last_work) {
  const Duration debt = pacer.debt_ + pacing_sleep(last_work, pacer.duty_);
  pacer.debt_ = Duration::zero();
  std::lock_guard lock(g_carry_mutex);
  if (debt > Duration::zero()) {
    g_carried = CarriedDebt{debt, Clock::now()};
  } else {
    g_carried.reset();
  }
}

}  // namespace service

Pacer Pacer::begin() {
  std::uint32_t percent = g_duty_percent.load(std::memory_order_relaxed);
  if (percent == 0) {
    g_duty_percent.store(kDefaultDutyPercent, std::memory_order_relaxed);
    percent = kDefaultDutyPercent;
  }
  const float duty = static_cast<float>(percent) / 100.0F;
  std::optional<CarriedDebt> carried;
  {
    std::lock_guard lock(g_carry_mutex);
    carried = std::exchange(g_carried, std::nullopt);
  }
  Duration debt = Duration::zero();
  if (carried) {
    const Duration since = std::chrono::duration_cast<Duration>(Clock::now() - carried->stored);
    debt = carried->debt > since ? carried->debt - since : Duration::zero();
  }
  return Pacer{debt, duty};
}

void Pacer::pay(Duration work) {
  debt_ += service::pacing_sleep(work, duty_);
  if (debt_ < kMinimumSleep) return;
  // sleep_until carries on after an interrupted sleep with the time left.
  std::this_thread::sleep_until(Clock::now() + debt_);
  slept_ += debt_;
  debt_ = Duration::zero();
}

}  // namespace kavrel::tts::cosy
