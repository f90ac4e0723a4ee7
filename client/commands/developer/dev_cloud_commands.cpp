#include "client/commands/developer/dev_cloud_commands.h"

#include <nlohmann/json.hpp>

#include "client/commands/developer/cloud_audio_dev.h"
#include "client/commands/developer/dev_tools.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/config/startup.h"
#include "client/engine_client/engine_ops.h"
#include "client/records/cloud_audio_route.h"
#include "core/endpoints/endpoints.h"
#include "core/log/log.h"

namespace kavrel::commands::dev_cloud {

namespace {

namespace ec = client::engine_client;
namespace cad = client::commands::cloud_audio_dev;

constexpr std::string_view kNoCloudAudio = "cloud audio processing is not available in this engine";

std::optional<std::string> debug_refusal() {
  if (config::debug_mode::enabled()) return std::nullopt;
  return std::string(dev_tools::kDebugModeRequired);
}

// The reply of `op` with {}, the error as to_cmd_error's text.
boost::asio::awaitable<std::expected<json::Value, std::string>> plain_call(ec::EngineOps& engine, const char* op) {
  auto calling = ops::call_op<json::Value>(engine, op, json::Value::object());
  co_return co_await std::move(calling);
}

// "asr.cloud_assist"'s "cloud_audio" value; null on any failure.
boost::asio::awaitable<json::Value> fetch_cloud_audio(ec::EngineOps& engine) {
  auto calling = plain_call(engine, "asr.cloud_assist");
  auto reply = co_await std::move(calling);
  if (!reply || !reply->is_object()) co_return json::Value();
  auto it = reply->find("cloud_audio");
  co_return it == reply->end() ? json::Value() : *it;
}

bool engine_knows_override(const json::Value& snapshot) {
  if (!snapshot.is_object()) return false;
  auto it = snapshot.find("forced");
  return it != snapshot.end() && it->is_boolean();
}

boost::asio::awaitable<std::string> current_status(ec::EngineOps& engine) {
  auto fetching = fetch_cloud_audio(engine);
  const json::Value snapshot = co_await std::move(fetching);
  const bool knows = engine_knows_override(snapshot);
  std::optional<client::CloudAudioRouteStatus> status;
  {
    auto& before = cad::choice_before();
    std::lock_guard held(before.m);
    status = cad::override_state(snapshot, knows, before.value.has_value());
  }
  co_return client::serialize(status);
}

std::string unexpected_reply(std::string_view op, std::string_view reason) {
  std::string out(op);
  out.append(": unexpected reply: ").append(reason);
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_set_route_reply(const json::Value& reply) {
  const json::Value* mode = nullptr;
  const json::Value* connect = nullptr;
  if (reply.is_object()) {
    auto m = reply.find("mode");
    if (m == reply.end()) return std::unexpected(std::string("missing field `mode`"));
    auto c = reply.find("connect_requested");
    if (c == reply.end()) return std::unexpected(std::string("missing field `connect_requested`"));
    mode = &*m;
    connect = &*c;
  } else if (reply.is_array()) {
    if (reply.size() != 2) return std::unexpected("invalid length " + std::to_string(reply.size()) + ", expected 2");
    mode = &reply[0];
    connect = &reply[1];
  } else {
    return std::unexpected(std::string("invalid type: expected struct SetCloudRouteReply"));
  }
  if (!mode->is_string()) return std::unexpected(std::string("invalid type for `mode`: expected a string"));
  if (!connect->is_boolean())
    return std::unexpected(std::string("invalid type for `connect_requested`: expected a boolean"));
  return mode->get<std::string>();
}

std::expected<ConnectState, std::string> read_connect_state(const json::Value& reply) {
  std::string name;
  if (reply.is_string()) {
    name = reply.get<std::string>();
  } else if (reply.is_object()) {
    if (reply.size() != 1) return std::unexpected(std::string("expected an object with exactly one variant key"));
    if (!reply.begin().value().is_null())
      return std::unexpected("invalid value under `" + reply.begin().key() + "`: expected null");
    name = reply.begin().key();
  } else {
    return std::unexpected(std::string("invalid type: expected enum CloudAssistConnectState"));
  }
  if (name == "requested") return ConnectState::Requested;
  if (name == "no_backend") return ConnectState::NoBackend;
  if (name == "disabled") return ConnectState::Disabled;
  return std::unexpected("unknown variant `" + name + "`, expected one of `requested`, `no_backend`, `disabled`");
}

boost::asio::awaitable<Outcome> dev_cloud_assist_status(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto calling = plain_call(*(*ctx)->engine, "asr.cloud_route");
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->dump();
}

boost::asio::awaitable<Outcome> dev_cloud_assist_set_route(Call& call) {
  auto mode = call.arg<std::string>("mode");
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  if (auto refused = debug_refusal()) co_return std::unexpected(std::move(*refused));
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  json::Value args = json::Value::object();
  args["mode"] = *mode;
  auto calling = ops::call_op<json::Value>(*(*ctx)->engine, "asr.set_cloud_route", std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto read = read_set_route_reply(*reply);
  if (!read) co_return std::unexpected(unexpected_reply("asr.set_cloud_route", read.error()));
  co_return json_string(*read);
}

boost::asio::awaitable<Outcome> dev_cloud_assist_reconnect(Call& call) {
  if (auto refused = debug_refusal()) co_return std::unexpected(std::move(*refused));
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto calling = plain_call(*(*ctx)->engine, "asr.cloud_connect");
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto state = read_connect_state(*reply);
  if (!state) co_return std::unexpected(unexpected_reply("asr.cloud_connect", state.error()));
  switch (*state) {
    case ConnectState::Requested: co_return reply_bool(true);
    case ConnectState::NoBackend: co_return reply_bool(false);
    case ConnectState::Disabled: break;
  }
  co_return std::unexpected(std::string("cloud assist is off; enable it in Settings first"));
}

boost::asio::awaitable<Outcome> dev_cloud_assist_disconnect(Call& call) {
  if (auto refused = debug_refusal()) co_return std::unexpected(std::move(*refused));
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto calling = ops::call_op<bool>(*(*ctx)->engine, "asr.cloud_disconnect", json::Value::object());
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_bool(*reply);
}

boost::asio::awaitable<Outcome> dev_cloud_assist_reset_notice(Call& call) {
  if (auto refused = debug_refusal()) co_return std::unexpected(std::move(*refused));
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto calling = ops::call_op<bool>(*(*ctx)->engine, "asr.cloud_reset_notice", json::Value::object());
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> dev_cloud_assist_gateway_url(Call&) {
  co_return json_string(host::endpoints().asr_gateway);
}

// Without an engine there is no snapshot to report: null, as for an unusable one.
boost::asio::awaitable<Outcome> dev_cloud_audio_override_get(Call&) {
  auto ctx = engine::engine_context();
  if (!ctx || !ctx->engine) co_return reply_null();
  auto computing = current_status(*ctx->engine);
  co_return co_await std::move(computing);
}

boost::asio::awaitable<Outcome> dev_cloud_audio_override_set(Call& call) {
  auto forced = call.arg<bool>("forced");
  if (!forced) co_return std::unexpected(std::move(forced.error()));
  if (auto refused = debug_refusal()) co_return std::unexpected(std::move(*refused));
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  ec::EngineOps& engine = *(*ctx)->engine;
  auto fetching = fetch_cloud_audio(engine);
  const json::Value snapshot = co_await std::move(fetching);
  if (!snapshot.is_object()) co_return std::unexpected(std::string(kNoCloudAudio));
  const char* mode = *forced ? "force" : "auto";

  bool through_choice = true;
  if (engine_knows_override(snapshot)) {
    json::Value args = json::Value::object();
    args["mode"] = mode;
    auto calling = engine.call("asr.set_cloud_audio_override", std::move(args));
    auto set = co_await std::move(calling);
    if (set) {
      KLOG_INFO("cloud audio developer override set mode={}", mode);
      through_choice = false;
    } else if (set.error().code() != ops::OpErrorCode::UnknownOp) {
      co_return std::unexpected(set.error().message());
    }
  }
  if (through_choice) {
    cad::SavedChoice saved;
    {
      auto& before = cad::choice_before();
      std::lock_guard held(before.m);
      saved = before.value;
    }
    const cad::ChoiceChange change = cad::choice_change(*forced, saved, snapshot);
    if (!std::holds_alternative<cad::NothingToDo>(change)) {
      auto calling = engine.call("asr.set_cloud_audio", cad::set_cloud_audio_args(change));
      auto set = co_await std::move(calling);
      if (!set) co_return std::unexpected(set.error().message());
      {
        auto& before = cad::choice_before();
        std::lock_guard held(before.m);
        if (const auto* apply = std::get_if<cad::Apply>(&change))
          before.value = cad::SavedChoice(apply->remember);
        else
          before.value.reset();
      }
      KLOG_INFO("cloud audio developer override set through the device choice mode={}", mode);
    }
  }
  auto computing = current_status(engine);
  co_return co_await std::move(computing);
}

}  // namespace kavrel::commands::dev_cloud
