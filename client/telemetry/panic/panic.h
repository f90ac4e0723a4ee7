#pragma once
// Panics: unrecoverable failures of the application's own code. A panic runs
// the process-wide panic hook on the failing thread and then ends the process
// (abort). Panics come from panic::raise (a failed check of our own) and from
// std::terminate (an exception nobody caught, a noexcept function that threw),
// which install_terminate_handler() routes here.
//
// Hooks chain: whoever installs a hook takes the one installed before and
// calls it from its own (the panic log, then the crash reporter on top).

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace kavrel::client::panic {

struct PanicInfo {
  // The failure's text; none when it carried no text (an exception of a
  // type that is not std::exception).
  std::optional<std::string> message;
  std::string file;  // "<unknown>" when the failure has no location
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "file:line:column".
  std::string location() const;
  // The message, or "<non-string panic payload>".
  std::string payload_text() const;
};

using Hook = std::function<void(const PanicInfo&)>;

// The default hook: "thread '<name>' panicked at <location>:\n<payload>" on
// standard error.
void default_hook(const PanicInfo& info);

// Takes the current hook out (the default hook when none was set) and leaves
// the default in its place.
Hook take_hook();
// Installs `hook` as the process's panic hook.
void set_hook(Hook hook);

// Runs the hook for `info` on this thread, without ending the process (what
// raise() and the terminate handler do before they abort).
void run_hook(const PanicInfo& info);

// Panics: runs the hook, then aborts.
[[noreturn]] void raise(std::string message, std::source_location where = std::source_location::current());

// Routes std::terminate through the hook (once per process).
void install_terminate_handler();

// The failing thread's name: its own, "main" for the main thread when it has
// none, "<unnamed>" for another thread without one.
std::string current_thread_name();

}  // namespace kavrel::client::panic
