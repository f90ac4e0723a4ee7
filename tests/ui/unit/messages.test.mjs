import { test } from 'node:test';
import assert from 'node:assert/strict';

const M = await import(new URL('../../../ui/assets/core/messages.js', import.meta.url));
const L = await import(new URL('../../../ui/assets/core/line_languages.js', import.meta.url));

const msg = (over = {}) => ({
  message: {
    id: 'm1',
    utteranceId: 'u1',
    timestamp: 1000,
    originalText: 'hola',
    originalLanguage: 'es',
    translatedText: 'hello',
    targetLanguage: 'en',
    isFinal: false,
    asrFinal: false,
    source: 'desktop',
    speaker: 'S1',
    confidence: 0.5,
    processingMode: 'cloud',
    domainUsed: 'general',
    segments: [],
    ...over,
  },
});

const history = (...events) => events.reduce((list, [ev, p]) => M.historyApply(list, ev, p), []);
const overlay = (opts, ...events) => events.reduce((list, [ev, p]) => M.overlayApply(list, ev, p, opts), []);

test('history: new entries are speech entries with their status; updates follow the message', () => {
  const list = history(['translation-result', msg()]);
  assert.equal(list.length, 1);
  assert.deepEqual([list[0].status, list[0].inputMethod, list[0].source, list[0].speaker], ['streaming', 'asr', 'desktop', 'S1']);

  const cases = [
    ['final completes', { isFinal: true }, { status: 'complete', isFinal: true, translatedText: 'hello' }],
    ['empty translation keeps the earlier one', { translatedText: '', originalText: 'hola amigo' }, { translatedText: 'hello', originalText: 'hola amigo', status: 'streaming' }],
    // The earlier translation was a preview of other words: the final says why it has none instead.
    ['a final that failed drops the preview', { isFinal: true, translatedText: '', originalText: 'hola amigo', translationError: 'timeout' }, { translatedText: '', translationError: 'timeout', status: 'complete' }],
    ['missing mode and domain keep the earlier ones', { processingMode: undefined, domainUsed: null }, { processingMode: 'cloud', domainUsed: 'general' }],
    ['new texts and languages are taken', { translatedText: 'hi', targetLanguage: 'de', confidence: 0.9, asrFinal: true }, { translatedText: 'hi', targetLanguage: 'de', confidence: 0.9, asrFinal: true }],
  ];
  for (const [name, over, want] of cases) {
    const [e] = M.historyApply(list, 'translation-result', msg(over));
    for (const [k, v] of Object.entries(want)) assert.deepEqual(e[k], v, `${name}: ${k}`);
  }
});

test('"+upgrade" results only update existing entries, in both lists', () => {
  const up = msg({ id: 'm2', processingMode: 'local+upgrade', translatedText: 'better' });
  assert.deepEqual(M.historyApply([], 'translation-result', up), []);
  assert.deepEqual(M.overlayApply([], 'translation-result', up, { now: 5 }), []);
  assert.equal(M.translationPlacement([], up), 'skip');
  const h = history(['translation-result', msg({ id: 'm2' })], ['translation-result', up]);
  assert.equal(h[0].translatedText, 'better');
  const o = overlay({ now: 5 }, ['translation-result', msg({ id: 'm2' })], ['translation-result', up]);
  assert.equal(o[0].translatedText, 'better');
});

test('rendered utterance is reported only for final results that are placed', () => {
  const cases = [
    ['final new', [], msg({ isFinal: true }), 'u1'],
    ['not final', [], msg(), null],
    ['final without utterance', [], msg({ isFinal: true, utteranceId: '' }), null],
    ['final upgrade of nothing', [], msg({ isFinal: true, processingMode: 'x+upgrade' }), null],
    ['final upgrade of an entry', [{ id: 'm1' }], msg({ isFinal: true, processingMode: 'x+upgrade' }), 'u1'],
  ];
  for (const [name, list, payload, want] of cases) assert.equal(M.renderedUtteranceId(list, payload), want, name);
});

