// How translation results, their corrections and screen-translation batches
// change the main window's history and the overlay's message list. All
// functions are pure: they take a list and return the new list (the same
// list when nothing changed).

import { CLEAR_NON_FINAL_MESSAGES, FINALIZE_CURRENT_MESSAGES, RETRACT_MESSAGES, TRANSLATION_RESULT } from './events.js';
import { WAITING_FOR_MODEL, waitsForModel } from './line_languages.js';

export const OVERLAY_DEFAULT_MAX_MESSAGES = 100;
export const OVERLAY_NON_FINAL_TTL_MS = 30000;
export const OVERLAY_DEFAULT_DURATION_SECS = 10;
export const OVERLAY_EXPIRY_INTERVAL_MS = 5000;
export const HISTORY_ARCHIVE_MAX = 450;

const MESSAGE_KEYS = [
  'id', 'utteranceId', 'timestamp', 'originalText', 'originalLanguage', 'translatedText', 'targetLanguage',
  'isFinal', 'asrFinal', 'source', 'speaker', 'confidence', 'processingMode', 'domainUsed', 'segments',
  'translatedChars', 'committedPrefixChars', 'translationError',
];

const isUpgrade = (m) => typeof m.processingMode === 'string' && m.processingMode.endsWith('+upgrade');

function messageOf(payload) {
  const m = payload && payload.message;
  return m && typeof m === 'object' && m.id !== undefined && m.id !== null ? m : null;
}

function pickMessage(m) {
  const out = {};
  for (const k of MESSAGE_KEYS) if (m[k] !== undefined) out[k] = m[k];
  return out;
}

// The fields an update takes from the message (rule: an empty translation
// keeps the earlier one, unless the message says why it has none: then the
// earlier one was a preview of other words; a missing mode or domain keeps
// the earlier one).
function mergedFields(entry, m) {
  const failed = typeof m.translationError === 'string' && m.translationError !== '';
  const out = {
    originalText: m.originalText,
    translatedText: m.translatedText ? m.translatedText : failed ? '' : entry.translatedText,
    isFinal: !!m.isFinal,
    asrFinal: !!m.asrFinal,
    originalLanguage: m.originalLanguage,
    targetLanguage: m.targetLanguage,
    confidence: m.confidence,
    segments: m.segments,
  };
  out.processingMode = m.processingMode !== undefined && m.processingMode !== null ? m.processingMode : entry.processingMode;
  out.domainUsed = m.domainUsed !== undefined && m.domainUsed !== null ? m.domainUsed : entry.domainUsed;
  // Why the line stands untranslated goes with the result that says so; a translation ends it, and
  // so do the words of a line that waited for its speech model.
  out.translationError = typeof m.translationError === 'string' ? m.translationError
    : out.translatedText || entry.translationError === WAITING_FOR_MODEL ? undefined : entry.translationError;
  return out;
}

// What a "translation-result" does to a list: 'update' an existing entry,
// 'add' a new one, or 'skip' (an upgrade of an entry the list no longer has).
export function translationPlacement(list, payload) {
  const m = messageOf(payload);
  if (!m) return 'skip';
  if (list.some((e) => e.id === m.id)) return 'update';
  return isUpgrade(m) ? 'skip' : 'add';
}

// The utterance to report as rendered after this result is placed, or null.
export function renderedUtteranceId(list, payload) {
  const m = messageOf(payload);
  if (!m || !m.isFinal || !m.utteranceId) return null;
  return translationPlacement(list, payload) === 'skip' ? null : m.utteranceId;
}

function matchesRetraction(entry, target) {
  return entry.id === target || (typeof entry.id === 'string' && entry.id.startsWith(`${target}-seg-`)) || entry.utteranceId === target;
}

function retract(list, payload) {
  const target = payload && payload.message_id;
  // Without an identifier nothing is named; an empty one must not match the
  // entries that have no utterance identifier.
  if (typeof target !== 'string' || target === '') return list;
  const next = list.filter((e) => !matchesRetraction(e, target));
  return next.length === list.length ? list : next;
}

// The message a "finalize-current-messages" closes because the confidence gate held back its
// final, or null: its lines still open stay as heard and say why they are not translated. A
// translation such a line shows is a preview of earlier words (a final's own translation would have
// closed it), so it goes: it never stands for the words held back.
export const HELD_BACK = 'held_back';
const heldBackFields = { translatedText: '', translationError: HELD_BACK };
function heldBackMessage(payload) {
  const id = payload && payload.held_back === true ? payload.message_id : null;
  return typeof id === 'string' && id !== '' ? id : null;
}
const inHeldBack = (entry, id) => id !== null && (entry.utteranceId === id || matchesRetraction(entry, id));

// ---------------------------------------------------------------- main history

export function historyEntryFromMessage(m) {
  return {
    ...pickMessage(m),
    isFinal: !!m.isFinal,
    asrFinal: !!m.asrFinal,
    status: m.isFinal ? 'complete' : 'streaming',
    inputMethod: 'asr',
  };
}

