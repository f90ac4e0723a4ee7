// What the latest translated line of each language pair said of the cloud service, in one window:
// the sessions' final lines ("translation-result") and the typed lines, which the page that sent
// them notes here. The pickers' notes read it over the application's answer, so that a note never
// promises the service while this computer translates the lines because the service does not
// answer, and takes the service's word back once it translates a line again, or once the engine
// says that the service answers again ("mt-service-health"), with no line needed.

import { MT_SERVICE_HEALTH, TRANSLATION_RESULT } from './events.js';
import { pairKey, serviceWord } from './translation_pairs.js';

// createServiceLines(transport) → { note(source, target, line), notAnswering(key), subscribe(fn) }
//   note(): what `line` says of the service for the pair (serviceWord); true when that changed the
//   pair's word. subscribe(fn): fn() after each change; returns the unsubscribe.
export function createServiceLines(transport) {
  const words = new Map(); // pairKey → 'not_answering' | 'answering'
  const listeners = new Set();

  function note(source, target, line) {
    const word = serviceWord(line);
    if (!word) return false;
    const key = pairKey(source, target);
    if (words.get(key) === word) return false;
    words.set(key, word);
    for (const fn of [...listeners]) fn();
    return true;
  }

  // The service answers again: no pair's latest line speaks for it any more.
  function answering() {
    let changed = false;
    for (const [key, word] of words) {
      if (word !== 'not_answering') continue;
      words.delete(key);
      changed = true;
    }
    if (changed) for (const fn of [...listeners]) fn();
  }

  if (typeof transport?.on === 'function') {
    transport.on(TRANSLATION_RESULT, (payload) => {
      const m = payload?.message;
      if (m && typeof m === 'object' && m.isFinal) note(m.originalLanguage, m.targetLanguage, m);
    });
    transport.on(MT_SERVICE_HEALTH, (payload) => {
      if (payload?.answering === true) answering();
    });
  }

  return {
    note,
    notAnswering: (key) => words.get(key) === 'not_answering',
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}

// The window's one record, made with its first reader: every note and page of the window shares it.
const byTransport = new WeakMap();
export function serviceLinesOf(ctx) {
  const transport = ctx?.transport;
  if (!transport || typeof transport !== 'object') return createServiceLines(null);
  let lines = byTransport.get(transport);
  if (!lines) {
    lines = createServiceLines(transport);
    byTransport.set(transport, lines);
  }
  return lines;
}
