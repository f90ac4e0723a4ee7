/*
 * Sends the engine one account operation with an empty object and waits for the reply. Both public
 * coroutines go through account_op and differ only in the operation's name and the word used in
 * the warning.
 */
#include "client/commands/account/session_account_link.h"

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_ops.h"
#include "core/log/log.h"

namespace kavrel::commands::mt {

namespace {

// `engine` is taken by value, so the coroutine keeps the object alive while it waits. `what` is
// only a view and must outlive the wait; both callers pass string literals.
boost::asio::awaitable<void> account_op(std::shared_ptr<client::engine_client::EngineOps> engine, std::string op,
                                        std::string_view what) {
  if (!engine) {
    KLOG_WARN("[MT] WebSocket account {} failed: the engine is not available", what);
    co_return;
  }
  auto sent = engine->call(std::move(op), json::Value::object());
  auto reply = co_await std::move(sent);
  if (!reply) KLOG_WARN("[MT] WebSocket account {} failed: {}", what, reply.error().message());
}

}  // namespace

boost::asio::awaitable<void> connect_account(std::shared_ptr<client::engine_client::EngineOps> engine) {
  auto linking = account_op(std::move(engine), "mt.account_connect", "connect");
  co_await std::move(linking);
}

boost::asio::awaitable<void> disconnect_account(std::shared_ptr<client::engine_client::EngineOps> engine) {
  auto unlinking = account_op(std::move(engine), "mt.account_disconnect", "disconnect");
  co_await std::move(unlinking);
}

}  // namespace kavrel::commands::mt
