import { test, mock } from 'node:test';
import assert from 'node:assert/strict';

const { createTransport, obsSocketUrl, RECONNECT_DELAY_MS } = await import(
  new URL('../../../ui/assets/core/transport.js', import.meta.url)
);
const { createShell } = await import(new URL('../../../ui/assets/core/shell.js', import.meta.url));

const quietLog = () => {
  const lines = [];
  const rec = (level) => (...args) => lines.push([level, ...args]);
  return { lines, debug: rec('debug'), info: rec('info'), warn: rec('warn'), error: rec('error') };
};

// A bridge like the application's: listen keeps callbacks per name, deliver
// calls them with {event, payload}.
function fakeIpc(answers = {}) {
  const listeners = new Map();
  const calls = [];
  return {
    calls,
    listeners,
    invoke(name, args) {
      calls.push({ name, args });
      if (!(name in answers)) return Promise.reject(`Command ${name} not found`);
      const a = answers[name];
      return typeof a === 'function' ? Promise.resolve().then(() => a(args)) : Promise.resolve(a);
    },
    listen(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(cb);
      return () => listeners.get(name).delete(cb);
    },
    deliver(name, payload) {
      for (const cb of [...(listeners.get(name) || [])]) cb({ event: name, payload });
    },
  };
}

test('a shell window uses the bridge; handlers get the payload and a throwing one does not stop the others', () => {
  const ipc = fakeIpc();
  const log = quietLog();
  const transport = createTransport({ __KAVREL_IPC__: ipc, location: { pathname: '/' } }, { log });
  assert.equal(transport.kind, 'shell');
  const seen = [];
  transport.on('system-notification', () => {
    throw new Error('broken handler');
  });
  transport.on('system-notification', (p) => seen.push(p));
  ipc.deliver('system-notification', { message: 'hi' });
  assert.deepEqual(seen, [{ message: 'hi' }]);
  assert.equal(log.lines.filter(([level]) => level === 'error').length, 1);
});

test('the bridge is subscribed once per event name and released with the last handler', () => {
  const ipc = fakeIpc();
  const transport = createTransport({ __KAVREL_IPC__: ipc, location: { pathname: '/' } }, { log: quietLog() });
  const seen = [];
  const offA = transport.on('e', (p) => seen.push(['a', p]));
  const offB = transport.on('e', (p) => seen.push(['b', p]));
  assert.equal(ipc.listeners.get('e').size, 1);
  offA();
  offA(); // a second call must not remove another handler
  ipc.deliver('e', 1);
  assert.deepEqual(seen, [['b', 1]]);
  offB();
  assert.equal(ipc.listeners.get('e').size, 0);
});

test('commands reject with the error text whatever the bridge rejected with', async (t) => {
  const cases = [
    ['a string', () => Promise.reject('overlay_config_get: not available'), 'overlay_config_get: not available'],
    ['an Error', () => Promise.reject(new Error('boom')), 'boom'],
    ['a thrown error', () => { throw new Error('sync'); }, 'sync'],
    ['an object', () => Promise.reject({ code: 3 }), '{"code":3}'],
  ];
  for (const [name, invoke, text] of cases) {
    await t.test(name, async () => {
      const ipc = { invoke, listen: () => () => {} };
      const transport = createTransport({ __KAVREL_IPC__: ipc, location: { pathname: '/' } }, { log: quietLog() });
      await assert.rejects(transport.invoke('x'), (e) => e === text);
    });
  }
});

test('page-to-page events go through the shell event facility', async () => {
  const ipc = fakeIpc({ 'plugin:event|emit': null, 'plugin:event|emit_to': null, plain: 'ok' });
  const transport = createTransport({ __KAVREL_IPC__: ipc, location: { pathname: '/' } }, { log: quietLog() });
  await transport.emit('ui-language-changed', { uiLanguage: 'de' });
  await transport.emitTo('overlay', 'studio-overlay-preview', { on: false, lines: [] });
  await transport.invoke('plain');
  assert.deepEqual(ipc.calls.slice(0, 2), [
    { name: 'plugin:event|emit', args: { event: 'ui-language-changed', payload: { uiLanguage: 'de' } } },
    { name: 'plugin:event|emit_to', args: { label: 'overlay', event: 'studio-overlay-preview', payload: { on: false, lines: [] } } },
  ]);
  assert.deepEqual(ipc.calls[2].args, {});
});

test('browser-source socket address', () => {
  const cases = [
    [{ protocol: 'http:', host: '127.0.0.1:4455' }, '?token=a%20b%26c', 'ws://127.0.0.1:4455/ws?token=a%20b%26c'],
    [{ protocol: 'https:', host: 'obs.local' }, '?x=1&token=t/1+2', 'wss://obs.local/ws?token=t%2F1%202'],
    [{ protocol: 'http:', host: 'h:1' }, '', 'ws://h:1/ws?token='],
  ];
  for (const [location, search, url] of cases) assert.equal(obsSocketUrl(location, search), url);
});

class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.listeners = {};
    this.closed = false;
    FakeSocket.all.push(this);
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  emit(type, event = {}) {
    for (const fn of this.listeners[type] || []) fn(event);
  }
  close() {
    this.closed = true;
  }
}

function obsWindow() {
  FakeSocket.all = [];
  return {
    location: { pathname: '/obs', search: '', protocol: 'http:', host: '127.0.0.1:9' },
    WebSocket: FakeSocket,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
  };
}

