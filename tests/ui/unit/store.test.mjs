import { test } from 'node:test';
import assert from 'node:assert/strict';

const { createStore } = await import(new URL('../../../ui/assets/lib/store.js', import.meta.url));

test('set notifies subscribers with the new and previous value; unsubscribe stops it', () => {
  const s = createStore({ a: 1 });
  const seen = [];
  const off = s.subscribe((v, prev) => seen.push([v, prev]));
  s.set({ a: 2 });
  off();
  s.set({ a: 3 });
  assert.deepEqual(seen, [[{ a: 2 }, { a: 1 }]]);
  assert.deepEqual(s.get(), { a: 3 });
});

test('equal values notify nobody', () => {
  const cases = [
    [1, 1],
    ['x', 'x'],
    [null, null],
    [{ a: [1, { b: 2 }] }, { a: [1, { b: 2 }] }],
    [NaN, NaN],
  ];
  for (const [initial, next] of cases) {
    const s = createStore(initial);
    let calls = 0;
    s.subscribe(() => calls++);
    s.set(next);
    assert.equal(calls, 0, `set(${JSON.stringify(next)})`);
  }
});

test('different values of different shapes do notify', () => {
  const cases = [
    [null, {}],
    [{}, null],
    [0, '0'],
    [{ a: 1 }, { a: 1, b: 2 }],
    [[1], [1, 2]],
  ];
  for (const [initial, next] of cases) {
    const s = createStore(initial);
    let calls = 0;
    s.subscribe(() => calls++);
    s.set(next);
    assert.equal(calls, 1, `${JSON.stringify(initial)} -> ${JSON.stringify(next)}`);
  }
});

test('update passes the current value; a throwing subscriber does not stop the others', () => {
  const s = createStore(1);
  const seen = [];
  const origError = console.error;
  console.error = () => {};
  try {
    s.subscribe(() => {
      throw new Error('boom');
    });
    s.subscribe((v) => seen.push(v));
    s.update((v) => v + 41);
  } finally {
    console.error = origError;
  }
  assert.equal(s.get(), 42);
  assert.deepEqual(seen, [42]);
  // The methods work when taken off the store.
  const { update, get } = s;
  update((v) => v + 1);
  assert.equal(get(), 43);
});

test('a subscriber that unsubscribes another during notification keeps it from being called', () => {
  const s = createStore(0);
  const seen = [];
  let offB;
  s.subscribe(() => {
    seen.push('a');
    offB();
  });
  offB = s.subscribe(() => seen.push('b'));
  s.set(1);
  assert.deepEqual(seen, ['a']);
});
