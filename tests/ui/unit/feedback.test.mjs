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
  store.update((s) => F.feedbackRated(s, 'neutral'));
  assert.equal(store.get().consecutiveSatisfied, 0);
  const again = F.createFeedbackStore(fakeStorage({ 'kavrel-session-feedback': JSON.stringify({ state: { lastShownAt: 'x', consecutiveSatisfied: -1 }, version: 0 }) }));
  assert.deepEqual(again.get(), { lastShownAt: null, consecutiveSatisfied: 0 });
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
