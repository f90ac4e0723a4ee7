// The page frame in Chromium: view routing, the error screen, the content
// policy, the transports, the shared-state mirrors and the frame's components.
// Views are replaced by small stand-ins so that these tests follow the frame,
// not the views.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startUi, failWith, waitUntil, UI_DIR } from './harness.mjs';

const VIEW_FILES = {
  main: '/assets/views/main/index.js',
  overlay: '/assets/views/overlay/index.js',
  obs: '/assets/views/obs.js',
  region: '/assets/views/region.js',
  result: '/assets/views/ocr_result.js',
};

// Every view replaced by a stand-in that names itself and keeps the context.
function standIns(extra = {}) {
  const out = {};
  for (const [name, file] of Object.entries(VIEW_FILES)) {
    out[file] = `export function mount(root, ctx) { window.__ctx = ctx; root.textContent = 'view:${name}'; }`;
  }
  return { ...out, ...extra };
}

const settled = (p) => p.waitFor(() => ['ready', 'error'].includes(document.getElementById('app').dataset.state));

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

test('the view follows the path, with the page set-up of each window', async () => {
  const cases = [
    { path: '/', view: 'main', classes: [] },
    { path: '/settings/anything', view: 'main', classes: [] },
    { path: '/overlay', view: 'overlay', classes: ['overlay-window'] },
    { path: '/ocr-region?monitor=0&selection=s1', view: 'region', classes: ['transparent-window'] },
    { path: '/ocr-result', view: 'result', classes: [] },
    { path: '/obs?token=x', view: 'obs', classes: ['transparent-window'] },
  ];
  for (const c of cases) {
    const p = await ui.newPage({ path: c.path, overrides: standIns() });
    await settled(p);
    const got = await p.page.evaluate(() => ({
      text: document.getElementById('app').textContent,
      html: [...document.documentElement.classList],
      body: [...document.body.classList],
      background: getComputedStyle(document.body).backgroundColor,
      label: window.__ctx.label,
      kind: window.__ctx.transport.kind,
      silent: window.__ctx.silent,
    }));
    assert.equal(got.text, `view:${c.view}`, c.path);
    for (const cls of c.classes) {
      assert.ok(got.html.includes(cls) && got.body.includes(cls), `${c.path}: ${cls}`);
    }
    if (c.classes.length) assert.equal(got.background, 'rgba(0, 0, 0, 0)', `${c.path}: transparent`);
    else assert.notEqual(got.background, 'rgba(0, 0, 0, 0)', `${c.path}: opaque`);
    assert.equal(got.kind, c.view === 'obs' ? 'obs' : 'shell');
    assert.equal(got.silent, c.view === 'obs');
    assert.deepEqual(p.consoleErrors(), [], c.path);
    await p.close();
  }
});

test('a view that fails shows the error screen, which clears the storage and reloads; a browser source stays empty', async (t) => {
  const failing = `export function mount() { throw new Error('broken <b>view</b>'); }`;

  await t.test('error screen', async () => {
    const p = await ui.newPage({
      path: '/ocr-result',
      storage: { 'left-over': '1' },
      overrides: standIns({ [VIEW_FILES.result]: failing }),
    });
    await settled(p);
    const screen = await p.page.evaluate(() => ({
      title: document.querySelector('.error-title')?.textContent,
      message: document.querySelector('.error-message')?.textContent,
      bold: document.querySelectorAll('.error-screen b').length,
      stack: document.querySelector('.error-stack')?.textContent ?? '',
      button: document.querySelector('.error-actions button')?.textContent,
    }));
    assert.equal(screen.title, 'Something went wrong');
    assert.equal(screen.message, 'broken <b>view</b>', 'the message is shown as text');
    assert.equal(screen.bold, 0);
    assert.match(screen.stack, /ocr_result\.js/);
    assert.equal(screen.button, 'Clear cache and reload');
    await p.screenshot('frame-error-screen');

    await Promise.all([p.page.waitForNavigation(), p.page.click('.error-actions button')]);
    assert.equal(await p.page.evaluate(() => localStorage.getItem('left-over')), null);
    await p.close();
  });

  await t.test('silent mode', async () => {
    const p = await ui.newPage({ path: '/obs', overrides: standIns({ [VIEW_FILES.obs]: failing }) });
    await settled(p);
    const state = await p.page.evaluate(() => ({
      children: document.getElementById('app').childNodes.length,
      screens: document.querySelectorAll('.error-screen').length,
    }));
    assert.deepEqual(state, { children: 0, screens: 0 });
    await p.close();
  });
});

