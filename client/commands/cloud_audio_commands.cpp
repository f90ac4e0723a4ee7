#include "client/commands/cloud_audio_commands.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/commands/cloud_audio_dev.h"
#include "client/commands/engine_call.h"
#include "client/commands/engine_context.h"
#include "client/config/startup.h"
#include "client/records/cloud_audio_route.h"
#include "core/log/log.h"

namespace kavrel::commands::cloud_audio {

namespace cloud_audio_dev = client::commands::cloud_audio_dev;

namespace {

using json::Value;
using Context = std::shared_ptr<const engine::EngineCommandContext>;

constexpr const char* kNotAvailable = "cloud audio processing is not available in this engine";

// The engine's "cloud_audio" snapshot from "asr.cloud_assist"; null when the call fails or the
// reply carries none.
boost::asio::awaitable<Value> cloud_audio_snapshot(const Context& ctx) {
  auto calling = ops::call_op<Value>(*ctx->engine, "asr.cloud_assist", Value::object());
  auto reply = co_await std::move(calling);
  if (!reply || !reply->is_object()) co_return Value();
  auto it = reply->find("cloud_audio");
  if (it == reply->end() || !it->is_object()) co_return Value();
  co_return *it;
}

// Both developer commands answer with the route report, read under the saved choice's lock.
std::string override_report(const Value& snapshot) {
  auto& before = cloud_audio_dev::choice_before();
  std::lock_guard lock(before.m);
  const auto forced = snapshot.is_object() ? snapshot.find("forced") : snapshot.end();
  const bool knows = snapshot.is_object() && forced != snapshot.end() && forced->is_boolean();
  return client::serialize(cloud_audio_dev::override_state(snapshot, knows, before.value.has_value()));
}

}  // namespace

boost::asio::awaitable<Outcome> dev_cloud_audio_override_get(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto reading = cloud_audio_snapshot(*ctx);
  const Value snapshot = co_await std::move(reading);
  co_return override_report(snapshot);
}

boost::asio::awaitable<Outcome> dev_cloud_audio_override_set(Call& call) {
  if (!config::debug_mode::enabled()) co_return std::unexpected(std::string("debug mode required (relaunch with --debug)"));
  auto forced = call.arg<bool>("forced");
  if (!forced) co_return std::unexpected(std::move(forced.error()));
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto& engine = *(*ctx)->engine;

  auto reading = cloud_audio_snapshot(*ctx);
  const Value snapshot = co_await std::move(reading);
  if (!snapshot.is_object()) co_return std::unexpected(std::string(kNotAvailable));
  if (auto it = snapshot.find("forced"); it != snapshot.end() && it->is_boolean()) {
    auto calling = ops::call_op<Value>(engine, "asr.set_cloud_audio_override", Value{{"mode", *forced ? "force" : "auto"}});
    auto reply = co_await std::move(calling);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    log::info("cloud audio developer override set");
  } else {
    auto& before = cloud_audio_dev::choice_before();
    cloud_audio_dev::SavedChoice saved;
    {
      std::lock_guard lock(before.m);
      saved = before.value;
    }
    const auto change = cloud_audio_dev::choice_change(*forced, saved, snapshot);
    if (!std::holds_alternative<cloud_audio_dev::NothingToDo>(change)) {
      auto calling = ops::call_op<Value>(engine, "asr.set_cloud_audio", cloud_audio_dev::set_cloud_audio_args(change));
      auto reply = co_await std::move(calling);
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      {
        std::lock_guard lock(before.m);
        if (const auto* apply = std::get_if<cloud_audio_dev::Apply>(&change)) {
          before.value = cloud_audio_dev::SavedChoice::value_type(apply->remember);
        } else {
          before.value.reset();
        }
      }
      log::info("cloud audio developer override set through the device choice");
    }
  }
  auto again = cloud_audio_snapshot(*ctx);
  const Value after = co_await std::move(again);
  co_return override_report(after);
}

}  // namespace kavrel::commands::cloud_audio
