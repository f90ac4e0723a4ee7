#pragma once
// The set-up's timing in tests: the engine and the downloads are looked at every
// 5 ms, and the engine may take as long as the stand-in's waits.

#include <chrono>

#include "engine/tts/setup/setup_run.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::tts::setup::testing {

inline SetupTiming fast_timing() {
  using namespace std::chrono_literals;
  SetupTiming t;
  t.engine_poll = 5ms;
  t.progress_poll = 5ms;
  t.engine_deadline = devcloud::testing::kWait;
  return t;
}

}  // namespace kavrel::tts::setup::testing
