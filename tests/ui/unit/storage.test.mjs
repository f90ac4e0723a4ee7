import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeStorage } from './fake_storage.mjs';

const { safeStorage, createMergingStorage, createPersistedStore } = await import(
  new URL('../../../ui/assets/core/storage.js', import.meta.url)
);

const env = (state, version = 1) => JSON.stringify({ state, version });

test('safeStorage: storage that throws or is missing reads as empty and never throws', () => {
  const throwing = {
    getItem() {
      throw new Error('denied');
    },
    setItem() {
      throw new Error('quota');
    },
    removeItem() {
      throw new Error('denied');
    },
  };
  const cases = [
    ['throwing storage', { localStorage: throwing }],
    ['getter that throws', Object.defineProperty({}, 'localStorage', { get() { throw new Error('SecurityError'); } })],
    ['no storage', {}],
    ['no window', undefined],
  ];
  for (const [name, win] of cases) {
    const s = safeStorage(win);
    assert.equal(s.getItem('k'), null, name);
    assert.equal(s.setItem('k', 'v'), false, name);
    assert.equal(s.removeItem('k'), false, name);
    assert.equal(s.available, false, name);
  }
  const ok = safeStorage({ localStorage: fakeStorage() });
  assert.equal(ok.setItem('k', 'v'), true);
  assert.equal(ok.getItem('k'), 'v');
  assert.equal(ok.available, true);
});

test('merging storage: two windows changing different fields both survive', () => {
  const shared = fakeStorage({ cfg: env({ a: 1, b: 1, c: { x: 1 } }) });
  const w1 = createMergingStorage(shared);
  const w2 = createMergingStorage(shared);
  w1.getItem('cfg');
  w2.getItem('cfg');
  w1.setItem('cfg', env({ a: 2, b: 1, c: { x: 1 } }));
  w2.setItem('cfg', env({ a: 1, b: 3, c: { x: 1 } }));
  assert.deepEqual(shared.json('cfg'), { state: { a: 2, b: 3, c: { x: 1 } }, version: 1 });
  // The first window writes again without having re-read: its stale b must not return.
  w1.setItem('cfg', env({ a: 2, b: 1, c: { x: 9 } }));
  assert.deepEqual(shared.json('cfg').state, { a: 2, b: 3, c: { x: 9 } });
});

test('merging storage: unchanged value writes nothing; a removed field is removed', () => {
  const shared = fakeStorage({ cfg: env({ a: 1, b: 2 }) });
  const w = createMergingStorage(shared);
  w.getItem('cfg');
  const before = shared.writes;
  w.setItem('cfg', env({ a: 1, b: 2 }));
  assert.equal(shared.writes, before);
  w.setItem('cfg', env({ a: 1 }));
  assert.deepEqual(shared.json('cfg').state, { a: 1 });
});

test('merging storage writes the whole value when it cannot merge', () => {
  const cases = [
    ['nothing stored', null, true, env({ a: 5 })],
    ['stored text unparseable', '{oops', true, env({ a: 5 })],
    ['no snapshot (never read)', env({ a: 1, b: 7 }), false, env({ a: 5 })],
    ['stored version differs', env({ a: 1, b: 7 }, 0), true, env({ a: 5 })],
    ['new value unparseable', env({ a: 1, b: 7 }), true, 'not json'],
  ];
  for (const [name, stored, read, next] of cases) {
    const shared = fakeStorage(stored === null ? {} : { cfg: stored });
    const w = createMergingStorage(shared);
    if (read) w.getItem('cfg');
    w.setItem('cfg', next);
    assert.equal(shared.data.get('cfg'), next, name);
  }
});

test('merging storage: a version change after the read writes the whole value', () => {
  const shared = fakeStorage({ cfg: env({ a: 1, b: 7 }, 1) });
  const w = createMergingStorage(shared);
  w.getItem('cfg');
  w.setItem('cfg', env({ a: 5 }, 2));
  assert.deepEqual(shared.json('cfg'), { state: { a: 5 }, version: 2 });
});

test('persisted store: loads, migrates older versions, writes {"state","version"} on change', () => {
  const storage = fakeStorage({ k: env({ old: 3 }, 1) });
  const seen = [];
  const store = createPersistedStore(storage, 'k', {
    version: 2,
    defaults: { fresh: true, n: 0 },
    migrate: (state, from) => {
      seen.push(from);
      return { n: state.old };
    },
  });
  assert.deepEqual(seen, [1]);
  assert.deepEqual(store.get(), { fresh: true, n: 3 });
  assert.deepEqual(storage.json('k'), { state: { fresh: true, n: 3 }, version: 2 });
  store.update((s) => ({ ...s, n: 4 }));
  assert.deepEqual(storage.json('k'), { state: { fresh: true, n: 4 }, version: 2 });
});

test('persisted store: garbage, wrong shapes or a failing migration fall back to defaults', () => {
  const cases = [
    ['not json', 'nope'],
    ['array', '[1,2]'],
    ['state missing', JSON.stringify({ version: 2 })],
    ['state not an object', JSON.stringify({ state: 5, version: 2 })],
    ['migration throws', env({ x: 1 }, 1)],
  ];
  const origWarn = console.warn;
  console.warn = () => {};
  try {
    for (const [name, text] of cases) {
      const storage = fakeStorage({ k: text });
      const store = createPersistedStore(storage, 'k', {
        version: 2,
        defaults: () => ({ n: 0 }),
        migrate: () => {
          throw new Error('bad');
        },
      });
      assert.deepEqual(store.get(), { n: 0 }, name);
    }
  } finally {
    console.warn = origWarn;
  }
});

test('persisted store: partialize keeps fields out of storage but in memory', () => {
  const storage = fakeStorage();
  const store = createPersistedStore(storage, 'k', {
    defaults: { keep: 1, secret: null },
    partialize: ({ secret, ...rest }) => rest,
  });
  store.update((s) => ({ ...s, secret: 'token' }));
  assert.equal(store.get().secret, 'token');
  assert.deepEqual(storage.json('k'), { state: { keep: 1 }, version: 0 });
});
