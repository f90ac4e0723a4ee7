#include "engine/ops/dispatch.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/ops/handlers/dev.h"
#include "engine/ops/handlers/engine_level.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/ops/handlers/hotword.h"
#include "engine/ops/handlers/models.h"
#include "engine/ops/handlers/tts.h"
#include "engine/ops/handlers/voice.h"
#include "engine/ops/handlers/ocr.h"
#include "engine/ops/handlers/ocr_auto.h"
#include "engine/ops/handlers/resource.h"
#include "engine/ops/handlers/sdk.h"

namespace kavrel::ops {

namespace {

// Prefixes the dispatcher serves itself: a name under one of them that no
// handler of its own serves is unknown.
constexpr std::array<std::string_view, 4> kOwnPrefixes = {"engine.", "models.", "timeline.", "collection."};

struct Route {
  std::string_view prefix;
  Handler handler;
};

// The domains and their handlers; a name under no prefix here is unknown. The
// development operations' handler answers unknown_op in release builds.
constexpr std::array<Route, 13> kRoutes = {{
    {"auth.", &credentials::handle},
    {"resource.", &resource::handle},
    {"asr.", &asr::handle},
    {"audio.", &audio::handle},
    {"mt.", &mt::handle},
    {"session.", &session::handle},
    {"dev.", &dev::handle},
    {"tts.", &tts::handle},
    {"voice.", &voice::handle},
    {"hotword.", &hotword::handle},
    {"game.", &gaming::handle},
    // The automatic screen OCR's names before the screen OCR's, whose prefix they share.
    {"ocr.auto.", &ocr_auto::handle},
    {"ocr.", &ocr::handle},
}};

// The handler of the domain that serves names like `name`; null when none does.
Handler route_of(std::string_view name) noexcept {
  for (const auto& route : kRoutes) {
    if (name.starts_with(route.prefix)) return route.handler;
  }
  return nullptr;
}

struct LegacyName {
  std::string_view old_name;
  std::string_view new_name;
};

constexpr std::array<LegacyName, 7> kLegacyNames = {{
    {"npc.status", "game.ui_status"},
    {"npc.settings", "game.ui_settings"},
    {"npc.set_settings", "game.set_ui_settings"},
    {"npc.set_enabled", "game.set_enabled"},
    {"npc.set_language", "game.set_language"},
    {"npc.set_auto_download", "game.set_auto_download"},
    {"npc.set_activation_mode", "game.set_activation_mode"},
}};

// The answer to a name the dispatcher serves itself, or nothing when the name
// is not one of its own.
std::optional<OpResult> answer_own(std::string_view name, const json::Value& args) {
  if (name == "sdk.ops") return sdk_ops();
  if (name == "sdk.version") return sdk_version();
  if (name == "sdk.capabilities") return sdk_capabilities();
  if (name == "sdk.set_endpoints") return set_endpoints(args);
  for (const auto prefix : kOwnPrefixes) {
    if (name.starts_with(prefix)) return OpResult(std::unexpect, OpError::unknown_op(name));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> legacy_game_name(std::string_view name) noexcept {
  for (const auto& legacy : kLegacyNames) {
    if (legacy.old_name == name) return legacy.new_name;
  }
  return std::nullopt;
}

boost::asio::awaitable<OpResult> dispatch(std::shared_ptr<engine::Engine> engine, std::string name,
                                          json::Value args) {
  if (engine_level::serves(name)) {
    OpResult result = co_await engine_level::handle(args, std::move(engine), name, engine_level::default_ports());
    co_return result;
  }
  if (models::serves(name)) {
    OpResult result = co_await models::handle(args, std::move(engine), name, models::default_ports());
    co_return result;
  }
  if (auto own = answer_own(name, args)) co_return std::move(*own);

  if (name.starts_with("npc.")) {
    const auto game_name = legacy_game_name(name);
    if (!game_name) co_return OpResult(std::unexpect, OpError::unknown_op(name));
    const Handler game = route_of(*game_name);
    OpResult result = co_await game(args, std::move(engine), *game_name);
    co_return result;
  }

  if (const Handler handler = route_of(name)) {
    OpResult result = co_await handler(args, std::move(engine), name);
    co_return result;
  }
  co_return OpResult(std::unexpect, OpError::unknown_op(name));
}

}  // namespace kavrel::ops