test('the content policy is in force and no view breaks it', async (t) => {
  await t.test('eval and inline scripts are refused', async () => {
    const probe = `export function mount(root) {
      try { (0, eval)('1'); window.__eval = 'ran'; } catch { window.__eval = 'refused'; }
      const s = document.createElement('script');
      s.textContent = 'window.__inline = "ran"';
      document.head.appendChild(s);
      root.textContent = 'probe';
    }`;
    const p = await ui.newPage({ path: '/', overrides: standIns({ [VIEW_FILES.main]: probe }) });
    await settled(p);
    assert.deepEqual(await p.page.evaluate(() => [window.__eval, window.__inline ?? 'refused']), ['refused', 'refused']);
    assert.ok(p.logs().some((l) => /Content Security Policy/.test(l.text)));
    await p.close();
  });

  for (const pagePath of ['/', '/overlay', '/ocr-region', '/ocr-result', '/obs']) {
    await t.test(`no refusal on ${pagePath}`, async () => {
      const p = await ui.newPage({ path: pagePath });
      await settled(p);
      const refusals = p
        .logs()
        .filter((l) => /Content Security Policy|Refused to/.test(l.text))
        .map((l) => l.text);
      assert.deepEqual(refusals, []);
      await p.close();
    });
  }
});

test('no file of the front end writes markup from text', () => {
  const forbidden = [/\.innerHTML\b/, /\.outerHTML\b/, /insertAdjacentHTML/, /document\.write\b/, /\beval\s*\(/, /new Function\s*\(/];
  const offenders = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (/\.(js|mjs|html)$/.test(entry.name)) {
        const text = fs.readFileSync(file, 'utf8');
        for (const re of forbidden) if (re.test(text)) offenders.push(`${path.relative(UI_DIR, file)}: ${re}`);
      }
    }
  };
  walk(UI_DIR);
  assert.deepEqual(offenders, []);
});

test('a throwing event handler is logged and the others still run', async () => {
  const p = await ui.newPage({ path: '/', overrides: standIns() });
  await settled(p);
  await p.page.evaluate(() => {
    window.__seen = [];
    window.__ctx.transport.on('pipeline-init-status', () => {
      throw new Error('first handler broke');
    });
    window.__ctx.transport.on('pipeline-init-status', (payload) => window.__seen.push(payload));
  });
  await p.fire('pipeline-init-status', { stage: 'ready' });
  assert.deepEqual(await p.page.evaluate(() => window.__seen), [{ stage: 'ready' }]);
  assert.ok(p.consoleErrors().some((e) => e.includes('pipeline-init-status')));
  await p.close();
});

test('a browser source follows events over the socket', async () => {
  const before = ui.obs.tokens().length;
  const p = await ui.newPage({ path: '/obs?token=a%20b%2Fc%26d', overrides: standIns() });
  await settled(p);
  await waitUntil(() => ui.obs.clients() === 1, { message: 'the socket' });
  assert.equal(ui.obs.tokens()[before], 'a b/c&d', 'the token travels encoded and arrives whole');

  await p.page.evaluate(() => {
    window.__seen = [];
    window.__ctx.transport.on('translation-result', (payload) => window.__seen.push(payload));
  });
  ui.obs.sendRaw('{not json');
  ui.obs.send('translation-result', { message: { id: 'm1', translatedText: 'hola' } });
  await p.waitFor(() => window.__seen.length === 1);
  assert.deepEqual(await p.page.evaluate(() => window.__seen), [{ message: { id: 'm1', translatedText: 'hola' } }]);
  assert.deepEqual(p.consoleErrors(), []);

  // Closed by the other end: a new socket after 2 s, and again after the next close.
  for (let round = 1; round <= 2; round += 1) {
    const closedAt = Date.now();
    ui.obs.closeAll();
    await waitUntil(() => ui.obs.tokens().length === before + 1 + round && ui.obs.clients() === 1, {
      message: `reconnect ${round}`,
    });
    assert.ok(Date.now() - closedAt >= 1900, 'not before the 2 s wait');
  }
  await p.close();
  await waitUntil(() => ui.obs.clients() === 0);

  const bare = await ui.newPage({ path: '/obs', overrides: standIns() });
  await waitUntil(() => ui.obs.clients() === 1, { message: 'the socket without token' });
  assert.equal(ui.obs.tokens().at(-1), '', 'no token: connects with an empty one');
  await bare.close();
});

