// The region selector drawn over a frozen image of one display. The rectangle
// is held in display pixels relative to the display's top-left corner and only
// converted to screen coordinates (plus the display's origin) when committed.
import { h } from '../lib/dom.js';
import { finalizeRegion, isTooSmall, moveRect, resizeRect, nudge } from '../core/region.js';
import { useStylesheet } from './overlay/styles.js';
import { errorSentence } from '../core/errors.js';

export const HIDDEN_DISPLAY_PREFIX = '__kavrel_all_displays__';
const HANDLES = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];
const NOTICE_MS = 2600;

function num(v, fallback = 0) {
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
}

function rectOf(v) {
  if (Array.isArray(v) && v.length === 4) v = { x: v[0], y: v[1], width: v[2], height: v[3] };
  if (!v || typeof v !== 'object') return null;
  const r = { x: num(v.x, NaN), y: num(v.y, NaN), width: num(v.width, NaN), height: num(v.height, NaN) };
  return Object.values(r).every(Number.isFinite) ? r : null;
}

// A display from the background answer: {index, name, bounds, scaleFactor}.
export function displayOf(v) {
  if (!v || typeof v !== 'object') return null;
  const bounds = rectOf(v.bounds) || rectOf(v.position && v.size
    ? { x: v.position.x, y: v.position.y, width: v.size.width, height: v.size.height } : null);
  if (!bounds || bounds.width <= 0 || bounds.height <= 0) return null;
  return {
    index: Math.max(0, Math.floor(num(v.index, 0))),
    name: typeof v.name === 'string' ? v.name : '',
    bounds,
    scaleFactor: num(v.scaleFactor ?? v.scale_factor, 1) || 1,
  };
}

// The display to select on: the answer's own, else the one of the page's
// "monitor" key; displays meant as "all displays together" are never offered.
export function pickDisplay(answer, monitorIndex) {
  const offered = (Array.isArray(answer?.displays) ? answer.displays : Array.isArray(answer?.monitors) ? answer.monitors : [])
    .filter((d) => !(typeof d?.name === 'string' && d.name.startsWith(HIDDEN_DISPLAY_PREFIX)))
    .map(displayOf)
    .filter(Boolean);
  const own = answer?.display && !(typeof answer.display.name === 'string' && answer.display.name.startsWith(HIDDEN_DISPLAY_PREFIX))
    ? displayOf(answer.display) : null;
  if (own) return { display: own, offered };
  const byIndex = offered.find((d) => d.index === monitorIndex);
  return { display: byIndex || offered[0] || null, offered };
}

// A region saved earlier (screen coordinates) as display-local pixels, or null
// when it does not lie wholly inside the display.
export function savedRegionOn(saved, display) {
  const r = rectOf(saved);
  if (!r || !display || r.width <= 0 || r.height <= 0) return null;
  const local = { x: r.x - display.bounds.x, y: r.y - display.bounds.y, width: r.width, height: r.height };
  if (local.x < 0 || local.y < 0) return null;
  if (local.x + local.width > display.bounds.width || local.y + local.height > display.bounds.height) return null;
  return local;
}

function imageUrlOf(answer) {
  const url = answer?.imageDataUrl ?? answer?.dataUrl ?? answer?.image ?? answer?.background;
  return typeof url === 'string' && /^data:image\/[a-z0-9.+-]+[;,]/i.test(url) ? url : null;
}

function savedOf(answer) {
  if (answer?.savedRegion) return answer.savedRegion;
  const key = answer?.gameKey;
  const all = answer?.savedRegions;
  if (key && all && typeof all === 'object' && all[key]) return all[key];
  return null;
}

