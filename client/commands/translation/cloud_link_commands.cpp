/*
 * Turns each command into one named engine operation and maps the result to an Outcome, which
 * holds either JSON text or an error text. Control runs the same way throughout: get the engine
 * context, build the arguments, await the call, write the reply; the first step that fails ends
 * the command with its error. The websocket and health commands share forward, which handles
 * replies as plain JSON, while the offline commands ask for a boolean or a record. Nothing is
 * remembered between calls.
 */
#include "client/commands/translation/cloud_link_commands.h"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "core/json/io.h"

namespace kavrel::commands {

namespace cloud_link_detail {

// Decides only what a successful reply becomes. With Null its content is dropped, but an engine
// error still reaches the caller in both cases.
enum class ReplyUse { Null, Reply };

// Calls `op` with `args` and answers null or the engine's reply as it is.
boost::asio::awaitable<Outcome> forward(const Call& call, std::string op, json::Value args, ReplyUse answer) {
  // The context sits in a local of the coroutine, so it stays held while the call below is
  // suspended and the engine is in use.
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto calling = ops::call_op<json::Value>(*(*ctx)->engine, std::move(op), std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (answer == ReplyUse::Null) co_return reply_null();
  // Writing the text can fail as well. That failure becomes the command's error, although the
  // engine has already carried out the operation.
  auto text = json::dump(*reply);
  if (!text) co_return std::unexpected(std::move(text.error().message));
  co_return std::move(*text);
}

// Reads the flag before it asks for the context, so a bad "enabled" is reported even when the
// engine is not available. The answer is the boolean the engine returned, which need not equal the
// one that was sent.
boost::asio::awaitable<Outcome> forward_enabled(Call& call, std::string op) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  json::Value args = json::Value::object();
  args["enabled"] = *enabled;
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto calling = ops::call_op<bool>(*(*ctx)->engine, std::move(op), std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_bool(*reply);
}

}  // namespace cloud_link_detail

using namespace cloud_link_detail;

namespace mt {

boost::asio::awaitable<Outcome> websocket_connect(Call& call) {
  // The awaitable starts only when it is awaited, and forward holds the call by reference, so it
  // has to be awaited here while the call is alive.
  auto sent = forward(call, "mt.websocket_connect", json::Value::object(), ReplyUse::Null);
  co_return co_await std::move(sent);
}

boost::asio::awaitable<Outcome> websocket_disconnect(Call& call) {
  auto sent = forward(call, "mt.websocket_disconnect", json::Value::object(), ReplyUse::Null);
  co_return co_await std::move(sent);
}

boost::asio::awaitable<Outcome> websocket_reset_circuit(Call& call) {
  auto sent = forward(call, "mt.websocket_reset_circuit", json::Value::object(), ReplyUse::Null);
  co_return co_await std::move(sent);
}

// Reads the flag itself and goes through forward, because forward_enabled would answer with a
// boolean where this command answers null.
boost::asio::awaitable<Outcome> websocket_set_enabled(Call& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  json::Value args = json::Value::object();
  args["enabled"] = *enabled;
  auto sent = forward(call, "mt.websocket_set_enabled", std::move(args), ReplyUse::Null);
  co_return co_await std::move(sent);
}

boost::asio::awaitable<Outcome> websocket_status(Call& call) {
  auto sent = forward(call, "mt.websocket_status", json::Value::object(), ReplyUse::Reply);
  co_return co_await std::move(sent);
}

boost::asio::awaitable<Outcome> websocket_session(Call& call) {
  auto sent = forward(call, "mt.websocket_session", json::Value::object(), ReplyUse::Reply);
  co_return co_await std::move(sent);
}

boost::asio::awaitable<Outcome> cloud_check_health(Call& call) {
  auto sent = forward(call, "mt.cloud_health", json::Value::object(), ReplyUse::Reply);
  co_return co_await std::move(sent);
}

}  // namespace mt

namespace offline {

boost::asio::awaitable<Outcome> get_offline_status(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  json::Value args = json::Value::object();
  args["refresh"] = true;
  auto calling = ops::call_op<OfflineStatus>(*(*ctx)->engine, "mt.offline_status", std::move(args));
  auto status = co_await std::move(calling);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // The reply has been read into the record and is written from it again, so the page gets the
  // record's fields and not the engine's raw JSON as with forward.
  auto text = json::to_text(*status);
  if (!text) co_return std::unexpected(std::move(text.error().message));
  co_return std::move(*text);
}

boost::asio::awaitable<Outcome> toggle_force_offline(Call& call) {
  auto sent = forward_enabled(call, "mt.set_force_offline");
  co_return co_await std::move(sent);
}

boost::asio::awaitable<Outcome> get_force_offline_status(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto calling = ops::call_op<bool>(*(*ctx)->engine, "mt.force_offline", json::Value::object());
  auto forced = co_await std::move(calling);
  if (!forced) co_return std::unexpected(std::move(forced.error()));
  co_return reply_bool(*forced);
}

}  // namespace offline

}  // namespace kavrel::commands
