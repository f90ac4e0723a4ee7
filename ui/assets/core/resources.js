// The engine's downloadable resources as the pages show them: the manifest's
// descriptions joined with the install states, kept current by the engine's
// resource events, and the words for sizes, speeds and remaining time. Pure:
// no DOM, no transport.

import {
  RESOURCE_DOWNLOAD_PROGRESS, RESOURCE_ERROR, RESOURCE_MANIFEST_SYNCED, RESOURCE_STATE_CHANGED,
  RESOURCE_VERIFICATION_PROGRESS,
} from './events.js';

export const RESOURCE_EVENTS = Object.freeze({
  stateChanged: RESOURCE_STATE_CHANGED,
  downloadProgress: RESOURCE_DOWNLOAD_PROGRESS,
  verificationProgress: RESOURCE_VERIFICATION_PROGRESS,
  error: RESOURCE_ERROR,
  manifestSynced: RESOURCE_MANIFEST_SYNCED,
});

const ACTIVE = new Set(['pending', 'downloading', 'verifying']);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const fraction = (v) => {
  const f = finite(v);
  return f === null ? null : Math.max(0, Math.min(1, f));
};

// The word of a state object ("unknown" for anything unreadable).
export function stateKind(state) {
  return isObject(state) && typeof state.state === 'string' ? state.state : 'unknown';
}

// The engine ends a cancelled download in an error state whose message says so
// ("Download cancelled", the downloader's "Download cancelled: <id>").
export function isCancelled(state) {
  return stateKind(state) === 'error' && typeof state.message === 'string' && /^Download cancelled(:|$)/.test(state.message);
}

// The word a page shows for a state: "cancelled" for a cancelled download, else the state's own.
export function shownKind(state) {
  return isCancelled(state) ? 'cancelled' : stateKind(state);
}

export function isActive(entry) {
  return ACTIVE.has(stateKind(entry && entry.state));
}

function blank(id) {
  return { id, name: id, category: '', size: '', version: '', required: false, listed: false, state: { state: 'unknown' }, live: null, error: null };
}

// The live figures a state object carries (downloads only).
function liveOf(state, previous) {
  const kind = stateKind(state);
  if (kind === 'downloading') {
    return {
      progress: fraction(state.progress),
      downloaded: finite(state.downloaded_bytes),
      total: finite(state.total_bytes) || null,
      speedBps: finite(state.speed_bps),
      etaSeconds: previous ? previous.etaSeconds : null,
    };
  }
  if (kind === 'verifying') return { progress: fraction(state.progress), downloaded: null, total: null, speedBps: null, etaSeconds: null };
  return null;
}

// One entry per resource: every description of "rm_get_all_resources" and
// every id of "rm_get_all_states" (a state whose resource the manifest no
// longer lists is shown by its id). Sorted: required first, then by name.
export function mergeResources(infos, states) {
  const byId = new Map();
  for (const info of Array.isArray(infos) ? infos : []) {
    if (!isObject(info) || typeof info.id !== 'string' || info.id === '') continue;
    const e = blank(info.id);
    e.name = typeof info.display_name === 'string' && info.display_name ? info.display_name : info.id;
    e.category = typeof info.category === 'string' ? info.category : '';
    e.size = typeof info.size === 'string' ? info.size : '';
    e.version = typeof info.version === 'string' ? info.version : '';
    e.required = info.required === true;
    e.listed = true;
    if (isObject(info.state)) e.state = info.state;
    byId.set(e.id, e);
  }
  for (const [id, state] of Object.entries(isObject(states) ? states : {})) {
    if (!isObject(state)) continue;
    const e = byId.get(id) || blank(id);
    e.state = state;
    byId.set(id, e);
  }
  for (const e of byId.values()) {
    e.live = liveOf(e.state, null);
    if (stateKind(e.state) === 'error' && !isCancelled(e.state) && typeof e.state.message === 'string') e.error = e.state.message;
  }
  return sortEntries([...byId.values()]);
}

