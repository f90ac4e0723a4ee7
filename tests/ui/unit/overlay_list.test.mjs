// The overlay's message list with screen-translation lines: what the running screen session's
// snapshots add, and what the list's own expiry takes away for good.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { createMessageList } = await import(new URL('../../../ui/assets/views/overlay/list.js', import.meta.url));

const batch = (id, timestamp, text) => ({
  id, timestamp, result: { ocrText: text, detectedLanguage: 'en', translatedText: `[ja] ${text}`, targetLanguage: 'ja', translationStatus: 'ok' },
});
const snapshot = (version, batches, over = {}) => ({
  version, running: true, sessionId: 'S', config: { output: 'app' }, batches, ...over,
});
const texts = (l) => l.entries().map((e) => e.originalText);

test('a screen line the overlay let expire does not come back with the next line', () => {
  let clock = 1000;
  const l = createMessageList({ now: () => clock });
  l.setLimits({ messageDurationSecs: 10 });
  const first = [batch(1, 1000, 'meet me at the north gate'), batch(2, 1100, 'ready when you are')];
  assert.equal(l.applyOcr(snapshot(1, first)), true);
  assert.deepEqual(texts(l), ['meet me at the north gate', 'ready when you are']);
  // The player reads them; after the message duration they go.
  clock = 12000;
  assert.equal(l.sweep(), true);
  assert.deepEqual(texts(l), []);
  // The next snapshot still lists the whole history: only its new line is shown.
  clock = 13000;
  l.applyOcr(snapshot(2, [...first, batch(3, 13000, 'bring the old map')]));
  assert.deepEqual(texts(l), ['bring the old map']);
  // A later change of a line still shown (its translation arriving) is applied; the expired stay away.
  const retranslated = batch(3, 13000, 'bring the old map');
  retranslated.result.translatedText = '[ja] BRING THE OLD MAP';
  l.applyOcr(snapshot(3, [...first, retranslated]));
  assert.deepEqual(l.entries().map((e) => e.translatedText), ['[ja] BRING THE OLD MAP']);
});

test('a new screen session starts from what it sends', () => {
  let clock = 1000;
  const l = createMessageList({ now: () => clock });
  l.setLimits({ messageDurationSecs: 10 });
  l.applyOcr(snapshot(1, [batch(1, 1000, 'gg')]));
  clock = 20000;
  l.sweep();
  // Another session numbers its batches from 1 again: its first line is news.
  l.applyOcr(snapshot(2, [batch(1, 20000, 'wp')], { sessionId: 'T' }));
  assert.deepEqual(texts(l), ['wp']);
});

// A spoken line's result as the engine sends it.
const said = (id, over = {}) => ({
  message: { id, utteranceId: id.replace(/-seg-\d+$/, ''), source: 'desktop', originalLanguage: 'fr', targetLanguage: 'en',
    originalText: "Vestez-vous en s'oblir à toi.", translatedText: '', isFinal: false, asrFinal: false, ...over },
});

test('a spoken line the overlay let go is not shown again by a late result of it', () => {
  let clock = 1000;
  const l = createMessageList({ now: () => clock });
  l.setLimits({ messageDurationSecs: 10 });
  // Heard, its words closed by the end of the speech while its translation is on its way.
  l.apply('translation-result', said('u1-seg-0', { timestamp: 1000 }));
  l.apply('translation-result', said('u1-seg-0', { timestamp: 1500, asrFinal: true }));
  l.apply('finalize-current-messages', { stream_id: 1 });
  assert.deepEqual(texts(l), ["Vestez-vous en s'oblir à toi."]);
  // Its time is up; the next line is heard.
  clock = 12000;
  assert.equal(l.sweep(), true);
  assert.equal(l.apply('translation-result', said('u2-seg-0', { originalText: 'On y va.', timestamp: 12000 })), true);
  // The first line's translation fails late, or comes late: it does not stand again under the newer line.
  assert.equal(l.apply('translation-result', said('u1-seg-0', { isFinal: true, asrFinal: true, translationError: 'timeout' })), false);
  assert.equal(l.apply('translation-result', said('u1-seg-0', { isFinal: true, asrFinal: true, translatedText: 'Get dressed.' })), false);
  assert.deepEqual(texts(l), ['On y va.']);
  // A line still shown takes its late result.
  assert.equal(l.apply('translation-result', said('u2-seg-0', { originalText: 'On y va.', isFinal: true, asrFinal: true, translatedText: "Let's go." })), true);
  assert.deepEqual(l.entries().map((e) => e.translatedText), ["Let's go."]);
});

test('a line the engine took back may be shown afresh under its id; one pushed out by newer lines may not', () => {
  const l = createMessageList({ now: () => 1000 });
  l.setLimits({ maxMessages: 2 });
  l.apply('translation-result', said('u1-seg-1', { originalText: 'en haut' }));
  l.apply('retract-messages', { stream_id: 1, message_id: 'u1-seg-1' });
  assert.deepEqual(texts(l), []);
  // The text cut afresh, shown under the same segment's id.
  assert.equal(l.apply('translation-result', said('u1-seg-1', { originalText: 'en haut à gauche' })), true);
  assert.deepEqual(texts(l), ['en haut à gauche']);
  // Two newer lines push it out; its late final stays away.
  l.apply('translation-result', said('u2-seg-0', { originalText: 'deux' }));
  l.apply('translation-result', said('u3-seg-0', { originalText: 'trois' }));
  assert.deepEqual(texts(l), ['deux', 'trois']);
  assert.equal(l.apply('translation-result', said('u1-seg-1', { originalText: 'en haut à gauche', isFinal: true, translatedText: 'top left' })), false);
  assert.deepEqual(texts(l), ['deux', 'trois']);
});
