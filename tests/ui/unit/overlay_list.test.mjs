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
