// The languages a conversation line names and the sentence of a line no model here translates:
// a line keeps the language its lane was set to when it arrived, in the main window's history and
// in the overlay's list, whatever the pickers say later.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const ui = (p) => new URL(`../../../ui/assets/${p}`, import.meta.url);
const L = await import(ui('core/line_languages.js'));
const { createI18n } = await import(ui('core/i18n.js'));
const { createStore } = await import(ui('lib/store.js'));
const { createHistoryModel } = await import(ui('views/main/history_model.js'));
const { untranslatedText } = await import(ui('views/main/history.js'));
const { createMessageList } = await import(ui('views/overlay/list.js'));
const { lineContent, visibleEntries } = await import(ui('views/overlay/render.js'));
const { languageName } = await import(ui('core/languages.js'));

// The page's own texts, in English.
const i18n = createI18n({
  load: async (lang, ns) => JSON.parse(fs.readFileSync(ui(`locales/${lang}/${ns}.json`), 'utf8')),
  log: null,
});
await i18n.setLanguage('en');
const { t } = i18n;

// The main window's history over a scripted bridge that delivers events at once.
function historyWithSettings(languages) {
  const handlers = new Map();
  const transport = {
    on(event, fn) {
      handlers.set(event, fn);
      return () => handlers.delete(event);
    },
    invoke: async () => null,
  };
  const settings = createStore({ languages });
  const model = createHistoryModel({ transport, log: console, win: null, settings }, { panel: null });
  return { model, settings, fire: (event, payload) => handlers.get(event)(payload) };
}

const result = (id, fields) => ({
  message: {
    id, utteranceId: `u-${id}`, timestamp: 1000, originalText: 'Wo ist die Flagge?', originalLanguage: '', translatedText: '',
    targetLanguage: 'en', isFinal: false, asrFinal: false, source: 'desktop', ...fields,
  },
});
const label = (entry) => {
  const { from, to, same } = L.lineLanguages(entry);
  return same ? from : `${from}>${to}`;
};
const unsupported = { isFinal: true, processingMode: 'unsupported_pair' };

test('a line heard on a lane keeps the language the lane had, after the picker changed, in the main window', () => {
  const h = historyWithSettings({ native: 'en', micLanguage: 'en', desktopLanguage: 'de' });
  h.fire('translation-result', result('a', {}));
  // "Their language" becomes Japanese while the line is still being heard, and again after it ended.
  h.settings.set({ languages: { native: 'en', micLanguage: 'en', desktopLanguage: 'ja' } });
  h.fire('translation-result', result('a', unsupported));
  const [line] = h.model.list.get();
  assert.equal(label(line), 'de>en');
  assert.equal(untranslatedText(line, t), 'Kavrel cannot translate German into English on this computer yet');
  h.settings.set({ languages: { native: 'en', micLanguage: 'en', desktopLanguage: 'auto' } });
  // A line that arrives now is heard with the new setting: "auto", nothing detected.
  h.fire('translation-result', result('b', unsupported));
  const [first, second] = h.model.list.get();
  assert.equal(label(first), 'de>en');
  assert.equal(untranslatedText(first, t), 'Kavrel cannot translate German into English on this computer yet');
  assert.equal(label(second), '>en');
  assert.equal(untranslatedText(second, t), 'Kavrel cannot translate this line into English on this computer yet');
  h.model.dispose();
});

test('the overlay keeps the lane language a line arrived with, and says so of a line it cannot translate', () => {
  let languages = { native: 'de', micLanguage: 'es', desktopLanguage: 'auto' };
  const list = createMessageList({ now: () => 1000, languages: () => languages });
  list.apply('translation-result', result('m', { source: 'microphone', originalText: 'vamos', targetLanguage: 'de' }));
  languages = { ...languages, micLanguage: 'ja' };
  list.apply('translation-result', result('m', { source: 'microphone', originalText: 'vamos ya', targetLanguage: 'de', ...unsupported }));
  const [line] = list.entries();
  assert.equal(line.laneLanguage, 'es');
  assert.deepEqual(lineContent(line, { textDisplayMode: 'both' }).untranslated, { from: 'es', to: 'de' });
  assert.equal(L.untranslatedSentence({ from: 'es', to: 'de' }, t, 'overlay:', (c) => languageName(c)),
    'Kavrel cannot translate Spanish into German on this computer yet');
});

