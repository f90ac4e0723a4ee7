/*
 * Ties the JSON keys of the gaming records to their C++ members, one Describe specialisation per
 * record, each followed by the KAVREL_JSON_DEFINE that pairs with a KAVREL_JSON_DECLARE in the
 * header. The specialisation has to come first, because C++ wants it declared before any use that
 * would instantiate it.
 */
#include "core/contract/game_records.h"

#include "core/json/record.h"

namespace rc = kavrel::ops::records;

template <>
struct kavrel::json::Describe<rc::GameUiSettings> {
  using T = rc::GameUiSettings;
  static constexpr std::string_view name = "GameUiSettings";
  // These defaults repeat the member initialisers in the header, so change both together;
  // otherwise a record read from {} would differ from one built in C++.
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
  // Neither field is defaulted, so the initialiser of persist does not make its key optional.
  static constexpr auto fields = std::tuple{field("ui_settings", &T::ui_settings), field("persist", &T::persist)};
};
KAVREL_JSON_DEFINE(rc::SettingsReply);

template <>
struct kavrel::json::Describe<rc::GamingUiSettingsArgs> {
  using T = rc::GamingUiSettingsArgs;
  static constexpr std::string_view name = "GamingUiSettingsArgs";
  // A misspelt key is thus an error instead of silently leaving its setting at the default.
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields =
      std::tuple{field("activation_mode", &T::activation_mode).defaulted(kavrel::ops::ActivationMode::Auto),
                 field("auto_download", &T::auto_download).defaulted(true),
                 field("manual_enabled", &T::manual_enabled).defaulted(false),
                 field("restore", &T::restore).defaulted(false)};
};
KAVREL_JSON_DEFINE(rc::GamingUiSettingsArgs);

template <>
struct kavrel::json::Describe<rc::ActivationModeArgs> {
  using T = rc::ActivationModeArgs;
  static constexpr std::string_view name = "ActivationModeArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("mode", &T::mode)};
};
KAVREL_JSON_DEFINE(rc::ActivationModeArgs);

template <>
struct kavrel::json::Describe<rc::ManualGameArgs> {
  using T = rc::ManualGameArgs;
  static constexpr std::string_view name = "ManualGameArgs";
  // Matters here because a missing "game_id" means clear: a mistyped key would otherwise wipe the
  // manual choice.
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("game_id", &T::game_id)};
};
KAVREL_JSON_DEFINE(rc::ManualGameArgs);

template <>
struct kavrel::json::Describe<rc::GameContextReply> {
  using T = rc::GameContextReply;
  static constexpr std::string_view name = "GameContextReply";
  static constexpr auto fields = std::tuple{field("gaming", &T::gaming), field("game_id", &T::game_id)};
};
KAVREL_JSON_DEFINE(rc::GameContextReply);

template <>
struct kavrel::json::Describe<rc::NpcState> {
  using T = rc::NpcState;
  static constexpr std::string_view name = "NpcState";
  // Keys are camelCase here, unlike the other records: the member activation_mode is
  // "activationMode" in this one and "activation_mode" in GameUiSettings.
  static constexpr auto fields =
      std::tuple{field("enabled", &T::enabled),
                 field("activationMode", &T::activation_mode),
                 field("autoDownload", &T::auto_download),
                 field("currentGameId", &T::current_game_id),
                 field("isGameRunning", &T::is_game_running),
                 field("manualOverride", &T::manual_override),
                 field("manualGameId", &T::manual_game_id)};
};
KAVREL_JSON_DEFINE(rc::NpcState);
