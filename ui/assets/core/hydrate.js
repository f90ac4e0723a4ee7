// Mirrors of the state that several windows show. The application owns each
// of them; every window follows its change event and asks for the current
// value once, then applies the answer and every later event.
//
//   const shared = createSharedState(ctx);   // { overlay, mute, session, ocr } stores
//   shared.setOverlayConfig(cfg);            // normalised, sent at most every 50 ms (latest wins)
//   shared.setOverlayLocked(true);           // sent at once
//   shared.setMute({ micMuted: true });      // sent at once
//   await shared.ready;                      // the first answers are in (or have failed)
//
// The setters resolve true once the application took the value and false when
// it refused; a refusal is logged and shown as an error notice.

import { createStore } from '../lib/store.js';
import {
  defaultHotkeys,
  defaultOverlayConfig,
  normalizeOverlayConfig,
  overlayConfigForSend,
  withOverlayLocked,
} from './settings.js';
import { detectUiLanguage, normalizeUiLanguage, UI_LANGUAGE_CACHE_KEY } from './i18n.js';
import { errorNoticeText } from './errors.js';
import { log as defaultLog } from '../lib/log.js';
import {
  AUDIO_MUTE_CHANGED,
  AUTO_OCR_UPDATE,
  HOTKEYS_CHANGED,
  OVERLAY_CONFIG_CHANGED,
  SESSION_STATE_CHANGED,
  UI_LANGUAGE_CHANGED,
} from './events.js';

export const OVERLAY_SEND_INTERVAL_MS = 50;

