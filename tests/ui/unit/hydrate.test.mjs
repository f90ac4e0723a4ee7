import { test, mock } from 'node:test';
import assert from 'node:assert/strict';

const ui = (p) => new URL(`../../../ui/assets/${p}`, import.meta.url);
const { createTransport } = await import(ui('core/transport.js'));
const { createSharedState, installLanguageBridge, installHotkeysBridge } = await import(ui('core/hydrate.js'));
const { createSettingsStore, defaultOverlayConfig } = await import(ui('core/settings.js'));
const { createStore } = await import(ui('lib/store.js'));
const { fakeStorage } = await import(new URL('./fake_storage.mjs', import.meta.url));

const tick = () => new Promise((resolve) => setImmediate(resolve));

// A window with a scripted bridge. `trace` lists subscriptions and commands in
// the order the page made them; answers are values, functions of the
// arguments, or { fail: text }.
function harness(answers = {}, { kind = 'shell' } = {}) {
  const trace = [];
  const listeners = new Map();
  const calls = [];
  const ipc = {
    invoke(name, args) {
      trace.push(`invoke ${name}`);
      calls.push({ name, args });
      const a = name in answers ? answers[name] : { fail: `Command ${name} not found` };
      if (a && typeof a === 'object' && 'fail' in a) return Promise.reject(a.fail);
      return Promise.resolve(typeof a === 'function' ? a(args) : a);
    },
    listen(name, cb) {
      trace.push(`listen ${name}`);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(cb);
      return () => listeners.get(name).delete(cb);
    },
  };
  const logs = [];
  const log = {
    info: () => {},
    debug: () => {},
    warn: (...a) => logs.push(['warn', a.map(String).join(' ')]),
    error: (...a) => logs.push(['error', a.map(String).join(' ')]),
  };
  const win = kind === 'shell' ? { __KAVREL_IPC__: ipc, location: { pathname: '/' } } : { location: { pathname: '/obs' }, WebSocket: class { addEventListener() {} } };
  const transport = createTransport(win, { log });
  const storage = fakeStorage();
  const settings = createSettingsStore(storage);
  const notices = [];
  const ctx = { transport, settings, log, notify: (n) => notices.push(n), t: (k) => k };
  const fire = (name, payload) => {
    for (const cb of [...(listeners.get(name) || [])]) cb({ event: name, payload });
  };
  return { ctx, trace, calls, fire, logs, notices, settings, storage, sent: (name) => calls.filter((c) => c.name === name) };
}

const okAnswers = {
  overlay_config_get: () => defaultOverlayConfig(),
  overlay_config_set: null,
  overlay_lock_set: null,
  audio_mute_get: { micMuted: false, desktopMuted: false },
  audio_mute_set: null,
  session_state_get: null,
  auto_ocr_snapshot: null,
};

test('overlay configuration: follows the event, then asks; what the application holds is completed and sent back', async (t) => {
  const cases = [
    {
      name: 'incomplete copy: normalised, adopted and sent back without studio',
      answer: { mode: 'weird', appearance: { fontSize: '30' }, studio: { theme: 'x' } },
      held: (c) => c.mode === 'chatlog' && c.appearance.fontSize === 20 && c.studio.theme === 'x',
      sent: (s) => s.length === 1 && s[0].args.config.studio === undefined && s[0].args.config.mode === 'chatlog',
      warned: true,
    },
    {
      name: 'complete copy: adopted, nothing sent',
      answer: { ...defaultOverlayConfig(), mode: 'subtitle' },
      held: (c) => c.mode === 'subtitle',
      sent: (s) => s.length === 0,
      warned: false,
    },
    {
      name: 'no copy: the page sends its own',
      answer: null,
      held: (c) => c.mode === 'chatlog',
      sent: (s) => s.length === 1 && s[0].args.config.appearance.fontSize === 20,
      warned: false,
    },
    {
      name: 'failure: the page keeps its value and logs',
      answer: { fail: 'overlay_config_get: the overlay service is not available in this build' },
      held: (c) => c.mode === 'chatlog',
      sent: (s) => s.length === 0,
      warned: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const h = harness({ ...okAnswers, overlay_config_get: c.answer });
      const shared = createSharedState(h.ctx);
      await shared.ready;
      assert.ok(h.trace.indexOf('listen overlay-config-changed') < h.trace.indexOf('invoke overlay_config_get'));
      assert.ok(c.held(shared.overlay.get()), JSON.stringify(shared.overlay.get()));
      assert.ok(c.sent(h.sent('overlay_config_set')), JSON.stringify(h.sent('overlay_config_set')));
      assert.equal(h.logs.some(([l, text]) => l === 'warn' && text.includes('[overlay-config]')), c.warned);
      assert.equal(h.notices.length, 0, 'background hydration raises no notice');
    });
  }

  await t.test('an event is normalised (text font size, unknown mode) and stored in the settings', async () => {
    const h = harness(okAnswers);
    const shared = createSharedState(h.ctx);
    await shared.ready;
    h.fire('overlay-config-changed', { mode: 'banner', appearance: { fontSize: 'big', textColor: '#00FF00' } });
    assert.equal(shared.overlay.get().mode, 'chatlog');
    assert.equal(shared.overlay.get().appearance.fontSize, 20);
    assert.equal(shared.overlay.get().appearance.textColor, '#00FF00');
    assert.equal(h.settings.get().overlay.appearance.textColor, '#00FF00');
  });
});

