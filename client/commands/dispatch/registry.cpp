/*
 * Holds the fixed table that maps a command name to its kind, its service and the function that
 * runs it. The rows are written grouped by service in kRows, then sorted by name length and name
 * into kSorted while compiling, and kFirst records where each length begins. find_command() uses
 * kFirst to compare a name only with names of the same length, and command_table() hands out the
 * same sorted rows. The static_asserts stop the build when a row breaks what the lookup relies on.
 * Everything is constant data, so lookups need no lock and no initialisation step.
 */
#include "client/commands/dispatch/registry.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "client/commands/windows/app_commands.h"
#include "client/commands/translation/asr_model.h"
#include "client/commands/audio/audio_commands.h"
#include "client/commands/ocr/auto_ocr_commands.h"
#include "client/commands/ocr/auto_ocr_selection.h"
#include "client/commands/account/auth_commands.h"
#include "client/commands/translation/cloud_link_commands.h"
#include "client/commands/account/consent_commands.h"
#include "client/commands/audio/desktop_apps.h"
#include "client/commands/developer/dev_cloud_commands.h"
#include "client/commands/developer/dev_tools.h"
#include "client/commands/audio/device_commands.h"
#include "client/commands/feedback/feedback.h"
#include "client/commands/game/gaming_status.h"
#include "client/commands/windows/hotkey_commands.h"
#include "client/commands/game/game_commands.h"
#include "client/commands/translation/hotword_commands.h"
#include "client/commands/account/identity_commands.h"
#include "client/commands/ocr/ocr_query_commands.h"
#include "client/commands/account/onboarding_commands.h"
#include "client/commands/translation/pairs_commands.h"
#include "client/commands/windows/overlay_config_commands.h"
#include "client/commands/windows/overlay_commands.h"
#include "client/commands/feedback/privacy_settings.h"
#include "client/commands/translation/recognition_commands.h"
#include "client/commands/resources/resource_commands.h"
#include "client/commands/translation/session_commands.h"
#include "client/commands/windows/streaming_commands.h"
#include "client/commands/windows/sync_commands.h"
#include "client/commands/translation/text_commands.h"
#include "client/commands/windows/tray_commands.h"
#include "client/commands/translation/tts_commands.h"
#include "client/commands/resources/updater_commands.h"

