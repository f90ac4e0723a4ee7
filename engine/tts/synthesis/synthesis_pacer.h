#pragma once
// The synthesis pacer: a duty-cycle limiter shared by the stages of a
// synthesis run. After each piece of GPU or CPU work the synthesis thread
// sleeps so that synthesis takes at most a set share of wall time (the duty,
// 0.5 unless set: synthesis sleeps as long as it works). Sleeps under 4 ms are
// deferred and summed. What a run still owes when it ends is carried over,
// process-wide, to the next run on any thread.

#include <chrono>

namespace kavrel::tts::cosy {

class Pacer;

namespace service {

using Duration = std::chrono::nanoseconds;

// The sleep owed for `work` at `duty`: 0 when the duty is 1 or more, else
// work x (1 - duty) / duty, computed in f32 seconds.
Duration pacing_sleep(Duration work, float duty);

// Closes `pacer` after its last piece of work: the sleep owed for it is added
// to the debt, which moves to the process-wide carry-over slot (stamped now;
// the slot is emptied when nothing is owed). Never sleeps, never fails.
void record_stage_time(Pacer& pacer, Duration last_work);

}  // namespace service

class Pacer {
 public:
  using Duration = service::Duration;
  // Sleeps below this are deferred and summed with later ones.
  static constexpr Duration kMinimumSleep = std::chrono::milliseconds(4);

  // A pacer at the process's duty that owes what the last closed pacer left,
  // less the time since it was closed.
  static Pacer begin();
  // Adds the sleep owed for `work`; once 4 ms or more are owed, sleeps them all.
  void pay(Duration work);

  [[nodiscard]] Duration debt() const noexcept { return debt_; }
  [[nodiscard]] Duration slept() const noexcept { return slept_; }
  [[nodiscard]] float duty() const noexcept { return duty_; }

 private:
  friend void service::record_stage_time(Pacer& pacer, Duration last_work);
  Pacer(Duration debt, float duty) : debt_(debt), duty_(duty) {}
  Duration debt_{};
  Duration slept_{};
  float duty_ = 0.5F;
};

}  // namespace kavrel::tts::cosy