test('two windows share the interface language without echo', async () => {
  const answers = { updater_set_ui_language: null };
  const main = await ui.newPage({ path: '/', group: 'lang', answers, overrides: standIns() });
  const overlay = await ui.newPage({ path: '/overlay', group: 'lang', answers, overrides: standIns() });
  await Promise.all([settled(main), settled(overlay)]);
  await main.page.evaluate(() => window.__ctx.settings.update((s) => ({ ...s, uiLanguage: 'de' })));
  await overlay.waitFor(() => window.__ctx.settings.get().uiLanguage === 'de');
  await overlay.waitForCall('updater_set_ui_language', { count: 2 });
  await main.waitForCall('updater_set_ui_language', { count: 2 });

  await overlay.page.evaluate(() => window.__ctx.settings.update((s) => ({ ...s, uiLanguage: 'ar' })));
  await main.waitFor(() => window.__ctx.settings.get().uiLanguage === 'ar');
  await overlay.waitForCall('updater_set_ui_language', { count: 3 });
  // Neither language has texts in this build: both windows stay English as a whole.
  for (const p of [main, overlay]) {
    assert.deepEqual(await p.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['en', 'ltr']);
  }

  const emits = (p) => p.calls('plugin:event|emit').filter((c) => c.args.event === 'ui-language-changed');
  assert.deepEqual(emits(main).map((c) => c.args.payload), [{ uiLanguage: 'de' }]);
  assert.deepEqual(emits(overlay).map((c) => c.args.payload), [{ uiLanguage: 'ar' }]);
  assert.deepEqual(overlay.calls('updater_set_ui_language').map((c) => c.args.lang), ['en', 'en', 'en']);
  await main.close();
  await overlay.close();
});

test('shared state is taken from the application and kept when its commands fail', async () => {
  const p = await ui.newPage({
    path: '/',
    answers: {
      overlay_config_get: { mode: 'subtitle', appearance: { fontSize: '30' }, behavior: { maxMessages: 10 } },
      overlay_config_set: null,
      audio_mute_get: failWith('audio_mute_get: the audio service is not available in this build'),
      session_state_get: { running: true, sessionId: 's1' },
      auto_ocr_snapshot: { version: 3, sessionId: 'o1' },
      updater_set_ui_language: null,
    },
    overrides: standIns(),
  });
  await settled(p);
  const sent = await p.waitForCall('overlay_config_set');
  assert.equal(sent.args.config.mode, 'subtitle');
  assert.equal(sent.args.config.appearance.fontSize, 20, 'the text size is replaced by the default');
  assert.equal(sent.args.config.behavior.maxMessages, 10);
  assert.equal(sent.args.config.behavior.maxDisplayMessages, 8);

  await p.page.evaluate(() => window.__ctx.shared.ready);
  await waitUntil(() => p.logs().some((l) => l.text.startsWith('[audio-mute] initial hydrate failed:')));
  await p.waitForListener('audio-mute-changed');
  await p.fire('audio-mute-changed', { micMuted: true, desktopMuted: false });
  await p.fire('auto-ocr-update', { version: 2, sessionId: 'older' });
  await p.fire('overlay-config-changed', { mode: 'chatlog', position: 'top-left' });
  const state = await p.page.evaluate(() => {
    const s = window.__ctx.shared;
    return {
      session: s.session.get(),
      ocr: s.ocr.get(),
      mute: s.mute.get(),
      overlay: s.overlay.get(),
      stored: JSON.parse(localStorage.getItem('kavrel-config')).state,
      toasts: document.querySelectorAll('.toast').length,
    };
  });
  assert.deepEqual(state.session, { running: true, sessionId: 's1' });
  assert.deepEqual(state.ocr, { version: 3, sessionId: 'o1' });
  assert.deepEqual(state.mute, { micMuted: true, desktopMuted: false });
  assert.equal(state.overlay.position, 'top-left');
  assert.equal(state.stored.overlay.position, 'top-left', 'the settings keep the overlay configuration');
  assert.equal(state.stored.audio.micMuted, true);
  assert.equal(state.toasts, 0, 'background hydration shows no notice');
  assert.deepEqual(p.calls('audio_mute_set'), [], 'no state is pushed when the get failed');
  await p.close();
});

test('a change the application refuses is shown as an error notice', async () => {
  const p = await ui.newPage({
    path: '/',
    answers: {
      overlay_config_get: null,
      overlay_config_set: failWith('overlay_config_set: the overlay service is not available in this build'),
    },
    overrides: standIns(),
  });
  await settled(p);
  const ok = await p.page.evaluate(() =>
    window.__ctx.shared.setOverlayConfig({ ...window.__ctx.shared.overlay.get(), mode: 'subtitle' }),
  );
  assert.equal(ok, false);
  await p.page.waitForSelector('.toast-error');
  const toast = await p.page.evaluate(() => ({
    message: document.querySelector('.toast-message').textContent,
    detail: document.querySelector('.toast-detail').textContent,
  }));
  assert.equal(toast.detail, 'Details: overlay_config_set: the overlay service is not available in this build');
  assert.equal(toast.message, 'This is not available in this version of Kavrel.');
  await p.screenshot('frame-error-toast');
  await p.page.click('.toast-dismiss');
  await p.waitFor(() => document.querySelectorAll('.toast').length === 0);
  await p.close();
});

