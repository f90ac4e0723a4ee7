#pragma once
// The interface language kept in step with the signed-in account: seeding the
// holder from install.json, remembering what the service accepted (in memory
// and in install.json, under the hashed account key) and pushing a changed
// language to the account's profile. The TokenManager members
// seed_ui_language_from_install, account_language_accepted and
// schedule_account_language_push are defined in language_sync.cpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/auth/ui_language.h"

namespace kavrel::client::auth {
class TokenManager;
}

namespace kavrel::client::auth::ui_language_sync {

// Seeds `holder` from `dir`/install.json ("ui_language", "account_ui_language")
// and makes `dir` its store. An unreadable record is ignored.
void seed_from_install(UiLanguage& holder, const std::filesystem::path& dir);

// Sets the account binding (none forgets it); when it changed and the holder
// has a store, writes it to install.json under the record lock. A failed load
// or write is a debug line; the binding stays in memory.
void remember_account_language(UiLanguage& holder, std::optional<AccountUiLanguage> binding);

enum class PushOutcome {
  Sent,           // the service accepted the language
  Refused,        // answered outside 2xx
  NoReply,        // time-out or transport failure
  Superseded,     // a later change has its own push
  NotSignedIn,    // signed out, or another account signed in
  Nothing,        // no language, or no usable token
  AlreadyKnown,   // the account has this language already
};

// The push task: waits `delay_secs`, checks that it is still the latest change
// and the same account, and PATCHes {"ui_language"} to the profile once.
boost::asio::awaitable<PushOutcome> push_account_language(std::shared_ptr<TokenManager> manager,
                                                          std::string user_id, std::uint64_t change_count,
                                                          std::uint64_t delay_secs);

}  // namespace kavrel::client::auth::ui_language_sync
