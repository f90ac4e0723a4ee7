#pragma once
// The installation record "install.json" of the updater's data folder: the
// identity of this installation, the update channel, the last release
// sequence seen, the interface language and the first-launch facts.
// "version", "install_id" and "created_at" are required; every other key
// reads with its default when absent (null for the optional texts). The file
// is read and written by client/updater/install_id.h.

#include <cstdint>
#include <optional>
#include <string>

#include "client/records/app_enums.h"
#include "core/json/io.h"

namespace kavrel::client {

inline constexpr std::uint32_t kInstallRecordSchema = 1;

// The interface language last accepted for an account; "account" is the
// hashed account key, never the account's own id.
struct AccountUiLanguage {
  std::string account;
  std::string code;
  friend bool operator==(const AccountUiLanguage&, const AccountUiLanguage&) = default;
};

struct InstallRecord {
  std::uint32_t version = kInstallRecordSchema;
  std::string install_id;  // UUID v4, lower-case, hyphenated
  std::string created_at;  // RFC 3339 UTC with "+00:00"
  std::uint64_t last_seen_seq = 0;
  UpdateChannel channel = UpdateChannel::Stable;
  std::optional<std::string> previous_version;
  std::optional<std::string> onboarding_completed_at;
  std::optional<std::string> ui_language;
  std::optional<AccountUiLanguage> account_ui_language;
  std::optional<std::string> acquisition_first_launch_at;
  std::optional<std::string> acquisition_download_id;
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::AccountUiLanguage);
KAVREL_JSON_DECLARE(kavrel::client::InstallRecord);
