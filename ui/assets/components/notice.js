// An inline notice (info, success, warning, error) for a page section: a title,
// an optional detail and optional action buttons.

import { h } from '../lib/dom.js';
import { icon } from './icons.js';
import { errorSentence, errorDetails } from '../core/errors.js';

export function notice({ type = 'info', title, detail = null, actions = [] } = {}) {
  return h(
    'div',
    { class: ['notice', `notice-${type}`], attrs: { role: type === 'error' ? 'alert' : 'status' } },
    icon(type === 'success' ? 'success' : type),
    h(
      'div',
      { class: 'notice-body' },
      title !== undefined && title !== null ? h('div', { class: 'notice-title' }, String(title)) : null,
      detail !== undefined && detail !== null && detail !== '' ? h('div', { class: 'notice-detail' }, String(detail)) : null,
    ),
    actions.length
      ? h(
          'div',
          { class: 'row' },
          actions.map((a) =>
            h('button', { class: ['btn', 'btn-sm', a.kind === 'primary' && 'btn-primary'], type: 'button', on: { click: a.onClick } }, a.label),
          ),
        )
      : null,
  );
}

// The notice for a command that failed where the user started it: the
// sentence for people, the application's text as the detail.
export function failureNotice(t, error) {
  return notice({ type: 'error', title: errorSentence(t, error), detail: errorDetails(t, error) || null });
}