test('a browser source follows events over the socket, ignores invalid JSON and reopens 2 s after a close', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const transport = createTransport(obsWindow(), { log: quietLog() });
    assert.equal(transport.kind, 'obs');
    const seen = [];
    transport.on('translation-result', (p) => seen.push(p));
    const [first] = FakeSocket.all;
    assert.equal(first.url, 'ws://127.0.0.1:9/ws?token=');
    first.emit('message', { data: 'not json{' });
    first.emit('message', { data: JSON.stringify({ event: 'translation-result', payload: { message: { id: 'm1' } } }) });
    first.emit('message', { data: JSON.stringify({ event: 'other', payload: 1 }) });
    assert.deepEqual(seen, [{ message: { id: 'm1' } }]);

    first.emit('close');
    mock.timers.tick(RECONNECT_DELAY_MS - 1);
    assert.equal(FakeSocket.all.length, 1);
    mock.timers.tick(1);
    assert.equal(FakeSocket.all.length, 2);
    FakeSocket.all[1].emit('close');
    mock.timers.tick(RECONNECT_DELAY_MS);
    assert.equal(FakeSocket.all.length, 3, 'keeps retrying after every close');

    transport.close();
    assert.equal(FakeSocket.all[2].closed, true);
    FakeSocket.all[2].emit('close');
    mock.timers.tick(RECONNECT_DELAY_MS * 2);
    assert.equal(FakeSocket.all.length, 3, 'no reconnect once closed');
  } finally {
    mock.timers.reset();
  }
});

test('a browser source cannot run commands', async () => {
  const transport = createTransport(obsWindow(), { log: quietLog() });
  await assert.rejects(transport.invoke('overlay_config_get'), (e) => e === 'not available in a browser source');
  await assert.rejects(transport.emit('ui-language-changed', {}), (e) => e === 'not available in a browser source');
  transport.close();
});

test('the game-bar widget asks for a replay and follows the host channel', () => {
  const posted = [];
  let onMessage = null;
  const webview = {
    postMessage: (m) => posted.push(m),
    addEventListener: (type, fn) => { if (type === 'message') onMessage = fn; },
    removeEventListener: () => {},
  };
  const transport = createTransport(
    { location: { pathname: '/gamebar', search: '' }, chrome: { webview }, WebSocket: FakeSocket },
    { log: quietLog() },
  );
  assert.equal(transport.kind, 'gamebar');
  assert.deepEqual(posted, [{ event: 'replay-request' }]);
  const seen = [];
  transport.on('session-state-changed', (p) => seen.push(p));
  onMessage({ data: '{"event":"session-state-changed","payload":{"running":true}}' });
  onMessage({ data: { event: 'session-state-changed', payload: { running: false } } });
  onMessage({ data: '{broken' });
  assert.deepEqual(seen, [{ running: true }, { running: false }]);
});

test('shell facilities use the shell command names', async (t) => {
  const ipc = fakeIpc({
    'plugin:window|get_all_windows': ['overlay', 'main'],
    'plugin:window|show': null,
    'plugin:window|unminimize': null,
    'plugin:window|set_focus': null,
    'plugin:window|set_position': null,
    'plugin:window|outer_size': { width: 640, height: 360 },
    'plugin:shell|open': null,
  });
  const transport = createTransport({ __KAVREL_IPC__: ipc, location: { pathname: '/overlay' } }, { log: quietLog() });
  const shell = createShell(transport, { path: '/overlay' });
  assert.equal(shell.currentLabel, 'overlay');

  await t.test('showMain finds, shows, restores and focuses the main window', async () => {
    assert.equal(await shell.showMain(), true);
    assert.deepEqual(
      ipc.calls.map((c) => [c.name, c.args]),
      [
        ['plugin:window|get_all_windows', {}],
        ['plugin:window|show', { label: 'main' }],
        ['plugin:window|unminimize', { label: 'main' }],
        ['plugin:window|set_focus', { label: 'main' }],
      ],
    );
  });
  await t.test('showMain still focuses when un-minimising is refused', async () => {
    const refusing = fakeIpc({
      'plugin:window|get_all_windows': ['main'],
      'plugin:window|show': null,
      'plugin:window|unminimize': () => Promise.reject('Command plugin:window|unminimize not allowed by ACL'),
      'plugin:window|set_focus': null,
    });
    const other = createShell(
      createTransport({ __KAVREL_IPC__: refusing, location: { pathname: '/overlay' } }, { log: quietLog() }),
      { path: '/overlay' },
    );
    assert.equal(await other.showMain(), true);
    assert.deepEqual(refusing.calls.at(-1), { name: 'plugin:window|set_focus', args: { label: 'main' } });
  });
  await t.test('geometry', async () => {
    await shell.windows.setPosition('overlay', { x: 10, y: 20 });
    assert.deepEqual(ipc.calls.at(-1), { name: 'plugin:window|set_position', args: { label: 'overlay', x: 10, y: 20 } });
    assert.deepEqual(await shell.windows.outerSize(), { width: 640, height: 360 });
  });
  await t.test('only web and mail addresses are opened', async () => {
    await shell.openUrl('https://example.org/help?a=1');
    assert.deepEqual(ipc.calls.at(-1), { name: 'plugin:shell|open', args: { path: 'https://example.org/help?a=1' } });
    const before = ipc.calls.length;
    for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'not a url']) {
      await assert.rejects(shell.openUrl(url));
    }
    assert.equal(ipc.calls.length, before);
  });
});
