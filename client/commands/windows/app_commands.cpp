#include "client/commands/windows/app_commands.h"

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "client/shell/window_close.h"
#include "client/support/platform_capabilities.h"
#include "client/support/system_fonts.h"
#include "core/json/io.h"
#include "core/runtime/runtime.h"

namespace kavrel::commands::app {

namespace {

std::atomic<bool> g_keychain_check_running{false};

}  // namespace

void refresh_keychain_answer(runtime::Runtime& rt) {
  if (g_keychain_check_running.exchange(true)) return;
  rt.spawn_blocking([] {
      support::check_keychain();
      g_keychain_check_running.store(false);
    })
      .detach();
}

Outcome get_platform_capabilities(Call& call) {
  // The record carries the keychain's last answer, read before the keychain is
  // asked again (on the blocking pool, for the next call, never on this, the
  // main, thread), so an answer arriving meanwhile waits for the next call.
  auto text = json::to_text(support::capabilities());
  refresh_keychain_answer(call.services().runtime ? *call.services().runtime : app_runtime());
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

Outcome list_system_fonts(Call&) { return nlohmann::json(support::list_system_fonts()).dump(); }

Outcome window_close_handled(Call& call) {
  auto id = call.arg<std::uint64_t>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  (void)client::window_close::answer(*id);
  return reply_null();
}

}  // namespace kavrel::commands::app
