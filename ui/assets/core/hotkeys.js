// Global hotkeys: the defaults, turning a key press into a shortcut text, and
// registering the saved shortcuts with the application.

import { defaultHotkeys } from './settings.js';

export const DEFAULT_HOTKEYS = Object.freeze(defaultHotkeys());

// Setting name -> action name sent to the application.
export const HOTKEY_ACTIONS = Object.freeze({
  toggle: 'toggle',
  cycleMode: 'cycle-mode',
  increaseSize: 'increase-size',
  decreaseSize: 'decrease-size',
  toggleOriginal: 'toggle-original',
  toggleLock: 'toggle-lock',
  screenshot: 'screenshot',
  toggleChatOcr: 'toggle-chat-ocr',
  selectOcrRegion: 'select-ocr-region',
  toggleVoiceOut: 'toggle-voice-out',
});

export const HOTKEY_SETTINGS = Object.freeze(Object.keys(HOTKEY_ACTIONS));

const STANDALONE_KEYS = new Set(['Insert', 'Home', 'End', 'PageUp', 'PageDown', 'Delete', 'Pause', 'ScrollLock']);
const IGNORED_KEYS = new Set(['Dead', 'Unidentified', 'Process', 'CapsLock', 'NumLock']);
const MODIFIER_KEYS = new Set(['Control', 'Alt', 'AltGraph', 'Shift', 'Meta', 'OS', 'Super', 'Hyper', 'Fn', 'FnLock', 'Symbol', 'SymbolLock']);
const MODIFIER_CODE = /^(Control|Alt|Shift|Meta|OS)(Left|Right)$/;
const ARROWS = { ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right' };
// Named keys whose `key` value already is the name used in shortcuts.
const KEY_NAMES = { ' ': 'Space', Spacebar: 'Space', Esc: 'Escape', '=': 'Equal', '-': 'Minus', ',': 'Comma', '.': 'Period', '/': 'Slash', ';': 'Semicolon', "'": 'Quote', '[': 'BracketLeft', ']': 'BracketRight', '\\': 'Backslash', '`': 'Backquote' };

export function isFunctionKey(name) {
  const m = /^F(\d{1,2})$/.exec(name);
  return !!m && Number(m[1]) >= 1 && Number(m[1]) <= 24;
}

// The shortcut name of the pressed key: from the physical key code where it
// gives the names the application parses ("KeyT" -> "T", "Equal", "Digit1",
// "Numpad0", "F5", "ArrowUp" -> "Up"), else from the key value.
export function keyName(e) {
  const code = typeof e.code === 'string' ? e.code : '';
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (ARROWS[code]) return ARROWS[code];
  if (code && !MODIFIER_CODE.test(code) && code !== 'Unidentified') return code;
  const key = typeof e.key === 'string' ? e.key : '';
  if (/^[a-z]$/i.test(key)) return key.toUpperCase();
  if (/^[0-9]$/.test(key)) return `Digit${key}`;
  if (ARROWS[key]) return ARROWS[key];
  if (KEY_NAMES[key]) return KEY_NAMES[key];
  if (key === 'Scroll') return 'ScrollLock';
  return key;
}

// {ok:true, hotkey} | {ok:false, reason:'tooManyKeys'|'needsModifier'|'ignored'}
// 'ignored' means the press does not end the shortcut (a modifier alone, or
// a key that is never taken as the key).
export function hotkeyFromKeyEvent(e) {
  if (!e) return { ok: false, reason: 'ignored' };
  const key = typeof e.key === 'string' ? e.key : '';
  if (IGNORED_KEYS.has(key) || MODIFIER_KEYS.has(key)) return { ok: false, reason: 'ignored' };
  if (typeof e.code === 'string' && MODIFIER_CODE.test(e.code)) return { ok: false, reason: 'ignored' };
  const name = keyName(e);
  if (!name || IGNORED_KEYS.has(name)) return { ok: false, reason: 'ignored' };
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Super');
  parts.push(name);
  if (parts.length > 2) return { ok: false, reason: 'tooManyKeys' };
  if (parts.length === 1 && !isFunctionKey(name) && !STANDALONE_KEYS.has(name)) return { ok: false, reason: 'needsModifier' };
  return { ok: true, hotkey: parts.join('+') };
}

// The bindings for "apply_hotkeys": every setting with a shortcut.
export function bindingsFor(hotkeys) {
  const out = [];
  for (const [setting, action] of Object.entries(HOTKEY_ACTIONS)) {
    const hotkey = hotkeys ? hotkeys[setting] : null;
    if (typeof hotkey === 'string' && hotkey.trim() !== '') out.push({ action, hotkey });
  }
  return out;
}

// A "hotkeys-changed" payload is accepted only when all ten settings are texts.
export function validHotkeysPayload(payload) {
  const h = payload && payload.hotkeys;
  return !!h && typeof h === 'object' && HOTKEY_SETTINGS.every((k) => typeof h[k] === 'string');
}

export const APPLY_RETRY_DELAYS_MS = Object.freeze([250, 500, 1000, 2000, 4000, 6000, 8000, 8000, 8000, 8000, 8000]);

const distinctKeys = (list) => [...new Set(list.map((b) => b.hotkey))].join(', ');

// Registers the saved shortcuts. Bindings the application could not register
// are logged and reported in two warnings (conflicts and other failures);
// a failing command is retried on the schedule above, after which one warning
// names all keys. `warn({title, message, vars})` receives text keys.
// Resolves to the failures reported, or null when every attempt failed.
export function applyHotkeysWithRetry(invoke, bindings, { setTimeout: setT = setTimeout, log = console.warn, warn = () => {} } = {}) {
  return new Promise((resolve) => {
    let attempt = 0;
    const run = () => {
      let call;
      try {
        call = Promise.resolve(invoke('apply_hotkeys', { bindings }));
      } catch (err) {
        call = Promise.reject(err);
      }
      call.then(
        (failures) => {
          const list = Array.isArray(failures) ? failures : [];
          for (const f of list) log(`[Hotkeys] ${f.action} (${f.hotkey}) not registered: ${f.error}`);
          const conflicts = list.filter((f) => f.conflict);
          const others = list.filter((f) => !f.conflict);
          if (conflicts.length > 0) {
            warn({ title: 'toasts:hotkey_unavailable_title', message: 'toasts:hotkey_conflict_message', vars: { keys: distinctKeys(conflicts) } });
          }
          if (others.length > 0) {
            warn({ title: 'toasts:hotkey_unavailable_title', message: 'toasts:hotkey_unavailable_message', vars: { keys: distinctKeys(others) } });
          }
          resolve(list);
        },
        (err) => {
          if (attempt < APPLY_RETRY_DELAYS_MS.length) {
            setT(run, APPLY_RETRY_DELAYS_MS[attempt++]);
            return;
          }
          log('[Hotkeys] Failed to apply saved shortcuts:', err);
          warn({ title: 'toasts:hotkey_unavailable_title', message: 'toasts:hotkey_apply_failed_message', vars: { keys: distinctKeys(bindings) } });
          resolve(null);
        },
      );
    };
    run();
  });
}
