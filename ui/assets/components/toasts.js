// Renders the notification queue (core/notifications.js): the notice being
// shown, with its detail and a dismiss button. Texts go in as text only.

import { h, replaceChildren } from '../lib/dom.js';
import { icon } from './icons.js';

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
    const message = n.message === undefined || n.message === null ? '' : String(n.message);
    const detail = n.detail === undefined || n.detail === null || n.detail === '' ? null : String(n.detail);
    // A notice the page raised itself may offer one next step (a button); the application's never do.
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
