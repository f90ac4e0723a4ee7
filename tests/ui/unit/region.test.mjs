import { test } from 'node:test';
import assert from 'node:assert/strict';

const R = await import(new URL('../../../ui/assets/core/region.js', import.meta.url));

const display = { width: 1920, height: 1080 };

test('confirming a selection: clamp, round outwards with tolerance, minimum 8 pixels', () => {
  const cases = [
    ['whole pixels', { x: 10, y: 20, width: 100, height: 50 }, { x: 10, y: 20, width: 100, height: 50 }],
    ['fractions round outwards', { x: 10.5, y: 20.2, width: 100, height: 50 }, { x: 10, y: 20, width: 101, height: 51 }],
    ['within the tolerance of a whole pixel', { x: 9.9999999, y: 20.0000001, width: 100.0000002, height: 49.9999998 }, { x: 10, y: 20, width: 100, height: 50 }],
    ['clamped to the display', { x: -30, y: 1000, width: 200, height: 500 }, { x: 0, y: 1000, width: 170, height: 80 }],
    ['drawn leftwards and upwards', { x: 110, y: 70, width: -100, height: -50 }, { x: 10, y: 20, width: 100, height: 50 }],
    ['exactly 8 pixels', { x: 0, y: 0, width: 8, height: 8 }, { x: 0, y: 0, width: 8, height: 8 }],
    ['7.5 wide rounds out to 8', { x: 0.25, y: 0, width: 7.5, height: 8 }, { x: 0, y: 0, width: 8, height: 8 }],
  ];
  for (const [name, rect, region] of cases) assert.deepEqual(R.finalizeRegion(rect, display), { ok: true, region }, name);

  const refused = [
    ['7 wide', { x: 0, y: 0, width: 7, height: 100 }],
    ['7 high', { x: 0, y: 0, width: 100, height: 7 }],
    ['mostly off the display', { x: 1915, y: 0, width: 100, height: 100 }],
    ['wholly off the display', { x: 3000, y: 0, width: 100, height: 100 }],
    ['tolerance does not widen a 7-pixel rectangle', { x: 0.0000001, y: 0, width: 7.0000001, height: 100 }],
  ];
  for (const [name, rect] of refused) {
    assert.deepEqual(R.finalizeRegion(rect, display), { ok: false, reason: 'autoOcr.selectionTooSmall' }, name);
  }
});

test('the region carries the display origin when the display has one', () => {
  const r = R.finalizeRegion({ x: 10, y: 10, width: 20, height: 20 }, { x: -1920, y: 100, width: 1920, height: 1080 });
  assert.deepEqual(r.region, { x: -1910, y: 110, width: 20, height: 20 });
});

test('moving keeps the rectangle on the display', () => {
  const r = { x: 100, y: 100, width: 200, height: 100 };
  const cases = [
    [10, -5, { x: 110, y: 95, width: 200, height: 100 }],
    [-500, -500, { x: 0, y: 0, width: 200, height: 100 }],
    [5000, 5000, { x: 1720, y: 980, width: 200, height: 100 }],
  ];
  for (const [dx, dy, want] of cases) assert.deepEqual(R.moveRect(r, dx, dy, display), want, `${dx},${dy}`);
});

test('resizing by each handle, clamped and flipped past the opposite edge', () => {
  const r = { x: 100, y: 100, width: 200, height: 100 };
  const cases = [
    ['nw', 10, 10, { x: 110, y: 110, width: 190, height: 90 }],
    ['n', 10, 10, { x: 100, y: 110, width: 200, height: 90 }],
    ['ne', 10, 10, { x: 100, y: 110, width: 210, height: 90 }],
    ['e', 10, 10, { x: 100, y: 100, width: 210, height: 100 }],
    ['se', 10, 10, { x: 100, y: 100, width: 210, height: 110 }],
    ['s', 10, 10, { x: 100, y: 100, width: 200, height: 110 }],
    ['sw', 10, 10, { x: 110, y: 100, width: 190, height: 110 }],
    ['w', 10, 10, { x: 110, y: 100, width: 190, height: 100 }],
    ['w past e flips', 250, 0, { x: 300, y: 100, width: 50, height: 100 }],
    ['se off the display', 5000, 5000, { x: 100, y: 100, width: 1820, height: 980 }],
    ['nw off the display', -500, -500, { x: 0, y: 0, width: 300, height: 200 }],
  ];
  for (const [handle, dx, dy, want] of cases) {
    assert.deepEqual(R.resizeRect(r, handle.split(' ')[0], dx, dy, display), want, handle);
  }
});

test('arrow keys move or resize by 1, or 10 with Shift', () => {
  const r = { x: 100, y: 100, width: 50, height: 50 };
  const cases = [
    ['ArrowLeft', false, false, { x: 99, y: 100, width: 50, height: 50 }],
    ['ArrowDown', true, false, { x: 100, y: 110, width: 50, height: 50 }],
    ['ArrowRight', false, true, { x: 100, y: 100, width: 51, height: 50 }],
    ['ArrowUp', true, true, { x: 100, y: 100, width: 50, height: 40 }],
    ['Enter', false, false, r],
  ];
  for (const [key, shift, resize, want] of cases) {
    assert.deepEqual(R.nudge(r, key, shift, { resize, bounds: display }), want, `${key} shift=${shift} resize=${resize}`);
  }
  assert.deepEqual(R.nudge({ x: 1910, y: 0, width: 10, height: 10 }, 'ArrowRight', true, { bounds: display }).x, 1910);
  assert.deepEqual(R.nudge(r, 'ArrowRight', false).x, 101);
});

test('a too small result reverts to the previous rectangle', () => {
  const prev = { x: 0, y: 0, width: 50, height: 50 };
  assert.deepEqual(R.settleRect(prev, { x: 0, y: 0, width: 5, height: 50 }, display), { rect: prev, reason: 'autoOcr.selectionTooSmall' });
  const next = { x: 0, y: 0, width: 9, height: 9 };
  assert.deepEqual(R.settleRect(prev, next, display), { rect: next, reason: null });
});