test('system notifications are shown as text and can be dismissed', async () => {
  const p = await ui.newPage({ path: '/', overrides: standIns() });
  await settled(p);
  await p.waitForListener('system-notification');
  await p.fire('system-notification', {
    id: 'n1',
    timestamp: Date.now(),
    notificationType: 'warning',
    message: '<img src=x>Microphone busy',
    detail: 'Another program uses it',
    autoDismiss: false,
  });
  await p.page.waitForSelector('.toast-warning');
  const shown = await p.page.evaluate(() => ({
    message: document.querySelector('.toast-message').textContent,
    images: document.querySelectorAll('.toast img').length,
  }));
  assert.deepEqual(shown, { message: '<img src=x>Microphone busy', images: 0 });
  await p.page.click('.toast-dismiss');
  await p.waitFor(() => !document.querySelector('.toast'));
  await p.close();
});

test('the title bar moves, minimises, maximises and closes its window; the dialog answers with the choice', async () => {
  const view = `
    import { mountWindowControls } from '/assets/components/window_controls.js';
    import { openDialog } from '/assets/components/dialog.js';
    import { h } from '/assets/lib/dom.js';
    export function mount(root, ctx) {
      window.__ctx = ctx;
      window.__closed = 0;
      mountWindowControls(root, ctx, { title: 'Kavrel', onClose: () => { window.__closed += 1; } });
      root.appendChild(h('main', { class: 'stack', style: { padding: '24px' } },
        h('h2', null, 'Frame components'),
        h('p', { class: 'muted' }, 'Buttons, fields and notices of the shared theme.'),
        h('div', { class: 'row' },
          h('button', { class: 'btn btn-primary', type: 'button' }, ctx.t('common:save')),
          h('button', { class: 'btn', type: 'button' }, ctx.t('common:cancel')),
          h('button', { class: 'btn', type: 'button', disabled: true }, ctx.t('common:disabled'))),
        h('input', { class: 'input', placeholder: ctx.t('common:searchPlaceholder') })));
      window.__ask = () => openDialog(document, {
        title: ctx.t('common:closeDialog.title'),
        message: ctx.t('common:closeDialog.message'),
        checkbox: { label: ctx.t('common:closeDialog.remember') },
        dismissId: 'cancel',
        actions: [
          { id: 'cancel', label: ctx.t('common:cancel'), kind: 'ghost' },
          { id: 'minimize', label: ctx.t('common:closeDialog.minimize') },
          { id: 'quit', label: ctx.t('common:closeDialog.quit'), kind: 'danger' },
        ],
      });
    }`;
  const p = await ui.newPage({ path: '/', overrides: standIns({ [VIEW_FILES.main]: view }) });
  await settled(p);

  await p.page.click('.window-control.maximize');
  await p.waitForCall('plugin:window|maximize');
  await p.waitFor(() => document.querySelector('.window-control.maximize').title === 'Restore');
  assert.equal(p.window().maximized, true);
  await p.page.click('.window-control.minimize');
  await p.waitForCall('plugin:window|minimize');
  assert.equal(p.window().minimized, true);
  await p.page.mouse.move(200, 18);
  await p.page.mouse.down();
  await p.page.mouse.up();
  const drag = await p.waitForCall('plugin:window|start_dragging');
  assert.deepEqual(drag.args, { label: 'main' });
  await p.page.click('.window-control.close');
  assert.equal(await p.page.evaluate(() => window.__closed), 1);

  const answers = [
    [async () => p.page.click('.dialog [data-action="quit"]'), { action: 'quit', checked: false }],
    [
      async () => {
        await p.page.click('.dialog-checkbox');
        await p.page.click('.dialog [data-action="minimize"]');
      },
      { action: 'minimize', checked: true },
    ],
    [async () => p.page.keyboard.press('Escape'), { action: 'cancel', checked: false }],
  ];
  for (const [i, [choose, expected]] of answers.entries()) {
    await p.page.evaluate(() => {
      window.__answer = null;
      window.__ask().then((a) => (window.__answer = a));
    });
    await p.page.waitForSelector('.dialog');
    if (i === 0) await p.screenshot('frame-dialog');
    await choose();
    await p.waitFor(() => window.__answer !== null);
    assert.deepEqual(await p.page.evaluate(() => window.__answer), expected);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('.dialog').length), 0);
  }
  await p.screenshot('frame-components');
  await p.close();
});
