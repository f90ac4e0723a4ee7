#pragma once
// The interface language held in memory for the account requests, the record
// that binds a language to an account, and the helpers that put the language
// into request bodies.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "client/records/install_record.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::auth {

// The account and code that the service is known to have accepted. "account"
// is ui_language::account_key of the account's subject, never the raw id.
using AccountUiLanguage = client::AccountUiLanguage;  // the record of install.json

class UiLanguage {
 public:
  struct SetOutcome {
    bool changed = false;
    bool had_code = false;          // a code was held before the change
    std::uint64_t change_count = 0;  // the count after the change
  };

  std::optional<std::string> get() const;
  // Stores a valid code that differs from the held one and counts the change.
  SetOutcome set(std::string_view code);
  // Stores a valid code when none is held yet; the change count stays.
  void seed(std::optional<std::string_view> code);

  std::optional<std::filesystem::path> store() const;
  void set_store(std::filesystem::path dir);

  // True when the binding changed.
  bool set_account(std::optional<AccountUiLanguage> binding);
  std::optional<AccountUiLanguage> account() const;
  // True when the held binding is this code for the account of `subject`.
  bool account_has(std::string_view subject, std::string_view code) const;

  std::uint64_t change_count() const noexcept { return change_count_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex code_lock_;
  std::optional<std::string> code_;
  mutable std::shared_mutex store_lock_;
  std::optional<std::filesystem::path> store_;
  mutable std::shared_mutex account_lock_;
  std::optional<AccountUiLanguage> account_;
  std::atomic<std::uint64_t> change_count_{0};
};

namespace ui_language {

// 1 to 16 bytes, each an ASCII letter, digit or "-".
bool is_valid_code(std::string_view code) noexcept;

// SHA-256 of "kavrel-ui-language:" + subject, first 12 bytes as 24 lower-case hex digits.
std::string account_key(std::string_view subject);

// `value` with "ui_language" set to `code` when it is an object and a code is given.
json::Value with_field(json::Value value, const std::optional<std::string>& code);

}  // namespace ui_language

}  // namespace kavrel::client::auth
