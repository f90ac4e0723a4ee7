#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/ops/records/session_records.h"
#include "engine/session/controller.h"
#include "engine/session/settings_store.h"

namespace kavrel::ops::session {

namespace {

namespace R = records;

constexpr Domain kDomain{"session.", {}, "session"};

// Operations whose missing "settings" member is filled with the stored session settings.
constexpr std::array<std::string_view, 6> kSettingsFilled = {
    "session.start",         "session.preload",          "session.set_languages", "session.enabled_languages",
    "session.set_enabled_languages", "session.set_conversation_mode"};

// The language, mode, records and preload operations come with the session
// language service, which is not part of this build yet.
constexpr std::string_view kLanguageService = "session language and mode";

json::Value with_stored_settings(std::string_view name, const json::Value& args, const engine::Engine& engine) {
  if (!args.is_object() || args.contains("settings")) return args;
  if (std::find(kSettingsFilled.begin(), kSettingsFilled.end(), name) == kSettingsFilled.end()) return args;
  json::Value filled = args;
  filled["settings"] = json::to_value(*engine.session_settings()->current());
  return filled;
}

// "session.set_game" names `id` even when it is null.
std::expected<R::SetGameArgs, OpError> read_set_game_args(const json::Value& args) {
  // Null arguments read as an empty object, so they lack `id` as well.
  if ((args.is_object() || args.is_null()) && !args.contains("id"))
    return std::unexpected(OpError::invalid_args("missing field `id`"));
  return read_args<R::SetGameArgs>(args);
}

json::Value state_json(const kavrel::session::StateReport& report) {
  json::Value out = json::Value::object();
  out["state"] = kavrel::pipeline::phase_name(report.state.phase);
  out["engine_id"] = report.state.engine_id ? json::Value(*report.state.engine_id) : json::Value();
  out["init_claims"] = report.state.init_claims;
  out["active"] = report.active;
  out["pipeline_ready"] = report.pipeline_ready;
  return out;
}

template <class T>
OpResult reply_or_error(std::expected<T, OpError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return reply(*outcome);
}

}  // namespace

boost::asio::awaitable<OpResult> handle(const json::Value& raw_args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
  if (!engine || !engine->session()) co_return answer_not_built(kDomain, name);
  auto controller = engine->session();
  const json::Value args = with_stored_settings(name, raw_args, *engine);

  if (name == "session.start") {
    auto read = read_args<R::StartArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto started = co_await controller->start(std::move(*read));
    co_return reply_or_error(std::move(started));
  }
  if (name == "session.stop") {
    auto read = read_args<R::StopArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    R::StopReply stopped = co_await controller->stop(std::move(*read));
    co_return reply(stopped);
  }
  if (name == "session.state") {
    auto report = co_await controller->state();
    co_return reply(state_json(report));
  }
  if (name == "session.is_active") {
    bool active = co_await controller->is_active();
    co_return reply(json::Value(active));
  }
  if (name == "session.is_pipeline_ready") {
    bool ready = co_await controller->is_pipeline_ready();
    co_return reply(json::Value(ready));
  }
  if (name == "session.set_context") {
    auto read = R::read_context_args(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto changed = co_await controller->set_context(std::move(*read));
    co_return reply_or_error(std::move(changed));
  }
  if (name == "session.set_game") {
    auto read = read_set_game_args(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto changed = co_await controller->set_game(std::move(*read));
    co_return reply_or_error(std::move(changed));
  }
  if (name == "session.diagnostics") {
    json::Value report = co_await controller->diagnostics();
    co_return reply(std::move(report));
  }
  if (serves(kDomain, name)) co_return std::unexpected(service_not_built(name, kLanguageService));
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace kavrel::ops::session
