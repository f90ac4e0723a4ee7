// The conversation list of the translation page. Entries are rendered keyed by
// id and updated in place, so streaming lines do not flicker; every outside text
// goes in as text.

import { h, svg, clear } from '../../lib/dom.js';
import { languageName } from '../../core/languages.js';
import {
  failedSentence, failedTranslation, heardUnclearly, unsureTranslation, lineLanguages, sourceKind, untranslatedPair, untranslatedSentence,
  unheardSentence, UNSUPPORTED_PAIR_MODE, waitingSentence, waitsForModel,
} from '../../core/line_languages.js';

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

export { UNSUPPORTED_PAIR_MODE };

// Whether a translation error says that no model here translates the pair: the
// on-device model's refusal or the service's.
export function namesUnsupportedPair(errorText) {
  return /Unsupported language: |UNSUPPORTED_LANGUAGE_PAIR/.test(String(errorText ?? ''));
}

// The sentence that stands in place of the translation of such an entry: it names the language
// the line was heard or read in and the one no model here translates it into.
// A line whose translation failed says why instead.
export function untranslatedText(entry, t) {
  const pair = untranslatedPair(entry);
  if (pair) return untranslatedSentence(pair, t, 'translation:history.', (code) => languageName(code));
  const failed = failedTranslation(entry);
  return failed ? failedSentence(failed, t, 'translation:history.') : '';
}

// A language as a line names it: its name in the interface language, the code where none is known.
function langTag(code, locale) {
  return code ? languageName(String(code), locale) || String(code) : '';
}

function renderEntry(entry, t, showOriginal, locale) {
  const kind = sourceKind(entry);
  const streaming = isStreaming(entry);
  const original = entry.originalText || '';
  const { from, to, same } = lineLanguages(entry);
  // A line in the language it would be translated into is shown once, as it was said or read.
  const translated = same && original ? original : entry.translatedText || '';
  // Speech heard that could not be made out: the line says so in place of its words.
  const unheard = !streaming && heardUnclearly(entry);
  // An utterance that ended while its speech model is still loading: the line says what it waits for.
  const waiting = streaming && waitsForModel(entry);
  const note = entry.note && NOTE_KEYS[entry.note] ? t(`translation:history.notes.${NOTE_KEYS[entry.note]}`) : '';
  // A line already in the language it would go into needs no translation: that no model here
  // translates into its own language is nothing to tell the player (untranslatedText knows).
  const untranslated = streaming ? '' : untranslatedText(entry, t);
  const who = entry.speaker ? String(entry.speaker) : t(`translation:history.source.${kind}`);
  const langs = same ? langTag(from, locale) : [langTag(from, locale), langTag(to, locale)].filter(Boolean).join(' → ');
  // A typed line waits for its translation; a heard one is live while the speech goes on.
  const livePill = kind === 'text' ? t('translation:history.translating') : t('translation:history.streaming');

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
        ? h('span', { class: 'live-pill', attrs: { 'aria-label': livePill } }, h('span', { class: 'live-dot' }), livePill)
        : null,
      note ? h('span', { class: 'note-pill' }, note) : null,
      h('span', { class: 'time' }, timeText(entry.timestamp)),
    ),
    unheard
      ? h('p', { class: ['translated', 'placeholder', 'is-unheard'], attrs: { role: 'note' } }, unheardSentence(t, 'translation:history.'))
      : waiting
      ? h('p', { class: ['translated', 'placeholder', 'is-waiting-model'], attrs: { role: 'status' } },
        waitingSentence(entry, t, 'translation:history.', (code) => languageName(code, locale)))
      : translated
      ? h('p', { class: 'translated', attrs: { dir: 'auto' } }, translated)
      // While its translation is on its way, a line shows the words heard so far (or typed), and says
      // that their translation follows.
      : h('p', { class: ['translated', 'placeholder', untranslated && 'is-untranslated', streaming && original && 'is-heard',
        !streaming && unsureTranslation(entry) && 'is-unsure'],
        attrs: { dir: untranslated || original ? 'auto' : null } },
        streaming && !original ? t('translation:history.noTranslation') : original),
    streaming && !translated && original
      ? h('p', { class: 'waiting-note' }, t('translation:history.noTranslation'))
      : null,
    untranslated ? h('p', { class: 'untranslated-note', attrs: { role: 'note' } }, untranslated) : null,
    showOriginal && original && translated && !same ? h('p', { class: 'original', attrs: { dir: 'auto' } }, original) : null,
  );
}

function entryKey(entry) {
  return JSON.stringify([
    entry.originalText, entry.translatedText, entry.status, entry.note, entry.speaker, entry.processingMode,
    entry.originalLanguage, entry.targetLanguage, entry.laneLanguage, entry.source, entry.inputMethod, entry.timestamp,
    entry.translationError,
  ]);
}

// mountHistory(el, { t, showOriginal(), autoScroll(), locale() }) → { render(list), element }
// (`locale()`: the interface language the lines name languages in)
// A line names the languages it was heard and translated with, its lane's as the entry keeps it
// (withLaneLanguages): a picker changed later does not change a line shown.
export function mountHistory(container, { t, showOriginal = () => true, autoScroll = () => true, locale = () => undefined }) {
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
  // Lines came while the player reads further up: a cue at the foot of the conversation, which
  // takes them to the newest line.
  const cue = h('button', {
    class: 'btn btn-sm btn-primary history-new-lines',
    type: 'button',
    hidden: true,
    on: { click: () => { following = true; toEnd(); showCue(false); } },
  }, t('translation:history.newLines'));
  container.appendChild(scroller);
  container.appendChild(cue);

  // Whether the list follows its newest line: until the player scrolls up, and again once they
  // scroll back to the end. Only a scroll towards the top stops it: whatever grows or appears
  // above the conversation (a card, a longer note under the pickers) makes it shorter without
  // a scroll of the player's, and the list goes on following, even when a scroll event it caused
  // itself is only handled once the list is shorter.
  let following = true;
  let lastTop = 0;
  const atEnd = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 48;
  const toEnd = () => { scroller.scrollTop = scroller.scrollHeight; lastTop = scroller.scrollTop; };
  const showCue = (on) => { cue.hidden = !on; };
  scroller.addEventListener('scroll', () => {
    const top = scroller.scrollTop;
    if (atEnd()) following = true;
    else if (top < lastTop - 1) following = false;
    lastTop = top;
    if (following) showCue(false);
  });
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => { if (following && autoScroll()) toEnd(); }).observe(scroller);
  }

  const rendered = new Map(); // id -> { el, key }
  let lastNewest = null; // the id of the newest line rendered

  function render(entries) {
    const items = Array.isArray(entries) ? entries.filter((e) => e && e.id != null) : [];
    const keep = new Set();
    const original = showOriginal();
    const lang = locale();
    let prev = null;
    for (const entry of items) {
      const id = String(entry.id);
      keep.add(id);
      const key = entryKey(entry) + (original ? '1' : '0') + (lang || '');
      let slot = rendered.get(id);
      if (!slot || slot.key !== key) {
        const el = renderEntry(entry, t, original, lang);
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
    const newest = items.length > 0 ? String(items[items.length - 1].id) : null;
    const grew = newest !== null && newest !== lastNewest;
    lastNewest = newest;
    if (autoScroll() && following) toEnd();
    else if (grew && !atEnd()) showCue(true);
    if (items.length === 0) showCue(false);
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
