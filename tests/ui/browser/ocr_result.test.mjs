// The screen-translation result window: the newest snapshot wins, the
// translation (or the recognised text) is shown, copied and the run stopped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { holdTimers, startUi, waitUntil } from './harness.mjs';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

function snapshot(version, { ocrText = '', translatedText = '', running = true, error } = {}) {
  return {
    version, sessionId: 'c0ffee00-0000-4000-8000-000000000001', running, phase: running ? 'running' : 'idle',
    config: { output: 'popup' }, resultVersion: version,
    result: { ocrText, translatedText, detectedLanguage: 'ja', targetLanguage: 'en', translationStatus: 'ok', lines: [] },
    batches: [], translationAttempts: 1, ...(error ? { error } : {}),
  };
}

async function openResult(initial, answers = {}) {
  const p = await ui.newPage({
    path: '/ocr-result',
    answers: { auto_ocr_snapshot: initial, updater_set_ui_language: null, ...answers },
  });
  await p.page.waitForSelector('.or-frame');
  await p.waitForListener('auto-ocr-update');
  return p;
}

const shown = (p) => p.page.$eval('.or-translated', (el) => (el.hidden ? '' : el.textContent));

test('the newest snapshot wins and the recognised text stands in for a missing translation', async () => {
  const p = await openResult(snapshot(5, { ocrText: 'こんにちは', translatedText: 'Hello' }));
  await waitUntil(async () => (await shown(p)) === 'Hello', { message: 'the answer' });
  assert.equal(await p.page.$eval('.or-recognised', (el) => el.textContent), 'こんにちは');

  await p.fire('auto-ocr-update', snapshot(4, { ocrText: 'old', translatedText: 'Stale' }));
  await p.fire('auto-ocr-update', snapshot(6, { ocrText: '<img src=x onerror=alert(1)>' }));
  await waitUntil(async () => (await shown(p)) === '<img src=x onerror=alert(1)>', { message: 'the newer snapshot' });
  assert.equal(await p.page.$$eval('.or-frame img', (els) => els.length), 0);
  assert.equal(await p.page.$eval('.or-original', (el) => el.hidden), true);
  await p.fire('auto-ocr-update', snapshot(5, { translatedText: 'Older again' }));
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await shown(p), '<img src=x onerror=alert(1)>');
  await p.close();
});

test('copy puts the text on the clipboard and shows success for 1.5 s', async () => {
  const p = await openResult(snapshot(1, { ocrText: '敵が来る', translatedText: 'Enemies incoming' }));
  await p.page.browserContext().overridePermissions(ui.baseUrl, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  await waitUntil(async () => (await shown(p)) === 'Enemies incoming', { message: 'the text' });
  const reset = await holdTimers(p, 1500);
  await p.page.click('.or-copy');
  await waitUntil(() => p.page.$eval('.or-copy', (el) => el.classList.contains('is-copied')), { message: 'the success state' });
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'Enemies incoming');
  assert.match(await p.page.$eval('.or-copy', (el) => el.textContent), /Copied/);
  // The success state ends by a timer of 1.5 s, and only then.
  assert.equal(await reset.count(), 1, 'the reset is set for 1.5 s');
  assert.equal(await p.page.$eval('.or-copy', (el) => el.classList.contains('is-copied')), true);
  await reset.fire();
  await waitUntil(() => p.page.$eval('.or-copy', (el) => !el.classList.contains('is-copied')), { message: 'the reset' });
  assert.match(await p.page.$eval('.or-copy', (el) => el.textContent), /Copy$/);

  // A copy that neither the clipboard API nor the editing command makes is reported as such, never
  // as copied.
  await p.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    document.execCommand = () => false;
  });
  await p.page.click('.or-copy');
  await waitUntil(() => p.page.$eval('.or-copy', (el) => el.classList.contains('is-failed')), { message: 'the failure' });
  assert.match(await p.page.$eval('.or-copy', (el) => el.textContent), /Could not copy/);
  await p.close();
});

test('stop sends auto_ocr_stop and shows the snapshot it returns', async () => {
  const p = await openResult(snapshot(3, { ocrText: 'a', translatedText: 'Running text' }), {
    auto_ocr_stop: snapshot(3, { ocrText: 'b', translatedText: 'Final text', running: false }),
  });
  await waitUntil(async () => (await shown(p)) === 'Running text', { message: 'the text' });
  await p.page.click('.or-stop');
  await p.waitForCall('auto_ocr_stop');
  await waitUntil(async () => (await shown(p)) === 'Final text', { message: 'the returned snapshot' });
  assert.equal(await p.page.$eval('.or-stop', (el) => el.disabled), true);
  await p.close();
});

test('a failing stop shows the error text and keeps the button usable', async () => {
  const p = await openResult(snapshot(2, { translatedText: 'Still here' }));
  p.fail('auto_ocr_stop', 'auto_ocr_stop: the screen service is not available in this build');
  await waitUntil(async () => (await shown(p)) === 'Still here', { message: 'the text' });
  await p.page.click('.or-stop');
  await waitUntil(() => p.page.$eval('body', (b) => b.textContent.includes('the screen service is not available')), {
    message: 'the error',
  });
  assert.equal(await p.page.$eval('.or-stop', (el) => el.disabled), false);
  await p.close();
});

test('screenshot: the result window', async () => {
  const p = await openResult(snapshot(1, {
    ocrText: '[Команда] Юки: В здании справа двое, осторожно',
    translatedText: '[Team] Yuki: Two of them in the building on the right, be careful',
  }));
  await waitUntil(async () => (await shown(p)) !== '', { message: 'the text' });
  await p.screenshot('ocr-result');
  await p.close();
});
