import { test } from 'node:test';
import assert from 'node:assert/strict';

const R = await import(new URL('../../../ui/assets/core/resources.js', import.meta.url));
const E = R.RESOURCE_EVENTS;

const info = (id, extra = {}) => ({
  id, display_name: `Model ${id}`, category: 'Speech Recognition', size: '30.0 MB', version: '1',
  state: { state: 'unknown' }, required: false, update_available: false, ...extra,
});

test('the manifest\'s descriptions and the states make one list: needed first, then by name; stray states by id', () => {
  const list = R.mergeResources(
    [info('asr/b'), info('asr/a', { required: true }), info('asr/c', { display_name: '' }), { id: '' }, null],
    {
      'asr/b': { state: 'downloading', progress: 0.5, speed_bps: 10, downloaded_bytes: 5, total_bytes: 10 },
      'mt/gone': { state: 'error', message: 'Checksum mismatch for mt/gone', recoverable: false },
      'bad/state': 'ready',
    });
  assert.deepEqual(list.map((e) => [e.id, e.name, e.listed]), [
    ['asr/a', 'Model asr/a', true],
    ['asr/c', 'asr/c', true],
    ['asr/b', 'Model asr/b', true],
    ['mt/gone', 'mt/gone', false],
  ]);
  const b = list.find((e) => e.id === 'asr/b');
  assert.deepEqual(b.live, { progress: 0.5, downloaded: 5, total: 10, speedBps: 10, etaSeconds: null });
  assert.equal(list.find((e) => e.id === 'mt/gone').error, 'Checksum mismatch for mt/gone');
  // Unreadable answers give an empty list, not a fault.
  assert.deepEqual(R.mergeResources(null, 'x'), []);
});

test('each resource event moves an entry on; events about no resource are ignored', () => {
  const base = R.mergeResources([info('asr/a')], {})[0];
  const downloading = { state: 'downloading', progress: 0.25, speed_bps: 100, downloaded_bytes: 250, total_bytes: 1000 };
  const cases = [
    { name: 'progress before any state change: downloading with the figures',
      entry: base, event: E.downloadProgress, payload: { resource_id: 'asr/a', progress: 0.4, speed_bps: 2048, eta_seconds: 90 },
      kind: 'downloading', live: { progress: 0.4, downloaded: null, total: null, speedBps: 2048, etaSeconds: 90 } },
    { name: 'progress after a state with the size: the bytes follow the fraction',
      entry: R.applyResourceEvent(base, E.stateChanged, { resource_id: 'asr/a', new_state: downloading }),
      event: E.downloadProgress, payload: { resource_id: 'asr/a', progress: 0.5, speed_bps: 50, eta_seconds: null },
      kind: 'downloading', live: { progress: 0.5, downloaded: 500, total: 1000, speedBps: 50, etaSeconds: null } },
    { name: 'a progress that is not a number keeps the last one',
      entry: { ...base, state: { state: 'downloading', progress: 0.3 }, live: { progress: 0.3, downloaded: null, total: null, speedBps: 1, etaSeconds: 5 } },
      event: E.downloadProgress, payload: { resource_id: 'asr/a', progress: null },
      kind: 'downloading', live: { progress: 0.3, downloaded: null, total: null, speedBps: 1, etaSeconds: 5 } },
    { name: 'verification progress, clamped',
      entry: base, event: E.verificationProgress, payload: { resource_id: 'asr/a', progress: 1.5 },
      kind: 'verifying', live: { progress: 1, downloaded: null, total: null, speedBps: null, etaSeconds: null } },
    { name: 'ready ends the live figures and the error',
      entry: { ...base, error: 'old', live: { progress: 1 } }, event: E.stateChanged,
      payload: { resource_id: 'asr/a', old_state: { state: 'verifying', progress: 1 }, new_state: { state: 'ready', verified_at: '2026-12-19T18:00:00Z' } },
      kind: 'ready', live: null, error: null },
    { name: 'an error state keeps its message',
      entry: base, event: E.stateChanged, payload: { resource_id: 'asr/a', new_state: { state: 'error', message: 'Disk full', recoverable: false } },
      kind: 'error', live: null, error: 'Disk full' },
    { name: 'a download error event is kept for the entry whatever its state',
      entry: base, event: E.error, payload: { resource_id: 'asr/a', message: 'Download failed for asr/a: 503', recoverable: true },
      kind: 'unknown', live: null, error: 'Download failed for asr/a: 503' },
  ];
  for (const c of cases) {
    const next = R.applyResourceEvent(c.entry, c.event, c.payload);
    assert.equal(R.stateKind(next.state), c.kind, c.name);
    assert.deepEqual(next.live, c.live, c.name);
    if ('error' in c) assert.equal(next.error, c.error, c.name);
  }
  // An event for a resource never listed makes its entry.
  assert.equal(R.applyResourceEvent(undefined, E.downloadProgress, { resource_id: 'mt/x', progress: 0.1 }).id, 'mt/x');
  for (const [event, payload] of [[E.stateChanged, { resource_id: 'asr/a' }], [E.downloadProgress, {}], [E.error, { resource_id: 'asr/a' }], ['other', { resource_id: 'asr/a' }], [E.stateChanged, null]])
    assert.equal(R.applyResourceEvent(base, event, payload), null, `${event} ${JSON.stringify(payload)}`);
  // The entry given is never changed in place.
  assert.equal(R.stateKind(base.state), 'unknown');
});

