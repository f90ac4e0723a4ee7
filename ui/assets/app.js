// The page's entry: picks the view from the window's path, builds the context
// every view receives, and mounts the view. A view that fails while rendering is
// replaced by the error screen, or by nothing in silent mode.

import { createTransport } from './core/transport.js';
import { createShell, labelForPath } from './core/shell.js';
import { log } from './lib/log.js';
import { clear } from './lib/dom.js';
import { renderError } from './views/error.js';

export const VIEWS = {
  '/ocr-result': { name: 'ocr-result', load: () => import('./views/ocr_result.js') },
  '/ocr-region': { name: 'ocr-region', load: () => import('./views/region.js'), transparent: true },
  '/overlay': { name: 'overlay', load: () => import('./views/overlay/index.js') },
  '/obs': { name: 'obs', load: () => import('./views/obs.js'), transparent: true },
  '/gamebar': { name: 'gamebar', load: () => import('./views/obs.js'), transparent: true },
};
const MAIN_VIEW = { name: 'main', load: () => import('./views/main/index.js') };

export function viewForPath(path) {
  return VIEWS[path] || MAIN_VIEW;
}

function fallbackT(key, vars) {
  if (vars && typeof vars.defaultValue === 'string') return vars.defaultValue;
  return key;
}

export async function boot(win = globalThis.window, doc = globalThis.document) {
  const path = win.location.pathname || '/';
  const view = viewForPath(path);
  const root = doc.getElementById('app') || doc.body;
  const transport = createTransport(win, { path, search: win.location.search });
  const silent = path === '/obs' || (path === '/gamebar' && transport.kind === 'gamebar');
  const html = doc.documentElement;
  html.dataset.view = view.name;
  if (path === '/overlay') {
    html.classList.add('overlay-window');
    doc.body.classList.add('overlay-window');
  }
  if (view.transparent) {
    html.classList.add('transparent-window');
    doc.body.classList.add('transparent-window');
  }

  const ctx = {
    win,
    doc,
    path,
    query: new URLSearchParams(win.location.search),
    label: labelForPath(path),
    transport,
    shell: createShell(transport, { path }),
    i18n: null,
    t: fallbackT,
    settings: null,
    shared: null,
    notifications: null,
    notify: () => {},
    log,
    silent,
  };

  try {
    const module = await view.load();
    const unmount = await module.mount(root, ctx);
    return { ctx, unmount: typeof unmount === 'function' ? unmount : () => {} };
  } catch (error) {
    log.error('[app] the view failed to render:', error);
    if (silent) clear(root);
    else renderError(root, error, { win, t: ctx.t });
    return { ctx, error };
  }
}

if (typeof window !== 'undefined' && typeof document !== 'undefined' && !globalThis.__KAVREL_NO_BOOT__) {
  boot(window, document);
}
