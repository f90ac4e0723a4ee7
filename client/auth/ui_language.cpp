#include "client/auth/ui_language.h"

#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace kavrel::client::auth {

std::optional<std::string> UiLanguage::get() const {
  std::shared_lock lock(code_lock_);
  return code_;
}

UiLanguage::SetOutcome UiLanguage::set(std::string_view code) {
  if (!ui_language::is_valid_code(code)) return {};
  std::unique_lock lock(code_lock_);
  if (code_ && *code_ == code) return {};
  SetOutcome out;
  out.changed = true;
  out.had_code = code_.has_value();
  code_ = std::string(code);
  out.change_count = change_count_.fetch_add(1, std::memory_order_acq_rel) + 1;
  return out;
}

void UiLanguage::seed(std::optional<std::string_view> code) {
  if (!code || !ui_language::is_valid_code(*code)) return;
  std::unique_lock lock(code_lock_);
  if (!code_) code_ = std::string(*code);
}

std::optional<std::filesystem::path> UiLanguage::store() const {
  std::shared_lock lock(store_lock_);
  return store_;
}

void UiLanguage::set_store(std::filesystem::path dir) {
  std::unique_lock lock(store_lock_);
  store_ = std::move(dir);
}

bool UiLanguage::set_account(std::optional<AccountUiLanguage> binding) {
  std::unique_lock lock(account_lock_);
  if (account_ == binding) return false;
  account_ = std::move(binding);
  return true;
}

std::optional<AccountUiLanguage> UiLanguage::account() const {
  std::shared_lock lock(account_lock_);
  return account_;
}

bool UiLanguage::account_has(std::string_view subject, std::string_view code) const {
  auto key = ui_language::account_key(subject);
  std::shared_lock lock(account_lock_);
  return account_ && account_->code == code && account_->account == key;
}

namespace ui_language {

bool is_valid_code(std::string_view code) noexcept {
  if (code.empty() || code.size() > 16) return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string account_key(std::string_view subject) {
  std::string input = "kavrel-ui-language:";
  input.append(subject);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (int i = 0; i < 12; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

json::Value with_field(json::Value value, const std::optional<std::string>& code) {
  if (value.is_object() && code) value["ui_language"] = *code;
  return value;
}

}  // namespace ui_language

}  // namespace kavrel::client::auth
