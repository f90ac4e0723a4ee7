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

test('what a translated line says of the cloud service for its pair', () => {
  const cases = [
    // This computer translated it because the service did not answer.
    ['timed out', { processingMode: 'local', fallbackReason: 'timeout', translatedText: 'We win' }, 'not_answering'],
    ['breaker open', { processingMode: 'local', fallbackReason: 'circuit_open', translatedText: 'We win' }, 'not_answering'],
    ['no connection', { processingMode: 'local', fallbackReason: 'service_unavailable', translatedText: 'We win' }, 'not_answering'],
    ['failed exchange', { processingMode: 'local', fallbackReason: 'network_error', translatedText: 'We win' }, 'not_answering'],
    // A spent allowance is the service's answer; a line here with no question to the service says nothing of it.
    ['allowance spent', { processingMode: 'local', fallbackReason: 'quota_exhausted', translatedText: 'We win' }, null],
    ['never asked', { processingMode: 'local', translatedText: 'We win' }, null],
    // The service translated it.
    ['the service', { processingMode: 'cloud', translatedText: 'We win' }, 'answering'],
    ['the service by its own mode', { processingMode: 'nmt', translatedText: 'We win' }, 'answering'],
    // Nothing to say: untranslated, the same language, an improvement, no mode, not a line.
    ['untranslated', { processingMode: 'cloud', translatedText: '  ' }, null],
    ['same language', { processingMode: 'same_language_bypass', translatedText: 'Wir gewinnen' }, null],
    ['an improvement', { processingMode: 'cloud+upgrade', translatedText: 'We win' }, null],
    ['no mode (an older application)', { translatedText: 'We win' }, null],
    ['not a line', 'We win', null],
  ];
  for (const [name, line, want] of cases) assert.equal(P.serviceWord(line), want, name);
});

test('while the service does not answer, the note of a pair this computer translates says so, and only that pair', () => {
  const statuses = [
    { source: 'de', target: 'en', status: 'service' },
    { source: 'fr', target: 'en', status: 'service_untried' },
    { source: 'es', target: 'de', status: 'through_english' },
    { source: 'de-AT', target: 'en', status: 'on_device' },
    { source: 'ja', target: 'en', status: 'service' },
    { source: 'ko', target: 'en', status: 'none' },
    { source: 'en', target: 'en', status: 'same_language' },
    { source: 'it', target: 'en', status: 'signed_out' },
  ];
  const hung = new Set(['de>en', 'fr>en', 'es>de', 'ko>en', 'en>en', 'it>en']);
  const lines = P.pairLines(P.withServiceLines(statuses, (k) => hung.has(k)), i18n.t, (c) => languageName(c));
  assert.deepEqual(lines.map((l) => [l.text, l.status, l.untranslated]), [
    ['German → English: the Kavrel cloud service is not answering: translated on this computer', 'service_not_answering', false],
    ['French → English: the Kavrel cloud service is not answering: translated on this computer', 'service_not_answering', false],
    ['Spanish → German: the Kavrel cloud service is not answering: translated on this computer', 'service_not_answering', false],
    // The region is the language's: Austrian German's lines are German's.
    ['de-AT → English: the Kavrel cloud service is not answering: translated on this computer', 'service_not_answering', false],
    ['Japanese → English: translated by the Kavrel cloud service', 'service', false],
    ['Korean → English: not translated on this computer yet', 'none', true],
    ['English → English: the same language, nothing to translate', 'same_language', false],
    ['Italian → English: not translated until you sign in to your Kavrel account', 'signed_out', true],
  ]);
});

test('the application saying that the service is not answering: each pair it serves says so, with whether it is translated meanwhile', () => {
  const request = { pairs: [{ source: 'de', target: 'en' }, { source: 'ja', target: 'en' }] };
  const answer = { pairs: [
    { source: 'de', target: 'en', status: 'service_not_answering' },
    { source: 'ja', target: 'en', status: 'waiting_for_service' },
  ] };
  const lines = P.pairLines(P.withServiceLines(P.pairStatuses(request, answer), () => false), i18n.t, (c) => languageName(c));
  assert.deepEqual(lines.map((l) => [l.text, l.status, l.untranslated]), [
    ['German → English: the Kavrel cloud service is not answering: translated on this computer', 'service_not_answering', false],
    ['Japanese → English: the Kavrel cloud service is not answering: translated once it answers', 'waiting_for_service', true],
  ]);
});

// The window's record over a transport whose events the test sends: { lines, listeners }.
async function serviceLines() {
  const { createServiceLines } = await import(ui('core/service_lines.js'));
  const listeners = new Map();
  const transport = { on: (name, fn) => { listeners.set(name, fn); return () => listeners.delete(name); } };
  return { lines: createServiceLines(transport), listeners };
}

test('the window keeps what the latest line of each pair said of the service: a line the service translates takes it back', async () => {
  const { lines, listeners } = await serviceLines();
  let changes = 0;
  const off = lines.subscribe(() => { changes += 1; });
  const final = (message) => listeners.get('translation-result')({ message: { isFinal: true, originalLanguage: 'de', targetLanguage: 'en', ...message } });

  final({ processingMode: 'local', fallbackReason: 'timeout', translatedText: 'We win' });
  assert.equal(lines.notAnswering('de>en'), true);
  assert.equal(lines.notAnswering('fr>en'), false);
  // A preview says nothing; the same word again is no change; a line telling nothing leaves it.
  listeners.get('translation-result')({ message: { isFinal: false, originalLanguage: 'de', targetLanguage: 'en', processingMode: 'cloud', translatedText: 'We' } });
  final({ processingMode: 'local', fallbackReason: 'circuit_open', translatedText: 'We win today' });
  final({ processingMode: 'cloud', translatedText: '' });
  assert.equal(lines.notAnswering('de>en'), true);
  assert.equal(changes, 1);
  // A typed line the service translated, told by its page.
  assert.equal(lines.note('de', 'en', { processingMode: 'cloud', translatedText: 'We win' }), true);
  assert.equal(lines.notAnswering('de>en'), false);
  assert.equal(changes, 2);
  off();
  final({ processingMode: 'local', fallbackReason: 'timeout', translatedText: 'We win' });
  assert.equal(changes, 2);
  assert.equal(lines.notAnswering('de>en'), true);
});

test('the engine saying that the service answers again takes back every pair\'s word that it does not', async () => {
  const { lines, listeners } = await serviceLines();
  let changes = 0;
  lines.subscribe(() => { changes += 1; });
  const health = (payload) => listeners.get('mt-service-health')(payload);
  const final = (source, message) => listeners.get('translation-result')({ message: { isFinal: true, originalLanguage: source, targetLanguage: 'en', ...message } });
  final('de', { processingMode: 'local', fallbackReason: 'timeout', translatedText: 'We win' });
  final('fr', { processingMode: 'local', fallbackReason: 'circuit_open', translatedText: 'We win' });
  assert.equal(changes, 2);
  // Held back, or a payload of another shape: nothing changes.
  health({ answering: false });
  health(null);
  assert.equal(lines.notAnswering('de>en'), true);
  assert.equal(changes, 2);
  health({ answering: true });
  assert.equal(lines.notAnswering('de>en'), false);
  assert.equal(lines.notAnswering('fr>en'), false);
  assert.equal(changes, 3, 'one change for every pair');
  health({ answering: true });
  assert.equal(changes, 3);
});
