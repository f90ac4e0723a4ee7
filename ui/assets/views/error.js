// The error screen shown when a view fails while rendering: the message, its
// stack, and a way out that clears the page's local storage and reloads.

import { h, svg, replaceChildren } from '../lib/dom.js';

function errorParts(error) {
  if (error && typeof error === 'object') {
    const message = typeof error.message === 'string' ? error.message : String(error);
    const stack = typeof error.stack === 'string' ? error.stack : '';
    return { message, stack };
  }
  return { message: String(error), stack: '' };
}

function alertIcon() {
  return svg(
    'svg',
    { attrs: { viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '2', 'aria-hidden': 'true' } },
    svg('circle', { attrs: { cx: '12', cy: '12', r: '10' } }),
    svg('line', { attrs: { x1: '12', y1: '7', x2: '12', y2: '13' } }),
    svg('line', { attrs: { x1: '12', y1: '17', x2: '12.01', y2: '17' } }),
  );
}

export function clearStorageAndReload(win) {
  try {
    win.localStorage.clear();
  } catch {
    // storage that cannot be cleared: reload anyway
  }
  win.location.reload();
}

export function renderError(root, error, { win = globalThis.window, t } = {}) {
  const text = (key, fallback) => (typeof t === 'function' ? t(key, { defaultValue: fallback }) : fallback);
  const { message, stack } = errorParts(error);
  const button = h(
    'button',
    { class: 'btn btn-primary', type: 'button', on: { click: () => clearStorageAndReload(win) } },
    text('common:clearCacheAndReload', 'Clear cache and reload'),
  );
  const screen = h(
    'div',
    { class: 'error-screen', attrs: { role: 'alert' } },
    h(
      'div',
      { class: 'error-card' },
      h('h1', { class: 'error-title' }, alertIcon(), h('span', null, text('common:error', 'Something went wrong'))),
      h('p', { class: 'error-message' }, message),
      stack ? h('pre', { class: 'error-stack' }, stack) : null,
      h('div', { class: 'error-actions' }, button),
    ),
  );
  replaceChildren(root, screen);
  try {
    button.focus();
  } catch {
    // focus is a nicety
  }
  return screen;
}
