#include "client/commands/game_commands.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/engine_call.h"
#include "client/commands/engine_context.h"
#include "client/game/detector.h"

namespace kavrel::commands::game {

namespace {

using Ctx = std::shared_ptr<const engine::EngineCommandContext>;

// The operation with `args`; null once the engine took it.
boost::asio::awaitable<Outcome> engine_then_null(Call& call, std::string op, json::Value args) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto calling = ops::call_op<json::Value>(*(*ctx)->engine, std::move(op), std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> switch_then_null(Call& call, std::string op) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto doing = engine_then_null(call, std::move(op), json::Value{{"enabled", *enabled}});
  co_return co_await std::move(doing);
}

}  // namespace

boost::asio::awaitable<Outcome> list_supported_games(Call&) {
  json::Value out = json::Value::array();
  for (const auto& g : client::game::known_games().games())
    out.push_back({{"id", g.id},
                   {"displayName", g.display_name},
                   {"category", g.category ? json::Value(*g.category) : json::Value(nullptr)}});
  co_return out.dump();
}

boost::asio::awaitable<Outcome> get_gaming_mode_ui_status(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto calling = ops::call_op<json::Value>(*(*ctx)->engine, "npc.status", json::Value(nullptr));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->dump();
}

boost::asio::awaitable<Outcome> set_gaming_mode_enabled(Call& call) {
  auto doing = switch_then_null(call, "npc.set_enabled");
  co_return co_await std::move(doing);
}

boost::asio::awaitable<Outcome> set_auto_download_enabled(Call& call) {
  auto doing = switch_then_null(call, "npc.set_auto_download");
  co_return co_await std::move(doing);
}

boost::asio::awaitable<Outcome> set_gaming_activation_mode(Call& call) {
  auto mode = call.arg<std::string>("mode");
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  if (*mode != "auto" && *mode != "manual")
    co_return std::unexpected(invalid_args_text("mode", call.command(),
                                                "unknown variant `" + *mode + "`, expected `auto` or `manual`"));
  auto doing = engine_then_null(call, "npc.set_activation_mode", json::Value{{"mode", *mode}});
  co_return co_await std::move(doing);
}

boost::asio::awaitable<Outcome> set_game_language(Call& call) {
  auto language = call.optional_arg<std::string>("language");
  if (!language) co_return std::unexpected(std::move(language.error()));
  std::optional<std::string> value = *language;
  if (value && value->empty()) value.reset();
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  {
    std::unique_lock held((*ctx)->state->config_lock);
    (*ctx)->state->config.languages.game_language = value;
  }
  auto doing = engine_then_null(call, "npc.set_language",
                                json::Value{{"language", value ? json::Value(*value) : json::Value(nullptr)}});
  co_return co_await std::move(doing);
}

}  // namespace kavrel::commands::game
