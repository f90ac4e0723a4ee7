#include "client/auth/language_sync.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/auth/token_manager.h"
#include "client/updater/install_id.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"

namespace kavrel::client::auth {

namespace ui_language_sync {

namespace {

std::optional<install_id::AccountUiLanguage> to_record(const std::optional<AccountUiLanguage>& binding) {
  if (!binding) return std::nullopt;
  return install_id::AccountUiLanguage{binding->account, binding->code};
}

}  // namespace

void seed_from_install(UiLanguage& holder, const std::filesystem::path& dir) {
  if (auto record = install_id::read(dir)) {
    holder.seed(record->ui_language ? std::optional<std::string_view>(*record->ui_language) : std::nullopt);
    if (record->account_ui_language)
      (void)holder.set_account(AccountUiLanguage{record->account_ui_language->account, record->account_ui_language->code});
  }
  holder.set_store(dir);
}

void remember_account_language(UiLanguage& holder, std::optional<AccountUiLanguage> binding) {
  const auto wanted = to_record(binding);
  if (!holder.set_account(std::move(binding))) return;
  auto dir = holder.store();
  if (!dir) return;
  std::lock_guard lock(install_id::record_lock());
  auto record = install_id::load_or_create_locked(*dir);
  if (!record) {
    KLOG_DEBUG("account interface language not saved locally ({})", record.error().text());
    return;
  }
  record->account_ui_language = wanted;
  if (auto written = install_id::write(*dir / install_id::kFileName, *record); !written)
    KLOG_DEBUG("account interface language not saved locally ({})", written.error().text());
}

boost::asio::awaitable<PushOutcome> push_account_language(std::shared_ptr<TokenManager> manager,
                                                          std::string user_id, std::uint64_t change_count,
                                                          std::uint64_t delay_secs) {
  if (delay_secs != 0) co_await runtime::sleep(std::chrono::seconds(delay_secs));
  UiLanguage& holder = manager->ui_language();
  if (holder.change_count() != change_count) co_return PushOutcome::Superseded;
  auto session = manager->get_session();
  if (!session || session->user_id != user_id) co_return PushOutcome::NotSignedIn;

  auto code = holder.get();
  auto token = manager->current_token();
  if (!code || !token) co_return PushOutcome::Nothing;
  const TimePoint now = manager->now();
  const bool usable = token->refresh_token ? now + kRefreshMargin < token->expires_at : now < token->expires_at;
  if (!usable) co_return PushOutcome::Nothing;
  auto subject = jwt_subject(token->access_token);
  if (subject && holder.account_has(*subject, *code)) co_return PushOutcome::AlreadyKnown;

  network::Request request;
  request.method = "PATCH";
  request.url = manager->api_base() + "/api/v1/users/me";
  request.headers = {{"Authorization", "Bearer " + token->access_token}, {"Content-Type", "application/json"}};
  request.body = nlohmann::json{{"ui_language", *code}}.dump();
  auto reply = co_await manager->http_client().send_async(manager->runtime(), std::move(request));
  if (!reply) {
    KLOG_DEBUG("interface language not saved to the account yet ({})", reply.error().is_timeout() ? "timeout" : "transport");
    co_return PushOutcome::NoReply;
  }
  if (reply->status < 200 || reply->status > 299) {
    KLOG_DEBUG("interface language not saved to the account yet ({})", reply->status);
    co_return PushOutcome::Refused;
  }
  manager->account_language_accepted(std::move(subject), std::move(code));
  co_return PushOutcome::Sent;
}

}  // namespace ui_language_sync

void TokenManager::seed_ui_language_from_install() {
  auto dir = install_id::default_data_dir();
  if (!dir) return;
  ui_language_sync::seed_from_install(*ui_language_, *dir);
}

void TokenManager::account_language_accepted(std::optional<std::string> subject, std::optional<std::string> code) {
  if (!subject || !code) return;
  ui_language_sync::remember_account_language(
      *ui_language_, AccountUiLanguage{ui_language::account_key(*subject), std::move(*code)});
}

void TokenManager::schedule_account_language_push(std::uint64_t change_count, std::uint64_t delay_secs) {
  auto session = get_session();
  if (!session) return;
  auto task = ui_language_sync::push_account_language(shared_from_this(), session->user_id, change_count, delay_secs);
  runtime_->spawn(std::move(task)).detach();
}

}  // namespace kavrel::client::auth
