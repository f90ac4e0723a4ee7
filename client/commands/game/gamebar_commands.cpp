#include "client/commands/windows/overlay_commands.h"
#include "core/runtime/runtime.h"

namespace kavrel::commands::gamebar {

namespace {

constexpr std::string_view kNoGameBarStatus =
    R"({"supported":false,"widgetInstalled":false,"widgetVersion":null,"widgets":[]})";

std::unexpected<std::string> only_on_windows() { return std::unexpected(std::string(kOnlyOnWindows)); }

}  // namespace

boost::asio::awaitable<Outcome> gamebar_get_status(Call& call) {
  // There is no platform to ask here; the status is computed on the blocking
  // pool as a platform query would be.
  runtime::Runtime& rt = call.services().runtime ? *call.services().runtime : app_runtime();
  auto status = rt.spawn_blocking([] { return std::string(kNoGameBarStatus); });
  auto joined = co_await status.async_join();
  if (!joined) co_return std::unexpected(joined.error().message.empty() ? std::string(runtime::message(joined.error().kind))
                                                                        : std::move(joined.error().message));
  co_return std::move(*joined);
}

boost::asio::awaitable<Outcome> gamebar_open_widget_store(Call&) { co_return only_on_windows(); }
boost::asio::awaitable<Outcome> gamebar_open_widget(Call&) { co_return only_on_windows(); }
boost::asio::awaitable<Outcome> gamebar_open_settings(Call&) { co_return only_on_windows(); }
boost::asio::awaitable<Outcome> gamebar_open_store(Call&) { co_return only_on_windows(); }
boost::asio::awaitable<Outcome> gamebar_widget_takes_over(Call&) { co_return reply_bool(false); }

}  // namespace kavrel::commands::gamebar
