import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeClock } from './fake_clock.mjs';

const N = await import(new URL('../../../ui/assets/core/notifications.js', import.meta.url));

test('display time by type, own time, sticky and floor', () => {
  const cases = [
    [{ notificationType: 'warning', autoDismiss: true }, 8000],
    [{ notificationType: 'error', autoDismiss: true }, 8000],
    [{ notificationType: 'language_error', autoDismiss: true }, 8000],
    [{ notificationType: 'info', autoDismiss: true }, 3000],
    [{ notificationType: 'language_ready', autoDismiss: true }, 1500],
    [{ notificationType: 'something', autoDismiss: true }, 3000],
    [{ notificationType: 'info', autoDismiss: true, dismissAfterMs: 6000 }, 6000],
    [{ notificationType: 'info', autoDismiss: true, dismissAfterMs: 200 }, 1500],
    [{ notificationType: 'info', autoDismiss: false, dismissAfterMs: 6000 }, 20000],
    [{ notificationType: 'error', autoDismiss: false }, 20000],
  ];
  for (const [n, ms] of cases) assert.equal(N.displayTimeOf(n), ms, JSON.stringify(n));
});

function setup(start = 100000) {
  const clock = fakeClock(start);
  const q = N.createNotificationQueue(clock);
  const shown = [];
  q.subscribe((n) => shown.push(n ? n.id : null));
  const push = (id, type, extra = {}) =>
    q.push({ id, notificationType: type, message: `msg-${id}`, autoDismiss: true, timestamp: clock.now(), ...extra });
  return { clock, q, shown, push };
}

test('one at a time for its display time, then the next', () => {
  const { clock, q, shown, push } = setup();
  push('a', 'info');
  push('b', 'info');
  assert.equal(q.current().id, 'a');
  clock.advance(2999);
  assert.equal(q.current().id, 'a');
  clock.advance(1);
  assert.equal(q.current().id, 'b');
  clock.advance(3000);
  assert.equal(q.current(), null);
  assert.deepEqual(shown, ['a', 'b', null]);
});

test('severity order: errors before warnings before the rest, oldest first among equals', () => {
  const { clock, q, shown, push } = setup();
  push('first', 'warning', { autoDismiss: false });
  push('info1', 'info');
  push('warn1', 'warning', { timestamp: clock.now() - 10 });
  push('warnOlder', 'warning', { timestamp: clock.now() - 20 });
  push('err', 'language_error');
  clock.advance(60000);
  assert.deepEqual(shown, ['first', 'err', 'warnOlder', 'warn1', 'info1', null]);
  assert.equal(q.current(), null);
});

test('a more severe notice cuts the current one to 1,500 ms after it appeared', () => {
  const cases = [
    ['arrives early', 500, 1500],
    ['arrives after 1.5 s', 2000, 2000],
  ];
  for (const [name, arriveAfter, switchedAt] of cases) {
    const { clock, q, push } = setup(0);
    push('w', 'warning');
    clock.advance(arriveAfter);
    push('e', 'error');
    if (switchedAt > arriveAfter) {
      clock.advance(switchedAt - arriveAfter - 1);
      assert.equal(q.current().id, 'w', name);
      clock.advance(1);
    } else {
      clock.advance(0);
    }
    assert.equal(q.current().id, 'e', name);
  }
  // An equal or lower one waits its turn.
  const { clock, q, push } = setup(0);
  push('w', 'warning');
  push('w2', 'warning');
  push('i', 'info');
  clock.advance(7999);
  assert.equal(q.current().id, 'w');
});

test('notices older than 30 s are dropped, on arrival and while waiting, unless they wait for the player', () => {
  const { clock, q, shown, push } = setup();
  assert.equal(push('stale', 'error', { timestamp: clock.now() - 30001 }), null);
  push('long', 'error', { autoDismiss: false });
  push('waits', 'info');
  clock.advance(20000);
  // "waits" became 20 s old; still shown.
  assert.equal(q.current().id, 'waits');
  const r = setup();
  r.push('long', 'info', { autoDismiss: false });
  r.push('late', 'info', { timestamp: r.clock.now() - 15000 });
  r.clock.advance(20000);
  assert.equal(r.q.current(), null);
  assert.deepEqual(shown, ['long', 'waits']);
  // Notices the player is to read and dismiss (three damaged files told at once) are each shown in
  // turn, however long the ones before them stayed; one that came too old is still dropped.
  const k = setup();
  for (const id of ['first', 'second', 'third']) k.push(id, 'warning', { autoDismiss: false });
  assert.equal(k.push('old', 'warning', { autoDismiss: false, timestamp: k.clock.now() - 30001 }), null);
  k.clock.advance(45000);
  assert.equal(k.q.current().id, 'third');
  k.clock.advance(20000);
  assert.deepEqual(k.shown, ['first', 'second', 'third', null]);
});

test('same type and message count as the same notice', () => {
  const { q, push } = setup();
  assert.equal(push('a', 'warning'), 'a');
  assert.equal(q.push({ id: 'b', notificationType: 'warning', message: 'msg-a' }), null);
  assert.equal(push('c', 'info', { message: 'msg-a' }), 'c');
  assert.equal(q.push({ id: 'd', notificationType: 'info', message: 'msg-a' }), null);
  assert.deepEqual(q.waiting().map((n) => n.id), ['c']);
});

test('dismiss ends the current notice or removes a waiting one', () => {
  const { clock, q, push } = setup();
  push('a', 'info');
  push('b', 'info');
  push('c', 'info');
  q.dismiss('b');
  q.dismiss('a');
  assert.equal(q.current().id, 'c');
  clock.advance(3000);
  assert.equal(q.current(), null);
  assert.equal(clock.pending(), 0);
});

test('notices without id or timestamp get them', () => {
  const { clock, q } = setup(5000);
  const id = q.push({ notificationType: 'info', message: 'x' });
  assert.equal(typeof id, 'string');
  assert.equal(q.current().timestamp, 5000);
  clock.advance(3000);
  assert.equal(q.current(), null);
});
