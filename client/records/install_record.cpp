/*
 * Maps the installation record and its nested account language to JSON keys, with the nested type
 * described first so that its description exists before the outer record is put to use.
 */
#include "client/records/install_record.h"

#include "core/json/record.h"

using kavrel::client::AccountUiLanguage;
using kavrel::client::InstallRecord;

template <>
struct kavrel::json::Describe<AccountUiLanguage> {
  using T = AccountUiLanguage;
  static constexpr std::string_view name = "AccountUiLanguage";
  static constexpr auto fields = std::tuple{field("account", &T::account), field("code", &T::code)};
};
KAVREL_JSON_DEFINE(AccountUiLanguage);

template <>
struct kavrel::json::Describe<InstallRecord> {
  using T = InstallRecord;
  static constexpr std::string_view name = "InstallRecord";
  // "version" has no default here, so the member initialiser serves new records and does not fill
  // in for a missing key. The optional members carry no omit_if_none(), unlike those of the
  // session summary.
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("install_id", &T::install_id),
      field("created_at", &T::created_at),
      field("last_seen_seq", &T::last_seen_seq).defaulted(std::uint64_t{0}),
      field("channel", &T::channel).defaulted(kavrel::client::UpdateChannel::Stable),
      field("previous_version", &T::previous_version),
      field("onboarding_completed_at", &T::onboarding_completed_at),
      field("ui_language", &T::ui_language),
      field("account_ui_language", &T::account_ui_language),
      field("acquisition_first_launch_at", &T::acquisition_first_launch_at),
      field("acquisition_download_id", &T::acquisition_download_id)};
};
KAVREL_JSON_DEFINE(InstallRecord);