test('which language the sentence names as the source, and when there is none to say', () => {
  const cases = [
    ['detected wins over the lane', { originalLanguage: 'es', laneLanguage: 'fr', targetLanguage: 'de' },
      'Kavrel cannot translate Spanish into German on this computer yet'],
    ['the lane when nothing was detected', { originalLanguage: 'auto', laneLanguage: 'ja', targetLanguage: 'de' },
      'Kavrel cannot translate Japanese into German on this computer yet'],
    ['neither: this line', { originalLanguage: '', laneLanguage: '', targetLanguage: 'de' },
      'Kavrel cannot translate this line into German on this computer yet'],
    ['already in the target language: nothing to say', { originalLanguage: 'de', laneLanguage: '', targetLanguage: 'de' }, ''],
    ['translated after all: nothing to say', { originalLanguage: 'es', targetLanguage: 'de', translatedText: 'Hallo' }, ''],
    ['another failure: nothing to say', { originalLanguage: 'es', targetLanguage: 'de', processingMode: 'local' }, ''],
  ];
  for (const [name, fields, want] of cases) {
    const entry = { originalText: 'hola', translatedText: '', processingMode: 'unsupported_pair', ...fields };
    assert.equal(untranslatedText(entry, t), want, name);
    const overlay = lineContent(entry, { textDisplayMode: 'both' }).untranslated;
    const overlaySentence = overlay ? L.untranslatedSentence(overlay, t, 'overlay:', (c) => languageName(c)) : '';
    assert.equal(overlaySentence, want, `${name} (overlay)`);
  }
});

test('withLaneLanguages stamps only the entries that have no lane language yet', () => {
  const kept = { id: 'old', source: 'desktop', laneLanguage: '' };
  const list = [kept, { id: 'mic', source: 'microphone' }, { id: 'ocr', inputMethod: 'ocr', originalLanguage: 'en' }, { id: 'typed', inputMethod: 'text' }];
  const out = L.withLaneLanguages(list, { micLanguage: 'ko', desktopLanguage: 'fr' });
  assert.deepEqual(out.map((e) => e.laneLanguage), ['', 'ko', '', '']);
  assert.equal(out[0], kept);
  assert.equal(L.withLaneLanguages(out, { micLanguage: 'en', desktopLanguage: 'en' }), out);
});

test('a line whose translation failed says why, in the main window and the overlay, until a translation comes', () => {
  const cases = [
    ['the service failed on it', 'translation_failed', 'Not translated: the translation failed on this line'],
    ['no answer in time', 'timeout', 'Not translated: the translation took too long'],
    ['no service to ask', 'service_unavailable', 'Not translated: no translation service is available right now'],
    ['the translation said a phrase over and over', 'repeated_itself', 'Not translated: the translation repeated itself'],
    ['the translator does not stand behind it', 'not_sure', 'Not sure what was meant: shown as heard, not translated'],
    // The line waits for the service: it promises its translation, it does not say it has none.
    ['waits for the service', 'waiting_for_service', 'The Kavrel cloud service is not answering: translated once it answers'],
    ['a word this page does not know', 'teleported', 'Not translated: the translation failed on this line'],
  ];
  for (const [name, word, want] of cases) {
    const h = historyWithSettings({ native: 'en', micLanguage: 'en', desktopLanguage: 'de' });
    const list = createMessageList({ now: () => 1000, languages: () => ({ native: 'en', desktopLanguage: 'de' }) });
    const failed = result('f', { isFinal: true, asrFinal: true, originalLanguage: 'de', translationError: word });
    h.fire('translation-result', failed);
    list.apply('translation-result', failed);
    const [line] = h.model.list.get();
    assert.equal(untranslatedText(line, t), want, name);
    const shown = lineContent(list.entries()[0], { textDisplayMode: 'both' });
    assert.equal(shown.primary, 'Wo ist die Flagge?', name);
    assert.equal(L.failedSentence(shown.failed, t, 'overlay:'), want, `${name} (overlay)`);
    // The translation that comes later under the same id ends the reason.
    const translated = result('f', { isFinal: true, asrFinal: true, originalLanguage: 'de', translatedText: 'Where is the flag?' });
    h.fire('translation-result', translated);
    list.apply('translation-result', translated);
    assert.equal(untranslatedText(h.model.list.get()[0], t), '', `${name}: translated`);
    assert.equal(lineContent(list.entries()[0], { textDisplayMode: 'both' }).failed, '', `${name}: translated (overlay)`);
    h.model.dispose();
  }
  // Not a failure to tell: on its way, already in its language, or untranslated for its pair (said as such).
  for (const [name, fields] of [
    ['still heard', { isFinal: false, translationError: 'timeout' }],
    ['already in the target language', { isFinal: true, originalLanguage: 'en', translationError: 'timeout' }],
    ['its pair', { isFinal: true, originalLanguage: 'de', translationError: 'unsupported_pair', processingMode: 'unsupported_pair' }],
  ]) {
    assert.equal(L.failedTranslation({ originalText: 'x', translatedText: '', targetLanguage: 'en', ...fields }), '', name);
  }
});

