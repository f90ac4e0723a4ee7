// The overlay as an OBS browser source. It makes no commands: everything
// arrives as events over the page's WebSocket, and the lines are drawn by the
// overlay's own renderer.
import { h } from '../lib/dom.js';
import { mountToasts } from '../components/toasts.js';
import { defaultOverlayConfig, normalizeOverlayConfig } from '../core/settings.js';
import { createOverlayRenderer } from './overlay/render.js';
import { createMessageList, SWEEP_INTERVAL_MS } from './overlay/list.js';
import { useStylesheet } from './overlay/styles.js';
import {
  AUTO_OCR_UPDATE,
  CLEAR_NON_FINAL_MESSAGES,
  FINALIZE_CURRENT_MESSAGES,
  OVERLAY_CONFIG_CHANGED,
  RETRACT_MESSAGES,
  SYSTEM_NOTIFICATION,
  TRANSLATION_RESULT,
  UI_LANGUAGE_RESOLVED,
} from '../core/events.js';

export function mount(root, ctx) {
  const { doc, win, t, transport } = ctx;
  useStylesheet(doc, '/assets/css/overlay.css');
  doc.documentElement.classList.add('obs-view');
  doc.body.classList.add('obs-view');

  const stage = h('div', { class: 'obs-stage' });
  const toastHost = h('div', { class: 'ov-toasts' });
  const frame = h('div', { class: 'obs-frame' }, stage, toastHost);
  root.appendChild(frame);

  const renderer = createOverlayRenderer(stage, { doc, t });
  const messages = createMessageList({ now: () => Date.now() });
  const unmountToasts = mountToasts(toastHost, ctx.notifications, t);
  let config = defaultOverlayConfig();

  const draw = () => renderer.setMessages(messages.entries());
  const applyConfig = (cfg) => {
    config = cfg;
    renderer.setConfig(config);
    messages.setLimits(config.behavior);
    draw();
  };

  const offs = [];
  const on = (name, fn) => offs.push(transport.on(name, fn));
  for (const name of [TRANSLATION_RESULT, FINALIZE_CURRENT_MESSAGES, CLEAR_NON_FINAL_MESSAGES, RETRACT_MESSAGES]) {
    on(name, (payload) => {
      if (messages.apply(name, payload)) draw();
    });
  }
  on(OVERLAY_CONFIG_CHANGED, (payload) => {
    if (!payload || typeof payload !== 'object') return;
    const next = normalizeOverlayConfig(payload);
    if (JSON.stringify(next) !== JSON.stringify(config)) applyConfig(next);
  });
  on(AUTO_OCR_UPDATE, (payload) => {
    if (messages.applyOcr(payload)) draw();
  });
  on(SYSTEM_NOTIFICATION, (payload) => {
    if (payload && typeof payload === 'object') ctx.notifications.push(payload);
  });
  on(UI_LANGUAGE_RESOLVED, (payload) => {
    const lang = typeof payload === 'string' ? payload : payload?.uiLanguage || payload?.language || payload?.lang;
    if (typeof lang === 'string' && lang && ctx.i18n?.setLanguage) {
      Promise.resolve(ctx.i18n.setLanguage(lang)).catch((err) => ctx.log?.warn?.('[obs] language change failed:', err));
    }
  });

  if (typeof ctx.i18n?.onChange === 'function') offs.push(ctx.i18n.onChange(() => renderer.relabel()));
  applyConfig(config);

  const sweepId = win.setInterval(() => {
    if (messages.sweep()) draw();
  }, SWEEP_INTERVAL_MS);

  return function unmount() {
    win.clearInterval(sweepId);
    for (const off of offs) if (typeof off === 'function') off();
    if (typeof unmountToasts === 'function') unmountToasts();
    renderer.destroy();
    frame.remove();
  };
}
