// Scripted answers that the page tests share.

// What every page needs to come up (shared state, tray, updater).
export const PAGE_ANSWERS = {
  overlay_config_get: null,
  overlay_config_set: null,
  overlay_lock_set: null,
  audio_mute_get: null,
  audio_mute_set: null,
  session_state_get: null,
  auto_ocr_snapshot: null,
  apply_hotkeys: [],
  tray_set_labels: null,
  tray_sync_state: null,
  updater_set_ui_language: null,
  is_pipeline_ready: true,
};

// The main window past onboarding, with what its settings panels change.
export const SETTINGS_ANSWERS = {
  ...PAGE_ANSWERS,
  has_completed_onboarding: true,
  register_hotkey: null,
  unregister_hotkey: null,
  set_languages: null,
  set_enabled_languages: null,
  position_overlay_preset: null,
};
