// The OBS browser-source view: it reaches the harness's "/ws" with its token,
// follows the result and configuration events, ignores what is not JSON,
// reconnects 2 s after every close and never sends a command.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startUi, waitUntil } from './harness.mjs';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

function result(id, fields = {}) {
  return {
    message: {
      id, utteranceId: id, timestamp: Date.now(), originalText: 'bonjour', originalLanguage: 'fr', translatedText: 'hello',
      targetLanguage: 'en', isFinal: true, asrFinal: true, source: 'desktop', speaker: 'Lou', ...fields,
    },
  };
}

const lineTexts = (p) => p.page.$$eval('.ov-line .ov-primary', (els) => els.map((el) => el.textContent));

// Each test opens its own page; connections of earlier pages are closed first.
async function openObs(search) {
  ui.obs.closeAll();
  const before = ui.obs.tokens().length;
  const p = await ui.newPage({ path: `/obs${search}` });
  await waitUntil(() => ui.obs.tokens().length > before && ui.obs.clients() > 0, { message: 'the socket' });
  await p.page.waitForSelector('.obs-frame');
  return { p, token: ui.obs.tokens()[before] };
}

test('the token is sent URL-encoded and an absent token connects with an empty one', async () => {
  const cases = [
    { search: '?token=a%20b%2Bc%26d%3D', token: 'a b+c&d=' },
    { search: '', token: '' },
  ];
  for (const c of cases) {
    const { p, token } = await openObs(c.search);
    assert.equal(token, c.token, c.search || 'no token');
    await p.close();
  }
});

test('lines follow the events; invalid JSON is ignored; the configuration applies', async () => {
  const { p } = await openObs('?token=t');
  ui.obs.send('translation-result', result('a', { translatedText: 'first' }));
  ui.obs.sendRaw('{not json');
  ui.obs.sendRaw('"just a string"');
  ui.obs.send('translation-result', result('b', { translatedText: '<b>second</b>' }));
  await waitUntil(async () => (await lineTexts(p)).length === 2, { message: 'two lines' });
  assert.deepEqual(await lineTexts(p), ['first', '<b>second</b>']);
  assert.equal(await p.page.$$eval('.obs-frame b', (els) => els.length), 0);

  ui.obs.send('retract-messages', { message_id: 'a' });
  await waitUntil(async () => (await lineTexts(p)).length === 1, { message: 'the retraction' });

  ui.obs.send('overlay-config-changed', {
    mode: 'subtitle', appearance: { fontSize: 30, textDisplayMode: 'transcription' }, behavior: {},
  });
  await waitUntil(() => p.page.$eval('.obs-stage', (el) => el.getAttribute('data-mode') === 'subtitle'), { message: 'the mode' });
  assert.equal(await p.page.$eval('.obs-stage', (el) => el.style.getPropertyValue('--ov-font-size')), '30px');
  assert.deepEqual(await lineTexts(p), ['bonjour']);
  assert.deepEqual(p.consoleErrors().filter((e) => !/WebSocket/.test(e)), []);
  await p.close();
});

test('after every close the view reconnects about 2 s later', async () => {
  const { p } = await openObs('');
  for (let round = 0; round < 2; round++) {
    const seen = ui.obs.tokens().length;
    const closedAt = Date.now();
    ui.obs.closeAll();
    await waitUntil(() => ui.obs.tokens().length > seen, { message: `reconnect ${round + 1}` });
    const waited = Date.now() - closedAt;
    assert.ok(waited >= 1800, `reconnected after ${waited} ms`);
    assert.equal(ui.obs.tokens().at(-1), '');
  }
  await p.close();
});

test('old lines expire at the sweep; a notification shows; nothing is invoked', async () => {
  const { p } = await openObs('?token=x');
  const calls = await p.page.evaluate(() => typeof window.__KAVREL_IPC__);
  assert.equal(calls, 'undefined');
  ui.obs.send('translation-result', result('old', { timestamp: Date.now() - 60000 }));
  ui.obs.send('translation-result', result('new', { translatedText: 'stays' }));
  ui.obs.send('system-notification', {
    id: 'n1', timestamp: Date.now(), notificationType: 'info', message: 'Translation started', detail: '', autoDismiss: false,
  });
  await waitUntil(async () => (await lineTexts(p)).length === 2, { message: 'both lines' });
  await waitUntil(() => p.page.$eval('body', (b) => b.textContent.includes('Translation started')), { message: 'the notice' });
  await waitUntil(async () => (await lineTexts(p)).length === 1, { message: 'the sweep' });
  assert.deepEqual(await lineTexts(p), ['stays']);
  await p.page.addStyleTag({
    content: 'html.obs-view, body.obs-view { background: linear-gradient(135deg, #2b2f3a, #10131a) !important; }',
  });
  ui.obs.send('translation-result', result('c', { speaker: 'Nova', originalText: 'Wer hat die Flagge?', translatedText: 'Who has the flag?' }));
  await waitUntil(async () => (await lineTexts(p)).length === 2, { message: 'the third line' });
  await new Promise((r) => setTimeout(r, 250));
  await p.screenshot('obs-view');
  await p.close();
});
