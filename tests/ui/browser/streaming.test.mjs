// The OBS browser-source controls in the overlay settings, in headless
// Chromium: the switch starts and stops the bridge, the address is shown
// masked and copied whole, a new token changes it, the bridge's own status
// event moves the switch, and a failed start says why and stays off.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startUi, failWith } from './harness.mjs';
import { SETTINGS_ANSWERS } from './answers.mjs';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

const STOPPED = { running: false, url: null, address: null, token: null };
const running = (port, token) => ({
  running: true, url: `http://127.0.0.1:${port}/obs?token=${token}`, address: `http://127.0.0.1:${port}`, token,
});

async function overlayPanel(answers) {
  const p = await ui.newPage({ path: '/', answers: { ...SETTINGS_ANSWERS, ...answers } });
  await p.waitForListener('tray-open-settings');
  await p.fire('tray-open-settings', null);
  await p.page.waitForSelector('.kv-settings');
  await p.page.click('.kv-nav-item[data-panel="overlay"]');
  await p.page.waitForSelector('.kv-settings-content[data-panel="overlay"] [data-section="streaming"]');
  await p.waitForCall('streaming_status');
  return p;
}

const view = (p) => p.page.evaluate(() => ({
  on: document.querySelector('#kv-obs-enabled').checked,
  url: document.querySelector('#kv-obs-url').value,
  status: document.querySelector('#kv-obs-status').textContent,
  copy: document.querySelector('#kv-obs-copy').disabled,
  error: document.querySelector('[data-section="streaming"] .kv-inline-error')?.textContent ?? '',
}));

