// The game the user picked per executable, persisted as "kavrel-game-choice"
// {byProcess, lastPickId}: at most 50 executables, the oldest pick dropped first.

import { createPersistedStore } from './storage.js';

export const GAME_CHOICE_KEY = 'kavrel-game-choice';
export const GAME_CHOICE_VERSION = 1;
export const MAX_EXECUTABLES = 50;

export function defaultGameChoice() {
  return { byProcess: {}, lastPickId: null };
}

// Executable names are compared trimmed and in lower case.
export function executableKey(name) {
  return typeof name === 'string' ? name.trim().toLowerCase() : '';
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Entries are {gameId, pickedAt}; their age decides which one goes when the
// list is full (object key order cannot be trusted for names made of digits).
function entries(byProcess) {
  return Object.entries(isPlainObject(byProcess) ? byProcess : {}).filter(
    ([, v]) => isPlainObject(v) && typeof v.gameId === 'string' && v.gameId !== '',
  );
}

export function gameChoiceFor(state, exe) {
  const key = executableKey(exe);
  if (!key || !state || !isPlainObject(state.byProcess)) return null;
  const v = state.byProcess[key];
  return isPlainObject(v) && typeof v.gameId === 'string' ? v.gameId : null;
}

export function rememberGameChoice(state, exe, gameId, now) {
  const key = executableKey(exe);
  const base = { ...defaultGameChoice(), ...(state || {}) };
  if (!key || typeof gameId !== 'string' || gameId === '') return base;
  let list = entries(base.byProcess).filter(([k]) => k !== key);
  const stamp = Math.max(Number.isFinite(now) ? now : 0, ...list.map(([, v]) => (Number.isFinite(v.pickedAt) ? v.pickedAt + 1 : 0)));
  list.push([key, { gameId, pickedAt: stamp }]);
  if (list.length > MAX_EXECUTABLES) {
    list = list
      .map((e, i) => [e, i])
      .sort((a, b) => (a[0][1].pickedAt ?? 0) - (b[0][1].pickedAt ?? 0) || a[1] - b[1])
      .slice(list.length - MAX_EXECUTABLES)
      .map(([e]) => e);
  }
  return { byProcess: Object.fromEntries(list), lastPickId: gameId };
}

export function forgetGameChoice(state, exe) {
  const key = executableKey(exe);
  const base = { ...defaultGameChoice(), ...(state || {}) };
  if (!key || !isPlainObject(base.byProcess) || !(key in base.byProcess)) return base;
  const { [key]: _gone, ...rest } = base.byProcess;
  return { ...base, byProcess: rest };
}

// Version 0 stored the game id itself per executable.
export function migrateGameChoice(state, fromVersion) {
  const src = isPlainObject(state) ? state : {};
  const byProcess = {};
  if (fromVersion === 0 && isPlainObject(src.byProcess)) {
    let order = 0;
    for (const [exe, v] of Object.entries(src.byProcess)) {
      const key = executableKey(exe);
      if (key && typeof v === 'string' && v !== '') byProcess[key] = { gameId: v, pickedAt: order++ };
    }
  }
  return { byProcess, lastPickId: typeof src.lastPickId === 'string' ? src.lastPickId : null };
}

export function createGameChoiceStore(storage) {
  return createPersistedStore(storage, GAME_CHOICE_KEY, {
    version: GAME_CHOICE_VERSION,
    defaults: defaultGameChoice,
    migrate: migrateGameChoice,
    merge: (p) => {
      let list = entries(p.byProcess).map(([k, v]) => [executableKey(k), v]).filter(([k]) => k);
      if (list.length > MAX_EXECUTABLES) {
        list = list.sort((a, b) => (a[1].pickedAt ?? 0) - (b[1].pickedAt ?? 0)).slice(list.length - MAX_EXECUTABLES);
      }
      return { byProcess: Object.fromEntries(list), lastPickId: typeof p.lastPickId === 'string' ? p.lastPickId : null };
    },
  });
}
