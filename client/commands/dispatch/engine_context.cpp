#include "client/commands/dispatch/engine_context.h"

#include <mutex>
#include <utility>

#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/app_state/app_state.h"
#include "client/config/settings.h"
#include "client/engine_client/engine_client.h"
#include "core/json/io.h"
#include "core/log/log.h"

namespace kavrel::commands::engine {

namespace {

std::mutex g_lock;
std::shared_ptr<const EngineCommandContext> g_context;

}  // namespace

void install_engine_commands(EngineCommandContext context) {
  if (!context.engine && context.state) context.engine = context.state->engine;
  auto installed = std::make_shared<const EngineCommandContext>(std::move(context));
  std::lock_guard held(g_lock);
  g_context = std::move(installed);
}

void uninstall_engine_commands() {
  std::shared_ptr<const EngineCommandContext> gone;
  std::lock_guard held(g_lock);
  gone = std::exchange(g_context, nullptr);
}

std::shared_ptr<const EngineCommandContext> engine_context() {
  std::lock_guard held(g_lock);
  return g_context;
}

std::expected<std::shared_ptr<const EngineCommandContext>, std::string> require_engine(const Call& call) {
  auto ctx = engine_context();
  if (!ctx || !ctx->state || !ctx->engine) return std::unexpected(not_available_text(call.command(), kServiceName));
  return ctx;
}

json::Value settings_args(const client::AppState& state) {
  json::Value args = json::Value::object();
  std::shared_lock held(state.config_lock);
  args["settings"] = json::to_value(config::engine_settings(state.config));
  return args;
}

void emit(const EngineCommandContext& context, std::string_view name, std::string_view payload_json) {
  if (context.app) {
    auto sent = context.app->emit_all(name, payload_json);
    if (!sent) KLOG_WARN("[COMMANDS] event {} not delivered: {}", name, sent.error());
  }
  if (context.broker) context.broker(name, payload_json);
}

}  // namespace kavrel::commands::engine
