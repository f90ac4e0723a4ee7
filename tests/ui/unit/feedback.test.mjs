import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeStorage } from './fake_storage.mjs';

const F = await import(new URL('../../../ui/assets/core/feedback.js', import.meta.url));
const G = await import(new URL('../../../ui/assets/core/game_choice.js', import.meta.url));

const DAY = 86400000;
const NOW = 10 * DAY;

test('when the rating prompt is offered', () => {
  const speech = { durationMs: 30001, completedTranslations: 5 };
  const fresh = { lastShownAt: null, consecutiveSatisfied: 0 };
  const cases = [
    ['long enough speech session', speech, fresh, 0.9, true],
    ['exactly 30 s is not enough', { durationMs: 30000, completedTranslations: 9 }, fresh, 0.9, false],
    ['too few translations', { durationMs: 99999, completedTranslations: 4 }, fresh, 0.9, false],
    ['screen translation of 60 s with 5 messages', { screenMs: 60000, screenMessages: 5 }, fresh, 0.9, true],
    ['screen translation too short', { screenMs: 59999, screenMessages: 50 }, fresh, 0.9, false],
    ['shown less than a day ago', speech, { lastShownAt: NOW - DAY + 1, consecutiveSatisfied: 0 }, 0.0, false],
    ['shown a day ago', speech, { lastShownAt: NOW - DAY, consecutiveSatisfied: 0 }, 0.9, true],
    ['one satisfied rating', speech, { lastShownAt: null, consecutiveSatisfied: 1 }, 0.9, true],
    ['two satisfied, draw fails', speech, { lastShownAt: null, consecutiveSatisfied: 2 }, 0.3, false],
    ['two satisfied, draw succeeds', speech, { lastShownAt: null, consecutiveSatisfied: 2 }, 0.299, true],
  ];
  for (const [name, session, state, draw, want] of cases) {
    assert.equal(F.shouldOfferFeedback(session, state, { now: NOW, random: () => draw }), want, name);
  }
});

test('ratings and the persisted record', () => {
  const storage = fakeStorage();
  const store = F.createFeedbackStore(storage);
  store.update((s) => F.feedbackShown(s, NOW));
  store.update((s) => F.feedbackRated(s, 'satisfied'));
  store.update((s) => F.feedbackRated(s, 'satisfied'));
  assert.deepEqual(storage.json('kavrel-session-feedback'), { state: { lastShownAt: NOW, consecutiveSatisfied: 2 }, version: 0 });
  store.update((s) => F.feedbackRated(s, 'fine'));
  assert.equal(store.get().consecutiveSatisfied, 0);
  const again = F.createFeedbackStore(fakeStorage({ 'kavrel-session-feedback': JSON.stringify({ state: { lastShownAt: 'x', consecutiveSatisfied: -1 }, version: 0 }) }));
  assert.deepEqual(again.get(), { lastShownAt: null, consecutiveSatisfied: 0 });
});

test('report pieces: reason tags by modality, the comment, the route, the language line', () => {
  const speech = ['translation_inaccurate', 'translation_disfluent', 'terminology_wrong', 'asr_misrecognition',
    'language_detection_wrong', 'latency_high', 'vad_noise_as_text'];
  const ocr = ['ocr_misread', 'ocr_missed_text', 'ocr_wrong_area'];
  assert.deepEqual(F.reasonTags(['voice']), speech);
  assert.deepEqual(F.reasonTags(['voice', 'ocr']), [...speech, ...ocr]);
  assert.deepEqual(F.reasonTags(['ocr']), [...speech.filter((t) => t !== 'asr_misrecognition' && t !== 'vad_noise_as_text'), ...ocr]);

  for (const [input, want] of [['  fine  ', 'fine'], ['   ', null], ['', null], [null, null], ['x'.repeat(3000), 'x'.repeat(2048)]])
    assert.equal(F.feedbackComment(input), want);

  for (const [modes, want] of [
    [['local', 'cloud', 'cloud'], 'cloud'],
    [['same_language_bypass', 'same_language_bypass', 'local'], 'local'],
    [['transcription_only', null], null],
    [['local', 'cloud'], 'local'],
  ]) assert.equal(F.mostFrequentRoute(modes), want, modes.join(','));

  assert.equal(F.configLanguages({ native: 'zh', micLanguage: 'zh', desktopLanguage: 'en', conversationMode: false }),
    'native=zh mic=zh desktop=en conversation=off');
});

