// Local-storage helpers shared by every window of the application.
//
// All windows live on one origin, so they share one local storage. The
// helpers here never throw: storage that cannot be read or written behaves as
// empty storage, and the page keeps working on its in-memory values.

import { createStore } from '../lib/store.js';

// Wraps the window's local storage so that every access failure (storage
// disabled, quota exceeded, private mode) reads as "nothing stored".
// `available` turns false once any access has failed.
export function safeStorage(win) {
  let ls = null;
  let ok = true;
  try {
    ls = win ? win.localStorage : null;
  } catch {
    ls = null;
  }
  if (!ls) ok = false;
  const guard = (fn, fallback) => {
    if (!ls) return fallback;
    try {
      return fn();
    } catch {
      ok = false;
      return fallback;
    }
  };
  return {
    getItem: (key) => guard(() => ls.getItem(key), null),
    setItem: (key, value) => guard(() => (ls.setItem(key, String(value)), true), false),
    removeItem: (key) => guard(() => (ls.removeItem(key), true), false),
    clear: () => guard(() => (ls.clear(), true), false),
    get available() {
      return ok;
    },
  };
}

function parseEnvelope(text) {
  if (typeof text !== 'string') return null;
  try {
    const v = JSON.parse(text);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
    if (!v.state || typeof v.state !== 'object' || Array.isArray(v.state)) return null;
    return v;
  } catch {
    return null;
  }
}

function fieldTexts(state) {
  const out = {};
  for (const k of Object.keys(state)) out[k] = JSON.stringify(state[k]);
  return out;
}

// A storage that writes into an existing {"state","version"} value only the
// top-level fields this window changed since it last read or wrote the key,
// so that two windows changing different fields do not undo each other.
// Whenever the new value, the stored value or this window's snapshot cannot
// be parsed, or their versions differ, the whole value is written.
export function createMergingStorage(storage) {
  const snapshots = new Map(); // key -> { version, fields: {name: jsonText} }

  function remember(key, envelope) {
    if (envelope) snapshots.set(key, { version: envelope.version, fields: fieldTexts(envelope.state) });
    else snapshots.delete(key);
  }

  return {
    getItem(key) {
      const text = storage.getItem(key);
      remember(key, parseEnvelope(text));
      return text;
    },
    setItem(key, text) {
      const next = parseEnvelope(text);
      const stored = parseEnvelope(storage.getItem(key));
      const snap = snapshots.get(key);
      if (!next || !stored || !snap || next.version !== stored.version || next.version !== snap.version) {
        remember(key, next);
        return storage.setItem(key, text);
      }
      const names = new Set([...Object.keys(next.state), ...Object.keys(snap.fields)]);
      const changed = [...names].filter((k) => JSON.stringify(next.state[k]) !== snap.fields[k]);
      remember(key, next);
      if (changed.length === 0) return true;
      const merged = { ...stored.state };
      for (const k of changed) {
        if (Object.prototype.hasOwnProperty.call(next.state, k)) merged[k] = next.state[k];
        else delete merged[k];
      }
      return storage.setItem(key, JSON.stringify({ state: merged, version: next.version }));
    },
    removeItem(key) {
      snapshots.delete(key);
      return storage.removeItem(key);
    },
  };
}

const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

function shallowMerge(persisted, defaults) {
  return { ...defaults, ...persisted };
}

// A store whose value lives in `storage` under `key` as JSON text
// {"state": ..., "version": n}.
//   version    the current version of the stored shape
//   defaults   the initial value (object or function returning one)
//   migrate    (state, fromVersion) -> state, for a stored older version
//   merge      (persisted, defaults) -> value (default: shallow merge)
//   partialize (value) -> the part that is written (default: all)
//   onLoad     (value) -> value, applied once to the loaded value
// The loaded value is written back at once (through a merging storage this
// writes nothing unless loading changed it), then after every change.
export function createPersistedStore(storage, key, options = {}) {
  const { version = 0, migrate, merge = shallowMerge, partialize = (v) => v, onLoad } = options;
  const defaults = () => clone(typeof options.defaults === 'function' ? options.defaults() : options.defaults ?? {});

  let value = defaults();
  const envelope = parseEnvelope(storage.getItem(key));
  if (envelope) {
    let state = envelope.state;
    if (envelope.version !== version) {
      if (typeof migrate === 'function') {
        try {
          state = migrate(clone(state), envelope.version);
        } catch (err) {
          if (typeof console !== 'undefined') console.warn(`[storage] migration of "${key}" failed:`, err);
          state = {};
        }
      } else {
        state = {};
      }
    }
    value = merge(state && typeof state === 'object' ? state : {}, value);
  }
  if (typeof onLoad === 'function') value = onLoad(value);

  const store = createStore(value);
  const write = (v) => {
    storage.setItem(key, JSON.stringify({ state: partialize(v), version }));
  };
  write(store.get());
  store.subscribe((v) => write(v));
  return store;
}
