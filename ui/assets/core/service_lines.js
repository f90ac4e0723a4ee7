// What the latest translated line of each language pair said of the cloud service, in one window:
// the sessions' final lines ("translation-result") and the typed lines, which the page that sent
// them notes here. The pickers' notes read it over the application's answer, so that a note never
// promises the service while this computer translates the lines because the service does not
// answer, and takes the service's word back once it translates a line again.

import { TRANSLATION_RESULT } from './events.js';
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

  if (typeof transport?.on === 'function') {
    transport.on(TRANSLATION_RESULT, (payload) => {
      const m = payload?.message;
      if (m && typeof m === 'object' && m.isFinal) note(m.originalLanguage, m.targetLanguage, m);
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