export function historyApply(list, event, payload) {
  switch (event) {
    case TRANSLATION_RESULT: {
      const m = messageOf(payload);
      const where = translationPlacement(list, payload);
      if (where === 'skip') return list;
      if (where === 'add') return [...list, historyEntryFromMessage(m)];
      return list.map((e) =>
        e.id === m.id ? { ...e, ...mergedFields(e, m), status: m.isFinal ? 'complete' : 'streaming' } : e,
      );
    }
    case FINALIZE_CURRENT_MESSAGES: {
      const held = heldBackMessage(payload);
      if (!list.some((e) => e.status === 'streaming')) return list;
      // A line that waited for its speech model and ends without words had nothing heard to show.
      return list.filter((e) => e.status !== 'streaming' || !waitsForModel(e) || inHeldBack(e, held)).map((e) => {
        if (e.status !== 'streaming') return e;
        if (inHeldBack(e, held)) return { ...e, ...heldBackFields, status: 'complete', isFinal: true };
        return { ...e, status: 'complete' };
      });
    }
    case CLEAR_NON_FINAL_MESSAGES: {
      const next = list.filter(
        (e) => !(e.inputMethod === 'asr' && (e.status === 'streaming' || e.status === 'pending') && !e.asrFinal),
      );
      return next.length === list.length ? list : next;
    }
    case RETRACT_MESSAGES:
      return retract(list, payload);
    default:
      return list;
  }
}

// Keeps at most `maxItems` entries; completed entries that did not come from
// screen translation and fall out move to the archive (at most 450, oldest
// dropped first).
export function historyCap(list, archive, maxItems) {
  const max = Number.isFinite(maxItems) && maxItems >= 0 ? Math.floor(maxItems) : list.length;
  if (list.length <= max) return { list, archive };
  const dropped = list.slice(0, list.length - max);
  const moved = dropped.filter((e) => e.status === 'complete' && e.inputMethod !== 'ocr');
  const nextArchive = [...archive, ...moved];
  return {
    list: list.slice(list.length - max),
    archive: nextArchive.length > HISTORY_ARCHIVE_MAX ? nextArchive.slice(nextArchive.length - HISTORY_ARCHIVE_MAX) : nextArchive,
  };
}

// ---------------------------------------------------------------- overlay list

function overlayCap(list, { maxMessages, interacting }) {
  const base = Number.isFinite(maxMessages) && maxMessages > 0 ? Math.floor(maxMessages) : OVERLAY_DEFAULT_MAX_MESSAGES;
  const cap = interacting ? base * 2 : base;
  return list.length > cap ? list.slice(list.length - cap) : list;
}

const stampOf = (m, now) => (Number.isFinite(m.timestamp) ? m.timestamp : now);

export function overlayApply(list, event, payload, opts = {}) {
  const now = opts.now ?? 0;
  switch (event) {
    case TRANSLATION_RESULT: {
      const m = messageOf(payload);
      const where = translationPlacement(list, payload);
      if (where === 'skip') return list;
      if (where === 'add') {
        const entry = { ...pickMessage(m), isFinal: !!m.isFinal, asrFinal: !!m.asrFinal, timestamp: stampOf(m, now) };
        return overlayCap([...list, entry], opts);
      }
      return list.map((e) => {
        if (e.id !== m.id) return e;
        const keepStamp = e.isFinal && !!e.translatedText;
        const timestamp = keepStamp ? e.timestamp : stampOf(m, now);
        const fields = mergedFields(e, m);
        const textsSame = fields.originalText === e.originalText && fields.translatedText === e.translatedText;
        if (textsSame && !m.isFinal) {
          return { ...e, timestamp, segments: m.segments, asrFinal: !!m.asrFinal };
        }
        return { ...e, ...fields, timestamp };
      });
    }
    case FINALIZE_CURRENT_MESSAGES: {
      const held = heldBackMessage(payload);
      if (list.every((e) => e.isFinal)) return list;
      return list.filter((e) => e.isFinal || !waitsForModel(e) || inHeldBack(e, held)).map((e) => {
        if (e.isFinal) return e;
        const said = inHeldBack(e, held) ? heldBackFields : {};
        return { ...e, ...said, isFinal: true, timestamp: now };
      });
    }
    case CLEAR_NON_FINAL_MESSAGES: {
      const next = list.filter((e) => e.isFinal || e.asrFinal);
      return next.length === list.length ? list : next;
    }
    case RETRACT_MESSAGES:
      return retract(list, payload);
    default:
      return list;
  }
}

