// The bridge page script against a fake window and document: it asks the
// application for its capabilities, shows events, and says so when the bridge
// object is missing or a command fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const bridgePath = process.env.KAVREL_UI_DIR
  ? `${process.env.KAVREL_UI_DIR}/assets/bridge.js`
  : new URL('../../ui/assets/bridge.js', import.meta.url).pathname;
const { start, NO_BRIDGE_MESSAGE, CAPABILITIES_COMMAND, WATCHED_EVENT } = await import(bridgePath);

function fakeDocument() {
  const elements = new Map();
  for (const id of ['bridge-status', 'capabilities', 'last-event']) {
    const classes = new Set();
    elements.set(id, {
      textContent: '',
      innerHTML: '',
      classList: { toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)), has: (n) => classes.has(n) },
    });
  }
  return { getElementById: (id) => elements.get(id) ?? null, el: (id) => elements.get(id) };
}

test('without the bridge object the page says so', async () => {
  const doc = fakeDocument();
  assert.equal(await start({}, doc), false);
  assert.equal(doc.el('bridge-status').textContent, NO_BRIDGE_MESSAGE);
  assert.ok(doc.el('bridge-status').classList.has('error'));
});

test('a bridge without invoke counts as missing', async () => {
  const doc = fakeDocument();
  assert.equal(await start({ __KAVREL_IPC__: { listen() {} } }, doc), false);
  assert.equal(doc.el('bridge-status').textContent, NO_BRIDGE_MESSAGE);
});

test('the capabilities reply and later events are shown as text', async () => {
  const doc = fakeDocument();
  const calls = [];
  const listeners = new Map();
  const ipc = {
    invoke: async (name, args) => {
      calls.push([name, args]);
      return { os: 'linux', imageOcr: true };
    },
    listen: async (name, cb) => {
      listeners.set(name, cb);
    },
  };
  assert.equal(await start({ __KAVREL_IPC__: ipc }, doc), true);
  assert.deepEqual(calls, [[CAPABILITIES_COMMAND, {}]]);
  assert.deepEqual(JSON.parse(doc.el('capabilities').textContent), { os: 'linux', imageOcr: true });

  listeners.get(WATCHED_EVENT)({ text: '<b>hello</b>' });
  assert.match(doc.el('last-event').textContent, /<b>hello<\/b>/);  // text, never markup
  assert.equal(doc.el('last-event').innerHTML, '');
});

test('a failed command is shown as an error', async () => {
  const doc = fakeDocument();
  const ipc = {
    invoke: async () => {
      throw 'Command get_platform_capabilities not found';
    },
    listen: async () => {},
  };
  await start({ __KAVREL_IPC__: ipc }, doc);
  assert.equal(
    doc.el('capabilities').textContent,
    'get_platform_capabilities failed: Command get_platform_capabilities not found',
  );
  assert.ok(doc.el('capabilities').classList.has('error'));
});
