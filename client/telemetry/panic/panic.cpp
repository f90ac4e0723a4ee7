/*
 * Holds the process-wide panic hook behind a mutex and runs it before the process aborts. raise()
 * and the terminate handler each build a PanicInfo, pass it to run_hook() on the failing thread
 * and then abort. An empty slot stands for default_hook, which take_hook() and run_hook() put in
 * when they find it so.
 */
#include "client/telemetry/panic/panic.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace kavrel::client::panic {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Read or change the slot only while holding hook_mutex().
Hook& hook_slot() {
  static Hook hook;
  return hook;
}

// The name every thread starts with: the process's own, inherited by threads
// that never set one.
std::string process_name() {
  std::array<char, 64> buf{};
  FILE* f = std::fopen("/proc/self/comm", "r");
  if (!f) return {};
  std::string out;
  if (std::fgets(buf.data(), static_cast<int>(buf.size()), f)) out = buf.data();
  std::fclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

std::string PanicInfo::location() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::string PanicInfo::payload_text() const { return message ? *message : "<non-string panic payload>"; }

std::string current_thread_name() {
  const bool main_thread = static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
  std::array<char, 32> buf{};
  std::string own;
  if (::pthread_getname_np(::pthread_self(), buf.data(), buf.size()) == 0) own = buf.data();
  // Read once, at the first call, and kept; a thread whose name equals it counts as having none of
  // its own.
  static const std::string inherited = process_name();
  if (main_thread) return own.empty() || own == inherited ? "main" : own;
  if (own.empty() || own == inherited) return "<unnamed>";
  return own;
}

void default_hook(const PanicInfo& info) {
  std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", current_thread_name().c_str(), info.location().c_str(),
               info.payload_text().c_str());
  std::fflush(stderr);
}

Hook take_hook() {
  std::lock_guard lock(hook_mutex());
  Hook out = hook_slot() ? std::move(hook_slot()) : Hook(default_hook);
  // A moved-from std::function has an unspecified state, so the slot is emptied explicitly.
  hook_slot() = nullptr;
  return out;
}

void set_hook(Hook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void run_hook(const PanicInfo& info) {
  Hook hook;
  {
    std::lock_guard lock(hook_mutex());
    // Copied so that the hook runs without the lock: one that calls set_hook() or take_hook()
    // would otherwise block on the mutex its own thread holds.
    hook = hook_slot() ? hook_slot() : Hook(default_hook);
  }
  hook(info);
}

void raise(std::string message, std::source_location where) {
  PanicInfo info{std::move(message), where.file_name(), where.line(), where.column()};
  run_hook(info);
  std::abort();
}

void install_terminate_handler() {
  static std::atomic<bool> installed{false};
  // exchange() lets just the first caller through, even when several threads arrive together.
  if (installed.exchange(true)) return;
  std::set_terminate([] {
    PanicInfo info;
    info.file = "<unknown>";
    if (auto current = std::current_exception()) {
      try {
        // Rethrowing is how the exception's type is found; one not derived from std::exception
        // leaves message none.
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        info.message = e.what();
      } catch (...) {
      }
    } else {
      info.message = "terminate called without an active exception";
    }
    run_hook(info);
    std::abort();
  });
}

}  // namespace kavrel::client::panic
