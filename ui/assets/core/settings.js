// The interface's settings: defaults, the overlay configuration rules and the
// persisted settings store shared by every window.

import { createMergingStorage, createPersistedStore } from './storage.js';

export const SETTINGS_KEY = 'kavrel-config';
export const SETTINGS_VERSION = 29;
export const TRANSLATION_PANEL_KEY = 'kavrel-translation-panel';
export const TRANSLATION_PANEL_VERSION = 1;

export const PRODUCTION_API_URL = 'https://api.kavrel.app';

export const OVERLAY_MODES = ['chatlog', 'subtitle'];
export const CLOSE_ACTIONS = ['ask', 'minimize', 'quit'];

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function defaultOverlayConfig() {
  return {
    mode: 'chatlog',
    position: 'bottom-center',
    appearance: {
      fontSize: 20,
      backgroundOpacity: 0.6,
      textColor: '#FFFFFF',
      textDisplayMode: 'both',
      showSpeaker: true,
      overlayWidthPct: 45,
      overlayHeightPreset: 'standard',
    },
    behavior: {
      maxMessages: 50,
      maxDisplayMessages: 8,
      messageDurationSecs: 20,
      fadeAnimation: true,
      clickThrough: false,
      positionLocked: false,
      autoShowOverlay: true,
    },
    gamebar: { prompt: true },
  };
}

export function defaultHotkeys() {
  return {
    toggle: 'Alt+T',
    cycleMode: 'Alt+M',
    increaseSize: 'Alt+Equal',
    decreaseSize: 'Alt+Minus',
    toggleOriginal: 'Alt+O',
    toggleLock: 'Alt+L',
    screenshot: 'Alt+X',
    toggleChatOcr: 'Alt+C',
    selectOcrRegion: 'Alt+B',
    toggleVoiceOut: 'Alt+V',
  };
}

export function defaultSettings() {
  return {
    languages: {
      native: 'zh',
      micLanguage: 'zh',
      desktopLanguage: 'en',
      enabledLanguages: ['en', 'zh', 'ja', 'ko', 'vi'],
      gameLanguage: null,
      conversationMode: true,
      multiLanguageEnabled: false,
      recognitionLanguages: [],
    },
    overlay: defaultOverlayConfig(),
    processing: { vadThreshold: 0.01, silenceThresholdMs: 1500, integrationMode: 'balanced' },
    hotkeys: defaultHotkeys(),
    models: { asrModelId: 'sherpa/streaming_zipformer_en_int8', mtModelId: 'madlad400-int4-awq' },
    cloud: { apiEndpoint: PRODUCTION_API_URL, cloudEnabled: true, rememberLogin: true },
    audio: { micDeviceId: null, desktopDeviceId: null, micMuted: false, desktopMuted: false },
    closeAction: 'ask',
    onboardingCompleted: false,
    uiLanguage: 'auto',
    audioAdvancedExpanded: false,
    sameLanguageWarningDismissed: null,
    legendSkinEnabled: true,
  };
}

// Every default key whose received value is missing, null or of another type
// takes the default; received keys the defaults do not know stay.
function fillSection(received, defaults) {
  const out = isPlainObject(received) ? { ...received } : {};
  for (const [k, def] of Object.entries(defaults)) {
    const v = out[k];
    if (v === undefined || v === null || typeof v !== typeof def) out[k] = def;
  }
  return out;
}

export function normalizeOverlayConfig(received) {
  const def = defaultOverlayConfig();
  const src = isPlainObject(received) ? received : {};
  const out = {
    mode: OVERLAY_MODES.includes(src.mode) ? src.mode : def.mode,
    position: typeof src.position === 'string' ? src.position : def.position,
    appearance: fillSection(src.appearance, def.appearance),
    behavior: fillSection(src.behavior, def.behavior),
    gamebar: fillSection(src.gamebar, def.gamebar),
  };
  if (isPlainObject(src.lastCustomPosition)) out.lastCustomPosition = src.lastCustomPosition;
  if (src.studio !== undefined && src.studio !== null) out.studio = src.studio;
  return out;
}

export function isOverlayLocked(cfg) {
  const b = cfg && cfg.behavior;
  return !!(b && (b.positionLocked === true || b.clickThrough === true));
}

export function withOverlayLocked(cfg, locked) {
  const on = !!locked;
  return { ...cfg, behavior: { ...(cfg && cfg.behavior), positionLocked: on, clickThrough: on } };
}

export const OVERLAY_PRESETS = ['gaming', 'streaming', 'accessibility'];

// The place a preset puts the overlay at (one of the nine places); a preset not listed leaves it where it is.
export const OVERLAY_PRESET_PLACES = Object.freeze({ gaming: 'top-left' });