export function sortEntries(list) {
  return list.sort((a, b) => (a.required === b.required ? 0 : a.required ? -1 : 1)
    || a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
}

// The entry after one resource event, or null when the event is not about a
// resource. `entry` may be undefined (a resource first heard of by its event).
export function applyResourceEvent(entry, name, payload) {
  if (!isObject(payload) || typeof payload.resource_id !== 'string' || payload.resource_id === '') return null;
  const e = { ...(entry || blank(payload.resource_id)) };
  switch (name) {
    case RESOURCE_EVENTS.stateChanged: {
      if (!isObject(payload.new_state)) return null;
      e.state = payload.new_state;
      const kind = stateKind(e.state);
      e.live = liveOf(e.state, e.live);
      if (isCancelled(e.state)) e.error = null;
      else if (kind === 'error') e.error = typeof e.state.message === 'string' ? e.state.message : e.error;
      else if (ACTIVE.has(kind) || kind === 'ready') e.error = null;
      return e;
    }
    case RESOURCE_EVENTS.downloadProgress: {
      const progress = fraction(payload.progress);
      if (stateKind(e.state) !== 'downloading') e.state = { state: 'downloading', progress: progress ?? 0 };
      const prev = e.live || {};
      e.live = {
        progress: progress ?? prev.progress ?? null,
        downloaded: prev.downloaded ?? null,
        total: prev.total ?? null,
        speedBps: finite(payload.speed_bps) ?? prev.speedBps ?? null,
        etaSeconds: payload.eta_seconds === null ? null : finite(payload.eta_seconds) ?? prev.etaSeconds ?? null,
      };
      if (e.live.total && e.live.progress !== null) e.live.downloaded = Math.round(e.live.total * e.live.progress);
      e.error = null;
      return e;
    }
    case RESOURCE_EVENTS.verificationProgress: {
      const progress = fraction(payload.progress);
      e.state = { state: 'verifying', progress: progress ?? 0 };
      e.live = { progress, downloaded: null, total: null, speedBps: null, etaSeconds: null };
      return e;
    }
    case RESOURCE_EVENTS.error: {
      if (typeof payload.message !== 'string' || payload.message === '') return null;
      e.error = payload.message;
      return e;
    }
    default:
      return null;
  }
}

// The resources the catalogue marks as needed that are neither installed nor on
// their way: the ids to fetch without asking, in the list's order.
export function missingRequired(infos) {
  return (Array.isArray(infos) ? infos : [])
    .filter((i) => isObject(i) && i.required === true && typeof i.id === 'string' && i.id !== '')
    .filter((i) => !['ready', 'pending', 'downloading', 'verifying'].includes(stateKind(i.state)))
    .map((i) => i.id);
}

// What a player can do with a resource in its state.
export function actionsFor(entry) {
  const kind = shownKind(entry && entry.state);
  if (kind === 'pending' || kind === 'downloading') return ['cancel'];
  if (kind === 'cancelled') return ['download'];
  if (kind === 'verifying') return [];
  if (kind === 'ready') return ['verify'];
  if (kind === 'outdated') return ['update'];
  if (kind === 'error') return ['retry'];
  return ['download'];
}

// 1500 -> "1.5 KB", in powers of 1000 as the units say; what cannot be a size -> "—".
export function formatBytes(n) {
  const v = Number(n);
  if (n === null || n === undefined || n === '' || !Number.isFinite(v) || v < 0) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let x = v;
  while (x >= 1000 && i < units.length - 1) { x /= 1000; i += 1; }
  return `${x >= 100 || i === 0 ? Math.round(x) : x.toFixed(1)} ${units[i]}`;
}

// A remaining time in whole units: {unit: 'seconds'|'minutes'|'hours', count}, or null.
export function remaining(seconds) {
  const s = finite(seconds);
  if (s === null || s < 0) return null;
  if (Math.round(s) < 60) return { unit: 'seconds', count: Math.max(1, Math.round(s)) };
  if (Math.round(s / 60) < 60) return { unit: 'minutes', count: Math.round(s / 60) };
  return { unit: 'hours', count: Math.round(s / 360) / 10 };
}

// Whole percent of a fraction, or null.
export function percent(progress) {
  const f = fraction(progress);
  return f === null ? null : Math.floor(f * 100);
}

// The storage figures with the measured categories, largest first ({word, bytes}).
export function usageRows(stats) {
  const by = isObject(stats) && isObject(stats.by_category) ? stats.by_category : {};
  return Object.entries(by)
    .map(([word, bytes]) => ({ word, bytes: finite(bytes) ?? 0 }))
    .filter((r) => r.bytes > 0)
    .sort((a, b) => b.bytes - a.bytes || a.word.localeCompare(b.word));
}
