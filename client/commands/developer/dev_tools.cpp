#include "client/commands/developer/dev_tools.h"

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/auth/token_manager.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/config/api_endpoint.h"
#include "client/config/api_override.h"
#include "client/config/startup.h"
#include "client/log/logging.h"
#include "client/support/log_archive.h"
#include "core/app/privacy.h"
#include "core/http/upgrade_required.h"
#include "core/log/log.h"
#include "core/text/ascii.h"

namespace kavrel::commands::dev_tools {

std::expected<EnvironmentAction, std::string> environment_action(std::string_view name) {
  const std::string lowered = text::ascii_lower(name);
  if (lowered == "production" || lowered == "prod") return EnvironmentAction::SaveProduction;
  if (lowered == "staging" || lowered == "stage") return EnvironmentAction::SaveStaging;
  if (lowered == "default" || lowered.empty()) return EnvironmentAction::Clear;
  return std::unexpected("unknown environment '" + lowered + "'");
}

boost::asio::awaitable<Outcome> dev_get_log_path(Call&) {
  if (!config::debug_mode::enabled()) co_return std::unexpected(std::string(kDebugModeRequired));
  const std::filesystem::path dir = client::logging::log_dir();
  if (dir.empty()) co_return std::unexpected(std::string("log directory not initialised"));
  co_return json_string(dir.string());
}

boost::asio::awaitable<Outcome> dev_get_api_environment(Call&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["current"] = std::string(config::environment_text(config::endpoints::get_or_init().environment));
  if (auto saved = config::api_override::read())
    out["override"] = std::string(config::environment_text(*saved));
  else
    out["override"] = nullptr;
  co_return out.dump();
}

boost::asio::awaitable<Outcome> dev_set_api_environment(Call& call) {
  auto name = call.arg<std::string>("environment");
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto action = environment_action(*name);
  if (!action) co_return std::unexpected(std::move(action.error()));
  if (*action == EnvironmentAction::Clear) {
    if (auto cleared = config::api_override::clear(); !cleared)
      co_return std::unexpected("failed to clear override: " + cleared.error().message());
    co_return reply_null();
  }
  const auto env = *action == EnvironmentAction::SaveProduction ? config::Environment::Production
                                                                 : config::Environment::Staging;
  if (auto written = config::api_override::write(env); !written)
    co_return std::unexpected("failed to write override: " + written.error().message());
  co_return reply_null();
}

boost::asio::awaitable<Outcome> dev_fake_upgrade_required(Call& call) {
  if (!config::debug_mode::enabled()) co_return std::unexpected(std::string(kDebugModeRequired));
  auto given = call.optional_arg<std::string>("minVersion");
  if (!given) co_return std::unexpected(std::move(given.error()));
  std::string version = given->value_or("99.0.0");
  KLOG_INFO("[DEV] recording a fake 426 Upgrade Required (min version {})", version);
  http::record_upgrade_required(std::move(version));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> dev_open_devtools(Call& call) {
  auto label = call.arg<std::string>("windowLabel");
  if (!label) co_return std::unexpected(std::move(label.error()));
  co_return std::unexpected(std::string("devtools are not available in release builds"));
}

// The archive goes to a new private file with an unguessable name in the
// temporary folder (a fixed name there could be a link planted by another user).
boost::asio::awaitable<Outcome> dev_zip_logs_for_support(Call&) {
  if (!config::debug_mode::enabled()) co_return std::unexpected(std::string(kDebugModeRequired));
  const std::filesystem::path dir = client::logging::log_dir();
  if (dir.empty()) co_return std::unexpected(std::string("log directory not initialised"));
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  auto written = support::write_support_archive(dir, temp, std::time(nullptr));
  if (!written) co_return std::unexpected("failed to assemble log zip: " + written.error());
  std::string user = "none";
  if (auto ctx = engine::engine_context(); ctx && ctx->state && ctx->state->token_manager)
    if (auto session = ctx->state->token_manager->get_session(); session && !session->email.empty())
      user = kavrel::privacy::mask_email(session->email);
  KLOG_INFO("log zip assembled (--debug mode) path={} user={}", written->string(), user);
  co_return json_string(written->string());
}

}  // namespace kavrel::commands::dev_tools
