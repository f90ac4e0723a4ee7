// The main window's frame: title bar (the page frame's drag region and window
// buttons, with the app name and session status), side navigation and the
// content area.

import { h, svg } from '../../lib/dom.js';
import { mountWindowControls } from '../../components/window_controls.js';
import { shownPhase } from './session.js';

const ICONS = {
  translate: 'M4 5h9M8.5 3v2M6 5c.5 3 2.5 5.5 5 7M11 5c-.7 3.5-3 6.5-7 8.5M13 21l4-10 4 10M14.5 17.5h5',
  settings: 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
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
  const { t } = ctx;
  const offs = [];

  const status = h('span', { class: 'titlebar-status', attrs: { role: 'status' } });
  // What voice out or the screen reader is doing right now (written by the activity events).
  const activity = h('span', { class: 'titlebar-activity', hidden: true, attrs: { 'aria-live': 'polite' } });
  const titlebar = h('div', { class: 'main-titlebar' });
  offs.push(
    mountWindowControls(titlebar, ctx, {
      onClose: () => onClose(),
      children: [logo(), h('span', { class: 'titlebar-title' }, t('app:name')), status, activity],
    }),
  );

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
    const phase = shownPhase(s);
    status.className = `titlebar-status phase-${phase}`;
    status.replaceChildren(h('span', { class: 'dot' }), t(`app:session.${phase}`));
  }
  paintStatus();
  offs.push(controller.state.subscribe(paintStatus));

  return {
    element,
    content,
    activity,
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