test('history: finalize, clear non-final, retract', () => {
  const base = [
    { id: 'a', utteranceId: 'u1', status: 'streaming', inputMethod: 'asr', asrFinal: false },
    { id: 'a-seg-1', utteranceId: 'u9', status: 'pending', inputMethod: 'asr', asrFinal: false },
    { id: 'b', utteranceId: 'u1', status: 'streaming', inputMethod: 'asr', asrFinal: true },
    { id: 'c', status: 'complete', inputMethod: 'asr' },
    { id: 'auto-ocr:s:1', status: 'streaming', inputMethod: 'ocr' },
    { id: 'ab', utteranceId: 'u2', status: 'complete', inputMethod: 'asr' },
  ];
  const ids = (l) => l.map((e) => e.id);
  const fin = M.historyApply(base, 'finalize-current-messages', {});
  assert.deepEqual(fin.map((e) => e.status), ['complete', 'pending', 'complete', 'complete', 'complete', 'complete']);
  assert.deepEqual(ids(M.historyApply(base, 'clear-non-final-messages', { reason: 'restart' })), ['b', 'c', 'auto-ocr:s:1', 'ab']);
  const retractions = [
    ['id with its segments', 'a', ['b', 'c', 'auto-ocr:s:1', 'ab']],
    ['utterance', 'u1', ['a-seg-1', 'c', 'auto-ocr:s:1', 'ab']],
    ['plain prefix is not a segment', 'a-', base.map((e) => e.id)],
    ['empty identifier removes nothing', '', base.map((e) => e.id)],
  ];
  for (const [name, id, want] of retractions) assert.deepEqual(ids(M.historyApply(base, 'retract-messages', { message_id: id })), want, name);
  assert.equal(M.historyApply(base, 'retract-messages', {}), base);
  assert.equal(M.historyApply(base, 'unknown-event', {}), base);
});

// A final the confidence gate held back after its words were shown: the lines of that message that
// are still open say why none comes, in the window and the overlay, and a preview translation one of
// them showed (made for earlier words) goes; the others only close.
test('a held-back final leaves its untranslated lines saying so', () => {
  const history = [
    { id: 'u1-seg-0', utteranceId: 'u1', status: 'complete', isFinal: true, translatedText: 'Hallo.', inputMethod: 'asr' },
    { id: 'u1-seg-1', utteranceId: 'u1', status: 'streaming', isFinal: false, translatedText: '', inputMethod: 'asr' },
    { id: 'u1-seg-2', utteranceId: 'u1', status: 'streaming', isFinal: false, translatedText: 'Vorschau', inputMethod: 'asr' },
    { id: 'u2-seg-0', utteranceId: 'u2', status: 'streaming', isFinal: false, translatedText: '', inputMethod: 'asr' },
    { id: 'text:1', status: 'pending', isFinal: false, translatedText: '', inputMethod: 'text' },
  ];
  const overlayList = history.map(({ status, inputMethod, ...e }) => ({ ...e, timestamp: 1 }));
  const cases = [
    ['held back', { stream_id: 1, message_id: 'u1', held_back: true }, [undefined, 'held_back', 'held_back', undefined, undefined],
      ['Hallo.', '', '', '', '']],
    ['closed by a profile switch', { stream_id: 1 }, [undefined, undefined, undefined, undefined, undefined],
      ['Hallo.', '', 'Vorschau', '', '']],
    ['held back without a message id', { stream_id: 1, held_back: true }, [undefined, undefined, undefined, undefined, undefined],
      ['Hallo.', '', 'Vorschau', '', '']],
  ];
  for (const [name, payload, errors, texts] of cases) {
    const h = M.historyApply(history, 'finalize-current-messages', payload);
    assert.deepEqual(h.map((e) => e.translationError), errors, `history: ${name}`);
    assert.deepEqual(h.map((e) => e.translatedText), texts, `history: ${name}`);
    assert.deepEqual(h.map((e) => e.status), ['complete', 'complete', 'complete', 'complete', 'pending'], `history: ${name}`);
    const o = M.overlayApply(overlayList, 'finalize-current-messages', payload, { now: 5 });
    assert.deepEqual(o.map((e) => e.translationError), errors, `overlay: ${name}`);
    assert.deepEqual(o.map((e) => e.translatedText), texts, `overlay: ${name}`);
  }
  // The lines read the reason as the sentence of a failed line, the one that showed a preview too.
  const closed = M.historyApply(history, 'finalize-current-messages', { stream_id: 1, message_id: 'u1', held_back: true });
  for (const held of [closed[1], closed[2]])
    assert.equal(L.failedTranslation({ ...held, originalLanguage: 'de', targetLanguage: 'en' }), 'held_back', held.id);
  assert.equal(L.failedSentence('held_back', (k, o) => o.defaultValue, 'translation:history.'),
    'Not translated: Kavrel did not hear this clearly enough');
});

