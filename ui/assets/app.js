// The page's entry: picks the view from the window's path, builds the context
// every view receives, and mounts the view. A view that fails while rendering is
// replaced by the error screen, or by nothing in silent mode (browser sources).
//
// ctx = { win, doc, path, query, label, transport, shell, i18n, t, settings, shared,
//         notifications, notify(n), claimedNotices, log, silent }
// The main, region and result windows show notices in a toast host of the
// frame; the overlay and browser-source views place their own.

import { createTransport } from './core/transport.js';
import { createShell, labelForPath } from './core/shell.js';
import { createSharedState, installHotkeysBridge, installLanguageBridge } from './core/hydrate.js';
import { createSettingsStore } from './core/settings.js';
import { safeStorage } from './core/storage.js';
import { createI18n, detectUiLanguage, TEXT_LANGUAGES } from './core/i18n.js';
import { createNotificationQueue } from './core/notifications.js';
import { mountToasts } from './components/toasts.js';
import { log } from './lib/log.js';
import { clear } from './lib/dom.js';
import { renderError } from './views/error.js';
import { SYSTEM_NOTIFICATION } from './core/events.js';
import { withNextStep } from './core/notice_steps.js';

export const VIEWS = {
  '/ocr-result': { name: 'ocr-result', load: () => import('./views/ocr_result.js'), languageBridge: true, toasts: true },
  '/ocr-region': {
    name: 'ocr-region',
    load: () => import('./views/region.js'),
    transparent: true,
    languageBridge: true,
    toasts: true,
  },
  '/overlay': { name: 'overlay', load: () => import('./views/overlay/index.js'), languageBridge: true },
  '/obs': { name: 'obs', load: () => import('./views/obs.js'), transparent: true },
  '/gamebar': { name: 'gamebar', load: () => import('./views/obs.js'), transparent: true },
};
const MAIN_VIEW = { name: 'main', load: () => import('./views/main/index.js'), languageBridge: true, toasts: true };

export function viewForPath(path) {
  return VIEWS[path] || MAIN_VIEW;
}

// Loads the text files that ship with the page (TEXT_LANGUAGES); the server
// is never asked for files that are not there.
function textLoader(win) {
  return async (lang, ns) => {
    if (!TEXT_LANGUAGES.includes(lang)) return {};
    const response = await win.fetch(`/assets/locales/${encodeURIComponent(lang)}/${encodeURIComponent(ns)}.json`);
    if (!response.ok) {
      // Languages without their own texts use the English ones.
      if (lang !== 'en') return {};
      throw new Error(`texts ${lang}/${ns}: HTTP ${response.status}`);
    }
    return response.json();
  };
}

function notificationFrom(n, now) {
  const input = n && typeof n === 'object' ? n : { message: String(n) };
  return {
    id: `page-${now}-${Math.random().toString(36).slice(2, 8)}`,
    timestamp: now,
    notificationType: 'info',
    message: '',
    detail: null,
    autoDismiss: true,
    dismissAfterMs: null,
    ...input,
  };
}

export async function boot(win = globalThis.window, doc = globalThis.document) {
  const path = win.location.pathname || '/';
  const view = viewForPath(path);
  const root = doc.getElementById('app') || doc.body;
  const html = doc.documentElement;
  const transport = createTransport(win, { path, search: win.location.search, log });
  const silent = path === '/obs' || (path === '/gamebar' && transport.kind === 'gamebar');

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
    t: (key, vars) => (vars && typeof vars.defaultValue === 'string' ? vars.defaultValue : key),
    settings: null,
    shared: null,
    notifications: null,
    notify: () => null,
    // Ids of "system-notification"s that the view shows itself instead of as they come.
    claimedNotices: new Set(),
    log,
    silent,
  };

  const fail = (error) => {
    log.error('[app] the view failed to render:', error);
    root.dataset.state = 'error';
    if (silent) clear(root);
    else renderError(root, error, { win, t: ctx.t });
    return { ctx, error };
  };

  try {
    const storage = safeStorage(win);
    ctx.settings = createSettingsStore(storage);
    ctx.i18n = createI18n({ load: textLoader(win), root: html, log });
    ctx.t = ctx.i18n.t;
    ctx.notifications = createNotificationQueue({
      now: () => Date.now(),
      setTimeout: (fn, ms) => win.setTimeout(fn, ms),
      clearTimeout: (id) => win.clearTimeout(id),
    });
    ctx.notify = (n) => ctx.notifications.push(notificationFrom(n, Date.now()));
    // The application's notices are heard before the page's first questions to it: it may answer one
    // of them with a notice (start-up found the settings file unreadable).
    if (view.toasts) {
      transport.on(SYSTEM_NOTIFICATION, (payload) => {
        if (!payload || typeof payload !== 'object') return;
        // A notice that the view shows in its own words (ctx.claimedNotices) is left to it.
        if (ctx.claimedNotices.has(payload.id)) return;
        ctx.notifications.push(withNextStep(ctx, payload));
      });
    }
    ctx.shared = createSharedState(ctx);

    const languages = (win.navigator && win.navigator.languages) || [];
    if (view.languageBridge && transport.kind === 'shell') {
      await installLanguageBridge(ctx, { storage, languages }).ready.catch((error) =>
        log.warn('[ui-language] applying the language failed:', error),
      );
    } else {
      await ctx.i18n.setLanguage(detectUiLanguage(null, languages)).catch(() => {});
    }
    if (transport.kind === 'shell') installHotkeysBridge(ctx);

    if (view.toasts) {
      const host = doc.createElement('div');
      host.className = 'toast-host';
      doc.body.appendChild(host);
      mountToasts(host, ctx.notifications, ctx.t);
    }
  } catch (error) {
    return fail(error);
  }

  try {
    root.dataset.state = 'loading';
    const module = await view.load();
    const unmount = await module.mount(root, ctx);
    root.dataset.state = 'ready';
    return { ctx, unmount: typeof unmount === 'function' ? unmount : () => {} };
  } catch (error) {
    return fail(error);
  }
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  boot(window, document);
}
