// The main window's frame: title bar (drag region, app name, session status,
// window buttons), side navigation and the content area.

import { h, svg } from '../../lib/dom.js';
import { errorText } from './session.js';

const ICONS = {
  translate: 'M4 5h9M8.5 3v2M6 5c.5 3 2.5 5.5 5 7M11 5c-.7 3.5-3 6.5-7 8.5M13 21l4-10 4 10M14.5 17.5h5',
  settings: 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
  minimize: 'M5 12h14',
  maximize: 'M5 5h14v14H5z',
  restore: 'M8 8h11v11H8zM5 16V5h11',
  close: 'M6 6l12 12M18 6L6 18',
};

function icon(name, cls = 'icon') {
  return svg('svg', { class: cls, attrs: { viewBox: '0 0 24 24', 'aria-hidden': 'true' } }, svg('path', { attrs: { d: ICONS[name] } }));
}

function logo() {
  return svg('svg', { class: 'app-logo', attrs: { viewBox: '0 0 24 24', 'aria-hidden': 'true' } },
    svg('rect', { attrs: { x: '2', y: '2', width: '20', height: '20', rx: '6' } }),
    svg('path', { attrs: { d: 'M8 7v10M8 12l6-5M10.5 10l4 7' } }));
}

// createLayout(ctx, { controller, onClose, onNavigate, pages }) → { element, content, setPage(id), dispose() }
export function createLayout(ctx, { controller, onClose, onNavigate, pages }) {
  const { shell, log, t } = ctx;
  const label = ctx.label || 'main';
  const offs = [];

  const status = h('span', { class: 'titlebar-status', attrs: { role: 'status' } });
  const maxBtn = h('button', { class: 'window-control', type: 'button', dataset: { control: 'maximize' } });
  const drag = h('div', {
    class: 'titlebar-drag',
    dataset: { dragRegion: '' },
    on: {
      mousedown: (e) => {
        if (e.button !== 0 || e.detail > 1) return;
        shell.windows.startDragging(label).catch((err) => log.warn('[main] dragging failed:', errorText(err)));
      },
      dblclick: () => toggleMaximize(),
    },
  }, logo(), h('span', { class: 'titlebar-title' }, t('app:name')), status);

  async function paintMaximized() {
    let max = false;
    try {
      max = !!(await shell.windows.isMaximized(label));
    } catch {
      max = false;
    }
    maxBtn.replaceChildren(icon(max ? 'restore' : 'maximize'));
    const text = max ? t('app:window.restore') : t('app:window.maximize');
    maxBtn.title = text;
    maxBtn.setAttribute('aria-label', text);
    return max;
  }

  async function toggleMaximize() {
    try {
      const max = await shell.windows.isMaximized(label);
      if (max) await shell.windows.unmaximize(label);
      else await shell.windows.maximize(label);
    } catch (err) {
      log.warn('[main] maximize failed:', errorText(err));
    }
    paintMaximized();
  }
  maxBtn.addEventListener('click', () => toggleMaximize());

  const controls = h('div', { class: 'window-controls' },
    h('button', {
      class: 'window-control', type: 'button', title: t('app:window.minimize'), dataset: { control: 'minimize' },
      attrs: { 'aria-label': t('app:window.minimize') },
      on: { click: () => shell.windows.minimize(label).catch((err) => log.warn('[main] minimize failed:', errorText(err))) },
    }, icon('minimize')),
    maxBtn,
    h('button', {
      class: 'window-control close', type: 'button', title: t('app:window.close'), dataset: { control: 'close' },
      attrs: { 'aria-label': t('app:window.close') },
      on: { click: () => onClose() },
    }, icon('close')),
  );
  maxBtn.replaceChildren(icon('maximize'));
  maxBtn.setAttribute('aria-label', t('app:window.maximize'));
  maxBtn.title = t('app:window.maximize');
  paintMaximized();

  const titlebar = h('header', { class: 'titlebar main-titlebar' }, drag, controls);

  const navButtons = new Map();
  const nav = h('nav', { class: 'side-nav', attrs: { 'aria-label': t('app:nav.label') } },
    pages.map((p) => {
      const btn = h('button', {
        class: 'nav-item', type: 'button', dataset: { page: p.id },
        on: { click: () => onNavigate(p.id) },
      }, icon(p.icon, 'icon nav-icon'), h('span', null, t(p.labelKey)));
      navButtons.set(p.id, btn);
      return btn;
    }));

  const content = h('main', { class: 'main-content', attrs: { tabindex: '-1' } });
  const element = h('div', { class: 'main-app' }, titlebar, h('div', { class: 'main-body' }, nav, content));

  function paintStatus() {
    const s = controller.state.get();
    const phase = s.busy || (s.running ? 'running' : 'idle');
    status.className = `titlebar-status phase-${phase}`;
    status.replaceChildren(h('span', { class: 'dot' }), t(`app:session.${phase}`));
  }
  paintStatus();
  offs.push(controller.state.subscribe(paintStatus));

  return {
    element,
    content,
    setPage(id) {
      for (const [pid, btn] of navButtons) {
        btn.classList.toggle('active', pid === id);
        if (pid === id) btn.setAttribute('aria-current', 'page');
        else btn.removeAttribute('aria-current');
      }
    },
    dispose() {
      offs.forEach((off) => off());
      element.remove();
    },
  };
}