test('speech heard that could not be made out is a line saying so, in the main window and the overlay', () => {
  const want = 'Speech heard, but not clearly enough to show';
  const h = historyWithSettings({ native: 'en', micLanguage: 'en', desktopLanguage: 'de' });
  const list = createMessageList({ now: () => 1000, languages: () => ({ native: 'en', desktopLanguage: 'de' }) });
  const unheard = result('u', { originalText: '', isFinal: true, asrFinal: true, translationError: 'held_back' });
  h.fire('translation-result', unheard);
  list.apply('translation-result', unheard);
  const [line] = h.model.list.get();
  assert.ok(L.heardUnclearly(line));
  assert.equal(L.unheardSentence(t, 'translation:history.'), want);
  assert.equal(untranslatedText(line, t), '', 'no second sentence under it');
  assert.equal(visibleEntries(list.entries(), {}).length, 1, 'the overlay shows it though it has no words');
  const shown = lineContent(list.entries()[0], { textDisplayMode: 'both' });
  assert.ok(shown.unheard);
  assert.equal(L.unheardSentence(t, 'overlay:'), want);
  h.model.dispose();
  // Words held back after they were shown stay as heard and say why they are not translated; a
  // line still being heard is no notice yet.
  for (const [name, fields] of [
    ['its words shown', { originalText: 'Achtung', isFinal: true, translationError: 'held_back' }],
    ['still heard', { originalText: '', isFinal: false, translationError: 'held_back' }],
    ['another reason', { originalText: '', isFinal: true, translationError: 'timeout' }],
  ]) {
    assert.equal(L.heardUnclearly({ translatedText: '', targetLanguage: 'en', ...fields }), false, name);
  }
});

// A line of an utterance that waits for its speech model says what it waits for, in the page's
// own words, in the main window and in the overlay (and so in the OBS view, which draws with the
// overlay's renderer), though it has no words yet; the language named is the one waited for.
test('a line waiting for its speech model says so, in the main window and the overlay', () => {
  const h = historyWithSettings({ native: 'en', micLanguage: 'en', desktopLanguage: 'de' });
  const list = createMessageList({ now: () => 1000, languages: () => ({ native: 'en', desktopLanguage: 'de' }) });
  const waiting = result('w', { originalText: '', originalLanguage: 'de', translatedText: '', isFinal: false,
    translationError: 'waiting_for_model' });
  h.fire('translation-result', waiting);
  list.apply('translation-result', waiting);
  const [line] = h.model.list.get();
  assert.ok(L.waitsForModel(line));
  const name = (code) => languageName(code, 'en');
  assert.equal(L.waitingSentence(line, t, 'translation:history.', name), 'Waiting for the German speech model…');
  assert.equal(L.failedTranslation(line), '', 'a live line is no failed one');
  assert.equal(visibleEntries(list.entries(), {}).length, 1, 'the overlay shows it though it has no words');
  assert.ok(lineContent(list.entries()[0], { textDisplayMode: 'both' }).waiting);
  assert.equal(L.waitingSentence(list.entries()[0], t, 'overlay:', name), 'Waiting for the German speech model…');
  assert.equal(L.waitingSentence({ originalLanguage: 'auto' }, t, 'overlay:', name), 'Waiting for the speech model…');
  h.model.dispose();
  for (const [what, fields] of [
    ['its words came', { originalText: 'Der Gegner', isFinal: false }],
    ['final', { originalText: '', isFinal: true }],
    ['another reason', { originalText: '', isFinal: false, translationError: 'held_back' }],
  ]) {
    assert.equal(L.waitsForModel({ translationError: 'waiting_for_model', ...fields }), false, what);
  }
});
