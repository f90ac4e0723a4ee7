// The conversation list of the translation page. Entries are rendered keyed by
// id and updated in place, so streaming lines do not flicker; every outside text
// goes in as text.

import { h, svg, clear } from '../../lib/dom.js';
import { languageName } from '../../core/languages.js';
import { knownLanguage, lineLanguages, sourceKind } from '../../core/line_languages.js';

const NOTE_KEYS = {
  offline: 'offline',
  notConfigured: 'notConfigured',
  failed: 'failed',
  quotaExceeded: 'quotaExceeded',
};

function isStreaming(entry) {
  return entry.status === 'streaming' || entry.status === 'pending';
}

function timeText(ts) {
  const n = typeof ts === 'number' ? ts : Date.parse(ts);
  if (!Number.isFinite(n)) return '';
  const d = new Date(n);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

// The processing mode of a final that no model here translates (its pair has none).
export const UNSUPPORTED_PAIR_MODE = 'unsupported_pair';

// Whether a translation error says that no model here translates the pair: the
// on-device model's refusal or the service's.
export function namesUnsupportedPair(errorText) {
  return /Unsupported language: |UNSUPPORTED_LANGUAGE_PAIR/.test(String(errorText ?? ''));
}

// The sentence that stands in place of the translation of such an entry.
export function untranslatedText(entry, t) {
  if (entry.translatedText || entry.processingMode !== UNSUPPORTED_PAIR_MODE) return '';
  const language = languageName(entry.targetLanguage) || String(entry.targetLanguage || '');
  return t('translation:history.untranslated', {
    language,
    defaultValue: 'Kavrel cannot translate into {{language}} on this computer yet',
  });
}

function langTag(code) {
  return code ? String(code).toUpperCase() : '';
}

function renderEntry(entry, t, showOriginal, laneLanguage) {
  const kind = sourceKind(entry);
  const streaming = isStreaming(entry);
  const original = entry.originalText || '';
  const { from, to, same } = lineLanguages(entry, laneLanguage);
  // A line in the language it would be translated into is shown once, as it was said or read.
  const translated = same && original ? original : entry.translatedText || '';
  const note = entry.note && NOTE_KEYS[entry.note] ? t(`translation:history.notes.${NOTE_KEYS[entry.note]}`) : '';
  // A line already in the language it would go into needs no translation: that no model here
  // translates into its own language is nothing to tell the player.
  const untranslated = streaming || same ? '' : untranslatedText(entry, t);
  const who = entry.speaker ? String(entry.speaker) : t(`translation:history.source.${kind}`);
  const langs = same ? langTag(from) : [langTag(from), langTag(to)].filter(Boolean).join(' → ');

  return h(
    'li',
    {
      class: ['history-entry', `from-${kind}`, streaming && 'is-streaming'],
      dataset: { id: entry.id, status: entry.status || '' },
    },
    h(
      'div',
      { class: 'history-meta' },
      h('span', { class: ['source-badge', `source-${kind}`] }, t(`translation:history.source.${kind}`)),
      entry.speaker ? h('span', { class: 'speaker' }, who) : null,
      langs ? h('span', { class: 'langs' }, langs) : null,
      streaming
        ? h('span', { class: 'live-pill', attrs: { 'aria-label': t('translation:history.streaming') } },
            h('span', { class: 'live-dot' }), t('translation:history.streaming'))
        : null,
      note ? h('span', { class: 'note-pill' }, note) : null,
      h('span', { class: 'time' }, timeText(entry.timestamp)),
    ),
    translated
      ? h('p', { class: 'translated', attrs: { dir: 'auto' } }, translated)
      : h('p', { class: ['translated', 'placeholder', untranslated && 'is-untranslated'], attrs: { dir: untranslated ? 'auto' : null } },
        streaming ? t('translation:history.noTranslation') : original),
    untranslated ? h('p', { class: 'untranslated-note', attrs: { role: 'note' } }, untranslated) : null,
    showOriginal && original && translated && !same ? h('p', { class: 'original', attrs: { dir: 'auto' } }, original) : null,
  );
}

function entryKey(entry) {
  return JSON.stringify([
    entry.originalText, entry.translatedText, entry.status, entry.note, entry.speaker, entry.processingMode,
    entry.originalLanguage, entry.targetLanguage, entry.source, entry.inputMethod, entry.timestamp,
  ]);
}

// mountHistory(el, { t, showOriginal(), autoScroll(), laneLanguage(kind) }) → { render(list), element }
//   laneLanguage: the language the lane of a 'microphone' or 'desktop' line is set to.
export function mountHistory(container, { t, showOriginal = () => true, autoScroll = () => true, laneLanguage = () => '' }) {
  const list = h('ol', { class: 'history-list', attrs: { 'aria-live': 'polite', 'aria-relevant': 'additions' } });
  const empty = h(
    'div',
    { class: 'empty-state' },
    h('div', { class: 'empty-icon', attrs: { 'aria-hidden': 'true' } },
      svg('svg', { attrs: { viewBox: '0 0 24 24' } },
        svg('path', { attrs: { d: 'M4 5h11a2 2 0 0 1 2 2v6a2 2 0 0 1-2 2H9l-4 3v-3H4a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2zM19 9h1a2 2 0 0 1 2 2v5a2 2 0 0 1-2 2h-1v3l-4-3h-3' } }))),
    h('p', { class: 'empty-title' }, t('translation:history.empty')),
    h('p', { class: 'empty-hint' }, t('translation:history.emptyHint')),
  );
  const scroller = h('div', { class: 'history-scroll' }, list, empty);
  container.appendChild(scroller);

  // Whether the list follows its newest line: until the player scrolls up, and again once they
  // scroll back to the end. Taken from the scrolling, not measured at each change: a card shown
  // above the conversation makes it shorter without a scroll, which would leave the newest line
  // out of sight and the list no longer following.
  let following = true;
  const atEnd = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 48;
  const toEnd = () => { scroller.scrollTop = scroller.scrollHeight; };
  scroller.addEventListener('scroll', () => { following = atEnd(); });
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => { if (following && autoScroll()) toEnd(); }).observe(scroller);
  }

  const rendered = new Map(); // id -> { el, key }

  function render(entries) {
    const items = Array.isArray(entries) ? entries.filter((e) => e && e.id != null) : [];
    const keep = new Set();
    const original = showOriginal();
    let prev = null;
    for (const entry of items) {
      const id = String(entry.id);
      keep.add(id);
      const key = entryKey(entry) + (original ? '1' : '0') + knownLanguage(laneLanguage(sourceKind(entry)));
      let slot = rendered.get(id);
      if (!slot || slot.key !== key) {
        const el = renderEntry(entry, t, original, laneLanguage);
        if (slot) slot.el.replaceWith(el);
        slot = { el, key };
        rendered.set(id, slot);
      }
      const want = prev ? prev.nextSibling : list.firstChild;
      if (want !== slot.el) list.insertBefore(slot.el, want);
      prev = slot.el;
    }
    for (const [id, slot] of rendered) {
      if (!keep.has(id)) {
        slot.el.remove();
        rendered.delete(id);
      }
    }
    // The page's empty-state style sets its own display, so hide it by style.
    empty.style.display = items.length > 0 ? 'none' : '';
    list.style.display = items.length === 0 ? 'none' : '';
    if (items.length <= 1) following = true;
    if (autoScroll() && following) toEnd();
  }

  return {
    element: scroller,
    render,
    reset() {
      clear(list);
      rendered.clear();
      render([]);
    },
  };
}
