#include "engine/capi/log_forward.h"

#include <mutex>

#include "core/log/init.h"
#include "core/log/log.h"
#include "engine/host/host_hooks.h"

namespace kavrel::capi {

namespace {
thread_local bool tls_forwarding = false;
}  // namespace

void forward_log(std::uint32_t level, std::string_view target, std::string_view message) {
  if (tls_forwarding) return;
  tls_forwarding = true;
  struct Reset {
    ~Reset() { tls_forwarding = false; }
  } reset;
  auto hooks = host::hooks_registry::log_hooks();
  if (!hooks) return;
  hooks->emit_log(level, target, message);
}

void install_log_forwarding() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives as long as the process: the forwarding is never removed.
    static auto* handle = new log::CallbackHandle(log::add_callback_sink([](log::Level level, std::string_view line) {
      // A line's target is its tag ("[FFI] ..." -> "FFI"); untagged lines go under the library's name.
      std::string_view tag = log::tag_of(line);
      forward_log(static_cast<std::uint32_t>(log::to_host_level(level)), tag.empty() ? "kavrel_sdk" : tag, line);
    }));
    (void)handle;
  });
}

}  // namespace kavrel::capi
