// The overlay window: translation lines over the game, a toolbar that shows
// while the pointer is over the window, and the notifications.
import { h, svg, replaceChildren } from '../../lib/dom.js';
import { mountToasts } from '../../components/toasts.js';
import { isOverlayLocked, SETTINGS_KEY } from '../../core/settings.js';
import { errorNoticeText } from '../../core/errors.js';
import { createOverlayRenderer } from './render.js';
import { gameAfter } from '../../core/game_events.js';
import { createMessageList, SWEEP_INTERVAL_MS } from './list.js';
import { useStylesheet } from './styles.js';
import {
  CLEAR_NON_FINAL_MESSAGES,
  FINALIZE_CURRENT_MESSAGES,
  GAME_DETECTION_EVENT,
  GAMING_OVERLAY_ACTIVE,
  OVERLAY_ACTIVATED,
  OVERLAY_CLOSED_BY_TOOLBAR,
  RETRACT_MESSAGES,
  STUDIO_OVERLAY_PREVIEW,
  SYSTEM_NOTIFICATION,
  TRANSLATION_RESULT,
  WINDOW_CLOSE_REQUESTED,
} from '../../core/events.js';

const FONT_MIN = 12;
const FONT_MAX = 48;
const FONT_STEP = 2;
const POSITION_POLL_MS = 200;
const POSITION_SETTLE_MS = 400;
const ACTIVATED_MS = 3000;

