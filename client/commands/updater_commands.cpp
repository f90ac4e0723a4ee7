#include "client/commands/updater_commands.h"

#include <mutex>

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

}  // namespace kavrel::commands::updater