// Removes the expired messages. Messages are grouped by utterance (or id); a
// group with a non-final message lasts 30 s after its newest timestamp, a
// group of final messages `messageDurationSecs` (10 s when unset). Nothing
// expires while the user interacts with the overlay.
export function overlayExpire(list, { now, messageDurationSecs, interacting = false } = {}) {
  if (interacting || list.length === 0) return list;
  const secs = Number.isFinite(messageDurationSecs) && messageDurationSecs > 0 ? messageDurationSecs : OVERLAY_DEFAULT_DURATION_SECS;
  const groups = new Map();
  for (const e of list) {
    const key = e.utteranceId || e.id;
    const g = groups.get(key) || { newest: -Infinity, open: false };
    g.newest = Math.max(g.newest, Number.isFinite(e.timestamp) ? e.timestamp : -Infinity);
    if (!e.isFinal) g.open = true;
    groups.set(key, g);
  }
  const expired = new Set();
  for (const [key, g] of groups) {
    const ttl = g.open ? OVERLAY_NON_FINAL_TTL_MS : secs * 1000;
    if (now - g.newest >= ttl) expired.add(key);
  }
  if (expired.size === 0) return list;
  return list.filter((e) => !expired.has(e.utteranceId || e.id));
}

// ---------------------------------------------------------- screen translation

const OCR_PREFIX = 'auto-ocr:';
const OCR_NOTES = { offline: 'offline', not_configured: 'notConfigured', failed: 'failed', quota_exceeded: 'quotaExceeded' };

export function ocrEntryId(sessionId, batchId) {
  return `${OCR_PREFIX}${sessionId}:${batchId}`;
}

// The list entry for one batch of a screen-translation snapshot, or null when
// the batch has no recognised text.
export function ocrBatchToEntry(sessionId, batch) {
  const r = batch && batch.result;
  if (!r || typeof r.ocrText !== 'string' || r.ocrText.trim() === '') return null;
  const entry = {
    id: ocrEntryId(sessionId, batch.id),
    timestamp: batch.timestamp,
    originalText: r.ocrText,
    originalLanguage: r.detectedLanguage,
    translatedText: r.translatedText || '',
    targetLanguage: r.targetLanguage,
    isFinal: true,
    asrFinal: true,
    status: 'complete',
    inputMethod: 'ocr',
    tag: 'screen-ocr',
  };
  if (r.speaker) entry.speaker = r.speaker;
  const note = OCR_NOTES[r.translationStatus];
  if (note) entry.note = note;
  // A translation refused for repeating itself, or not stood behind: the line read, saying why,
  // as a spoken one.
  if (r.translationStatus === 'repeated_itself' || r.translationStatus === 'not_sure') {
    entry.translatedText = '';
    entry.translationError = r.translationStatus;
  }
  return entry;
}

const sameOcrEntry = (a, b) =>
  a.originalText === b.originalText &&
  a.translatedText === b.translatedText &&
  a.note === b.note &&
  a.translationError === b.translationError &&
  a.speaker === b.speaker &&
  a.originalLanguage === b.originalLanguage &&
  a.targetLanguage === b.targetLanguage;

export function isOcrEntry(entry) {
  return typeof entry.id === 'string' && entry.id.startsWith(OCR_PREFIX);
}

// The session a list entry of screen translation belongs to.
export function ocrSessionOf(entry) {
  if (!isOcrEntry(entry)) return null;
  const rest = entry.id.slice(OCR_PREFIX.length);
  const colon = rest.lastIndexOf(':');
  return colon < 0 ? rest : rest.slice(0, colon);
}

// Applies one "auto-ocr-update" snapshot: only while a session runs with its
// output to the application. Withdrawn batches remove their entry; an entry
// is rewritten only when what it shows changed.
export function ocrApplySnapshot(list, snapshot) {
  if (!snapshot || !snapshot.running || !snapshot.sessionId) return list;
  if (!snapshot.config || snapshot.config.output !== 'app') return list;
  const batches = Array.isArray(snapshot.batches) ? snapshot.batches : [];
  let next = list;
  for (const batch of batches) {
    if (!batch || batch.id === undefined || batch.id === null) continue;
    const id = ocrEntryId(snapshot.sessionId, batch.id);
    const at = next.findIndex((e) => e.id === id);
    if (batch.result && batch.result.translationStatus === 'withdrawn') {
      if (at >= 0) next = next.filter((_, i) => i !== at);
      continue;
    }
    const entry = ocrBatchToEntry(snapshot.sessionId, batch);
    if (!entry) continue;
    if (at < 0) next = [...next, entry];
    else if (!sameOcrEntry(next[at], entry)) next = next.map((e, i) => (i === at ? { ...e, ...entry } : e));
  }
  return next;
}

// Drops the screen-translation entries of every session but `keepSessionId`
// (all of them when it is null): used when the screen session ends or changes.
export function ocrDropOtherSessions(list, keepSessionId) {
  const next = list.filter((e) => !isOcrEntry(e) || (keepSessionId && ocrSessionOf(e) === keepSessionId));
  return next.length === list.length ? list : next;
}
