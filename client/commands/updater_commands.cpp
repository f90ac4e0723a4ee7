#include "client/commands/updater_commands.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/updater/install_id.h"
#include "client/updater/retired.h"
#include "core/contract/events.h"
#include "core/log/log.h"

#include "client/updater/distribution.h"
#include "client/updater/standalone.h"
#include "core/runtime/runtime.h"

namespace kavrel::commands::updater {

namespace {

namespace sa = client::updater::standalone;

constexpr std::string_view kNotAvailable = "updater not available on this distribution";

std::mutex g_lock;
std::shared_ptr<const sa::Environment> g_env;

std::shared_ptr<const sa::Environment> environment() {
  std::lock_guard held(g_lock);
  return g_env;
}

}  // namespace

void install_updater_commands(std::shared_ptr<const sa::Environment> env) {
  std::shared_ptr<const sa::Environment> gone;
  std::lock_guard held(g_lock);
  gone = std::exchange(g_env, std::move(env));
}

boost::asio::awaitable<Outcome> updater_check_now(Call& call) {
  const auto env = environment();
  if (!env || client::updater::distribution() != client::updater::Distribution::Standalone) {
    co_return std::unexpected(std::string(kNotAvailable));
  }
  runtime::Runtime& rt = call.services().runtime ? *call.services().runtime : app_runtime();
  auto checking = rt.spawn_blocking([env]() -> Outcome {
    auto outcome = sa::run_check_and_emit(*env);
    if (!outcome) return std::unexpected("update check failed: " + outcome.error().text());
    return reply_null();
  });
  auto joined = co_await checking.async_join();
  if (!joined) co_return std::unexpected(std::string(runtime::message(joined.error().kind)));
  co_return std::move(*joined);
}

boost::asio::awaitable<Outcome> updater_set_channel(Call& call) {
  auto word = call.arg<std::string>("channel");
  if (!word) co_return std::unexpected(std::move(word.error()));
  if (client::updater::distribution() != client::updater::Distribution::Standalone) {
    co_return std::unexpected(std::string("release channels are not available on this distribution"));
  }
  auto channel = client::updater::channel_from_str(*word);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  const auto env = environment();
  std::filesystem::path dir;
  if (env && env->data_dir) {
    auto d = env->data_dir();
    if (!d) co_return std::unexpected(std::move(d.error()));
    dir = *d;
  } else {
    auto d = client::install_id::default_data_dir();
    if (!d) co_return std::unexpected(d.error().text());
    dir = *d;
  }
  client::InstallRecord record;
  client::updater::Channel previous;
  {
    std::lock_guard held(client::install_id::record_lock());
    auto loaded = client::install_id::load_or_create_locked(dir);
    if (!loaded) co_return std::unexpected(loaded.error().text());
    previous = loaded->channel;
    loaded->channel = *channel;
    if (auto written = client::install_id::write(dir / client::install_id::kFileName, *loaded); !written) {
      co_return std::unexpected(written.error().text());
    }
    record = std::move(*loaded);
  }
  if (previous == *channel) co_return reply_null();
  log::info("release channel changed from={} to={}", client::updater::channel_log_form(previous),
            client::updater::channel_log_form(*channel));
  if (!env) co_return reply_null();
  if (env->app) {
    (void)env->app->emit_all(events::kUpdaterChannelChanged, json_string(client::updater::channel_text(*channel)));
    const nlohmann::json pending =
        previous == client::updater::Channel::Beta && *channel == client::updater::Channel::Stable
            ? nlohmann::json{{"from", "beta"}, {"to", "stable"}, {"waitingFor", env->current_version}}
            : nlohmann::json(nullptr);
    (void)env->app->emit_all(events::kUpdaterPendingChannelSwitch, pending.dump());
  }
  if (auto built = sa::build_updater(*env, record); !built) {
    log::warn("[UPDATER] failed to reconfigure updater after channel switch: {}", built.error().text());
  }
  env->state->generation.fetch_add(1);
  client::updater::clear_staged(*env->state);
  auto check = [env] {
    if (auto outcome = sa::run_check_and_emit(*env); !outcome) {
      log::warn("[UPDATER] post-channel-switch check failed: {}", outcome.error().text());
    }
  };
  if (env->spawn) {
    env->spawn(std::move(check));
  } else {
    runtime::Runtime& rt = call.services().runtime ? *call.services().runtime : app_runtime();
    (void)rt.spawn_blocking(std::move(check));
  }
  co_return reply_null();
}

boost::asio::awaitable<Outcome> updater_get_channel(Call&) {
  const auto env = environment();
  std::filesystem::path dir;
  if (env && env->data_dir) {
    auto d = env->data_dir();
    if (!d) co_return std::unexpected(std::move(d.error()));
    dir = *d;
  } else {
    auto d = client::install_id::default_data_dir();
    if (!d) co_return std::unexpected(d.error().text());
    dir = *d;
  }
  const auto record = client::install_id::read(dir);
  co_return json_string(client::updater::channel_text(record ? record->channel : client::updater::Channel::Stable));
}

boost::asio::awaitable<Outcome> get_distribution(Call&) {
  const auto found = client::updater::detect_distribution(client::updater::executable_dir());
  co_return json_string(http::distribution_text(found));
}

boost::asio::awaitable<Outcome> updater_get_distribution(Call&) {
  const auto d = client::updater::distribution();
  const nlohmann::json reply{{"distribution", http::distribution_text(d)},
                             {"updaterEnabled", d == client::updater::Distribution::Standalone}};
  co_return reply.dump();
}

boost::asio::awaitable<Outcome> updater_upgrade_required(Call&) {
  const auto env = environment();
  const bool managed = client::updater::distribution() != client::updater::Distribution::Standalone;
  std::optional<std::filesystem::path> dir;
  if (env && env->data_dir) {
    if (auto d = env->data_dir()) dir = *d;
  } else if (auto d = client::install_id::default_data_dir()) {
    dir = *d;
  }
  const std::string base = env ? env->feed_base : sa::feed_base({});
  auto status = client::updater::retired::current_status(managed, base, dir);
  co_return status ? std::move(*status) : reply_null();
}

}  // namespace kavrel::commands::updater