test('history cap moves completed speech entries to the archive of at most 450', () => {
  const list = [
    { id: '1', status: 'complete', inputMethod: 'asr' },
    { id: '2', status: 'streaming', inputMethod: 'asr' },
    { id: '3', status: 'complete', inputMethod: 'ocr' },
    { id: '4', status: 'complete', inputMethod: 'asr' },
  ];
  const archive = Array.from({ length: 449 }, (_, i) => ({ id: `old${i}` }));
  const r = M.historyCap(list, archive, 1);
  assert.deepEqual(r.list.map((e) => e.id), ['4']);
  assert.equal(r.archive.length, 450);
  assert.equal(r.archive[0].id, 'old0');
  assert.equal(r.archive.at(-1).id, '1');
  const again = M.historyCap([...r.list, { id: '5', status: 'complete', inputMethod: 'asr' }], r.archive, 1);
  assert.equal(again.archive.length, 450);
  assert.equal(again.archive[0].id, 'old1');
  assert.equal(again.archive.at(-1).id, '4');
});

test('overlay: timestamps of updates', () => {
  const cases = [
    ['non-final takes the new timestamp', { isFinal: false }, { timestamp: 2000, isFinal: false, translatedText: 'hi' }, 2000],
    ['final without translation takes the new one', { isFinal: true, translatedText: '' }, { timestamp: 2000, isFinal: true, translatedText: 'hi' }, 2000],
    ['final with translation keeps its timestamp', { isFinal: true }, { timestamp: 2000, isFinal: true, translatedText: 'hi' }, 1000],
  ];
  for (const [name, first, second, want] of cases) {
    const l = overlay({ now: 0 }, ['translation-result', msg(first)], ['translation-result', msg(second)]);
    assert.equal(l[0].timestamp, want, name);
  }
});

test('overlay: an unchanged non-final update only refreshes timestamp, segments and asrFinal', () => {
  const l = overlay(
    { now: 0 },
    ['translation-result', msg()],
    ['translation-result', msg({ timestamp: 1500, segments: [{ s: 1 }], asrFinal: true, confidence: 0.99, targetLanguage: 'fr', translatedText: '' })],
  );
  assert.deepEqual(
    { ts: l[0].timestamp, seg: l[0].segments, asr: l[0].asrFinal, conf: l[0].confidence, lang: l[0].targetLanguage },
    { ts: 1500, seg: [{ s: 1 }], asr: true, conf: 0.5, lang: 'en' },
  );
});

test('overlay: finalize and clear non-final', () => {
  const base = [
    { id: 'a', isFinal: false, asrFinal: false, timestamp: 1 },
    { id: 'b', isFinal: false, asrFinal: true, timestamp: 1 },
    { id: 'c', isFinal: true, asrFinal: false, timestamp: 1 },
  ];
  const fin = M.overlayApply(base, 'finalize-current-messages', {}, { now: 777 });
  assert.deepEqual(fin.map((e) => [e.isFinal, e.timestamp]), [[true, 777], [true, 777], [true, 1]]);
  assert.deepEqual(M.overlayApply(base, 'clear-non-final-messages', { reason: 'x' }, {}).map((e) => e.id), ['b', 'c']);
  assert.deepEqual(M.overlayApply(base, 'retract-messages', { message_id: 'b' }, {}).map((e) => e.id), ['a', 'c']);
});

test('overlay cap: maxMessages, 100 when unset, doubled while interacting, oldest dropped', () => {
  const cases = [
    [{ maxMessages: 3 }, 3],
    [{ maxMessages: 3, interacting: true }, 6],
    [{}, 100],
    [{ interacting: true }, 200],
  ];
  for (const [opts, cap] of cases) {
    let l = [];
    for (let i = 0; i < 250; i++) l = M.overlayApply(l, 'translation-result', msg({ id: `m${i}` }), { now: 0, ...opts });
    assert.equal(l.length, cap, JSON.stringify(opts));
    assert.equal(l.at(-1).id, 'm249');
    assert.equal(l[0].id, `m${250 - cap}`);
  }
});

