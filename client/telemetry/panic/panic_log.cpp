#include "client/telemetry/panic/panic_log.h"

#include <atomic>
#include <chrono>

#include "core/log/init.h"
#include "core/log/log.h"

namespace kavrel::client::panic_log {

namespace {
constexpr std::chrono::milliseconds kFlushBound{1000};
}  // namespace

std::string log_panic(const panic::PanicInfo& info, std::string_view thread_name) {
  return "[PANIC] thread '" + std::string(thread_name) + "' panicked at " + info.location() + ": " +
         info.payload_text();
}

void install() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  panic::Hook previous = panic::take_hook();
  panic::set_hook([previous = std::move(previous)](const panic::PanicInfo& info) {
    if (log::enabled(log::Level::error, "[PANIC]")) {
      log::write(log::Level::error, log_panic(info, panic::current_thread_name()));
      // The process ends right after the hooks: the line must be in the file by then.
      log::flush(kFlushBound);
    }
    previous(info);
  });
}

}  // namespace kavrel::client::panic_log