test('what a player can do in each state, and the words for sizes, time and storage', () => {
  const actions = Object.fromEntries(['unknown', 'available', 'pending', 'downloading', 'verifying', 'ready', 'outdated', 'error']
    .map((k) => [k, R.actionsFor({ state: { state: k } })]));
  assert.deepEqual(actions, {
    unknown: ['download'], available: ['download'], pending: ['cancel'], downloading: ['cancel'], verifying: [],
    ready: ['verify'], outdated: ['update'], error: ['retry'],
  });
  // A cancelled download ends in an error state that says so: shown as cancelled, offered again, no error line.
  for (const message of ['Download cancelled', 'Download cancelled: asr/a']) {
    const state = { state: 'error', message, recoverable: true };
    assert.equal(R.shownKind(state), 'cancelled', message);
    assert.deepEqual(R.actionsFor({ state }), ['download'], message);
    assert.equal(R.applyResourceEvent(undefined, E.stateChanged, { resource_id: 'asr/a', new_state: state }).error, null, message);
  }
  assert.equal(R.shownKind({ state: 'error', message: 'Download cancelled by the disk being full?' }), 'error');
  assert.equal(R.shownKind({ state: 'error', message: 'Checksum mismatch for asr/a' }), 'error');
  assert.deepEqual([0, 999, 1500, 1048576, 290800000, 5 * 1024 ** 3, -1, null, 'x'].map(R.formatBytes),
    ['0 B', '999 B', '1.5 KB', '1.0 MB', '291 MB', '5.4 GB', '—', '—', '—']);
  assert.deepEqual([0.2, 59.6, 61, 3599, 5400, -1, null].map(R.remaining), [
    { unit: 'seconds', count: 1 }, { unit: 'minutes', count: 1 }, { unit: 'minutes', count: 1 }, { unit: 'hours', count: 1 },
    { unit: 'hours', count: 1.5 }, null, null]);
  assert.deepEqual([0, 0.424, 0.999, 1, 2, NaN, undefined].map(R.percent), [0, 42, 99, 100, 100, null, null]);
  assert.deepEqual(R.usageRows({ by_category: { mt: 0, hotword: 10, asr: 900 } }), [{ word: 'asr', bytes: 900 }, { word: 'hotword', bytes: 10 }]);
  assert.deepEqual(R.usageRows(null), []);
});

test('the needed resources fetched without asking: needed, and neither installed nor on their way', () => {
  const infos = [
    info('vad', { required: true }),
    info('asr/a', { required: true, state: { state: 'ready', verified_at: '2026-12-19T18:00:00Z' } }),
    info('asr/b', { required: true, state: { state: 'downloading', progress: 0.1, speed_bps: 1, downloaded_bytes: 1, total_bytes: 9 } }),
    info('asr/c', { required: true, state: { state: 'error', message: 'Disk full', recoverable: false } }),
    info('asr/d', { required: true, state: { state: 'outdated', local_version: '1', server_version: '2' } }),
    info('runtime/x', { required: false }),
    { id: 'asr/e', required: 'yes' },
  ];
  assert.deepEqual(R.missingRequired(infos), ['vad', 'asr/c', 'asr/d']);
  assert.deepEqual(R.missingRequired(null), []);
});
