/*
 * Maps the page's two tray records between JSON and C++ by pairing each JSON key with the member
 * that holds it. The keys use the page's camelCase and the members snake_case, and the two
 * spellings meet in these tables. Once a table is in place, the macro after it defines what the
 * header declares for that type, and the tray commands then ask for their arguments as these
 * types.
 */
#include "client/commands/windows/tray_records_json.h"

#include "core/json/record.h"


// The specialization stands before KAVREL_JSON_DEFINE for the same type, because a template has to
// be specialized before anything instantiates it.
template <>
struct kavrel::json::Describe<kavrel::client::tray::TraySyncPayload> {
  using T = kavrel::client::tray::TraySyncPayload;
  static constexpr std::string_view name = "TraySyncPayload";
  // The strings are the contract with the sender: "micMuted" fills mic_muted, and renaming the
  // member changes just the pointer here.
  static constexpr auto fields = std::tuple{
      field("isRunning", &T::is_running),
      field("pipelineReady", &T::pipeline_ready),
      field("lastError", &T::last_error),
      field("micMuted", &T::mic_muted),
      field("desktopMuted", &T::desktop_muted),
      field("partnerLanguage", &T::partner_language),
      field("myLanguage", &T::my_language),
      field("overlayVisible", &T::overlay_visible),
      field("overlayPositionLocked", &T::overlay_position_locked),
      field("networkOnline", &T::network_online),
      field("forceOffline", &T::force_offline),
      field("statusPrimary", &T::status_primary),
      field("statusSecondary", &T::status_secondary),
      field("tooltip", &T::tooltip)};
};
KAVREL_JSON_DEFINE(kavrel::client::tray::TraySyncPayload);

template <>
struct kavrel::json::Describe<kavrel::client::tray::TrayLabels> {
  using T = kavrel::client::tray::TrayLabels;
  static constexpr std::string_view name = "TrayLabels";
  // A label added to TrayLabels stays out of the JSON until it gets a pair here.
  static constexpr auto fields = std::tuple{
      field("start", &T::start),
      field("stop", &T::stop),
      field("quit", &T::quit),
      field("settings", &T::settings),
      field("mic", &T::mic),
      field("desktopAudio", &T::desktop_audio),
      field("audioSourceSubmenu", &T::audio_source_submenu),
      field("partnerLanguageSubmenu", &T::partner_language_submenu),
      field("partnerLanguages", &T::partner_languages),
      field("overlaySubmenu", &T::overlay_submenu),
      field("overlayShow", &T::overlay_show),
      field("overlayReset", &T::overlay_reset),
      field("overlayLock", &T::overlay_lock),
      field("openWindow", &T::open_window),
      field("checkUpdates", &T::check_updates),
      field("updatesManagedBySteam", &T::updates_managed_by_steam),
      field("about", &T::about)};
};
KAVREL_JSON_DEFINE(kavrel::client::tray::TrayLabels);
