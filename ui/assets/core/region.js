// Geometry of the screen-region selector. Rectangles are {x, y, width, height}
// in display pixels, relative to the display's top-left corner; `bounds` is
// the display's {width, height}.

export const MIN_REGION_PX = 8;
export const EDGE_TOLERANCE = 1e-6;
export const TOO_SMALL = 'autoOcr.selectionTooSmall';
export const HANDLES = Object.freeze(['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w']);

const num = (v) => (Number.isFinite(v) ? v : 0);
// A display dimension; an unbounded one may be Infinity.
const dim = (v) => (typeof v === 'number' && v >= 0 ? v : 0);

// A rectangle with a positive width and height (a rectangle drawn leftwards
// or upwards has negative ones).
export function normalizeRect(r) {
  let { x, y, width, height } = { x: num(r.x), y: num(r.y), width: num(r.width), height: num(r.height) };
  if (width < 0) {
    x += width;
    width = -width;
  }
  if (height < 0) {
    y += height;
    height = -height;
  }
  return { x, y, width, height };
}

function clampEdges(r, bounds) {
  const n = normalizeRect(r);
  const W = dim(bounds.width);
  const H = dim(bounds.height);
  const left = Math.min(Math.max(n.x, 0), W);
  const top = Math.min(Math.max(n.y, 0), H);
  const right = Math.min(Math.max(n.x + n.width, 0), W);
  const bottom = Math.min(Math.max(n.y + n.height, 0), H);
  return { left, top, right, bottom };
}

// Confirms a selection: clamped to the display, left and top edges rounded
// down and right and bottom edges rounded up (values within 1e-6 of a whole
// pixel count as that pixel), at least 8 x 8 pixels. The region is offset by
// the display's origin when `display` has one (x, y).
export function finalizeRegion(rect, display) {
  if (!rect || !display) return { ok: false, reason: TOO_SMALL };
  const e = clampEdges(rect, display);
  const left = Math.floor(e.left + EDGE_TOLERANCE);
  const top = Math.floor(e.top + EDGE_TOLERANCE);
  const right = Math.ceil(e.right - EDGE_TOLERANCE);
  const bottom = Math.ceil(e.bottom - EDGE_TOLERANCE);
  const width = right - left;
  const height = bottom - top;
  if (width < MIN_REGION_PX || height < MIN_REGION_PX) return { ok: false, reason: TOO_SMALL };
  return {
    ok: true,
    region: { x: left + num(display.x), y: top + num(display.y), width, height },
  };
}

export function isTooSmall(rect, bounds) {
  return !finalizeRegion(rect, { width: bounds.width, height: bounds.height }).ok;
}

// Moves the rectangle by (dx, dy), keeping it wholly on the display.
export function moveRect(rect, dx, dy, bounds) {
  const r = normalizeRect(rect);
  const maxX = Math.max(0, dim(bounds.width) - r.width);
  const maxY = Math.max(0, dim(bounds.height) - r.height);
  return {
    x: Math.min(Math.max(r.x + num(dx), 0), maxX),
    y: Math.min(Math.max(r.y + num(dy), 0), maxY),
    width: Math.min(r.width, dim(bounds.width)),
    height: Math.min(r.height, dim(bounds.height)),
  };
}

// Drags one of the eight handles by (dx, dy). Edges stay on the display; an
// edge dragged past the opposite one flips the rectangle.
export function resizeRect(rect, handle, dx, dy, bounds) {
  const r = normalizeRect(rect);
  let left = r.x;
  let top = r.y;
  let right = r.x + r.width;
  let bottom = r.y + r.height;
  const h = String(handle || '');
  if (h.includes('w')) left += num(dx);
  if (h.includes('e')) right += num(dx);
  if (h.includes('n')) top += num(dy);
  if (h.includes('s')) bottom += num(dy);
  const W = dim(bounds.width);
  const H = dim(bounds.height);
  const cx = (v) => Math.min(Math.max(v, 0), W);
  const cy = (v) => Math.min(Math.max(v, 0), H);
  [left, right] = [cx(Math.min(left, right)), cx(Math.max(left, right))];
  [top, bottom] = [cy(Math.min(top, bottom)), cy(Math.max(top, bottom))];
  return { x: left, y: top, width: right - left, height: bottom - top };
}

const ARROW_DELTAS = {
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
  ArrowUp: [0, -1],
  ArrowDown: [0, 1],
};

// An arrow key moves the rectangle by 1 display pixel (10 with Shift); with
// `resize` it moves the right or bottom edge instead. Other keys change nothing.
export function nudge(rect, key, shift, { resize = false, bounds = { width: Infinity, height: Infinity } } = {}) {
  const d = ARROW_DELTAS[key];
  if (!d || !rect) return rect;
  const step = shift ? 10 : 1;
  const dx = d[0] * step;
  const dy = d[1] * step;
  if (!resize) return moveRect(rect, dx, dy, bounds);
  const r = normalizeRect(rect);
  const width = Math.max(0, Math.min(r.width + dx, dim(bounds.width) - r.x));
  const height = Math.max(0, Math.min(r.height + dy, dim(bounds.height) - r.y));
  return { x: r.x, y: r.y, width, height };
}

// A drawn or resized rectangle that ends up too small reverts to the previous
// one, with the reason to show.
export function settleRect(previous, next, bounds) {
  if (isTooSmall(next, bounds)) return { rect: previous, reason: TOO_SMALL };
  return { rect: next, reason: null };
}
