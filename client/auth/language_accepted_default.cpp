// The account-language bookkeeping of a build without the install-record sync:
// the acceptance is kept in memory only. The sync's own definition, when it is
// linked in, takes the place of this one.
#include "client/auth/token_manager.h"

namespace kavrel::client::auth {

[[gnu::weak]] void TokenManager::account_language_accepted(std::optional<std::string> subject,
                                                           std::optional<std::string> code) {
  if (!subject || !code) return;
  (void)ui_language_->set_account(AccountUiLanguage{ui_language::account_key(*subject), std::move(*code)});
}

}  // namespace kavrel::client::auth