test('local overlay changes: at most one send per 50 ms, the latest held value wins', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    let clock = 1000;
    const h = harness(okAnswers);
    const shared = createSharedState(h.ctx, {
      now: () => clock,
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
    });
    await shared.ready;
    const withSize = (fontSize) => ({ ...shared.overlay.get(), appearance: { ...shared.overlay.get().appearance, fontSize } });
    const sizes = () => h.sent('overlay_config_set').map((c) => c.args.config.appearance.fontSize);

    const first = shared.setOverlayConfig(withSize(22));
    assert.deepEqual(sizes(), [22], 'the first change goes out at once');
    clock += 10;
    const second = shared.setOverlayConfig(withSize(24));
    clock += 10;
    const third = shared.setOverlayConfig(withSize(26));
    assert.equal(shared.overlay.get().appearance.fontSize, 26, 'the page shows the latest value at once');
    h.fire('overlay-config-changed', { ...shared.overlay.get(), appearance: { fontSize: 22 } });
    assert.equal(shared.overlay.get().appearance.fontSize, 26, 'an older copy does not replace a held change');
    // the wait was armed at +10 ms for the remaining 40 ms
    mock.timers.tick(39);
    assert.deepEqual(sizes(), [22]);
    clock = 1050;
    mock.timers.tick(1);
    assert.deepEqual(sizes(), [22, 26], 'the held value is sent 50 ms after the last send; 24 is skipped');
    assert.deepEqual(await Promise.all([first, second, third]), [true, true, true]);
    clock += 100;
    shared.setOverlayConfig(withSize(28));
    assert.deepEqual(sizes(), [22, 26, 28], 'after a quiet period a change goes out at once again');
    shared.dispose();
  } finally {
    mock.timers.reset();
  }
});

test('a refused change resolves false and shows an error notice: the sentence, the text on the details line', async () => {
  const h = harness({ ...okAnswers, overlay_config_set: { fail: 'overlay_config_set: the overlay service is not available in this build' } });
  const shared = createSharedState(h.ctx);
  await shared.ready;
  assert.equal(await shared.setOverlayConfig({ ...shared.overlay.get(), mode: 'subtitle' }), false);
  assert.equal(h.notices.length, 1);
  assert.equal(h.notices[0].notificationType, 'error');
  assert.equal(h.notices[0].message, 'common:errors.notInThisBuild');
  assert.match(h.notices[0].detail, /^common:errors\.details/);
});

test('locking sets both flags and is sent at once', async () => {
  const h = harness(okAnswers);
  const shared = createSharedState(h.ctx);
  await shared.ready;
  await shared.setOverlayLocked(true);
  assert.deepEqual(h.sent('overlay_lock_set').map((c) => c.args), [{ locked: true }]);
  const b = shared.overlay.get().behavior;
  assert.equal(b.positionLocked && b.clickThrough, true);
  await shared.setOverlayLocked(false);
  assert.equal(shared.overlay.get().behavior.clickThrough, false);
});

test('mute state: asked first, then followed', async (t) => {
  const cases = [
    ['the application has a state: adopted', { micMuted: true, desktopMuted: false }, { micMuted: true, desktopMuted: false }, 0, false],
    ['the application has none: the page sends its own', null, { micMuted: false, desktopMuted: true }, 1, false],
    ['the get fails: logged, the page keeps its own', { fail: 'audio_mute_get: no audio' }, { micMuted: false, desktopMuted: true }, 0, true],
  ];
  for (const [name, answer, expected, sets, warned] of cases) {
    await t.test(name, async () => {
      const h = harness({ ...okAnswers, audio_mute_get: answer });
      h.settings.update((s) => ({ ...s, audio: { ...s.audio, desktopMuted: true } }));
      const shared = createSharedState(h.ctx);
      await shared.ready;
      assert.deepEqual(shared.mute.get(), expected);
      assert.equal(h.sent('audio_mute_set').length, sets);
      if (sets) assert.deepEqual(h.sent('audio_mute_set')[0].args, { config: { micMuted: false, desktopMuted: true } });
      assert.equal(h.logs.some(([, text]) => text.startsWith('[audio-mute] initial hydrate failed:')), warned);
      assert.ok(h.trace.indexOf('invoke audio_mute_get') < h.trace.indexOf('listen audio-mute-changed'));
      h.fire('audio-mute-changed', { micMuted: true, desktopMuted: true });
      assert.deepEqual(shared.mute.get(), { micMuted: true, desktopMuted: true });
      assert.equal(h.settings.get().audio.micMuted, true);
    });
  }

  await t.test('a local change of one flag sends both at once', async () => {
    const h = harness(okAnswers);
    const shared = createSharedState(h.ctx);
    await shared.ready;
    shared.setMute({ micMuted: true });
    assert.deepEqual(h.sent('audio_mute_set').at(-1).args, { config: { micMuted: true, desktopMuted: false } });
  });
});

