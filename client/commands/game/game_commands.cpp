#include "client/commands/game/game_commands.h"

#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/game/detection_service.h"
#include "client/game/gaming_mode_file.h"
#include "client/game/detector.h"
#include "client/secure_packs/hooks.h"
#include "client/config/settings.h"
#include "core/contract/events.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"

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
  client::game::gaming_mode_persist::persist(*reply);
  co_return reply_null();
}

boost::asio::awaitable<Outcome> switch_then_null(Call& call, std::string op) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto doing = engine_then_null(call, std::move(op), json::Value{{"enabled", *enabled}});
  co_return co_await std::move(doing);
}

// The page as the detection service sees it: events to every window, engine operations
// through the engine client (waited for on the application's runtime).
class WebviewGameHost : public client::game::GameHost {
 public:
  WebviewGameHost(Ctx ctx, runtime::Runtime* rt) : ctx_(std::move(ctx)), rt_(rt) {}

  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (!ctx_->app) return;
    if (auto sent = ctx_->app->emit_all(event, payload.dump()); !sent)
      log::debug("[GAMING] {} not delivered: {}", event, sent.error());
  }
  std::expected<nlohmann::json, std::string> invoke(std::string op, nlohmann::json args) override {
    auto engine = ctx_->engine;
    auto done = rt_->block_on(
        [](std::shared_ptr<client::engine_client::EngineOps> e, std::string o,
           json::Value a) -> boost::asio::awaitable<std::expected<json::Value, std::string>> {
          auto calling = ops::call_op<json::Value>(*e, std::move(o), std::move(a));
          co_return co_await std::move(calling);
        }(std::move(engine), std::move(op), std::move(args)));
    if (!done) return std::unexpected(std::string("engine call ended abnormally"));
    return std::move(*done);
  }

 private:
  Ctx ctx_;
  runtime::Runtime* rt_;
};

client::game::GameDetectionService& detection() { return client::game::GameDetectionService::shared(); }

// Before a new game is named: its pack sync for the languages of the settings (none without
// the application state). The sync starts in the background and returns at once.
client::game::BeforeGameSet pack_sync_before_game(Ctx ctx) {
  std::weak_ptr<client::AppState> weak_state = ctx->state;
  return [weak_state](const std::string& game_id) {
    std::vector<std::string> languages;
    if (auto state = weak_state.lock()) {
      std::shared_lock held(state->config_lock);
      languages = client::secure_packs::pack_languages(config::engine_settings(state->config).languages);
    }
    client::secure_packs::spawn_sync_for_game(game_id, languages);
    std::promise<void> done;
    done.set_value();
    return done.get_future();
  };
}

// The host of the page's calls; installs the pack sync before naming a game as it does.
std::expected<std::shared_ptr<WebviewGameHost>, std::string> page_host(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) return std::unexpected(ctx.error());
  runtime::Runtime* rt = call.services().runtime ? call.services().runtime : &app_runtime();
  detection().set_before_game_set(pack_sync_before_game(*ctx));
  return std::make_shared<WebviewGameHost>(*ctx, rt);
}

// The engine's gaming-mode switch, kept in the service; a failed read is only logged.
boost::asio::awaitable<void> read_engine_switch(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return;
  auto calling = ops::call_op<json::Value>(*(*ctx)->engine, "npc.status", json::Value(nullptr));
  auto status = co_await std::move(calling);
  if (!status) {
    log::debug("[GAMING] npc.status failed: {}", status.error());
    co_return;
  }
  detection().store_engine_switch(*status);
}

}  // namespace

boost::asio::awaitable<Outcome> start_game_detection(Call& call) {
  auto host = page_host(call);
  if (!host) co_return std::unexpected(host.error());
  detection().start(std::move(*host));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> stop_game_detection(Call&) {
  auto stopped = detection().stop();
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> set_manual_game(Call& call) {
  auto id = call.optional_arg<std::string>("gameId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (!detection().running()) co_return std::unexpected(std::string(client::game::GameDetectionService::kNotInitialized));
  auto host = page_host(call);
  if (!host) co_return std::unexpected(host.error());
  // The detector reads the whole process table: on a blocking worker.
  std::optional<std::string> game_id = *id;
  runtime::Runtime* rt = call.services().runtime ? call.services().runtime : &app_runtime();
  auto setting = rt->spawn_blocking([game_id, h = std::move(*host)]() mutable {
    return detection().set_manual_game(game_id, std::move(h));
  });
  auto set = co_await setting.async_join();
  if (!set) co_return std::unexpected(set.error().message);
  if (!*set) co_return std::unexpected(std::move(set->error()));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> list_supported_games(Call&) {
  json::Value out = json::Value::array();
  for (const auto& g : client::game::known_games().games())
    out.push_back({{"id", g.id},
                   {"displayName", g.display_name},
                   {"category", g.category ? json::Value(*g.category) : json::Value(nullptr)}});
  co_return out.dump();
}

boost::asio::awaitable<Outcome> list_seen_games(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  std::string language;
  {
    std::shared_lock held((*ctx)->state->config_lock);
    language = (*ctx)->state->config.languages.native;
  }
  // Every Chinese code shares one profile language.
  if (language.size() >= 2 && (language[0] == 'z' || language[0] == 'Z') && (language[1] == 'h' || language[1] == 'H') &&
      (language.size() == 2 || language[2] == '-' || language[2] == '_'))
    language = "zh";
  auto entries = detection().seen().list();
  for (auto& entry : entries) {
    auto calling = ops::call_op<json::Value>(*(*ctx)->engine, "resource.state",
                                             json::Value{{"resource_id", "npc_profile/" + entry.id + "/" + language}});
    auto reply = co_await std::move(calling);
    if (!reply) break;  // the later entries keep their stored status
    auto state = json::from_value<ops::records::ResourceState>(*reply);
    if (!state) {
      log::debug("[GAMING] resource.state of {}: {}", entry.id, state.error().message);
      continue;
    }
    entry.profile_status = client::game::profile_status_from(*state);
  }
  json::Value out = json::Value::array();
  for (const auto& entry : entries) out.push_back(client::to_value(entry));
  co_return out.dump();
}

boost::asio::awaitable<Outcome> get_gaming_mode_ui_status(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto calling = ops::call_op<json::Value>(*(*ctx)->engine, "npc.status", json::Value(nullptr));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  detection().store_engine_switch(*reply);
  // The current game joins the seen games; a new one is announced to the page.
  auto current = detection().current_game_info();
  if (current) {
    if (auto added = detection().seen().add(current->game_id, current->display_name)) {
      if ((*ctx)->app) {
        if (auto sent = (*ctx)->app->emit_all(::kavrel::events::kGamingModeNewGameSeen, client::to_value(*added).dump()); !sent)
          log::debug("[GAMING] gaming-mode-new-game-seen not delivered: {}", sent.error());
      }
      log::info("New game detected and added to seen list: {}", current->game_id);
    }
  }
  co_return reply->dump();
}

boost::asio::awaitable<Outcome> set_gaming_mode_enabled(Call& call) {
  auto doing = switch_then_null(call, "npc.set_enabled");
  auto done = co_await std::move(doing);
  if (done) {
    auto reading = read_engine_switch(call);
    co_await std::move(reading);
  }
  co_return done;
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
  auto done = co_await std::move(doing);
  if (done) {
    auto reading = read_engine_switch(call);
    co_await std::move(reading);
    // The engine's gaming flag of the named game depends on the mode: name it again.
    detection().resync();
  }
  co_return done;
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
