#include "client/commands/translation/pairs_commands.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/translation/session_commands.h"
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
  // Signed out, no session starts (Start's check): no pair is translated until the sign-in, where
  // the engine would name a model here or the service.
  auto checking = session::sign_in_lets_start(**ctx);
  auto lets = co_await std::move(checking);
  if (!lets) co_return std::unexpected(std::move(lets.error()));
  json::Value answer = json::to_value(*reply);
  if (!*lets)
    for (auto& pair : answer["pairs"])
      if (pair["status"] != "same_language") pair["status"] = kSignedOut;
  auto text = json::dump(answer);
  if (!text) co_return std::unexpected(std::move(text.error().message));
  co_return std::move(*text);
}

}  // namespace kavrel::commands::pairs
