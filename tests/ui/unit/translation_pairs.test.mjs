// The pairs the language pickers make and the note's lines from the application's answer to
// "translation_pairs".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const ui = (p) => new URL(`../../../ui/assets/${p}`, import.meta.url);
const P = await import(ui('core/translation_pairs.js'));
const { createI18n } = await import(ui('core/i18n.js'));
const { languageName } = await import(ui('core/languages.js'));

const i18n = createI18n({
  load: async (lang, ns) => JSON.parse(fs.readFileSync(ui(`locales/${lang}/${ns}.json`), 'utf8')),
  log: null,
});
await i18n.setLanguage('en');

test('the lanes\' pairs: the game from their language into mine, the microphone from what I speak into theirs', () => {
  const cases = [
    ['both directions', { native: 'en', micLanguage: 'en', desktopLanguage: 'de' },
      [['desktop', 'de', 'en'], ['mic', 'en', 'de']]],
    ['speaking another language than mine', { native: 'de', micLanguage: 'es', desktopLanguage: 'ja', conversationMode: true },
      [['desktop', 'ja', 'de'], ['mic', 'es', 'ja']]],
    // As the engine picks a microphone line's target: mine without conversation mode or without their language.
    ['conversation mode off', { native: 'de', micLanguage: 'es', desktopLanguage: 'ja', conversationMode: false },
      [['desktop', 'ja', 'de'], ['mic', 'es', 'de']]],
    ['their language on auto', { native: 'de', micLanguage: 'es', desktopLanguage: 'auto' },
      [['desktop', 'auto', 'de'], ['mic', 'es', 'de']]],
    ['a lane without a language has no pair', { native: 'de', micLanguage: '', desktopLanguage: 'fr' }, [['desktop', 'fr', 'de']]],
    ['nothing set', undefined, []],
  ];
  for (const [name, languages, want] of cases) {
    assert.deepEqual(P.lanePairs(languages).map((p) => [p.lane, p.source, p.target]), want, name);
  }
});

test('the request asks each pair once', () => {
  const pairs = P.lanePairs({ native: 'en', micLanguage: 'en', desktopLanguage: 'en' });
  assert.deepEqual(P.pairsRequest(pairs), { pairs: [{ source: 'en', target: 'en' }] });
  assert.deepEqual(P.pairsRequest([{ source: 'DE', target: 'en' }, { source: 'de', target: 'EN' }, { source: '', target: 'en' }]),
    { pairs: [{ source: 'DE', target: 'en' }] });
});

test('the note says how each asked pair is translated, in the order asked; the untranslated stand out', () => {
  const request = { pairs: [{ source: 'de', target: 'en' }, { source: 'es', target: 'de' }, { source: 'ja', target: 'de' },
    { source: 'auto', target: 'de' }, { source: 'fr', target: 'fr' }, { source: 'ko', target: 'de' }] };
  // Answered in another order and with case of its own; one pair with no status this page knows.
  const answer = { pairs: [
    { source: 'JA', target: 'de', status: 'none' },
    { source: 'de', target: 'en', status: 'on_device' },
    { source: 'es', target: 'de', status: 'through_english' },
    { source: 'auto', target: 'de', status: 'unknown' },
    { source: 'fr', target: 'fr', status: 'same_language' },
    { source: 'ko', target: 'de', status: 'teleported' },
  ] };
  const lines = P.pairLines(P.pairStatuses(request, answer), i18n.t, (c) => languageName(c));
  assert.deepEqual(lines.map((l) => [l.text, l.untranslated]), [
    ['German → English: translated on this computer', false],
    ['Spanish → German: translated through English on this computer', false],
    ['Japanese → German: not translated on this computer yet', true],
    ['The language heard → German: depends on the language heard', false],
    ['French → French: the same language, nothing to translate', false],
  ]);
  const service = P.pairLines([{ source: 'ko', target: 'de', status: 'service' }], i18n.t, (c) => languageName(c));
  assert.equal(service[0].text, 'Korean → German: translated by the Kavrel cloud service');
});

test('the note tells a pair the cloud service has not answered for yet from one it refused', () => {
  const lines = P.pairLines([{ source: 'ko', target: 'de', status: 'service_untried' }, { source: 'es', target: 'ja', status: 'refused' }],
    i18n.t, (c) => languageName(c));
  assert.deepEqual(lines.map((l) => [l.text, l.untranslated]), [
    ['Korean → German: sent to the Kavrel cloud service to translate', false],
    ['Spanish → Japanese: not translated (the Kavrel cloud service does not offer this pair)', true],
  ]);
});

test('an answer of another shape gives no line', () => {
  const request = { pairs: [{ source: 'de', target: 'en' }] };
  for (const answer of [null, 'on_device', {}, { pairs: 'on_device' }, { pairs: [null, { source: 'de', status: 'on_device' }] }]) {
    assert.deepEqual(P.pairStatuses(request, answer), [], JSON.stringify(answer));
  }
});