test('overlay expiry by group', () => {
  const list = [
    { id: 'a1', utteranceId: 'A', isFinal: true, timestamp: 0 },
    { id: 'a2', utteranceId: 'A', isFinal: false, timestamp: 5000 },
    { id: 'b1', utteranceId: 'B', isFinal: true, timestamp: 0 },
    { id: 'b2', utteranceId: 'B', isFinal: true, timestamp: 4000 },
    { id: 'c', isFinal: true, timestamp: 1000 },
  ];
  const ids = (l) => l.map((e) => e.id);
  const cases = [
    ['nothing yet', { now: 10999 }, ['a1', 'a2', 'b1', 'b2', 'c']],
    ['final singles after 10 s by default', { now: 11000 }, ['a1', 'a2', 'b1', 'b2']],
    ['final group after its newest', { now: 14000 }, ['a1', 'a2']],
    ['open group waits 30 s after its newest', { now: 34999 }, ['a1', 'a2']],
    ['open group gone', { now: 35000 }, []],
    ['configured duration', { now: 20999, messageDurationSecs: 20 }, ['a1', 'a2', 'b1', 'b2', 'c']],
    ['configured duration reached', { now: 21000, messageDurationSecs: 20 }, ['a1', 'a2', 'b1', 'b2']],
    ['interacting keeps everything', { now: 99999, interacting: true }, ['a1', 'a2', 'b1', 'b2', 'c']],
  ];
  for (const [name, opts, want] of cases) assert.deepEqual(ids(M.overlayExpire(list, opts)), want, name);
});

const snap = (over = {}) => ({
  version: 3,
  sessionId: 'S',
  running: true,
  config: { output: 'app' },
  batches: [
    { id: 1, timestamp: 100, result: { ocrText: 'gg', detectedLanguage: 'en', translatedText: '好', targetLanguage: 'zh', translationStatus: 'ok' } },
    { id: 2, timestamp: 200, result: { ocrText: 'wp', detectedLanguage: 'en', translatedText: '', targetLanguage: 'zh', translationStatus: 'quota_exceeded', speaker: 'Bob' } },
    { id: 3, timestamp: 300, result: { ocrText: '  ', translationStatus: 'no_text' } },
  ],
  ...over,
});

test('screen translation batches become entries with notes', () => {
  const l = M.ocrApplySnapshot([], snap());
  assert.deepEqual(l.map((e) => [e.id, e.inputMethod, e.tag, e.note, e.speaker]), [
    ['auto-ocr:S:1', 'ocr', 'screen-ocr', undefined, undefined],
    ['auto-ocr:S:2', 'ocr', 'screen-ocr', 'quotaExceeded', 'Bob'],
  ]);
  const notes = [
    ['offline', 'offline'],
    ['not_configured', 'notConfigured'],
    ['failed', 'failed'],
    ['quota_exceeded', 'quotaExceeded'],
    ['ok', undefined],
  ];
  for (const [status, note] of notes) {
    const e = M.ocrBatchToEntry('S', { id: 9, result: { ocrText: 'x', translationStatus: status } });
    assert.equal(e.note, note, status);
  }
  // A translation not stood behind: the chat line as read, marked so, as a spoken line is.
  const unsure = M.ocrBatchToEntry('S', {
    id: 9, result: { ocrText: 'Hier', detectedLanguage: 'de', translatedText: 'Hier', targetLanguage: 'en', translationStatus: 'not_sure' },
  });
  assert.equal(unsure.translatedText, '');
  assert.equal(L.failedTranslation(unsure), 'not_sure');
  assert.equal(L.unsureTranslation(unsure), true);
  // A translation refused for repeating itself: the chat line as read, saying why, as a spoken line does.
  const repeated = M.ocrBatchToEntry('S', {
    id: 9, result: { ocrText: 'Rückzug', detectedLanguage: 'de', translatedText: 'Rückzug', targetLanguage: 'en', translationStatus: 'repeated_itself' },
  });
  assert.equal(repeated.translatedText, '');
  assert.equal(L.failedTranslation(repeated), 'repeated_itself');
  assert.equal(L.failedSentence(L.failedTranslation(repeated), (k, o) => o.defaultValue, 'overlay:'),
    'Not translated: the translation repeated itself');
  // Its translation that comes later replaces it.
  const list = M.ocrApplySnapshot([], snap({ batches: [{ id: 9, timestamp: 100, result: { ocrText: 'Rückzug', detectedLanguage: 'de', translatedText: 'Rückzug', targetLanguage: 'en', translationStatus: 'repeated_itself' } }] }));
  const later = M.ocrApplySnapshot(list, snap({ batches: [{ id: 9, timestamp: 100, result: { ocrText: 'Rückzug', detectedLanguage: 'de', translatedText: 'Retreat', targetLanguage: 'en', translationStatus: 'ok' } }] }));
  assert.equal(later[0].translatedText, 'Retreat');
  assert.equal(L.failedTranslation(later[0]), '');
});

