#pragma once
// How long a run waits after a tick before the next one: the configured
// interval, slower while the screen does not change, denser once captures and
// reads are known to be quick — never denser while a typing hold, a queued
// frame, a CPU preference or a detector on the CPU says otherwise.

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/ocr/auto/run_loop.h"

namespace kavrel::auto_ocr {

// What the pace reads of the run besides the run state's own measures.
struct PaceInputs {
  bool typing_hold = false;
  std::size_t queued = 0;
  bool cpu_preferred = false;
  bool detection_on_cpu = false;
};

// The pace after a tick; records the run's dense decision and logs a change ("[Auto OCR]
// sampling pace changed") at most every 30 s, the first decision only when it is dense.
RunClock::duration sampling_pace(RunState& state, RunClock::duration interval, const PaceInputs& inputs,
                                 RunClock::time_point now = RunClock::now());

}  // namespace kavrel::auto_ocr
