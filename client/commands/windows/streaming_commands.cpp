/*
 * Forwards four commands to the installed OBS bridge through one shared template, which turns the
 * bridge's status into the reply or passes on its error.
 */
#include "client/commands/windows/streaming_commands.h"

#include "client/obs_bridge/streaming.h"

namespace kavrel::commands::streaming {

namespace bridge = client::obs_bridge;

namespace {

// Runs `op` on the application's bridge and replies with the status it gives.
template <class Op>
boost::asio::awaitable<Outcome> on_bridge(Call& call, Op op) {
  // Looked up on each call, so a bridge installed later is found without registering the commands
  // again.
  auto b = bridge::streaming::installed();
  if (!b) co_return std::unexpected(not_available_text(call.command(), "OBS bridge"));
  auto st = co_await op(*b);
  // Some operations can fail and return an expected status, others return the status itself; the
  // test picks the matching branch at compile time.
  if constexpr (requires { st.error(); }) {
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return st->serialize();
  } else {
    co_return st.serialize();
  }
}

}  // namespace

boost::asio::awaitable<Outcome> streaming_start(Call& call) { return on_bridge(call, &bridge::streaming::start); }

boost::asio::awaitable<Outcome> streaming_stop(Call& call) { return on_bridge(call, &bridge::streaming::stop); }

boost::asio::awaitable<Outcome> streaming_regenerate_token(Call& call) {
  return on_bridge(call, &bridge::streaming::regenerate_token);
}

boost::asio::awaitable<Outcome> streaming_status(Call& call) { return on_bridge(call, &bridge::streaming::status); }

}  // namespace kavrel::commands::streaming
