// What the main page sends to the tray: its texts and its state.

import { languageName } from './languages.js';
import { createStore } from '../lib/store.js';

// Label -> [text key, English text].
export const TRAY_LABEL_KEYS = Object.freeze({
  start: ['app:tray.start', 'Start Translation'],
  stop: ['app:tray.stop', 'Stop Translation'],
  audioSourceSubmenu: ['app:tray.audioSourceSubmenu', 'Audio Source'],
  mic: ['app:tray.mic', 'Microphone'],
  desktopAudio: ['app:tray.desktopAudio', 'Desktop Audio'],
  partnerLanguageSubmenu: ['app:tray.partnerLanguageSubmenu', 'Their Language'],
  overlaySubmenu: ['app:tray.overlaySubmenu', 'Overlay'],
  overlayShow: ['app:tray.overlayShow', 'Show Overlay'],
  overlayReset: ['app:tray.overlayReset', 'Reset Position'],
  overlayLock: ['app:tray.overlayLock', 'Lock Position'],
  openWindow: ['app:tray.openWindow', 'Open Kavrel'],
  settings: ['app:tray.settings', 'Settings...'],
  checkUpdates: ['app:tray.checkUpdates', 'Check for Updates...'],
  updatesManagedBySteam: ['app:tray.updatesManagedBySteam', 'Updates are managed by Steam'],
  about: ['app:tray.about', 'About Kavrel'],
  quit: ['app:tray.quit', 'Quit'],
});

// Status texts of the tray state -> [text key, English text].
export const TRAY_STATUS_KEYS = Object.freeze({
  translating: ['app:tray.status.translating', 'Kavrel - Translating'],
  ready: ['app:tray.status.ready', 'Kavrel - Ready'],
  loadingModels: ['app:tray.status.loadingModels', 'Kavrel - Loading models...'],
  idle: ['app:tray.status.idle', 'Kavrel - Idle'],
  startFailed: ['app:tray.status.startFailed', 'Kavrel - Could not start'],
  noModel: ['app:tray.status.noModel', 'Kavrel - No speech model'],
  tooltipTranslating: ['app:tray.status.tooltipTranslating', 'Kavrel - Translating {{source}} - {{target}}'],
  tooltipIdle: ['app:tray.status.tooltipIdle', 'Kavrel - Idle'],
  tooltipLoading: ['app:tray.status.tooltipLoading', 'Kavrel - Loading...'],
  muted: ['app:tray.status.muted', 'Muted'],
  micMuted: ['app:tray.status.micMuted', 'Mic muted'],
  desktopMuted: ['app:tray.status.desktopMuted', 'Desktop muted'],
});

const english = (key, vars) => {
  let text = vars && vars.defaultValue !== undefined ? vars.defaultValue : key;
  if (vars) text = text.replace(/\{\{\s*(\w+)\s*\}\}/g, (m, name) => (vars[name] !== undefined ? String(vars[name]) : m));
  return text;
};

function text(t, [key, fallback], vars = {}) {
  const fn = typeof t === 'function' ? t : english;
  return fn(key, { ...vars, defaultValue: fallback });
}

// The "tray_set_labels" labels. `partnerLanguages` is a list of codes or an
// object from code to name; with `uiLanguage` the names are given in that
// language where the platform knows them.
export function trayLabels(t, partnerLanguages = {}, uiLanguage) {
  const labels = {};
  for (const [name, entry] of Object.entries(TRAY_LABEL_KEYS)) labels[name] = text(t, entry);
  const names = {};
  const entries = Array.isArray(partnerLanguages)
    ? partnerLanguages.map((code) => [code, languageName(code)])
    : Object.entries(partnerLanguages || {});
  for (const [code, name] of entries) {
    const local = uiLanguage ? languageName(code, uiLanguage) : '';
    names[code] = local && local !== code ? local : name || languageName(code);
  }
  labels.partnerLanguages = names;
  return labels;
}

const upper = (code) => (typeof code === 'string' ? code.toUpperCase() : '');

// The header of a stopped session for each readiness word of the main page
// (views/main/readiness.js): the tray says what the page says.
const IDLE_HEADERS = Object.freeze({
  ready: ['ready', 'tooltipIdle'],
  idle: ['idle', 'tooltipIdle'],
  failed: ['startFailed', 'tooltipIdle'],
  missing: ['noModel', 'tooltipIdle'],
  loading: ['loadingModels', 'tooltipLoading'],
});

// A language as the tray's header names it: its name in the interface language, the code in
// upper case where no name is known.
const headerName = (code, uiLanguage) => {
  if (typeof code !== 'string' || code === '') return '';
  const name = languageName(code, uiLanguage);
  return name && name !== code ? name : upper(code);
};

// The "tray_sync_state" payload. `readiness` (not sent) picks the header of a
// stopped session; without it the header follows pipelineReady. `uiLanguage`
// (not sent) is the language the header names languages in.
export function trayState(input, t) {
  const s = input || {};
  const isRunning = !!s.isRunning;
  const pipelineReady = !!s.pipelineReady;
  const micMuted = !!s.micMuted;
  const desktopMuted = !!s.desktopMuted;
  const source = upper(s.partnerLanguage);
  const target = upper(s.myLanguage);

  let statusPrimary;
  let tooltip;
  let statusSecondary = '';
  if (isRunning) {
    statusPrimary = text(t, TRAY_STATUS_KEYS.translating);
    tooltip = text(t, TRAY_STATUS_KEYS.tooltipTranslating, { source, target });
    statusSecondary = `${headerName(s.partnerLanguage, s.uiLanguage)} → ${headerName(s.myLanguage, s.uiLanguage)}`;
    const muted = micMuted && desktopMuted ? 'muted' : micMuted ? 'micMuted' : desktopMuted ? 'desktopMuted' : null;
    if (muted) statusSecondary += ` - ${text(t, TRAY_STATUS_KEYS[muted])}`;
  } else if (Object.hasOwn(IDLE_HEADERS, s.readiness)) {
    const [header, tip] = IDLE_HEADERS[s.readiness];
    statusPrimary = text(t, TRAY_STATUS_KEYS[header]);
    tooltip = text(t, TRAY_STATUS_KEYS[tip]);
  } else if (pipelineReady) {
    statusPrimary = text(t, TRAY_STATUS_KEYS.ready);
    tooltip = text(t, TRAY_STATUS_KEYS.tooltipIdle);
  } else {
    statusPrimary = text(t, TRAY_STATUS_KEYS.loadingModels);
    tooltip = text(t, TRAY_STATUS_KEYS.tooltipLoading);
  }

  return {
    isRunning,
    pipelineReady,
    micMuted,
    desktopMuted,
    partnerLanguage: s.partnerLanguage ?? null,
    myLanguage: s.myLanguage ?? null,
    overlayVisible: !!s.overlayVisible,
    overlayPositionLocked: !!s.overlayPositionLocked,
    statusPrimary,
    statusSecondary,
    tooltip,
  };
}

// Whether the desktop shows the tray icon, as the application answers each
// "tray_sync_state" ({"trayShown": bool}): one store per page context, null
// until an answer says. Without a tray, "keep running" minimises the main
// window instead of hiding it, so the window list still brings it back.
const presence = new WeakMap();

export function trayPresence(ctx) {
  let store = presence.get(ctx);
  if (!store) {
    store = createStore(null);
    presence.set(ctx, store);
  }
  return store;
}

// The reply of "tray_sync_state": true or false when it says, else null.
export function trayShownFrom(reply) {
  return reply && typeof reply === 'object' && typeof reply.trayShown === 'boolean' ? reply.trayShown : null;
}
