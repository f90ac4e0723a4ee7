import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeClock } from './fake_clock.mjs';

const H = await import(new URL('../../../ui/assets/core/hotkeys.js', import.meta.url));

const press = (code, key, mods = '') => ({
  code,
  key,
  ctrlKey: mods.includes('c'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
  metaKey: mods.includes('m'),
});

test('key presses become shortcut texts or are refused', () => {
  const cases = [
    ['Alt+T', press('KeyT', 't', 'a'), { ok: true, hotkey: 'Alt+T' }],
    ['Alt+= gives Equal', press('Equal', '=', 'a'), { ok: true, hotkey: 'Alt+Equal' }],
    ['Alt+- gives Minus', press('Minus', '-', 'a'), { ok: true, hotkey: 'Alt+Minus' }],
    ['Shift changes the key value but not the name', press('Digit1', '!', 's'), { ok: true, hotkey: 'Shift+Digit1' }],
    ['Ctrl+Up', press('ArrowUp', 'ArrowUp', 'c'), { ok: true, hotkey: 'Ctrl+Up' }],
    ['Super+Numpad0', press('Numpad0', '0', 'm'), { ok: true, hotkey: 'Super+Numpad0' }],
    ['Alt+BracketLeft', press('BracketLeft', '[', 'a'), { ok: true, hotkey: 'Alt+BracketLeft' }],
    ['Ctrl+Space', press('Space', ' ', 'c'), { ok: true, hotkey: 'Ctrl+Space' }],
    ['letter from key when the code is missing', press('', 'q', 'c'), { ok: true, hotkey: 'Ctrl+Q' }],
    ['F5 alone', press('F5', 'F5'), { ok: true, hotkey: 'F5' }],
    ['F24 alone', press('F24', 'F24'), { ok: true, hotkey: 'F24' }],
    ['PageUp alone', press('PageUp', 'PageUp'), { ok: true, hotkey: 'PageUp' }],
    ['ScrollLock alone', press('ScrollLock', 'ScrollLock'), { ok: true, hotkey: 'ScrollLock' }],
    ['Pause alone', press('Pause', 'Pause'), { ok: true, hotkey: 'Pause' }],
    ['T alone', press('KeyT', 't'), { ok: false, reason: 'needsModifier' }],
    ['Space alone', press('Space', ' '), { ok: false, reason: 'needsModifier' }],
    ['F25 alone', press('F25', 'F25'), { ok: false, reason: 'needsModifier' }],
    ['Ctrl+Alt+T', press('KeyT', 't', 'ca'), { ok: false, reason: 'tooManyKeys' }],
    ['Ctrl+Shift+F5', press('F5', 'F5', 'cs'), { ok: false, reason: 'tooManyKeys' }],
    ['a modifier alone', press('AltLeft', 'Alt', 'a'), { ok: false, reason: 'ignored' }],
    ['right control alone', press('ControlRight', 'Control', 'c'), { ok: false, reason: 'ignored' }],
    ['Dead', press('Quote', 'Dead', 'a'), { ok: false, reason: 'ignored' }],
    ['Unidentified', press('', 'Unidentified', 'a'), { ok: false, reason: 'ignored' }],
    ['Process', press('KeyA', 'Process', 'a'), { ok: false, reason: 'ignored' }],
    ['CapsLock', press('CapsLock', 'CapsLock', 'a'), { ok: false, reason: 'ignored' }],
    ['NumLock', press('NumLock', 'NumLock'), { ok: false, reason: 'ignored' }],
  ];
  for (const [name, e, want] of cases) assert.deepEqual(H.hotkeyFromKeyEvent(e), want, name);
});

test('bindings and the hotkeys payload check', () => {
  assert.deepEqual(H.bindingsFor(H.DEFAULT_HOTKEYS).map((b) => `${b.action}=${b.hotkey}`), [
    'toggle=Alt+T',
    'cycle-mode=Alt+M',
    'increase-size=Alt+Equal',
    'decrease-size=Alt+Minus',
    'toggle-original=Alt+O',
    'toggle-lock=Alt+L',
    'screenshot=Alt+X',
    'toggle-chat-ocr=Alt+C',
    'select-ocr-region=Alt+B',
    'toggle-voice-out=Alt+V',
  ]);
  assert.deepEqual(H.bindingsFor({ ...H.DEFAULT_HOTKEYS, cycleMode: '', screenshot: null }).length, 8);
  const cases = [
    [{ hotkeys: { ...H.DEFAULT_HOTKEYS } }, true],
    [{ hotkeys: { ...H.DEFAULT_HOTKEYS, toggle: '' } }, true],
    [{ hotkeys: { ...H.DEFAULT_HOTKEYS, toggle: null } }, false],
    [{ hotkeys: { toggle: 'Alt+T' } }, false],
    [{ hotkeys: 'Alt+T' }, false],
    [null, false],
  ];
  for (const [payload, ok] of cases) assert.equal(H.validHotkeysPayload(payload), ok, JSON.stringify(payload));
});

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

// Lets promise callbacks run, then fires timers one at a time until none is left.
async function runTimers(clock) {
  await flush();
  while (clock.nextAt() !== null) {
    clock.advance(clock.nextAt() - clock.now());
    await flush();
  }
}

test('reported failures are logged and warned once for conflicts and once for the rest', async () => {
  const logs = [];
  const warnings = [];
  const bindings = H.bindingsFor(H.DEFAULT_HOTKEYS);
  const failures = [
    { action: 'toggle', hotkey: 'Alt+T', error: 'Alt+T is already bound to another action', conflict: true },
    { action: 'cycle-mode', hotkey: 'Alt+T', error: 'Alt+T is already bound to another action', conflict: true },
    { action: 'screenshot', hotkey: 'Alt+X', error: 'Failed to register hotkey: busy', conflict: false },
  ];
  const calls = [];
  const result = await H.applyHotkeysWithRetry(
    async (cmd, args) => {
      calls.push([cmd, args]);
      return failures;
    },
    bindings,
    { log: (...a) => logs.push(a.join(' ')), warn: (w) => warnings.push(w) },
  );
  assert.deepEqual(calls, [['apply_hotkeys', { bindings }]]);
  assert.equal(result.length, 3);
  assert.deepEqual(logs, [
    '[Hotkeys] toggle (Alt+T) not registered: Alt+T is already bound to another action',
    '[Hotkeys] cycle-mode (Alt+T) not registered: Alt+T is already bound to another action',
    '[Hotkeys] screenshot (Alt+X) not registered: Failed to register hotkey: busy',
  ]);
  assert.deepEqual(warnings, [
    { title: 'toasts:hotkey_unavailable_title', message: 'toasts:hotkey_conflict_message', vars: { keys: 'Alt+T' } },
    { title: 'toasts:hotkey_unavailable_title', message: 'toasts:hotkey_unavailable_message', vars: { keys: 'Alt+X' } },
  ]);
});

test('a failing command is retried eleven times on the schedule, then warned with all keys', async () => {
  const clock = fakeClock(0);
  const attemptsAt = [];
  const logs = [];
  const warnings = [];
  const bindings = [
    { action: 'toggle', hotkey: 'Alt+T' },
    { action: 'cycle-mode', hotkey: 'Alt+M' },
  ];
  let done = false;
  const p = H.applyHotkeysWithRetry(
    () => {
      attemptsAt.push(clock.now());
      return Promise.reject(new Error('not ready'));
    },
    bindings,
    { setTimeout: clock.setTimeout, log: (...a) => logs.push(a), warn: (w) => warnings.push(w) },
  ).then((r) => {
    done = r;
    return r;
  });
  await runTimers(clock);
  assert.equal(await p, null);
  assert.equal(done, null);
  const gaps = attemptsAt.slice(1).map((t, i) => t - attemptsAt[i]);
  assert.deepEqual(gaps, [250, 500, 1000, 2000, 4000, 6000, 8000, 8000, 8000, 8000, 8000]);
  assert.equal(logs.length, 1);
  assert.equal(logs[0][0], '[Hotkeys] Failed to apply saved shortcuts:');
  assert.deepEqual(warnings, [
    { title: 'toasts:hotkey_unavailable_title', message: 'toasts:hotkey_apply_failed_message', vars: { keys: 'Alt+T, Alt+M' } },
  ]);
});

test('a retry that succeeds stops the schedule', async () => {
  const clock = fakeClock(0);
  let calls = 0;
  const warnings = [];
  const p = H.applyHotkeysWithRetry(
    () => (++calls < 3 ? Promise.reject(new Error('x')) : Promise.resolve([])),
    [{ action: 'toggle', hotkey: 'Alt+T' }],
    { setTimeout: clock.setTimeout, log: () => {}, warn: (w) => warnings.push(w) },
  );
  await runTimers(clock);
  assert.deepEqual(await p, []);
  assert.equal(calls, 3);
  assert.equal(clock.pending(), 0);
  assert.deepEqual(warnings, []);
});