function icon(...paths) {
  return svg('svg', { attrs: { viewBox: '0 0 24 24', width: '14', height: '14', fill: 'none', stroke: 'currentColor',
    'stroke-width': '2', 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' } },
  ...paths.map((d) => svg('path', { attrs: { d } })));
}
const LOCKED_ICON = ['M6 11h12v9H6z', 'M8.5 11V7.5a3.5 3.5 0 0 1 7 0V11'];
const UNLOCKED_ICON = ['M6 11h12v9H6z', 'M8.5 11V7.5a3.5 3.5 0 0 1 6.8-1.2'];

export function mount(root, ctx) {
  const { doc, win, t, transport, shell, shared } = ctx;
  const label = ctx.label || 'overlay';
  useStylesheet(doc, '/assets/css/overlay.css');
  doc.documentElement.classList.add('overlay-window');
  doc.body.classList.add('overlay-window');

  const offs = [];
  const timers = new Set();
  let disposed = false;

  const later = (fn, ms) => {
    const id = win.setTimeout(() => {
      timers.delete(id);
      fn();
    }, ms);
    timers.add(id);
    return id;
  };
  const cancel = (id) => {
    if (id == null) return;
    win.clearTimeout(id);
    timers.delete(id);
  };

  const config = () => shared.overlay.get();
  const locked = () => isOverlayLocked(config());

  // ---- the lines -------------------------------------------------------
  const stage = h('div', { class: 'ov-stage' });
  const placeholder = h('div', { class: 'ov-placeholder' }, t('overlay:empty'));
  stage.appendChild(placeholder);
  // The lanes' languages, as the settings every window shares through the local storage hold
  // them: a line keeps its lane's language as it was when the line arrived, as the main window's
  // do. A change made in another window arrives as that storage's event.
  let languages = ctx.settings?.get?.()?.languages || {};
  const renderer = createOverlayRenderer(stage, { doc, t });
  const messages = createMessageList({ now: () => Date.now(), languages: () => languages });
  let preview = null; // sample lines of the appearance editor

  function draw() {
    renderer.setMessages(preview || messages.entries());
  }

  // ---- the toolbar -----------------------------------------------------
  const lockBtn = h('button', { class: 'ov-tool', type: 'button', on: { click: () => onLock() } });
  const modeBtn = h('button', { class: 'ov-tool ov-tool-text', type: 'button', on: { click: () => onMode() } });
  const smallerBtn = h('button', {
    class: 'ov-tool ov-tool-text', type: 'button', title: t('overlay:toolbar.smaller'),
    attrs: { 'aria-label': t('overlay:toolbar.smaller') }, on: { click: () => onFont(-FONT_STEP) },
  }, 'A\u2212');
  const sizeOut = h('span', { class: 'ov-size', attrs: { 'aria-live': 'polite' } });
  const largerBtn = h('button', {
    class: 'ov-tool ov-tool-text', type: 'button', title: t('overlay:toolbar.larger'),
    attrs: { 'aria-label': t('overlay:toolbar.larger') }, on: { click: () => onFont(FONT_STEP) },
  }, 'A+');
  const closeBtn = h('button', {
    class: 'ov-tool ov-tool-close', type: 'button', title: t('overlay:toolbar.close'),
    attrs: { 'aria-label': t('overlay:toolbar.close') }, on: { click: () => onClose() },
  }, icon('M6 6l12 12', 'M18 6L6 18'));
  const grip = h('span', { class: 'ov-grip', attrs: { 'aria-hidden': 'true' } }, '\u22EE\u22EE');
  const toolbar = h('div', { class: 'ov-toolbar', attrs: { role: 'toolbar', 'aria-label': t('overlay:toolbar.label') } },
    grip, lockBtn, h('span', { class: 'ov-sep' }), modeBtn, h('span', { class: 'ov-sep' }),
    smallerBtn, sizeOut, largerBtn, h('span', { class: 'ov-sep' }), closeBtn);

  // The game being played, shown while the overlay is in game mode.
  const gameTag = h('div', { class: 'ov-game', dataset: { field: 'overlay-game' }, attrs: { 'aria-live': 'polite' } });
  const toastHost = h('div', { class: 'ov-toasts' });
  const frame = h('div', { class: 'ov-frame' }, toolbar, gameTag, stage, toastHost);
  root.appendChild(frame);
  const unmountToasts = mountToasts(toastHost, ctx.notifications, t);

  function syncToolbar(cfg) {
    const isLocked = isOverlayLocked(cfg);
    replaceChildren(lockBtn, icon(...(isLocked ? LOCKED_ICON : UNLOCKED_ICON)));
    const lockText = t(isLocked ? 'overlay:toolbar.unlock' : 'overlay:toolbar.lock');
    lockBtn.title = lockText;
    lockBtn.setAttribute('aria-label', lockText);
    lockBtn.setAttribute('aria-pressed', String(isLocked));
    const subtitle = cfg.mode === 'subtitle';
    modeBtn.textContent = t(subtitle ? 'overlay:mode.subtitle' : 'overlay:mode.chatlog');
    const modeText = t('overlay:toolbar.mode');
    modeBtn.title = modeText;
    modeBtn.setAttribute('aria-label', `${modeText}: ${modeBtn.textContent}`);
    const size = Number(cfg.appearance?.fontSize) || 20;
    sizeOut.textContent = String(size);
    smallerBtn.disabled = size <= FONT_MIN;
    largerBtn.disabled = size >= FONT_MAX;
    frame.classList.toggle('is-locked', isLocked);
  }

  function applyConfig(cfg) {
    if (!cfg) return;
    renderer.setConfig(cfg);
    messages.setLimits(cfg.behavior);
    syncToolbar(cfg);
    draw();
  }

  function failed(err) {
    ctx.log?.error?.('[overlay] action failed:', err);
    const { message, detail } = errorNoticeText(t, err);
    ctx.notify({ notificationType: 'error', message, detail, autoDismiss: true });
  }

  function onLock() {
    try {
      const r = shared.setOverlayLocked(!locked());
      if (r && typeof r.catch === 'function') r.catch(failed);
    } catch (err) {
      failed(err);
    }
  }

  function changeConfig(fn) {
    const cur = config();
    const next = fn(structuredClone(cur));
    try {
      const r = shared.setOverlayConfig(next);
      if (r && typeof r.catch === 'function') r.catch(failed);
    } catch (err) {
      failed(err);
    }
  }

  function onMode() {
    changeConfig((c) => ({ ...c, mode: c.mode === 'subtitle' ? 'chatlog' : 'subtitle' }));
  }

  function onFont(delta) {
    changeConfig((c) => {
      const cur = Number(c.appearance?.fontSize) || 20;
      const size = Math.min(FONT_MAX, Math.max(FONT_MIN, cur + delta));
      return { ...c, appearance: { ...c.appearance, fontSize: size } };
    });
  }

  async function readBounds() {
    const [pos, size] = await Promise.all([shell.windows.outerPosition(label), shell.windows.outerSize(label)]);
    return { x: pos.x, y: pos.y, width: size.width, height: size.height };
  }

  function saveBounds(bounds) {
    const cur = config();
    const last = cur.lastCustomPosition;
    if (last && last.x === bounds.x && last.y === bounds.y && last.width === bounds.width && last.height === bounds.height) return;
    changeConfig((c) => ({ ...c, lastCustomPosition: { ...bounds } }));
  }

  let closing = false;
  async function onClose() {
    if (closing) return;
    closing = true;
    closeBtn.disabled = true;
    try {
      try {
        saveBounds(await readBounds());
      } catch (err) {
        ctx.log?.warn?.('[overlay] could not read the window position:', err);
      }
      await transport.invoke('hide_overlay', { reason: 'toolbar-close' });
      await transport.invoke('set_overlay_visible', { visible: false });
      await transport.emit(OVERLAY_CLOSED_BY_TOOLBAR, null);
    } catch (err) {
      failed(err);
    } finally {
      closing = false;
      closeBtn.disabled = false;
    }
  }

  // ---- pointer: hover, interaction and dragging ------------------------
  let hovering = false;
  let activatedTimer = null;
  function setHover(on) {
    hovering = on;
    frame.classList.toggle('is-hover', on || activatedTimer != null);
    messages.setInteracting(on || activatedTimer != null);
    if (!on) draw();
  }
  const onEnter = () => setHover(true);
  const onLeave = () => setHover(false);
  doc.documentElement.addEventListener('mouseenter', onEnter);
  doc.documentElement.addEventListener('mouseleave', onLeave);
  const onMove = () => {
    if (!hovering) setHover(true);
  };
  doc.addEventListener('mousemove', onMove, { passive: true });

  const onDown = (e) => {
    if (e.button !== 0) return;
    if (e.target?.closest?.('button, input, select, a, [data-no-drag]')) return;
    if (locked()) return;
    e.preventDefault();
    Promise.resolve()
      .then(() => shell.windows.startDragging(label))
      .catch((err) => ctx.log?.warn?.('[overlay] start dragging failed:', err));
  };
  frame.addEventListener('mousedown', onDown);

  // ---- saving the window position -------------------------------------
  let lastSeen = null;
  let settleTimer = null;
  let polling = false;
  async function pollBounds() {
    if (polling || disposed) return;
    polling = true;
    try {
      if (doc.visibilityState === 'hidden') return;
      const b = await readBounds();
      const key = `${b.x},${b.y},${b.width},${b.height}`;
      if (lastSeen === null) {
        lastSeen = key;
        return;
      }
      if (key === lastSeen) return;
      lastSeen = key;
      cancel(settleTimer);
      settleTimer = later(async () => {
        settleTimer = null;
        try {
          if (!(await shell.windows.isVisible(label))) return;
          saveBounds(await readBounds());
        } catch (err) {
          ctx.log?.warn?.('[overlay] position save failed:', err);
        }
      }, POSITION_SETTLE_MS);
    } catch {
      // The window facility is not there (or the window is gone); try again later.
    } finally {
      polling = false;
    }
  }
  const pollId = win.setInterval(pollBounds, POSITION_POLL_MS);

  // ---- events ------------------------------------------------------------
  const on = (name, fn) => offs.push(transport.on(name, fn));
  for (const name of [TRANSLATION_RESULT, FINALIZE_CURRENT_MESSAGES, CLEAR_NON_FINAL_MESSAGES, RETRACT_MESSAGES]) {
    on(name, (payload) => {
      if (messages.apply(name, payload)) draw();
    });
  }
  on(SYSTEM_NOTIFICATION, (payload) => {
    if (payload && typeof payload === 'object') ctx.notifications.push(payload);
  });
  on(OVERLAY_ACTIVATED, () => {
    cancel(activatedTimer);
    activatedTimer = later(() => {
      activatedTimer = null;
      setHover(hovering);
    }, ACTIVATED_MS);
    setHover(true);
  });
  let gameName = '';
  let gaming = false;
  const syncGame = () => {
    frame.classList.toggle('is-gaming', gaming);
    gameTag.textContent = gaming ? (gameName || t('overlay:game.active', { defaultValue: 'Gaming mode' })) : '';
  };
  on(GAME_DETECTION_EVENT, (event) => {
    const game = gameAfter(gameName ? { name: gameName } : null, event);
    gameName = game ? String(game.name || '') : '';
    syncGame();
  });
  on(GAMING_OVERLAY_ACTIVE, (active) => {
    gaming = active === true;
    syncGame();
  });
  on(OVERLAY_CLOSED_BY_TOOLBAR, () => {
    setHover(false);
  });
  // A close request for this window (the window manager's close): confirm it,
  // then close the way the toolbar does.
  on(WINDOW_CLOSE_REQUESTED, (payload) => {
    if (!payload || payload.label !== 'overlay') return;
    transport.invoke('window_close_handled', { id: payload.id }).catch((err) => {
      ctx.log?.warn?.('[overlay] window_close_handled failed:', err);
    });
    onClose();
  });
  on(STUDIO_OVERLAY_PREVIEW, (payload) => {
    preview = previewEntries(payload);
    frame.classList.toggle('is-preview', !!preview);
    draw();
  });

  // Texts follow the interface language.
  function relabel() {
    placeholder.textContent = t('overlay:empty');
    toolbar.setAttribute('aria-label', t('overlay:toolbar.label'));
    for (const [btn, key] of [[smallerBtn, 'smaller'], [largerBtn, 'larger'], [closeBtn, 'close']]) {
      btn.title = t(`overlay:toolbar.${key}`);
      btn.setAttribute('aria-label', btn.title);
    }
    syncToolbar(config());
    renderer.relabel();
  }
  if (typeof ctx.i18n?.onChange === 'function') offs.push(ctx.i18n.onChange(relabel));

  const onStorage = (e) => {
    if (e.key !== SETTINGS_KEY || typeof e.newValue !== 'string') return;
    let next;
    try {
      next = JSON.parse(e.newValue)?.state?.languages;
    } catch {
      return;
    }
    if (next && typeof next === 'object') languages = next;
  };
  win.addEventListener('storage', onStorage);

  offs.push(shared.overlay.subscribe((cfg) => applyConfig(cfg)));
  if (shared.ocr) {
    offs.push(shared.ocr.subscribe((snap) => {
      if (messages.applyOcr(snap)) draw();
    }));
    messages.applyOcr(shared.ocr.get());
  }
  applyConfig(config());

  const sweepId = win.setInterval(() => {
    if (messages.sweep()) draw();
  }, SWEEP_INTERVAL_MS);

  return function unmount() {
    disposed = true;
    win.clearInterval(sweepId);
    win.clearInterval(pollId);
    for (const id of timers) win.clearTimeout(id);
    timers.clear();
    for (const off of offs) if (typeof off === 'function') off();
    doc.documentElement.removeEventListener('mouseenter', onEnter);
    doc.documentElement.removeEventListener('mouseleave', onLeave);
    doc.removeEventListener('mousemove', onMove);
    win.removeEventListener('storage', onStorage);
    if (typeof unmountToasts === 'function') unmountToasts();
    renderer.destroy();
    frame.remove();
  };
}

// The appearance editor's two sample lines as overlay entries.
export function previewEntries(payload) {
  if (!payload || payload.on !== true || !Array.isArray(payload.lines)) return null;
  return payload.lines.map((line, i) => ({
    id: `preview-${i}`,
    speaker: typeof line?.speaker === 'string' ? line.speaker : '',
    source: line?.source === 'microphone' ? 'microphone' : 'desktop',
    translatedText: typeof line?.primary === 'string' ? line.primary : '',
    originalText: typeof line?.secondary === 'string' ? line.secondary : '',
    isFinal: true,
  }));
}
