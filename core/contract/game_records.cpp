#include "core/contract/game_records.h"

#include "core/json/record.h"

namespace rc = kavrel::ops::records;

template <>
struct kavrel::json::Describe<rc::GameUiSettings> {
  using T = rc::GameUiSettings;
  static constexpr std::string_view name = "GameUiSettings";
  static constexpr auto fields =
      std::tuple{field("activation_mode", &T::activation_mode).defaulted(kavrel::ops::ActivationMode::Auto),
                 field("auto_download", &T::auto_download).defaulted(true),
                 field("manual_enabled", &T::manual_enabled).defaulted(false)};
};
KAVREL_JSON_DEFINE(rc::GameUiSettings);

template <>
struct kavrel::json::Describe<rc::SettingsReply> {
  using T = rc::SettingsReply;
  static constexpr std::string_view name = "SettingsReply";
  static constexpr auto fields = std::tuple{field("ui_settings", &T::ui_settings), field("persist", &T::persist)};
};
KAVREL_JSON_DEFINE(rc::SettingsReply);