// Replaces only the overlay values the preset lists; an unknown preset leaves
// the configuration as it is.
export function applyPreset(cfg, preset) {
  const base = normalizeOverlayConfig(cfg);
  const a = { ...base.appearance };
  const b = { ...base.behavior };
  let mode = base.mode;
  let position = base.position;
  switch (preset) {
    case 'gaming':
      mode = 'chatlog';
      position = OVERLAY_PRESET_PLACES.gaming;
      Object.assign(a, { fontSize: 14, backgroundOpacity: 0.5, textDisplayMode: 'translation', showSpeaker: true });
      Object.assign(b, { maxMessages: 50, maxDisplayMessages: 6, positionLocked: false, clickThrough: false });
      break;
    case 'streaming':
      mode = 'chatlog';
      Object.assign(a, { fontSize: 20, showSpeaker: true });
      Object.assign(b, { maxMessages: 50, maxDisplayMessages: 5 });
      break;
    case 'accessibility':
      mode = 'subtitle';
      Object.assign(a, { fontSize: 32, backgroundOpacity: 0.9 });
      Object.assign(b, { maxMessages: 50, maxDisplayMessages: 3, messageDurationSecs: 20 });
      break;
    default:
      return base;
  }
  return { ...base, mode, position, appearance: a, behavior: b };
}

// The overlay configuration as it is stored or sent: never its studio part.
export function overlayConfigForSend(cfg) {
  const { studio, ...rest } = cfg || {};
  return rest;
}

const SECTIONS = ['languages', 'processing', 'hotkeys', 'models', 'cloud', 'audio'];
const NULLABLE = new Set(['sameLanguageWarningDismissed']);

// Brings a stored settings object of any earlier shape to the current one:
// sections are completed from the defaults, values of the wrong type are
// replaced, the overlay configuration is normalised.
export function mergeSettings(persisted, defaults = defaultSettings()) {
  const src = isPlainObject(persisted) ? persisted : {};
  const out = { ...src };
  for (const name of SECTIONS) {
    out[name] = { ...defaults[name], ...(isPlainObject(src[name]) ? src[name] : {}) };
  }
  for (const name of Object.keys(defaults.hotkeys)) {
    if (typeof out.hotkeys[name] !== 'string') out.hotkeys[name] = defaults.hotkeys[name];
  }
  out.overlay = normalizeOverlayConfig(isPlainObject(src.overlay) ? src.overlay : defaults.overlay);
  for (const [k, def] of Object.entries(defaults)) {
    if (SECTIONS.includes(k) || k === 'overlay') continue;
    const v = out[k];
    if (def === null || NULLABLE.has(k)) {
      if (v === undefined) out[k] = def;
    } else if (v === undefined || v === null || typeof v !== typeof def) {
      out[k] = def;
    }
  }
  if (!CLOSE_ACTIONS.includes(out.closeAction)) out.closeAction = 'ask';
  return out;
}

export function migrateSettings(state, fromVersion) {
  const src = isPlainObject(state) ? { ...state } : {};
  // Earlier versions kept the sign-in state in the stored value; it is never
  // stored now.
  // Whatever version wrote it (older, newer or unknown), keep the fields that
  // still fit the current shape and complete the rest from the defaults.
  delete src.cloudState;
  return mergeSettings(src);
}

function persistedSettings(value) {
  const { cloudState, ...rest } = value;
  if (rest.overlay) rest.overlay = overlayConfigForSend(rest.overlay);
  return rest;
}

// The settings store of the interface. `storage` is the plain (safe) storage;
// writes go through a merging storage so that windows changing different
// top-level fields keep each other's changes. The overlay is always unlocked
// when the settings are loaded.
export function createSettingsStore(storage) {
  return createPersistedStore(createMergingStorage(storage), SETTINGS_KEY, {
    version: SETTINGS_VERSION,
    defaults: defaultSettings,
    migrate: migrateSettings,
    merge: (persisted) => mergeSettings(persisted),
    partialize: persistedSettings,
    onLoad: (value) => ({ ...value, overlay: withOverlayLocked(normalizeOverlayConfig(value.overlay), false) }),
  });
}

// Typed text is what the player writes to the others: from the player's language into theirs,
// until the direction button turns it round.
export function defaultTranslationPanel() {
  return {
    config: { showOriginal: true, maxHistoryItems: 50, autoScroll: true, voiceInputEnabled: true, autoDetectLanguage: true },
    translateToPartner: true,
  };
}

// Version 0 stored the direction with every save of the panel, the old default (their language
// into mine) included, so a stored direction of version 0 says nothing of the player's choice:
// it is dropped, and the panel's configuration kept.
function migrateTranslationPanel(state, version) {
  if (version === 0 && state && typeof state === 'object') {
    const rest = { ...state };
    delete rest.translateToPartner;
    return rest;
  }
  return {};
}

export function createTranslationPanelStore(storage) {
  return createPersistedStore(storage, TRANSLATION_PANEL_KEY, {
    version: TRANSLATION_PANEL_VERSION,
    defaults: defaultTranslationPanel,
    migrate: migrateTranslationPanel,
    merge: (persisted, defaults) => ({
      config: fillSection(persisted.config, defaults.config),
      translateToPartner:
        typeof persisted.translateToPartner === 'boolean' ? persisted.translateToPartner : defaults.translateToPartner,
    }),
  });
}

