#include "client/commands/translation/pairs_commands.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "core/contract/mt_records.h"
#include "core/json/io.h"

namespace kavrel::commands::pairs {

boost::asio::awaitable<Outcome> translation_pairs(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto asked = call.arg<json::Value>("pairs");
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  json::Value args = json::Value::object();
  args["pairs"] = std::move(*asked);
  // Refused here with the page's key; the engine reads them again by the same rules.
  if (auto read = ops::records::read_pairs_args(args); !read) {
    co_return std::unexpected(invalid_args_text("pairs", call.command(), read.error().message()));
  }
  auto calling = ops::call_op<ops::records::PairsReply>(*(*ctx)->engine, "mt.pairs", std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto text = json::to_text(*reply);
  if (!text) co_return std::unexpected(std::move(text.error().message));
  co_return std::move(*text);
}

}  // namespace kavrel::commands::pairs