test('session state: subscribed before the get; a failed get waits for the next event', async () => {
  const h = harness({ ...okAnswers, session_state_get: { fail: 'no session service' } });
  const shared = createSharedState(h.ctx);
  await shared.ready;
  assert.ok(h.trace.indexOf('listen session-state-changed') < h.trace.indexOf('invoke session_state_get'));
  assert.equal(shared.session.get(), null);
  assert.ok(h.logs.some(([, text]) => text.startsWith('[session-state] initial hydrate failed:')));
  h.fire('session-state-changed', { running: true });
  assert.deepEqual(shared.session.get(), { running: true });
});

test('screen-translation snapshot: only a newer version replaces the held one', async () => {
  const h = harness({ ...okAnswers, auto_ocr_snapshot: { version: 5, tag: 'answer' } });
  const shared = createSharedState(h.ctx);
  await shared.ready;
  assert.ok(h.trace.indexOf('listen auto-ocr-update') < h.trace.indexOf('invoke auto_ocr_snapshot'));
  const steps = [
    [{ version: 4, tag: 'older' }, 'answer'],
    [{ version: 5, tag: 'same' }, 'answer'],
    [{ version: 6, tag: 'newer' }, 'newer'],
    [null, 'newer'],
  ];
  for (const [snapshot, kept] of steps) {
    h.fire('auto-ocr-update', snapshot);
    assert.equal(shared.ocr.get().tag, kept, JSON.stringify(snapshot));
  }
});

test('a browser source makes no gets and follows events only', async () => {
  const h = harness(okAnswers, { kind: 'obs' });
  const shared = createSharedState(h.ctx);
  await shared.ready;
  assert.deepEqual(h.calls, []);
});

function fakeI18n() {
  const applied = [];
  return { applied, setLanguage: async (lang) => (applied.push(lang), lang) };
}

test('interface language: a local change is broadcast; a received one is adopted without echo', async () => {
  const h = harness({ ...okAnswers, 'plugin:event|emit': null, updater_set_ui_language: { fail: 'no updater' } });
  const i18n = fakeI18n();
  const cache = fakeStorage();
  const bridge = installLanguageBridge({ ...h.ctx, i18n }, { storage: cache, languages: ['pt-BR'] });
  await bridge.ready;
  assert.deepEqual(i18n.applied, ['pt'], 'auto: the browser language');
  assert.equal(cache.getItem('kavrel-ui-language'), 'pt');

  h.settings.update((s) => ({ ...s, uiLanguage: 'de' }));
  await tick();
  assert.deepEqual(h.sent('plugin:event|emit').map((c) => c.args), [{ event: 'ui-language-changed', payload: { uiLanguage: 'de' } }]);
  h.fire('ui-language-changed', { uiLanguage: 'de' }); // the shell relays it to the sender too
  h.fire('ui-language-changed', { uiLanguage: '' });
  h.fire('ui-language-changed', { uiLanguage: 'ja' });
  await tick();
  assert.equal(h.settings.get().uiLanguage, 'ja');
  assert.equal(h.sent('plugin:event|emit').length, 1, 'adopting does not broadcast again');
  assert.deepEqual(i18n.applied, ['pt', 'de', 'ja']);
  assert.deepEqual(h.sent('updater_set_ui_language').map((c) => c.args.lang), ['pt', 'de', 'ja']);
  assert.equal(cache.getItem('kavrel-ui-language'), 'ja', 'a chosen language is remembered');
  h.settings.update((s) => ({ ...s, uiLanguage: 'auto' }));
  await tick();
  assert.equal(i18n.applied.at(-1), 'pt', 'back to automatic: the browser language again');
  bridge.dispose();
});

test('hotkeys: a change is broadcast; a received set is merged only when all ten are texts', async () => {
  const h = harness({ ...okAnswers, 'plugin:event|emit': { fail: 'emit refused' } });
  const bridge = installHotkeysBridge(h.ctx);
  const hotkeys = h.settings.get().hotkeys;
  h.settings.update((s) => ({ ...s, hotkeys: { ...s.hotkeys, toggle: 'Ctrl+T' } }));
  await tick();
  assert.equal(h.sent('plugin:event|emit')[0].args.payload.hotkeys.toggle, 'Ctrl+T');
  assert.ok(h.logs.some(([, text]) => text.startsWith('[hotkeys] broadcast failed:')));

  h.fire('hotkeys-changed', { hotkeys: { ...hotkeys, toggle: 'Alt+Y', screenshot: 5 } });
  assert.equal(h.settings.get().hotkeys.toggle, 'Ctrl+T', 'a set with a non-text setting is refused');
  h.fire('hotkeys-changed', { hotkeys: { ...hotkeys, toggle: 'Alt+Y' } });
  assert.equal(h.settings.get().hotkeys.toggle, 'Alt+Y');
  await tick();
  assert.equal(h.sent('plugin:event|emit').length, 1, 'a received set is not sent again');
  bridge.dispose();
});
