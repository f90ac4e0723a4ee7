/*
 * Starts, stops, re-keys and queries the OBS bridge for the page. Each command fetches the
 * installed bridge, answers with the "not available" text for its own name when there is none,
 * then awaits one bridge operation and replies with its serialised result.
 */
#include "client/commands/streaming_commands.h"

#include "client/obs_bridge/streaming.h"

namespace kavrel::commands::streaming {

namespace bridge = client::obs_bridge;

namespace {
constexpr std::string_view kService = "OBS bridge";
}

boost::asio::awaitable<Outcome> streaming_start(Call& call) {
  auto b = bridge::streaming::installed();
  if (!b) co_return std::unexpected(not_available_text(call.command(), kService));
  // Starting can fail; the bridge's error text becomes the command's error unchanged.
  auto st = co_await bridge::streaming::start(*b);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return st->serialize();
}

boost::asio::awaitable<Outcome> streaming_stop(Call& call) {
  auto b = bridge::streaming::installed();
  if (!b) co_return std::unexpected(not_available_text(call.command(), kService));
  // Stopping yields a plain result with no error branch, as does the status query.
  auto st = co_await bridge::streaming::stop(*b);
  co_return st.serialize();
}

boost::asio::awaitable<Outcome> streaming_regenerate_token(Call& call) {
  auto b = bridge::streaming::installed();
  if (!b) co_return std::unexpected(not_available_text(call.command(), kService));
  // Can fail like the start, and replies in the same way.
  auto st = co_await bridge::streaming::regenerate_token(*b);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return st->serialize();
}

boost::asio::awaitable<Outcome> streaming_status(Call& call) {
  auto b = bridge::streaming::installed();
  if (!b) co_return std::unexpected(not_available_text(call.command(), kService));
  auto st = co_await bridge::streaming::status(*b);
  co_return st.serialize();
}

}  // namespace kavrel::commands::streaming
