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
  get_session_readiness: { ready: true, loading: false, missing: [] },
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
  rm_initialize: true,
  sync_resources_on_startup: null,
};

// The models panel: a catalogue of four, one of them downloading, one failed.
export const RESOURCE_INFOS = [
  { id: 'asr/zipformer_en', display_name: 'English speech recognition', category: 'Speech Recognition', size: '68.4 MB', version: '3', state: { state: 'ready', verified_at: '2026-12-01T10:00:00Z' }, required: true, update_available: false },
  { id: 'asr/zipformer_ja', display_name: 'Japanese speech recognition', category: 'Speech Recognition', size: '92.1 MB', version: '2', state: { state: 'downloading', progress: 0.42, speed_bps: 1200000, downloaded_bytes: 40560000, total_bytes: 96570000 }, required: true, update_available: false },
  { id: 'ocr/chat_det', display_name: 'Chat text detection', category: 'Runtime', size: '4.6 MB', version: '1', state: { state: 'unknown' }, required: false, update_available: false },
  { id: 'hotword/valorant', display_name: 'Game vocabulary', category: 'Hotwords', size: '1.2 MB', version: '7', state: { state: 'error', message: 'Checksum mismatch for hotword/valorant', recoverable: false }, required: false, update_available: false },
];
export const RESOURCE_ANSWERS = {
  rm_initialize: true,
  rm_get_all_resources: RESOURCE_INFOS,
  rm_get_all_states: Object.fromEntries(RESOURCE_INFOS.filter((i) => i.state.state !== 'unknown').map((i) => [i.id, i.state])),
  rm_get_storage_usage: { total_bytes: 109000000, by_category: { asr: 68400000, hotword: 0, runtime: 0 }, resource_count: 3, partial_bytes: 40560000 },
  rm_queue_download: true,
  rm_cancel_download: true,
  rm_verify_resource: true,
  rm_sync_manifest: { has_changes: false, added_count: 0, updated_count: 0, removed_count: 0 },
  rm_cleanup_unused: [],
};
