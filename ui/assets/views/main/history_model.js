// The main window's history: follows the translation events and the screen
// translation snapshots, keeps the panel's cap, and reports final results as
// rendered on the next display frame. Each entry keeps the language its lane
// was set to when it arrived, so that what it names never follows a later change.

import { createStore } from '../../lib/store.js';
import { historyApply, historyCap, renderedUtteranceId, ocrApplySnapshot } from '../../core/messages.js';
import { withLaneLanguages } from '../../core/line_languages.js';
import { errorText } from './session.js';
import {
  AUTO_OCR_UPDATE,
  CLEAR_NON_FINAL_MESSAGES,
  FINALIZE_CURRENT_MESSAGES,
  RETRACT_MESSAGES,
  TRANSLATION_RESULT,
} from '../../core/events.js';

const withoutKey = (o, key) => {
  const { [key]: _gone, ...rest } = o;
  return rest;
};

const HISTORY_EVENTS = [TRANSLATION_RESULT, FINALIZE_CURRENT_MESSAGES, CLEAR_NON_FINAL_MESSAGES, RETRACT_MESSAGES];

// createHistoryModel(ctx, { panel }) → { list, archive, addText(entry), stats(), dispose() }
export function createHistoryModel(ctx, { panel }) {
  const { transport, log, win } = ctx;
  const list = createStore([]);
  const archive = createStore([]);
  const stats = { completed: 0, screenMessages: 0 };
  const offs = [];
  let textSeq = 0;

  function maxItems() {
    const n = ((panel && panel.get()) || {}).config?.maxHistoryItems;
    return Number.isFinite(n) && n > 0 ? n : 50;
  }

  const languages = () => (ctx.settings?.get?.() || {}).languages;

  function commit(next) {
    if (next === list.get()) return;
    const capped = historyCap(withLaneLanguages(next, languages()), archive.get(), maxItems());
    archive.set(capped.archive);
    list.set(capped.list);
  }

  function nextFrame(fn) {
    if (win && typeof win.requestAnimationFrame === 'function') win.requestAnimationFrame(() => fn());
    else setTimeout(fn, 16);
  }

  function markRendered(utteranceId) {
    nextFrame(() => {
      transport.invoke('telemetry_mark_rendered', { utteranceId }).catch(() => {});
    });
  }

  for (const event of HISTORY_EVENTS) {
    offs.push(
      transport.on(event, (payload) => {
        const before = list.get();
        const rendered = event === TRANSLATION_RESULT ? renderedUtteranceId(before, payload) : null;
        if (event === TRANSLATION_RESULT) {
          const m = payload && payload.message;
          const prev = m ? before.find((e) => e.id === m.id) : null;
          if (m && m.isFinal && (!prev || !prev.isFinal)) stats.completed += 1;
        }
        commit(historyApply(before, event, payload));
        // The list now shows it; report it once the frame is painted.
        if (rendered) markRendered(rendered);
      }),
    );
  }

  // Screen translation: the shared snapshot mirror keeps the newest version.
  function applySnapshot(snapshot) {
    if (!snapshot) return;
    const before = list.get();
    const next = ocrApplySnapshot(before, snapshot);
    if (next !== before) {
      const known = new Set(before.map((e) => e.id));
      stats.screenMessages += next.filter((e) => !known.has(e.id)).length;
      commit(next);
    }
  }
  if (ctx.shared && ctx.shared.ocr) {
    applySnapshot(ctx.shared.ocr.get());
    offs.push(ctx.shared.ocr.subscribe(applySnapshot));
  } else {
    offs.push(transport.on(AUTO_OCR_UPDATE, applySnapshot));
  }

  return {
    list,
    archive,
    // A typed text (or, with inputMethod 'ocr', text read from the screen) and its translation; with
    // `pending`, a typed line whose translation is still on its way (settleText gives it). Its id.
    addText({ originalText, translatedText, originalLanguage, targetLanguage, inputMethod = 'text', processingMode, pending = false }) {
      textSeq += 1;
      const id = `text:${Date.now()}:${textSeq}`;
      commit([
        ...list.get(),
        {
          id,
          timestamp: Date.now(),
          originalText,
          translatedText,
          originalLanguage,
          targetLanguage,
          isFinal: !pending,
          asrFinal: true,
          status: pending ? 'pending' : 'complete',
          inputMethod,
          ...(processingMode ? { processingMode } : {}),
        },
      ]);
      return id;
    },
    // The typed line `id` as its translation came back: its translation (or why it has none) and
    // the languages the translator read it in; a line no longer in the list is left alone. A
    // translation that comes after the line said why it had none takes that back.
    settleText(id, { translatedText = '', originalLanguage, targetLanguage, processingMode, translationError }) {
      const before = list.get();
      if (!before.some((e) => e.id === id)) return;
      commit(before.map((e) => (e.id !== id ? e : {
        ...(translatedText ? withoutKey(e, 'translationError') : e),
        translatedText,
        ...(originalLanguage ? { originalLanguage } : {}),
        ...(targetLanguage ? { targetLanguage } : {}),
        ...(processingMode ? { processingMode } : {}),
        ...(translationError ? { translationError } : {}),
        isFinal: true,
        status: 'complete',
      })));
    },
    // Counters for the session-feedback prompt; reset when a session starts.
    stats: () => ({ ...stats }),
    resetStats() {
      stats.completed = 0;
      stats.screenMessages = 0;
    },
    dispose() {
      for (const off of offs) {
        try {
          off();
        } catch (err) {
          log.warn('[history] cleanup failed:', errorText(err));
        }
      }
    },
  };
}
