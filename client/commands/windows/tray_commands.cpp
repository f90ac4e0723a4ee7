#include "client/commands/windows/tray_commands.h"

#include <utility>

#include "client/commands/windows/tray_records_json.h"
#include "core/runtime/oneshot.h"

namespace kavrel::commands::tray {

boost::asio::awaitable<Outcome> tray_sync_state(Call& call) {
  auto payload = call.arg<client::tray::TraySyncPayload>("payload");
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto& tray = tray_of(call.services());
  tray.push_state(std::move(*payload));
  // The page learns whether the desktop shows the tray: without it, "keep running in the tray" cannot be offered.
  co_return std::string(tray.shown() ? R"({"trayShown":true})" : R"({"trayShown":false})");
}

boost::asio::awaitable<Outcome> tray_set_labels(Call& call) {
  auto labels = call.arg<client::tray::TrayLabels>("labels");
  if (!labels) co_return std::unexpected(std::move(labels.error()));
  tray_of(call.services()).push_labels(std::move(*labels));
  co_return reply_null();
}

}  // namespace kavrel::commands::tray

namespace kavrel::commands::startup {

boost::asio::awaitable<Outcome> sync_resources_on_startup(Call& call) {
  const auto& sync = call.services().sync_resources_on_startup;
  if (!sync) co_return std::unexpected(not_available_text(call.command(), "translation and engine commands"));

  using Done = std::expected<void, std::string>;
  auto channel = runtime::oneshot<Done>();
  sync([sender = std::move(channel.first)](Done outcome) mutable { (void)sender.send(std::move(outcome)); });
  auto wait = channel.second.recv();
  auto received = co_await std::move(wait);
  // A sync that drops its completion without calling it has failed without saying why.
  if (!received) co_return std::unexpected(std::string("the start-up resource sync ended without a result"));
  if (!*received) co_return std::unexpected(std::move(received->error()));
  co_return reply_null();
}

}  // namespace kavrel::commands::startup
