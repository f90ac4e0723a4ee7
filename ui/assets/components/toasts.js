// Renders the notification queue (core/notifications.js): the notice being
// shown, with its detail and a dismiss button. Texts go in as text only.

import { h, replaceChildren } from '../lib/dom.js';
import { icon } from './icons.js';
import { languageName } from '../core/languages.js';

// The engine's notices carry text keys (e.g. "ocr_slow_read"); their English
// words are in the "toasts" texts. Only a single word of letters, digits,
// "_" and "." is taken for a key: the application's and the pages' own
// notices carry sentences, which are shown as they came.
const KEY_SHAPE = /^[A-Za-z][A-Za-z0-9_]*(?:\.[A-Za-z0-9_]+)*$/;

function keyText(t, value, vars) {
  if (value === undefined || value === null) return '';
  const text = String(value);
  if (!KEY_SHAPE.test(text)) return text;
  // An unknown key comes back as it is (its own default); it holds no
  // placeholder that the values could fill.
  return t(`toasts:${text}`, { ...vars, defaultValue: text });
}

// The values a notice's texts may name: the engine's "detailParams" as they
// are, plus "languages", the names of its "languageCodes" ("ja,ko").
function noticeVars(n) {
  const params = n.detailParams && typeof n.detailParams === 'object' && !Array.isArray(n.detailParams) ? n.detailParams : {};
  const vars = { ...params };
  if (typeof params.languageCodes === 'string' && params.languageCodes !== '') {
    vars.languages = params.languageCodes.split(',').map((c) => languageName(c.trim())).filter(Boolean).join(', ');
  }
  return vars;
}

// The message and detail of a notice as shown: keys in the player's words,
// other texts unchanged; detail null when there is none. The engine's
// lane-waiting notice names its detail "details".
export function noticeTexts(n, t) {
  const vars = noticeVars(n);
  const rawDetail = n.detail === undefined || n.detail === null || n.detail === '' ? n.details : n.detail;
  const detail = keyText(t, rawDetail, vars);
  return { message: keyText(t, n.message, vars), detail: detail === '' ? null : detail };
}

export function toastKind(type) {
  switch (type) {
    case 'error':
    case 'language_error':
      return 'error';
    case 'warning':
      return 'warning';
    case 'success':
    case 'language_ready':
      return 'success';
    default:
      return 'info';
  }
}

export function mountToasts(el, queue, t = (k, v) => (v && v.defaultValue) || k) {
  const container = h('div', {
    class: 'toasts',
    attrs: { role: 'region', 'aria-live': 'polite', 'aria-label': t('common:notifications', { defaultValue: 'Notifications' }) },
  });
  el.appendChild(container);

  function render(n) {
    if (!n) {
      replaceChildren(container);
      return;
    }
    const kind = toastKind(n.notificationType);
    const { message, detail } = noticeTexts(n, t);
    // A notice may offer one next step (a button): the page's own, or one the page gives an
    // application notice (core/notice_steps.js).
    const action = n.action && typeof n.action.run === 'function' && n.action.label ? n.action : null;
    const toast = h(
      'div',
      {
        class: ['toast', `toast-${kind}`],
        dataset: { id: n.id, type: n.notificationType || 'info' },
        attrs: { role: kind === 'error' ? 'alert' : 'status' },
      },
      icon(kind === 'success' ? 'success' : kind, { className: 'toast-icon' }),
      h('div', { class: 'toast-body' }, h('div', { class: 'toast-message' }, message), detail && h('div', { class: 'toast-detail' }, detail),
        action && h('button', {
          class: 'btn btn-sm btn-primary toast-action',
          type: 'button',
          on: { click: () => { queue.dismiss(n.id); try { action.run(); } catch (err) { if (typeof console !== 'undefined') console.error('notice action failed', err); } } },
        }, String(action.label))),
      h(
        'button',
        {
          class: 'icon-btn toast-dismiss',
          type: 'button',
          title: t('common:dismiss', { defaultValue: 'Dismiss' }),
          attrs: { 'aria-label': t('common:dismiss', { defaultValue: 'Dismiss' }) },
          on: { click: () => queue.dismiss(n.id) },
        },
        icon('close'),
      ),
    );
    replaceChildren(container, toast);
  }

  render(queue.current());
  const off = queue.subscribe(render);
  return () => {
    off();
    container.remove();
  };
}