export function mount(root, ctx) {
  const { doc, win, t, transport } = ctx;
  useStylesheet(doc, '/assets/css/region.css');
  doc.documentElement.classList.add('region-window');
  doc.body.classList.add('region-window');

  const selectionId = ctx.query.get('selection') || '';
  const monitorIndex = Math.max(0, Math.floor(num(ctx.query.get('monitor'), 0)));

  const image = h('img', { class: 'rg-image', alt: '', draggable: false });
  const handles = HANDLES.map((name) => h('span', { class: `rg-handle rg-handle-${name}`, dataset: { handle: name } }));
  const sizeTag = h('span', { class: 'rg-size' });
  const selection = h('div', { class: 'rg-selection', hidden: true }, ...handles, sizeTag);
  const hint = h('div', { class: 'rg-hint' },
    h('div', { class: 'rg-hint-title' }, t('overlay:autoOcr.selectionHint')),
    h('div', { class: 'rg-hint-keys' }, t('overlay:autoOcr.keysHint')));
  const confirmBtn = h('button', { class: 'btn btn-primary btn-sm', type: 'button', disabled: true, on: { click: () => confirm() } },
    t('overlay:autoOcr.confirm'));
  const cancelBtn = h('button', { class: 'btn btn-sm', type: 'button', on: { click: () => cancelSelection() } },
    t('overlay:autoOcr.cancel'));
  const actions = h('div', { class: 'rg-actions', hidden: true }, cancelBtn, confirmBtn);
  const notice = h('div', { class: 'rg-notice', attrs: { role: 'alert' }, hidden: true });
  const loading = h('div', { class: 'rg-loading' }, t('overlay:autoOcr.loading'));
  const surface = h('div', { class: 'rg-surface', attrs: { tabindex: '0' } }, image, h('div', { class: 'rg-shade' }), selection);
  const frame = h('div', { class: 'rg-frame is-loading' }, surface, hint, actions, notice, loading);
  root.appendChild(frame);

  let display = null; // {index, bounds, ...}
  let rect = null; // display-local pixels
  let drag = null; // pointer gesture in progress
  let finished = false;
  let noticeTimer = null;

  function scale() {
    // CSS pixels to display pixels (read on gestures only, never per frame).
    const w = surface.clientWidth || win.innerWidth || display.bounds.width;
    const hgt = surface.clientHeight || win.innerHeight || display.bounds.height;
    return { sx: display.bounds.width / w, sy: display.bounds.height / hgt };
  }

  function draw() {
    if (!display || !rect) {
      selection.hidden = true;
      actions.hidden = true;
      confirmBtn.disabled = true;
      frame.classList.remove('has-selection');
      return;
    }
    const W = display.bounds.width;
    const H = display.bounds.height;
    selection.hidden = false;
    selection.style.left = `${(rect.x / W) * 100}%`;
    selection.style.top = `${(rect.y / H) * 100}%`;
    selection.style.width = `${(Math.abs(rect.width) / W) * 100}%`;
    selection.style.height = `${(Math.abs(rect.height) / H) * 100}%`;
    sizeTag.textContent = t('overlay:autoOcr.size', { width: Math.round(Math.abs(rect.width)), height: Math.round(Math.abs(rect.height)) });
    frame.classList.add('has-selection');
    actions.hidden = !!drag;
    confirmBtn.disabled = false;
  }

  function showNotice(text) {
    notice.textContent = text;
    notice.hidden = false;
    if (noticeTimer != null) win.clearTimeout(noticeTimer);
    noticeTimer = win.setTimeout(() => {
      noticeTimer = null;
      notice.hidden = true;
    }, NOTICE_MS);
  }

  function finish() {
    finished = true;
    frame.classList.add('is-done');
  }

  function cancelSelection() {
    if (finished) return;
    finish();
    transport.invoke('auto_ocr_cancel_region', {}).catch((err) => ctx.log?.warn?.('[region] cancel failed:', err));
  }

  function tooSmall(r) {
    return !r || !display || isTooSmall(r, display.bounds);
  }

  async function confirm() {
    if (finished || !display || !rect) return;
    // Clamped and rounded on the display, then offset by the display's origin.
    const result = finalizeRegion(rect, display.bounds);
    if (!result.ok) {
      showNotice(t(`overlay:${result.reason || 'autoOcr.selectionTooSmall'}`));
      return;
    }
    const region = result.region;
    finish();
    try {
      await transport.invoke('auto_ocr_commit_region', { monitorIndex: display.index, region });
    } catch (err) {
      finished = false;
      frame.classList.remove('is-done');
      ctx.log?.error?.('[region] commit failed:', err);
      showNotice(errorSentence(t, err));
    }
  }

  // ---- pointer ----------------------------------------------------------
  function toDisplay(e) {
    const box = surface.getBoundingClientRect();
    const { sx, sy } = scale();
    return {
      x: Math.min(display.bounds.width, Math.max(0, (e.clientX - box.left) * sx)),
      y: Math.min(display.bounds.height, Math.max(0, (e.clientY - box.top) * sy)),
    };
  }

  function onPointerDown(e) {
    if (finished || !display || e.button !== 0) return;
    if (e.target.closest?.('button')) return;
    e.preventDefault();
    surface.focus({ preventScroll: true });
    const at = toDisplay(e);
    const handle = e.target.dataset?.handle;
    const previous = rect;
    if (handle && rect) drag = { kind: 'resize', handle, start: at, origin: rect, previous };
    else if (rect && e.target.closest?.('.rg-selection')) drag = { kind: 'move', start: at, origin: rect, previous };
    else drag = { kind: 'draw', start: at, previous };
    try {
      surface.setPointerCapture(e.pointerId);
    } catch {
      // capture is a convenience
    }
    frame.classList.add('is-dragging');
  }

  function onPointerMove(e) {
    if (!drag) return;
    const at = toDisplay(e);
    const dx = at.x - drag.start.x;
    const dy = at.y - drag.start.y;
    const bounds = { width: display.bounds.width, height: display.bounds.height };
    if (drag.kind === 'draw') {
      rect = {
        x: Math.min(drag.start.x, at.x),
        y: Math.min(drag.start.y, at.y),
        width: Math.abs(dx),
        height: Math.abs(dy),
      };
    } else if (drag.kind === 'move') {
      rect = moveRect(drag.origin, dx, dy, bounds);
    } else {
      rect = resizeRect(drag.origin, drag.handle, dx, dy, bounds);
    }
    draw();
  }

  function onPointerUp() {
    if (!drag) return;
    const gesture = drag;
    drag = null;
    frame.classList.remove('is-dragging');
    if (gesture.kind !== 'move' && tooSmall(rect)) {
      // A click without a drag keeps what was there; a real but tiny rectangle says why.
      const moved = rect && (Math.abs(rect.width) >= 1 || Math.abs(rect.height) >= 1);
      rect = gesture.previous;
      if (moved) showNotice(t('overlay:autoOcr.selectionTooSmall'));
    }
    draw();
  }

  function onKey(e) {
    if (finished) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      cancelSelection();
      return;
    }
    if (e.key === 'Enter') {
      e.preventDefault();
      confirm();
      return;
    }
    if (!rect || !display || !e.key.startsWith('Arrow')) return;
    e.preventDefault();
    const bounds = { width: display.bounds.width, height: display.bounds.height };
    const resize = e.altKey || e.ctrlKey || e.metaKey;
    const next = nudge(rect, e.key, e.shiftKey, { resize, bounds });
    if (resize && tooSmall(next)) {
      showNotice(t('overlay:autoOcr.selectionTooSmall'));
      return;
    }
    rect = next;
    draw();
  }

  surface.addEventListener('pointerdown', onPointerDown);
  surface.addEventListener('pointermove', onPointerMove);
  surface.addEventListener('pointerup', onPointerUp);
  surface.addEventListener('pointercancel', onPointerUp);
  doc.addEventListener('keydown', onKey);

  // ---- the frozen image ---------------------------------------------------
  async function start() {
    let answer;
    try {
      answer = await transport.invoke('auto_ocr_region_background', { selectionId });
    } catch (err) {
      ctx.log?.warn?.('[region] background failed:', err);
      cancelSelection();
      return;
    }
    const url = imageUrlOf(answer);
    const picked = pickDisplay(answer, monitorIndex);
    display = picked.display;
    if (!url || !display) {
      ctx.log?.warn?.('[region] the background answer has no usable image or display');
      cancelSelection();
      return;
    }
    if (answer?.purpose !== 'snapshot') rect = savedRegionOn(savedOf(answer), display);
    image.addEventListener('error', () => {
      ctx.log?.warn?.('[region] the frozen image failed to load');
      cancelSelection();
    }, { once: true });
    image.addEventListener('load', async () => {
      frame.classList.remove('is-loading');
      draw();
      surface.focus({ preventScroll: true });
      try {
        await transport.invoke('auto_ocr_show_region', { selectionId });
      } catch (err) {
        ctx.log?.warn?.('[region] show failed:', err);
        cancelSelection();
      }
    }, { once: true });
    image.src = url;
  }
  start();

  return function unmount() {
    doc.removeEventListener('keydown', onKey);
    if (noticeTimer != null) win.clearTimeout(noticeTimer);
    frame.remove();
  };
}