// JSON with object keys in a fixed order, so that two values that differ only
// in key order compare equal.
export function stableJson(value) {
  if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? 'null' : stableJson(v))).join(',')}]`;
  if (value && typeof value === 'object') {
    const keys = Object.keys(value)
      .filter((k) => value[k] !== undefined)
      .sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${stableJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

const sameJson = (a, b) => stableJson(a) === stableJson(b);

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function reportFailure(ctx, error) {
  if (typeof ctx.notify !== 'function') return;
  const t = typeof ctx.t === 'function' ? ctx.t : (k, v) => (v && v.defaultValue) || k;
  const { message, detail } = errorNoticeText(t, error);
  ctx.notify({ notificationType: 'error', message, detail });
}

export function createSharedState(ctx, timers = {}) {
  const { transport } = ctx;
  const log = ctx.log || defaultLog;
  const settings = ctx.settings || null;
  const now = timers.now || (() => Date.now());
  const setTimer = timers.setTimeout || ((fn, ms) => globalThis.setTimeout(fn, ms));
  const clearTimer = timers.clearTimeout || ((id) => globalThis.clearTimeout(id));
  const inShell = transport.kind === 'shell';
  const offs = [];

  const initial = settings ? settings.get() : null;
  const overlay = createStore(normalizeOverlayConfig(initial ? initial.overlay : defaultOverlayConfig()));
  const audio = (initial && initial.audio) || {};
  const mute = createStore({ micMuted: audio.micMuted === true, desktopMuted: audio.desktopMuted === true });
  const session = createStore(null);
  const ocr = createStore(null);

  // The settings keep the last overlay configuration and mute flags so that a
  // restart begins from them.
  if (settings) {
    offs.push(
      overlay.subscribe((cfg) => {
        const current = settings.get();
        if (!sameJson(overlayConfigForSend(current.overlay), overlayConfigForSend(cfg))) {
          settings.set({ ...current, overlay: overlayConfigForSend(cfg) });
        }
      }),
    );
    offs.push(
      mute.subscribe((m) => {
        const current = settings.get();
        const a = current.audio || {};
        if (a.micMuted !== m.micMuted || a.desktopMuted !== m.desktopMuted) {
          settings.set({ ...current, audio: { ...a, micMuted: m.micMuted, desktopMuted: m.desktopMuted } });
        }
      }),
    );
  }

  // ---- overlay configuration: local changes at most every 50 ms, latest wins
  let lastSentAt = -Infinity;
  let held = null; // { cfg, waiters: [resolve] }
  let timer = null;

  function sendOverlay(cfg) {
    lastSentAt = now();
    return transport.invoke('overlay_config_set', { config: overlayConfigForSend(cfg) }).then(
      () => true,
      (error) => {
        log.warn('[overlay-config] sending the configuration failed:', error);
        reportFailure(ctx, error);
        return false;
      },
    );
  }

  function flushHeld() {
    timer = null;
    const pending = held;
    held = null;
    if (!pending) return;
    sendOverlay(pending.cfg).then((ok) => pending.waiters.forEach((resolve) => resolve(ok)));
  }

  function setOverlayConfig(cfg) {
    const next = normalizeOverlayConfig(cfg);
    overlay.set(next);
    const since = now() - lastSentAt;
    if (!held && since >= OVERLAY_SEND_INTERVAL_MS) return sendOverlay(next);
    return new Promise((resolve) => {
      if (held) {
        held.cfg = next;
        held.waiters.push(resolve);
      } else {
        held = { cfg: next, waiters: [resolve] };
      }
      if (timer === null) timer = setTimer(flushHeld, Math.max(0, OVERLAY_SEND_INTERVAL_MS - since));
    });
  }

  function setOverlayLocked(locked) {
    const on = !!locked;
    overlay.set(withOverlayLocked(overlay.get(), on));
    if (held) held.cfg = withOverlayLocked(held.cfg, on);
    return transport.invoke('overlay_lock_set', { locked: on }).then(
      () => true,
      (error) => {
        log.warn('[overlay-config] locking failed:', error);
        reportFailure(ctx, error);
        return false;
      },
    );
  }

  offs.push(
    transport.on(OVERLAY_CONFIG_CHANGED, (payload) => {
      // A local change still waiting for its turn to be sent wins over the
      // application's older copy; it will be sent shortly.
      if (held) return;
      const next = normalizeOverlayConfig(payload);
      if (!sameJson(next, overlay.get())) overlay.set(next);
    }),
  );

  async function hydrateOverlay() {
    if (!inShell) return;
    let answer;
    try {
      answer = await transport.invoke('overlay_config_get');
    } catch (error) {
      log.warn('[overlay-config] initial hydrate failed:', error);
      return;
    }
    if (answer === null || answer === undefined) {
      await sendOverlay(overlay.get());
      return;
    }
    const next = normalizeOverlayConfig(answer);
    if (!held && !sameJson(next, overlay.get())) overlay.set(next);
    if (!sameJson(next, answer)) {
      log.warn('[overlay-config] the application held an incomplete configuration; sending the completed one');
      await sendOverlay(next);
    }
  }

  // ---- mute state: the get comes first, then the event
  function adoptMute(payload) {
    if (!isObject(payload)) return;
    const current = mute.get();
    const next = { ...current };
    if (typeof payload.micMuted === 'boolean') next.micMuted = payload.micMuted;
    if (typeof payload.desktopMuted === 'boolean') next.desktopMuted = payload.desktopMuted;
    mute.set(next);
  }

  function setMute(change = {}) {
    const next = { ...mute.get() };
    if (typeof change.micMuted === 'boolean') next.micMuted = change.micMuted;
    if (typeof change.desktopMuted === 'boolean') next.desktopMuted = change.desktopMuted;
    mute.set(next);
    return transport.invoke('audio_mute_set', { config: next }).then(
      () => true,
      (error) => {
        log.warn('[audio-mute] sending the mute state failed:', error);
        reportFailure(ctx, error);
        return false;
      },
    );
  }

  let muteOff = null;
  async function hydrateMute() {
    if (inShell) {
      try {
        const answer = await transport.invoke('audio_mute_get');
        if (isObject(answer)) adoptMute(answer);
        else await transport.invoke('audio_mute_set', { config: { ...mute.get() } });
      } catch (error) {
        log.warn('[audio-mute] initial hydrate failed:', error);
      }
    }
    if (!disposed) muteOff = transport.on(AUDIO_MUTE_CHANGED, adoptMute);
  }

  // ---- session state
  offs.push(transport.on(SESSION_STATE_CHANGED, (payload) => session.set(payload ?? null)));
  async function hydrateSession() {
    if (!inShell) return;
    try {
      const answer = await transport.invoke('session_state_get');
      session.set(answer ?? null);
    } catch (error) {
      log.warn('[session-state] initial hydrate failed:', error);
    }
  }

  // ---- screen-translation snapshot: only newer versions replace the held one
  function adoptSnapshot(snapshot) {
    if (!isObject(snapshot)) return;
    const held = ocr.get();
    if (held === null || Number(snapshot.version) > Number(held.version)) ocr.set(snapshot);
  }
  offs.push(transport.on(AUTO_OCR_UPDATE, adoptSnapshot));
  async function hydrateOcr() {
    if (!inShell) return;
    try {
      adoptSnapshot(await transport.invoke('auto_ocr_snapshot'));
    } catch (error) {
      log.warn('[auto-ocr] initial hydrate failed:', error);
    }
  }

  let disposed = false;
  const ready = Promise.all([hydrateOverlay(), hydrateMute(), hydrateSession(), hydrateOcr()]).then(() => undefined);

  function dispose() {
    disposed = true;
    if (timer !== null) clearTimer(timer);
    timer = null;
    for (const off of offs) off();
    if (muteOff) muteOff();
  }

  return { overlay, mute, session, ocr, setOverlayConfig, setOverlayLocked, setMute, ready, dispose };
}

// The interface language followed across windows. The effective language is
// the setting, or the detected one when the setting is "auto"; each time it is
// applied the updater hears of it. A local change of the setting is broadcast
// to every window; a received one is adopted without being sent again.
export function installLanguageBridge(ctx, { storage = null, languages = [] } = {}) {
  const { transport, settings, i18n } = ctx;
  const log = ctx.log || defaultLog;
  let adopting = false;

  const effective = (setting) =>
    !setting || setting === 'auto' ? detectUiLanguage(storage, languages) : normalizeUiLanguage(setting);

  async function apply(setting) {
    const chosen = effective(setting);
    // A chosen language is remembered like a detected one.
    if (storage && setting && setting !== 'auto') {
      try {
        storage.setItem(UI_LANGUAGE_CACHE_KEY, chosen);
      } catch {
        // storage that cannot be written acts as empty
      }
    }
    const lang = await i18n.setLanguage(chosen);
    transport.invoke('updater_set_ui_language', { lang }).catch(() => {});
    return lang;
  }

  const offSettings = settings.subscribe((value, prev) => {
    const next = value && value.uiLanguage;
    if (prev && prev.uiLanguage === next) return;
    // Back to "auto": detect afresh instead of keeping the last chosen language.
    if (next === 'auto' && storage) {
      try {
        storage.removeItem(UI_LANGUAGE_CACHE_KEY);
      } catch {
        // nothing cached then
      }
    }
    apply(next).catch((error) => log.warn('[ui-language] applying the language failed:', error));
    if (adopting) return;
    transport.emit(UI_LANGUAGE_CHANGED, { uiLanguage: next }).catch((error) => {
      log.warn('[ui-language] broadcast failed:', error);
    });
  });

  const offEvent = transport.on(UI_LANGUAGE_CHANGED, (payload) => {
    const lang = payload && payload.uiLanguage;
    if (typeof lang !== 'string' || lang === '' || lang === settings.get().uiLanguage) return;
    adopting = true;
    try {
      settings.update((s) => ({ ...s, uiLanguage: lang }));
    } finally {
      adopting = false;
    }
  });

  const ready = apply(settings.get().uiLanguage);
  return {
    ready,
    dispose() {
      offSettings();
      offEvent();
    },
  };
}

const HOTKEY_SETTINGS = Object.keys(defaultHotkeys());

export function validHotkeys(hotkeys) {
  return isObject(hotkeys) && HOTKEY_SETTINGS.every((name) => typeof hotkeys[name] === 'string');
}

// Hotkey settings followed across windows, compared as JSON.
export function installHotkeysBridge(ctx) {
  const { transport, settings } = ctx;
  const log = ctx.log || defaultLog;
  let adopting = false;

  const offSettings = settings.subscribe((value, prev) => {
    if (adopting || !value || sameJson(value.hotkeys, prev && prev.hotkeys)) return;
    transport.emit(HOTKEYS_CHANGED, { hotkeys: value.hotkeys }).catch((error) => {
      log.warn('[hotkeys] broadcast failed:', error);
    });
  });

  const offEvent = transport.on(HOTKEYS_CHANGED, (payload) => {
    const hotkeys = payload && payload.hotkeys;
    if (!validHotkeys(hotkeys)) return;
    const current = settings.get();
    const merged = { ...current.hotkeys, ...hotkeys };
    if (sameJson(merged, current.hotkeys)) return;
    adopting = true;
    try {
      settings.set({ ...current, hotkeys: merged });
    } finally {
      adopting = false;
    }
  });

  return {
    dispose() {
      offSettings();
      offEvent();
    },
  };
}