test('the switch starts the bridge, the address is masked and copied whole, a new token replaces it, and off stops it', async () => {
  let status = STOPPED;
  const p = await overlayPanel({
    streaming_status: () => status,
    streaming_start: () => (status = running(47001, 'a'.repeat(32))),
    streaming_regenerate_token: () => (status = running(47001, 'b'.repeat(32))),
    streaming_stop: () => (status = STOPPED),
  });
  await p.page.browserContext().overridePermissions(ui.baseUrl, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  let v = await view(p);
  assert.deepEqual([v.on, v.url, v.copy], [false, '', true]);
  assert.match(v.status, /Off/);

  await p.page.click('#kv-obs-enabled');
  await p.waitFor(() => document.querySelector('#kv-obs-url').dataset.running === 'true');
  v = await view(p);
  assert.equal(v.on, true);
  assert.equal(v.status, 'Running on http://127.0.0.1:47001');
  // the token is not on the screen until asked for
  assert.ok(!v.url.includes('a'.repeat(8)), v.url);
  assert.ok(v.url.startsWith('http://127.0.0.1:47001/obs?token='), v.url);
  await p.page.click('#kv-obs-copy');
  await p.waitFor(() => document.querySelector('#kv-obs-copy').textContent === 'Copied');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), `http://127.0.0.1:47001/obs?token=${'a'.repeat(32)}`);
  await p.page.click('#kv-obs-reveal');
  assert.equal((await view(p)).url, `http://127.0.0.1:47001/obs?token=${'a'.repeat(32)}`);
  await p.screenshot('settings-obs-streaming');

  await p.page.click('#kv-obs-regenerate');
  await p.waitForCall('streaming_regenerate_token');
  await p.waitFor(() => document.querySelector('#kv-obs-url').value.endsWith('b'.repeat(32)));

  await p.page.click('#kv-obs-enabled');
  await p.waitForCall('streaming_stop');
  await p.waitFor(() => document.querySelector('#kv-obs-url').dataset.running === 'false');
  v = await view(p);
  assert.deepEqual([v.on, v.url, v.copy], [false, '', true]);
  assert.deepEqual(p.calls().filter((c) => c.cmd.startsWith('streaming_')).map((c) => c.cmd),
    ['streaming_status', 'streaming_start', 'streaming_regenerate_token', 'streaming_stop']);
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

test('the bridge started elsewhere moves the switch, and a start that fails says why and stays off', async () => {
  const p = await overlayPanel({
    streaming_status: STOPPED,
    streaming_start: failWith('Failed to start streaming server: Address already in use (os error 98)'),
  });
  await p.fire('streaming-status-changed', running(47002, 'c'.repeat(32)));
  await p.waitFor(() => document.querySelector('#kv-obs-enabled').checked);
  assert.equal((await view(p)).status, 'Running on http://127.0.0.1:47002');
  await p.fire('streaming-status-changed', STOPPED);
  await p.waitFor(() => !document.querySelector('#kv-obs-enabled').checked);

  await p.page.click('#kv-obs-enabled');
  await p.waitForCall('streaming_start');
  await p.waitFor(() => !!document.querySelector('[data-section="streaming"] .kv-inline-error'));
  const v = await view(p);
  assert.equal(v.on, false);
  assert.match(v.error, /Address already in use/);
  assert.equal(v.url, '');
  await p.close();
});

test('settings that were replaced are told in the section, in the application\'s words, until the new address is copied from its note', async () => {
  // The application's words for it, as the bridge is: off, then on (its notice on the main page says the same).
  const OFF = 'Your streaming settings could not be read, so the OBS browser source\'s address has a new access token. '
    + 'When you turn it on in Settings → Overlay, copy the new address into your browser source.';
  const ON = 'Your streaming settings could not be read, so the OBS browser source\'s address has a new access token. '
    + 'Copy the new address into your browser source.';
  let status = { ...STOPPED, replaced: OFF };
  const p = await overlayPanel({
    streaming_status: () => status,
    streaming_start: () => (status = { ...running(47003, 'd'.repeat(32)), replaced: ON }),
  });
  await p.page.browserContext().overridePermissions(ui.baseUrl, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  const note = () => p.page.evaluate(() => {
    const n = document.querySelector('#kv-obs-replaced');
    return { shown: !!n && !n.hidden && n.offsetParent !== null, text: n?.textContent ?? '',
      copy: n?.querySelector('#kv-obs-replaced-copy')?.disabled ?? null };
  });
  // Off: the note says what to do once it is on, and there is nothing to copy yet.
  await p.waitFor(() => document.querySelector('#kv-obs-replaced').offsetParent !== null);
  let n = await note();
  assert.equal(n.shown, true);
  assert.equal(n.text, `${OFF}Copy`);
  assert.equal(n.copy, true);

  await p.page.click('#kv-obs-enabled');
  await p.waitFor(() => document.querySelector('#kv-obs-url').dataset.running === 'true');
  n = await note();
  assert.equal(n.text, `${ON}Copy`);
  assert.equal(n.copy, false);
  await p.screenshot('settings-obs-replaced');
  await p.page.click('#kv-obs-replaced-copy');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), `http://127.0.0.1:47003/obs?token=${'d'.repeat(32)}`);
  await p.waitFor(() => document.querySelector('#kv-obs-replaced').offsetParent === null);

  // A status that no longer says so (a new token) has no note, and none comes back with it.
  await p.fire('streaming-status-changed', running(47003, 'e'.repeat(32)));
  await p.waitFor(() => document.querySelector('#kv-obs-url').value.startsWith('http://127.0.0.1:47003/obs?token='));
  assert.equal((await note()).shown, false);
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

test('a status that does not say the settings were replaced, in words, shows no note', async () => {
  for (const replaced of [undefined, true, '', ' ']) {
    const p = await overlayPanel({ streaming_status: { ...running(47004, 'f'.repeat(32)), replaced } });
    await p.waitFor(() => document.querySelector('#kv-obs-url').dataset.running === 'true');
    assert.equal(await p.page.evaluate(() => document.querySelector('#kv-obs-replaced').offsetParent), null, String(replaced));
    await p.close();
  }
});