test('the report: last 500 speech translations, texts only with consent, a timeline once per utterance', () => {
  const entry = (i, extra = {}) => ({
    at: 1000 + i, id: `m${i}`, utteranceId: `u${Math.floor(i / 2)}`, source: 'desktop', originalLanguage: 'de',
    targetLanguage: 'en', processingMode: 'cloud', confidence: 0.5, originalText: 'abc', translatedText: 'hello', ...extra,
  });
  const translations = [entry(0, { fromOcr: true, processingMode: 'local' })];
  for (let i = 1; i <= 600; i += 1) translations.push(entry(i));
  translations.push(entry(601, { fromOcr: true, originalLanguage: 'ja' }));
  const base = {
    sessionId: 'id-1', rating: 'not_satisfied', tags: ['latency_high'], comment: ' slow ', translations, startedAt: 900,
    durationMs: 5000, modality: ['voice', 'ocr'], timelines: F.timelinesById([{ utterance_id: 'u300', t0_ms: 950, events: [{ t: 1, k: 'x' }], truncated: true }]),
    runs: [{ run_id: 1, asr: { asr_calls: 1, asr_avg_latency_ms: 100 } }, { run_id: 2, asr: { asr_calls: 3, asr_avg_latency_ms: 201 } }],
    diagnostics: { asr: { asr_mode: 'local', qwen_prefix_trim: { trims: 1 } } },
  };
  const r = F.buildFeedbackReport(base);
  assert.equal(r.events.length, 500);
  assert.equal(r.events[0].message_id, 'm101');
  assert.equal(r.events[0].seq, 101, 'the position in the whole session');
  assert.equal(r.events[0].ts_offset_ms, 101);
  assert.ok(r.events.every((e) => !('source_text' in e)));
  const withTimeline = r.events.filter((e) => 'timeline' in e);
  assert.deepEqual(withTimeline.map((e) => e.message_id), ['m600'], 'only the utterance\'s first entry');
  assert.equal(withTimeline[0].timeline_truncated, true);
  assert.equal(withTimeline[0].t0_offset_ms, 50);
  assert.deepEqual([r.source_lang, r.comment, r.reason_tags, r.mt_route], ['ja', 'slow', ['latency_high'], 'cloud']);
  assert.equal(r.metrics.translations_completed, 600);
  assert.equal(r.metrics.asr_calls, 4);
  assert.equal(r.metrics.asr_avg_latency_ms, 176, 'weighted by calls: (100 + 3 * 201) / 4');
  assert.deepEqual(r.metrics.qwen_prefix_trim, { trims: 1 });
  assert.equal('gpu_adapter' in r.metrics, false, 'only what the diagnostics have');

  const consented = F.buildFeedbackReport({ ...base, textAllowed: true, rating: 'satisfied' });
  assert.equal(consented.events[0].source_text, 'abc');
  assert.equal(consented.events[0].translated_text, 'hello');
  assert.deepEqual([consented.reason_tags, consented.comment], [[], null]);

  const empty = F.buildFeedbackReport({ sessionId: 'id-2', rating: 'fine' });
  assert.deepEqual([empty.events, empty.source_lang, empty.mt_route, empty.app_id, empty.os_name], [null, null, null, null, null]);
});

test('game choice: names trimmed and lower case, newest pick kept, at most 50 with the oldest dropped', () => {
  let s = G.defaultGameChoice();
  s = G.rememberGameChoice(s, '  Game.EXE ', 'g1', 100);
  assert.equal(G.gameChoiceFor(s, 'game.exe'), 'g1');
  assert.equal(G.gameChoiceFor(s, 'GAME.exe  '), 'g1');
  assert.equal(s.lastPickId, 'g1');
  // Digit-only names sort first in object key order; age must still decide.
  s = G.rememberGameChoice(s, '1942', 'g0', 100);
  for (let i = 0; i < 49; i++) s = G.rememberGameChoice(s, `e${i}.exe`, `x${i}`, 100);
  assert.equal(Object.keys(s.byProcess).length, 50);
  assert.equal(G.gameChoiceFor(s, 'game.exe'), null);
  assert.equal(G.gameChoiceFor(s, '1942'), 'g0');
  // Picking again refreshes an entry's age.
  s = G.rememberGameChoice(s, '1942', 'g0b', 100);
  s = G.rememberGameChoice(s, 'new.exe', 'n', 100);
  assert.equal(G.gameChoiceFor(s, '1942'), 'g0b');
  assert.equal(G.gameChoiceFor(s, 'e0.exe'), null);
  assert.equal(s.lastPickId, 'n');
  assert.deepEqual(G.rememberGameChoice(s, '   ', 'z', 1), s);
});

test('game choice store: version 1 on disk, older version 0 migrated, over-long lists trimmed', () => {
  const storage = fakeStorage({
    'kavrel-game-choice': JSON.stringify({ state: { byProcess: { ' A.exe': 'ga', 'b.exe': 'gb', 'c.exe': 5 }, lastPickId: 'gb' }, version: 0 }),
  });
  const store = G.createGameChoiceStore(storage);
  assert.equal(G.gameChoiceFor(store.get(), 'a.exe'), 'ga');
  assert.equal(G.gameChoiceFor(store.get(), 'c.exe'), null);
  assert.equal(storage.json('kavrel-game-choice').version, 1);

  const many = {};
  for (let i = 0; i < 60; i++) many[`p${i}.exe`] = { gameId: `g${i}`, pickedAt: i };
  const big = G.createGameChoiceStore(fakeStorage({ 'kavrel-game-choice': JSON.stringify({ state: { byProcess: many, lastPickId: null }, version: 1 }) }));
  assert.equal(Object.keys(big.get().byProcess).length, 50);
  assert.equal(G.gameChoiceFor(big.get(), 'p9.exe'), null);
  assert.equal(G.gameChoiceFor(big.get(), 'p10.exe'), 'g10');
});
