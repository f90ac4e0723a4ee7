#include "client/composition/sessions_start.h"

#include <algorithm>

#include "client/auth/account_tokens.h"
#include "client/composition/crash_start.h"
#include "client/telemetry/ocr_session_queue.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"

namespace kavrel::client {

namespace {

std::string trimmed_base(std::string api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  return api_base;
}

boost::asio::awaitable<void> after(std::chrono::seconds delay, std::function<void()> job) {
  co_await runtime::sleep(delay);
  job();
}

}  // namespace

sessions::Config sessions_config(const std::filesystem::path& updater_dir, std::string api_base,
                                 std::string client_version, bool session_telemetry_enabled) {
  sessions::Config c;
  c.dir = updater_dir.empty() ? std::filesystem::path() : updater_dir / "sessions";
  c.endpoint = trimmed_base(std::move(api_base)) + "/api/v1/telemetry/sessions";
  c.client_version = std::move(client_version);
  c.enabled = session_telemetry_enabled && !updater_dir.empty();
  return c;
}

void start_summary_uploader(runtime::Runtime& rt, sessions::uploader::UploaderConfig config,
                            std::shared_ptr<auth::AccountTokens> tokens, const std::filesystem::path& updater_dir,
                            std::optional<std::chrono::seconds> wait_cap) {
  sessions::uploader::TokenSource token = [tokens]() { return tokens->get_valid_token(); };
  sessions::uploader::RunHooks hooks;
  hooks.wait = [wait_cap](std::chrono::seconds d) -> boost::asio::awaitable<bool> {
    co_await runtime::sleep(wait_cap ? std::min(d, *wait_cap) : d);
    co_return true;
  };
  hooks.active = [] { return sessions::is_active(); };
  hooks.may_upload = [updater_dir] { return onboarding_completed(updater_dir); };
  rt.spawn(sessions::uploader::run_queue(std::move(config), rt, std::move(token), std::move(hooks))).detach();
}

void start_session_telemetry(runtime::Runtime& rt, sessions::Config config,
                             std::shared_ptr<auth::AccountTokens> tokens, const std::filesystem::path& updater_dir,
                             std::optional<std::chrono::seconds> wait_cap) {
  if (config.dir.empty()) {
    log::warn("session telemetry: no data folder; session statistics stay off");
    return;
  }
  const std::string api_base = config.endpoint.substr(0, config.endpoint.size() - std::string_view("/api/v1/telemetry/sessions").size());
  config.schedule = [&rt](std::chrono::seconds delay, std::function<void()> job) {
    rt.spawn(after(delay, std::move(job))).detach();
  };
  sessions::uploader::UploaderConfig upload{config.dir, config.endpoint, config.client_version,
                                            sessions::uploader::session_summary_reader()};
  auto ocr_upload = telemetry::ocr_sessions::uploader_config(updater_dir, api_base, config.client_version);
  telemetry::ocr_sessions::configure({ocr_upload.dir, ocr_upload.endpoint, ocr_upload.client_version});
  if (!sessions::init(std::move(config))) return;
  start_summary_uploader(rt, std::move(upload), tokens, updater_dir, wait_cap);
  start_summary_uploader(rt, std::move(ocr_upload), std::move(tokens), updater_dir, wait_cap);
}

}  // namespace kavrel::client