namespace kavrel::commands {

namespace {

// Builds a row whose synchronous slot is null. The braces fill CommandRow by position,
// asynchronous body before synchronous body, so a change in the order of its fields must be
// followed here and in sync_row(). The name string is what callers look up and need not match the
// function: "rm_initialize" runs rm_initialize_command. Without a third argument the body stays
// null, which table_is_sound() accepts, so code that runs a row has to allow for a null body,
// although each row below names one.
constexpr CommandRow async_row(std::string_view name, Service service, AsyncBody body = nullptr) {
  return {name, Kind::Async, service, body, nullptr};
}
// Mirror of async_row(): the body goes into the last slot and the asynchronous one stays null.
// Turning a command from one kind into the other means switching the helper as well as the
// function, and then correcting the count of synchronous rows asserted below the table.
constexpr CommandRow sync_row(std::string_view name, Service service, SyncBody body = nullptr) {
  return {name, Kind::Sync, service, nullptr, body};
}

using enum Service;

// One line per command. To give a command its body, add the body as the row's
// third argument.
constexpr std::array kRows = {
    // App configuration and state (1)
    sync_row("get_platform_capabilities", AppConfiguration, &app::get_platform_capabilities),
    // App start-up and shell (3)
    async_row("sync_resources_on_startup", StartupShell, &startup::sync_resources_on_startup),
    async_row("tray_set_labels", StartupShell, &tray::tray_set_labels),
    async_row("tray_sync_state", StartupShell, &tray::tray_sync_state),
    // Command dispatch glue (2)
    sync_row("arm_overlay_restore", DispatchGlue, &sync::arm_overlay_restore),
    sync_row("list_system_fonts", DispatchGlue, &app::list_system_fonts),
    // Translation and engine commands (66)
    async_row("apple_mt_open_language_settings", TranslationEngine, &text::apple_mt_open_language_settings),
    async_row("apple_mt_pair_status", TranslationEngine, &text::apple_mt_pair_status),
    async_row("apple_mt_prepare_pair", TranslationEngine, &text::apple_mt_prepare_pair),
    async_row("choose_asr_session_tier", TranslationEngine, &recognition::choose_asr_session_tier),
    async_row("cleanup_audio_service", TranslationEngine, &devices::cleanup_audio_service),
    async_row("cloud_check_health", TranslationEngine, &mt::cloud_check_health),
    async_row("custom_vocabulary_status", TranslationEngine, &hotword::custom_vocabulary_status),
    async_row("get_active_audio_devices", TranslationEngine, &devices::get_active_audio_devices),
    async_row("get_asr_backend", TranslationEngine, &recognition::get_asr_backend),
    async_row("get_asr_mode", TranslationEngine, &recognition::get_asr_mode),
    async_row("get_enabled_languages", TranslationEngine, &recognition::get_enabled_languages),
    async_row("get_force_offline_status", TranslationEngine, &offline::get_force_offline_status),
    async_row("get_integration_mode", TranslationEngine, &recognition::get_integration_mode),
    async_row("get_multi_language", TranslationEngine, &recognition::get_multi_language),
    async_row("get_offline_status", TranslationEngine, &offline::get_offline_status),
    async_row("get_resource_status", TranslationEngine, &recognition::get_resource_status),
    async_row("gpu_warmup_stage", TranslationEngine, &recognition::gpu_warmup_stage),
    async_row("hotword_add_user", TranslationEngine, &hotword::hotword_add_user),
    async_row("hotword_clear_user", TranslationEngine, &hotword::hotword_clear_user),
    async_row("hotword_get_dir", TranslationEngine, &hotword::hotword_get_dir),
    async_row("hotword_get_stats", TranslationEngine, &hotword::hotword_get_stats),
    async_row("hotword_get_user", TranslationEngine, &hotword::hotword_get_user),
    async_row("hotword_open_dir", TranslationEngine, &hotword::hotword_open_dir),
    async_row("hotword_reload", TranslationEngine, &hotword::hotword_reload),
    async_row("hotword_remove_user", TranslationEngine, &hotword::hotword_remove_user),
    async_row("hotword_update_user", TranslationEngine, &hotword::hotword_update_user),
    async_row("image_ocr_translate", TranslationEngine, &text::image_ocr_translate),
    async_row("is_level_monitor_running", TranslationEngine, &devices::is_level_monitor_running),
    async_row("is_loopback_active", TranslationEngine, &devices::is_loopback_active),
    async_row("is_pipeline_ready", TranslationEngine, &session::is_pipeline_ready),
    async_row("get_session_readiness", TranslationEngine, &session::get_session_readiness),
    async_row("open_microphone_privacy_settings", TranslationEngine, &devices::open_microphone_privacy_settings),
    async_row("reload_hotwords_after_dictionary_change", TranslationEngine, &hotword::reload_hotwords_after_dictionary_change),
    async_row("rm_get_all_resources", TranslationEngine, &resources::rm_get_all_resources),
    async_row("rm_get_download_url", TranslationEngine, &resources::rm_get_download_url),
    async_row("rm_get_resource_info", TranslationEngine, &resources::rm_get_resource_info),
    async_row("rm_get_resource_path", TranslationEngine, &resources::rm_get_resource_path),
    async_row("rm_get_resources_by_category", TranslationEngine, &resources::rm_get_resources_by_category),
    async_row("rm_is_initialized", TranslationEngine, &resources::rm_is_initialized),
    async_row("session_state_get", TranslationEngine, &session::session_state_get),
    async_row("set_asr_backend", TranslationEngine, &recognition::set_asr_backend),
    async_row("set_conversation_mode", TranslationEngine, &recognition::set_conversation_mode),
    async_row("set_enabled_languages", TranslationEngine, &recognition::set_enabled_languages),
    async_row("set_integration_mode", TranslationEngine, &recognition::set_integration_mode),
    async_row("set_languages", TranslationEngine, &recognition::set_languages),
    async_row("set_pipeline_desktop_device", TranslationEngine, &devices::set_pipeline_desktop_device),
    async_row("set_pipeline_mic_device", TranslationEngine, &devices::set_pipeline_mic_device),
    async_row("set_processing_config", TranslationEngine, &text::set_processing_config),
    async_row("set_recognition_languages", TranslationEngine, &recognition::set_recognition_languages),
    async_row("set_text_display_mode", TranslationEngine, &recognition::set_text_display_mode),
    async_row("start_level_monitor", TranslationEngine, &devices::start_level_monitor),
    async_row("start_loopback", TranslationEngine, &devices::start_loopback),
    async_row("start_translation", TranslationEngine, &session::start_translation),
    async_row("stop_level_monitor", TranslationEngine, &devices::stop_level_monitor),
    async_row("stop_loopback", TranslationEngine, &devices::stop_loopback),
    async_row("stop_translation", TranslationEngine, &session::stop_translation),
    async_row("toggle_force_offline", TranslationEngine, &offline::toggle_force_offline),
    async_row("translate_text", TranslationEngine, &text::translate_text),
    async_row("translation_pairs", TranslationEngine, &pairs::translation_pairs),
    async_row("turn_on_microphone_endpoint", TranslationEngine, &devices::turn_on_microphone_endpoint),
    async_row("websocket_connect", TranslationEngine, &mt::websocket_connect),
    async_row("websocket_disconnect", TranslationEngine, &mt::websocket_disconnect),
    async_row("websocket_reset_circuit", TranslationEngine, &mt::websocket_reset_circuit),
    async_row("websocket_session", TranslationEngine, &mt::websocket_session),
    async_row("websocket_set_enabled", TranslationEngine, &mt::websocket_set_enabled),
    async_row("websocket_status", TranslationEngine, &mt::websocket_status),
    // Overlay, tray, hotkeys and OBS bridge (33)
    async_row("apply_hotkeys", OverlayTray, &hotkeys::apply_hotkeys),
    async_row("gamebar_get_status", OverlayTray, &gamebar::gamebar_get_status),
    async_row("gamebar_open_settings", OverlayTray, &gamebar::gamebar_open_settings),
    async_row("gamebar_open_store", OverlayTray, &gamebar::gamebar_open_store),
    async_row("gamebar_open_widget", OverlayTray, &gamebar::gamebar_open_widget),
    async_row("gamebar_open_widget_store", OverlayTray, &gamebar::gamebar_open_widget_store),
    async_row("gamebar_widget_takes_over", OverlayTray, &gamebar::gamebar_widget_takes_over),
    async_row("get_overlay_position", OverlayTray, &overlay::get_overlay_position),
    async_row("get_overlay_visible", OverlayTray, &overlay::get_overlay_visible),
    async_row("get_registered_hotkeys", OverlayTray, &hotkeys::get_registered_hotkeys),
    async_row("hide_overlay", OverlayTray, &overlay::hide_overlay),
    sync_row("overlay_auto_show_allowed", OverlayTray, &sync::overlay_auto_show_allowed),
    async_row("overlay_config_get", OverlayTray, &overlay_config::overlay_config_get),
    async_row("overlay_config_set", OverlayTray, &overlay_config::overlay_config_set),
    async_row("overlay_lock_set", OverlayTray, &overlay_config::overlay_lock_set),
    sync_row("overlay_restore_pending", OverlayTray, &sync::overlay_restore_pending),
    async_row("position_overlay_preset", OverlayTray, &overlay::position_overlay_preset),
    async_row("quit_app", OverlayTray, &overlay::quit_app),
    async_row("register_hotkey", OverlayTray, &hotkeys::register_hotkey),
    async_row("set_overlay_position", OverlayTray, &overlay::set_overlay_position),
    async_row("set_overlay_size", OverlayTray, &overlay::set_overlay_size),
    async_row("set_overlay_visible", OverlayTray, &overlay::set_overlay_visible),
    async_row("show_overlay", OverlayTray, &overlay::show_overlay),
    async_row("streaming_regenerate_token", OverlayTray, &streaming::streaming_regenerate_token),
    async_row("streaming_start", OverlayTray, &streaming::streaming_start),
    async_row("streaming_status", OverlayTray, &streaming::streaming_status),
    async_row("streaming_stop", OverlayTray, &streaming::streaming_stop),
    async_row("studio_bundle_read", OverlayTray, &overlay_config::studio_bundle_read),
    async_row("studio_bundle_write", OverlayTray, &overlay_config::studio_bundle_write),
    async_row("studio_presets_get", OverlayTray, &overlay_config::studio_presets_get),
    async_row("studio_presets_set", OverlayTray, &overlay_config::studio_presets_set),
    async_row("unregister_hotkey", OverlayTray, &hotkeys::unregister_hotkey),
    sync_row("window_close_handled", OverlayTray, &app::window_close_handled),
    // Screen capture and OCR commands (15)
    async_row("auto_ocr_area_text", ScreenOcr, &auto_ocr::auto_ocr_area_text),
    sync_row("auto_ocr_cancel_region", ScreenOcr, &sync::auto_ocr_cancel_region),
    sync_row("auto_ocr_chat_config", ScreenOcr, &sync::auto_ocr_chat_config),
    async_row("auto_ocr_commit_region", ScreenOcr, &auto_ocr::auto_ocr_commit_region),
    async_row("auto_ocr_foreground_game", ScreenOcr, &auto_ocr::auto_ocr_foreground_game),
    async_row("auto_ocr_monitors", ScreenOcr, &auto_ocr::auto_ocr_monitors),
    async_row("auto_ocr_region_background", ScreenOcr, &auto_ocr::auto_ocr_region_background),
    async_row("auto_ocr_screen_previews", ScreenOcr, &auto_ocr::auto_ocr_screen_previews),
    async_row("auto_ocr_select_region", ScreenOcr, &auto_ocr::auto_ocr_select_region),
    async_row("auto_ocr_show_region", ScreenOcr, &auto_ocr::auto_ocr_show_region),
    async_row("auto_ocr_snapshot", ScreenOcr, &auto_ocr::auto_ocr_snapshot),
    async_row("auto_ocr_start", ScreenOcr, &auto_ocr::auto_ocr_start),
    async_row("auto_ocr_stop", ScreenOcr, &auto_ocr::auto_ocr_stop),
    async_row("ocr_preload", ScreenOcr, &ocr::ocr_preload),
    async_row("ocr_snapshot_select", ScreenOcr, &auto_ocr::ocr_snapshot_select),
    // Voice out (17)
    async_row("voice_out_clear_my_voice", VoiceOut, &tts::voice_out_clear_my_voice),
    async_row("voice_out_driver_status", VoiceOut, &tts::voice_out_driver_status),
    async_row("voice_out_flush", VoiceOut, &tts::voice_out_flush),
    async_row("voice_out_install_driver", VoiceOut, &tts::voice_out_install_driver),
    async_row("voice_out_output_devices", VoiceOut, &tts::voice_out_output_devices),
    async_row("voice_out_readiness", VoiceOut, &tts::voice_out_readiness),
    async_row("voice_out_retry_setup", VoiceOut, &tts::voice_out_retry_setup),
    async_row("voice_out_set_device", VoiceOut, &tts::voice_out_set_device),
    async_row("voice_out_set_enabled", VoiceOut, &tts::voice_out_set_enabled),
    async_row("voice_out_set_monitor", VoiceOut, &tts::voice_out_set_monitor),
    async_row("voice_out_set_output_language", VoiceOut, &tts::voice_out_set_output_language),
    async_row("voice_out_set_passthrough", VoiceOut, &tts::voice_out_set_passthrough),
    async_row("voice_out_set_use_my_voice", VoiceOut, &tts::voice_out_set_use_my_voice),
    async_row("voice_out_set_voice", VoiceOut, &tts::voice_out_set_voice),
    async_row("voice_out_setup_status", VoiceOut, &tts::voice_out_setup_status),
    async_row("voice_out_speak_test", VoiceOut, &tts::voice_out_speak_test),
    async_row("voice_out_status", VoiceOut, &tts::voice_out_status),
    // Game detection (11)
    sync_row("gamebar_guide_closed", GameDetection, &sync::gamebar_guide_closed),
    async_row("get_gaming_mode_ui_status", GameDetection, &game::get_gaming_mode_ui_status),
    async_row("list_seen_games", GameDetection, &game::list_seen_games),
    async_row("list_supported_games", GameDetection, &game::list_supported_games),
    async_row("set_auto_download_enabled", GameDetection, &game::set_auto_download_enabled),
    async_row("set_game_language", GameDetection, &game::set_game_language),
    async_row("set_gaming_activation_mode", GameDetection, &game::set_gaming_activation_mode),
    async_row("set_gaming_mode_enabled", GameDetection, &game::set_gaming_mode_enabled),
    async_row("set_manual_game", GameDetection, &game::set_manual_game),
    async_row("start_game_detection", GameDetection, &game::start_game_detection),
    async_row("stop_game_detection", GameDetection, &game::stop_game_detection),
    // Account and sign-in (25)
    sync_row("close_auth_window", Account, &auth::close_auth_window),
    async_row("cloud_add_email", Account, &steam_auth::cloud_add_email),
    async_row("cloud_auth_capabilities", Account, &steam_auth::cloud_auth_capabilities),
    sync_row("cloud_auth_status", Account, &auth::cloud_auth_status),
    sync_row("cloud_get_api_config", Account, &auth::cloud_get_api_config),
    async_row("cloud_get_identities", Account, &steam_auth::cloud_get_identities),
    async_row("cloud_link_google", Account, &steam_auth::cloud_link_google),
    async_row("cloud_login", Account, &auth::cloud_login),
    async_row("cloud_logout", Account, &auth::cloud_logout),
    async_row("cloud_refresh_session", Account, &auth::cloud_refresh_session),
    async_row("cloud_request_verify_email", Account, &auth::cloud_request_verify_email),
    async_row("cloud_restore_session", Account, &auth::cloud_restore_session),
    async_row("cloud_unlink_google", Account, &steam_auth::cloud_unlink_google),
    sync_row("dev_switch_environment", Account, &auth::dev_switch_environment),
    async_row("handle_auth_success", Account, &auth::handle_auth_success),
    sync_row("has_completed_onboarding", Account, &onboarding::has_completed_onboarding),
    sync_row("mark_onboarding_completed", Account, &onboarding::mark_onboarding_completed),
    sync_row("reset_onboarding", Account, &onboarding::reset_onboarding),
    sync_row("start_google_oauth", Account, &auth::start_google_oauth),
    async_row("steam_auth_status", Account, &steam_auth::steam_auth_status),
    async_row("steam_get_web_auth_ticket", Account, &steam_auth::steam_get_web_auth_ticket),
    async_row("steam_link_account", Account, &steam_auth::steam_link_account),
    async_row("steam_register_account", Account, &steam_auth::steam_register_account),
    async_row("steam_session_login", Account, &steam_auth::steam_session_login),
    async_row("steam_unlink_account", Account, &steam_auth::steam_unlink_account),
    // App audio (7)
    async_row("audio_mute_get", AppAudio, &audio::audio_mute_get),
    async_row("audio_mute_set", AppAudio, &audio::audio_mute_set),
    async_row("get_audio_devices", AppAudio, &audio::get_audio_devices),
    async_row("get_audio_settings", AppAudio, &audio::get_audio_settings),
    async_row("get_output_devices", AppAudio, &audio::get_output_devices),
    async_row("set_settings_input_device", AppAudio, &audio::set_settings_input_device),
    async_row("set_settings_output_device", AppAudio, &audio::set_settings_output_device),
    // Settings, consent and tools commands (40)
    async_row("asr_model_get", SettingsTools, &asr_model::asr_model_get),
    async_row("asr_model_set", SettingsTools, &asr_model::asr_model_set),
    async_row("consent_accept_legal", SettingsTools, &consent::consent_accept_legal),
    async_row("consent_get_legal_versions", SettingsTools, &consent::consent_get_legal_versions),
    async_row("consent_get_preferences", SettingsTools, &consent::consent_get_preferences),
    async_row("consent_update_preferences", SettingsTools, &consent::consent_update_preferences),
    async_row("desktop_app_set_heard", SettingsTools, &desktop_apps::desktop_app_set_heard),
    async_row("desktop_apps_list", SettingsTools, &desktop_apps::desktop_apps_list),
    async_row("dev_cloud_assist_disconnect", SettingsTools, &dev_cloud::dev_cloud_assist_disconnect),
    async_row("dev_cloud_assist_gateway_url", SettingsTools, &dev_cloud::dev_cloud_assist_gateway_url),
    async_row("dev_cloud_assist_reconnect", SettingsTools, &dev_cloud::dev_cloud_assist_reconnect),
    async_row("dev_cloud_assist_reset_notice", SettingsTools, &dev_cloud::dev_cloud_assist_reset_notice),
    async_row("dev_cloud_assist_set_route", SettingsTools, &dev_cloud::dev_cloud_assist_set_route),
    async_row("dev_cloud_assist_status", SettingsTools, &dev_cloud::dev_cloud_assist_status),
    async_row("dev_cloud_audio_override_get", SettingsTools, &dev_cloud::dev_cloud_audio_override_get),
    async_row("dev_cloud_audio_override_set", SettingsTools, &dev_cloud::dev_cloud_audio_override_set),
    async_row("dev_fake_upgrade_required", SettingsTools, &dev_tools::dev_fake_upgrade_required),
    async_row("dev_get_api_environment", SettingsTools, &dev_tools::dev_get_api_environment),
    async_row("dev_get_log_path", SettingsTools, &dev_tools::dev_get_log_path),
    async_row("dev_open_devtools", SettingsTools, &dev_tools::dev_open_devtools),
    async_row("dev_set_api_environment", SettingsTools, &dev_tools::dev_set_api_environment),
    async_row("dev_zip_logs_for_support", SettingsTools, &dev_tools::dev_zip_logs_for_support),
    async_row("get_gaming_status", SettingsTools, &gaming_status::get_gaming_status),
    async_row("get_session_diagnostics", SettingsTools, &feedback::get_session_diagnostics),
    async_row("privacy_get_preferences", SettingsTools, &privacy_settings::privacy_get_preferences),
    async_row("privacy_set_cloud_audio", SettingsTools, &privacy_settings::privacy_set_cloud_audio),
    async_row("privacy_update_preferences", SettingsTools, &privacy_settings::privacy_update_preferences),
    async_row("rm_cancel_download", SettingsTools, &resources::rm_cancel_download),
    async_row("rm_cleanup_unused", SettingsTools, &resources::rm_cleanup_unused),
    async_row("rm_get_all_states", SettingsTools, &resources::rm_get_all_states),
    async_row("rm_get_download_order", SettingsTools, &resources::rm_get_download_order),
    async_row("rm_get_state", SettingsTools, &resources::rm_get_state),
    async_row("rm_get_storage_usage", SettingsTools, &resources::rm_get_storage_usage),
    async_row("rm_initialize", SettingsTools, &resources::rm_initialize_command),
    async_row("rm_queue_download", SettingsTools, &resources::rm_queue_download),
    async_row("rm_sync_manifest", SettingsTools, &resources::rm_sync_manifest),
    async_row("rm_verify_resource", SettingsTools, &resources::rm_verify_resource),
    async_row("submit_quality_feedback", SettingsTools, &feedback::submit_quality_feedback),
    async_row("telemetry_get_session_timelines", SettingsTools, &privacy_settings::telemetry_get_session_timelines),
    async_row("telemetry_mark_rendered", SettingsTools, &privacy_settings::telemetry_mark_rendered),
    // Samples and data collection (2)
    sync_row("message_feedback_sample_id", Samples, &sync::message_feedback_sample_id),
    sync_row("submit_message_feedback", Samples, &sync::submit_message_feedback),
    // Telemetry (2)
    sync_row("acquisition_signup_params", Telemetry, &sync::acquisition_signup_params),
    sync_row("acquisition_track", Telemetry, &sync::acquisition_track),
    // Updater (9)
    async_row("get_distribution", Updater, &updater::get_distribution),
    async_row("updater_check_now", Updater, &updater::updater_check_now),
    async_row("updater_get_channel", Updater, &updater::updater_get_channel),
    async_row("updater_get_distribution", Updater, &updater::updater_get_distribution),
    async_row("updater_open_steam_page", Updater, &updater::updater_open_steam_page),
    async_row("updater_report_js_error", Updater, &updater::updater_report_js_error),
    async_row("updater_set_channel", Updater, &updater::updater_set_channel),
    async_row("updater_set_ui_language", Updater, &updater::updater_set_ui_language),
    async_row("updater_upgrade_required", Updater, &updater::updater_upgrade_required),
};

// Returns a copy of kRows ordered by name length first and alphabetically within one length. The
// order written in kRows therefore has no effect on lookup, and new rows can go into the group
// they belong to. The result begins with "quit_app" (8 bytes) at index 0, then "cloud_login" and
// "ocr_preload" (11 bytes each) at 1 and 2, then "cloud_logout" (12 bytes) at 3. Both
// first_of_length() and the duplicate check in table_is_sound() depend on this order.
constexpr auto sorted_rows() {
  // kRows is constexpr and cannot be sorted in place, so the sort works on a local copy.
  auto rows = kRows;
  // std::sort is usable in constant evaluation since C++20, which lets the whole ordering happen
  // in the compiler. It is not a stable sort, but that matters only for equal names, and those are
  // refused by table_is_sound().
  std::sort(rows.begin(), rows.end(), [](const CommandRow& a, const CommandRow& b) {
    // Length has to be the leading key: it puts all names of one length side by side, which is
    // what lets kFirst describe them as one index range. With plain alphabetical order those
    // ranges would not exist and find_command() would miss names.
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  return rows;
}

// The table used at run time. It has static storage, so the pointers from find_command() and the
// span from command_table() stay valid until the process ends and may be kept. An index into it is
// not stable between builds, since adding a shorter name shifts the rows after it.
constexpr auto kSorted = sorted_rows();

// kFirst[n]: index in kSorted of the first name of n bytes or more.
constexpr auto first_of_length() {
  // Two more entries than kLongestName: one because index 0 is included, one because
  // find_command() reads kFirst[n + 1] as the end of a range, also for the longest name. With a
  // longest name of 39 bytes that makes 41 entries, indices 0 to 40.
  std::array<std::uint16_t, kLongestName + 2> first{};
  // Declared outside the loop and never moved back: the lengths in kSorted only grow, so a single
  // pass over the rows serves every n.
  std::size_t i = 0;
  // For n = 0 to 8 no name is shorter than n, so i stays 0. At n = 9 it steps past "quit_app" and
  // becomes 1, and it is still 1 for n = 10 and 11 because no name has 9 or 10 bytes. At n = 12 it
  // has passed the two 11-byte names and is 3.
  for (std::size_t n = 0; n < first.size(); ++n) {
    while (i < kSorted.size() && kSorted[i].name.size() < n) ++i;
    // A length that no name has gets the same value as the next length, which gives an empty
    // range: entries 10 and 11 are both 1. The last entry equals the number of rows, 233, and so
    // closes the range of the longest names. The cast loses nothing while the table has at most
    // 65535 rows.
    first[n] = static_cast<std::uint16_t>(i);
  }
  return first;
}

// Computed from kSorted, so it must stay declared after it; it follows any change of the rows by
// itself.
constexpr auto kFirst = first_of_length();

// Checks the rows during compilation and returns false at the first one that breaks a rule. It
// walks kSorted rather than kRows because the search for duplicates needs equal names next to each
// other. A missing body is not an error here; only a body in the slot of the other kind is.
constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < kSorted.size(); ++i) {
    const auto& row = kSorted[i];
    // find_command() turns away names outside these bounds before it looks at the table, so a row
    // outside them could never be found. A new name that is shorter or longer needs the constant
    // changed first; kFirst then resizes with kLongestName.
    if (row.name.size() < kShortestName || row.name.size() > kLongestName) return false;
    // Only lower-case ASCII letters, digits and underscores pass. The lookup compares bytes
    // exactly and folds no case, so "Quit_App" does not find "quit_app".
    for (char c : row.name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    // Equal names have equal length and so end up adjacent after the sort, which makes comparing
    // with the previous row enough to catch every duplicate. Without this check the second of two
    // equal rows would be unreachable, since find_command() returns the first match. The test on i
    // keeps the first row from reading before the array.
    if (i > 0 && kSorted[i - 1].name == row.name) return false;
    // The two helpers cannot produce such a row; this and the next check cover rows written
    // directly as a braced CommandRow.
    if (row.kind == Kind::Async && row.sync_body) return false;
    if (row.kind == Kind::Sync && row.async_body) return false;
  }
  return true;
}

// The group headings in kRows carry counts that add up to this total (1 + 3 + 2 + 66 + 33 + 15 +
// 17 + 11 + 25 + 7 + 40 + 2 + 2 + 9). Adding or removing a command means changing this number and
// the heading of its group, so a row lost in an edit or a merge stops the build.
static_assert(kRows.size() == 233);
static_assert(table_is_sound(), "command names must be unique snake_case of 8 to 39 bytes, bodies of their kind");
// Counts the synchronous rows, which leaves 212 asynchronous ones. A command that changes kind by
// accident keeps the total above intact but fails here. The kind decides whether a command has
// answered by the time the handler returns, so the page side can notice such a change.
static_assert(std::count_if(kRows.begin(), kRows.end(), [](const CommandRow& r) { return r.kind == Kind::Sync; }) ==
              21);

}  // namespace

// Gives the readable, lower-case name of a service. The views point at string literals, so they
// never dangle and the caller may keep them.
std::string_view service_name(Service service) {
  // There is deliberately no default label in the switch: compilers that warn about unhandled
  // enumerators can then point here when Service gains a value. The short case names come from the
  // using enum declaration above the table.
  switch (service) {
    case AppConfiguration: return "app configuration and state";
    case StartupShell: return "app start-up and shell";
    case DispatchGlue: return "command dispatch glue";
    case TranslationEngine: return "translation and engine commands";
    case OverlayTray: return "overlay, tray, hotkeys and obs bridge";
    case ScreenOcr: return "screen capture and ocr commands";
    case VoiceOut: return "voice out";
    case GameDetection: return "game detection";
    case Account: return "account and sign-in";
    case AppAudio: return "app audio";
    case SettingsTools: return "settings, consent and tools commands";
    case Samples: return "samples and data collection";
    case Telemetry: return "telemetry";
    case Updater: return "updater";
  }
  // Reached only by a value that matches none of the cases, for example an integer cast to
  // Service.
  return "unknown";
}

// Exposes the rows in lookup order, by length and then name, not in the groups of kRows. A caller
// that wants them by service has to group them by the row's service field.
std::span<const CommandRow> command_table() { return kSorted; }

// Finds the row of a command by exact name, or returns null when there is none. For "ocr_preload"
// n is 11, so the loop covers indices kFirst[11] = 1 up to but not including kFirst[12] = 3: it
// compares with "cloud_login", then matches at index 2. A 10-byte name gets the range 1 to 1 and
// returns null without comparing any text.
const CommandRow* find_command(std::string_view name) {
  const std::size_t n = name.size();
  // Must come before kFirst is indexed: the name comes from the caller and can have any length,
  // and one above kLongestName would read past the end of the array. An empty name also ends here.
  if (n < kShortestName || n > kLongestName) return nullptr;
  // A linear scan is enough because the range holds only names of n bytes. The end index n + 1 is
  // valid even for n equal to kLongestName, thanks to the extra last entry of kFirst.
  for (std::size_t i = kFirst[n]; i < kFirst[n + 1]; ++i)
    if (kSorted[i].name == name) return &kSorted[i];
  return nullptr;
}

}  // namespace kavrel::commands
