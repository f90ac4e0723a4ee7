#pragma once
// Every panic leaves one error line in the application's log before the
// panic hook that was installed earlier runs:
//   "[PANIC] thread '<name>' panicked at <file>:<line>:<column>: <message>"

#include <string>
#include <string_view>

#include "client/telemetry/panic/panic.h"

namespace kavrel::client::panic_log {

// Puts the log line in front of the current panic hook; once per process.
void install();
// The log line for `info` on the thread named `thread_name`.
std::string log_panic(const panic::PanicInfo& info, std::string_view thread_name);

}  // namespace kavrel::client::panic_log
