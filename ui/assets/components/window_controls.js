// Title bar of a window without a native one: a drag region that moves the
// window (double click maximises or restores) and the minimise,
// maximise/restore and close buttons.
//
//   const unmount = mountWindowControls(el, ctx, { title, onClose, maximizable: true });
//
// onClose runs the window's own close action (for the main window, its
// configured close action); without one the window is hidden.

import { h, replaceChildren } from '../lib/dom.js';
import { icon } from './icons.js';

export function mountWindowControls(el, ctx, { title = null, onClose = null, maximizable = true, children = null } = {}) {
  const { shell, t, log } = ctx;
  const label = shell.currentLabel;
  const warn = (what) => (error) => log.warn(`[window] ${what} failed:`, error);
  let maximized = false;

  const maxButton = maximizable
    ? h('button', { class: 'window-control maximize', type: 'button', on: { click: () => toggleMaximize() } })
    : null;

  function paintMaximize() {
    if (!maxButton) return;
    const text = t(maximized ? 'common:restore' : 'common:maximize');
    maxButton.title = text;
    maxButton.setAttribute('aria-label', text);
    replaceChildren(maxButton, icon(maximized ? 'restore' : 'maximize'));
  }

  async function toggleMaximize() {
    try {
      if (maximized) await shell.windows.unmaximize(label);
      else await shell.windows.maximize(label);
      maximized = await shell.windows.isMaximized(label);
    } catch (error) {
      warn('maximize')(error);
    }
    paintMaximize();
  }

  const drag = h(
    'div',
    {
      class: 'titlebar-drag',
      on: {
        mousedown: (e) => {
          if (e.button !== 0 || e.detail > 1) return;
          if (e.target.closest && e.target.closest('button, input, select, a, [data-no-drag]')) return;
          shell.windows.startDragging(label).catch(warn('dragging'));
        },
        dblclick: (e) => {
          if (!maximizable) return;
          if (e.target.closest && e.target.closest('button, input, select, a, [data-no-drag]')) return;
          toggleMaximize();
        },
      },
    },
    title !== null ? h('span', { class: 'titlebar-title' }, title) : null,
    children,
  );

  const minimizeText = t('common:minimize');
  const closeText = t('common:close');
  const bar = h(
    'div',
    { class: 'titlebar', attrs: { role: 'banner' } },
    drag,
    h(
      'div',
      { class: 'window-controls' },
      h(
        'button',
        {
          class: 'window-control minimize',
          type: 'button',
          title: minimizeText,
          attrs: { 'aria-label': minimizeText },
          on: { click: () => shell.windows.minimize(label).catch(warn('minimize')) },
        },
        icon('minimize'),
      ),
      maxButton,
      h(
        'button',
        {
          class: 'window-control close',
          type: 'button',
          title: closeText,
          attrs: { 'aria-label': closeText },
          on: {
            click: () => {
              if (typeof onClose === 'function') Promise.resolve().then(onClose).catch(warn('close'));
              else shell.windows.hide(label).catch(warn('hide'));
            },
          },
        },
        icon('close'),
      ),
    ),
  );

  paintMaximize();
  if (maxButton) {
    shell.windows
      .isMaximized(label)
      .then((value) => {
        maximized = value;
        paintMaximize();
      })
      .catch(() => {});
  }
  el.appendChild(bar);
  return () => bar.remove();
}
