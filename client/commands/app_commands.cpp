/*
 * Answers three page requests without suspending: two return a report as JSON text, and the third
 * passes an id on to client::window_close.
 */
#include "client/commands/app_commands.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "client/shell/window_close.h"
#include "client/support/platform_capabilities.h"
#include "client/support/system_fonts.h"
#include "core/json/io.h"

namespace kavrel::commands::app {

Outcome get_platform_capabilities(Call&) {
  auto text = json::to_text(support::capabilities());
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

Outcome list_system_fonts(Call&) { return nlohmann::json(support::list_system_fonts()).dump(); }

// An id that cannot be read is an error, but the result of answer() is dropped, so the page then
// gets null either way.
Outcome window_close_handled(Call& call) {
  auto id = call.arg<std::uint64_t>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  (void)client::window_close::answer(*id);
  return reply_null();
}

}  // namespace kavrel::commands::app