test('screen translation: ignored unless running to the app; withdrawn removes; unchanged keeps the object', () => {
  for (const over of [{ running: false }, { config: { output: 'popup' } }, { config: null }, { sessionId: null }]) {
    assert.deepEqual(M.ocrApplySnapshot([], snap(over)), [], JSON.stringify(over));
  }
  const first = M.ocrApplySnapshot([], snap());
  assert.equal(M.ocrApplySnapshot(first, snap()), first);
  const changed = snap();
  changed.batches[0].result = { ...changed.batches[0].result, translatedText: '好的' };
  const second = M.ocrApplySnapshot(first, changed);
  assert.equal(second[0].translatedText, '好的');
  assert.equal(second[1], first[1]);
  const withdrawn = snap();
  withdrawn.batches[1].result = { ...withdrawn.batches[1].result, translationStatus: 'withdrawn' };
  assert.deepEqual(M.ocrApplySnapshot(first, withdrawn).map((e) => e.id), ['auto-ocr:S:1']);
});

test('screen translation: a session ending or changing drops its entries', () => {
  const list = [{ id: 'm1' }, { id: 'auto-ocr:S:1' }, { id: 'auto-ocr:T:1' }, { id: 'auto-ocr:T:2' }];
  assert.deepEqual(M.ocrDropOtherSessions(list, 'T').map((e) => e.id), ['m1', 'auto-ocr:T:1', 'auto-ocr:T:2']);
  assert.deepEqual(M.ocrDropOtherSessions(list, null).map((e) => e.id), ['m1']);
});

// A line whose utterance waits for its speech model: it says what it waits for, in the window and
// the overlay, until its final fills it in (its first segment under the same id); a final the gate
// held back leaves it saying that speech was heard; an utterance closed without any goes with its
// line; a typed line waiting for its translation is left as it is.
test('a line waiting for its speech model is filled in by its final, or ends with it', () => {
  const waiting = msg({ id: 'u1-seg-0', originalText: '', originalLanguage: 'de', translatedText: '', processingMode: undefined,
    translationError: 'waiting_for_model' });
  const words = msg({ id: 'u1-seg-0', originalText: 'Der Gegner kommt.', originalLanguage: 'de', translatedText: '',
    isFinal: true, asrFinal: true });
  const t = (k, o) => o.defaultValue.replace('{{language}}', o.language ?? '');
  const typed = { id: 'text:1', status: 'pending', isFinal: false, translatedText: '', inputMethod: 'text' };
  const cases = [
    ['filled in by its final', [['translation-result', words]], { waits: false, unheard: false, text: 'Der Gegner kommt.' }],
    ['held back', [['finalize-current-messages', { stream_id: 1, message_id: 'u1', held_back: true }]],
      { waits: false, unheard: true, text: '' }],
    ['closed without words', [['finalize-current-messages', { stream_id: 1 }]], null],
  ];
  for (const [name, events, then] of cases) {
    const h = [...history(['translation-result', waiting]), typed];
    assert.equal(L.waitsForModel(h[0]), true, name);
    assert.equal(L.waitingSentence(h[0], t, 'translation:history.', () => 'German'), 'Waiting for the German speech model…');
    const after = events.reduce((list, [ev, p]) => M.historyApply(list, ev, p), h);
    const o = overlay({ now: 5 }, ['translation-result', waiting], ...events);
    assert.deepEqual(after.slice(-1), [typed], `history: ${name}`);
    if (!then) {
      assert.equal(after.length, 1, `history: ${name}`);
      assert.equal(o.length, 0, `overlay: ${name}`);
      continue;
    }
    for (const [where, line] of [['history', after[0]], ['overlay', o[0]]]) {
      assert.equal(line.id, 'u1-seg-0', `${where}: ${name}`);
      assert.equal(L.waitsForModel(line), then.waits, `${where}: ${name}`);
      assert.equal(L.heardUnclearly(line), then.unheard, `${where}: ${name}`);
      assert.equal(line.originalText, then.text, `${where}: ${name}`);
      // Its words are no failed translation: the wait for the model is over.
      assert.equal(L.failedTranslation({ ...line, targetLanguage: 'en' }), '', `${where}: ${name}`);
    }
  }
  assert.equal(L.waitingSentence({ originalLanguage: 'auto' }, t, 'overlay:', () => ''), 'Waiting for the speech model…');
});
