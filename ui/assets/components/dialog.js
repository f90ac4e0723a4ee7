// A modal dialog: title, message or body, optional checkbox, action buttons.
// Resolves { action, checked } with the chosen action's id; Escape and a click
// on the backdrop choose `dismissId`. Focus stays inside while it is open and
// returns to where it was.
//
//   const { action, checked } = await openDialog(doc, {
//     title, message, actions: [{ id: 'quit', label, kind: 'danger' }, { id: 'cancel', label }],
//     dismissId: 'cancel', checkbox: { label: t('common:remember'), checked: false },
//   });

import { h } from '../lib/dom.js';

const KIND = { primary: 'btn-primary', danger: 'btn-danger', ghost: 'btn-ghost' };
let counter = 0;

export function openDialog(doc, { title, message = null, body = null, actions = [], dismissId = null, checkbox = null, focusId = null } = {}) {
  return new Promise((resolve) => {
    const id = `dialog-${++counter}`;
    const previous = doc.activeElement;
    let done = false;
    const box = checkbox ? h('input', { type: 'checkbox', checked: !!checkbox.checked, class: 'dialog-checkbox' }) : null;

    const finish = (action) => {
      if (done) return;
      done = true;
      doc.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      if (previous && typeof previous.focus === 'function') {
        try {
          previous.focus();
        } catch {
          // the element may be gone
        }
      }
      resolve({ action, checked: box ? box.checked : false });
    };

    const buttons = actions.map((a) =>
      h(
        'button',
        { class: ['btn', KIND[a.kind]], type: 'button', dataset: { action: a.id }, disabled: !!a.disabled, on: { click: () => finish(a.id) } },
        a.label,
      ),
    );

    const dialog = h(
      'div',
      { class: 'dialog', attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': `${id}-title` } },
      h('div', { class: 'dialog-header' }, h('h2', { class: 'dialog-title', id: `${id}-title` }, title ?? '')),
      h('div', { class: 'dialog-body' }, message !== null ? h('p', null, String(message)) : null, body),
      box ? h('div', { class: 'dialog-option' }, h('label', { class: 'checkbox-row' }, box, checkbox.label)) : null,
      h('div', { class: 'dialog-footer' }, buttons),
    );
    const backdrop = h('div', {
      class: 'dialog-backdrop',
      on: {
        mousedown: (e) => {
          if (e.target === backdrop && dismissId !== null) finish(dismissId);
        },
      },
    }, dialog);

    function focusables() {
      return [...dialog.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')].filter(
        (el) => !el.disabled,
      );
    }

    function onKey(e) {
      if (e.key === 'Escape' && dismissId !== null) {
        e.preventDefault();
        e.stopPropagation();
        finish(dismissId);
      } else if (e.key === 'Tab') {
        const list = focusables();
        if (list.length === 0) return;
        const first = list[0];
        const last = list[list.length - 1];
        if (e.shiftKey && doc.activeElement === first) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && doc.activeElement === last) {
          e.preventDefault();
          first.focus();
        } else if (!dialog.contains(doc.activeElement)) {
          e.preventDefault();
          first.focus();
        }
      }
    }

    doc.addEventListener('keydown', onKey, true);
    doc.body.appendChild(backdrop);
    const initial = (focusId && buttons.find((b) => b.dataset.action === focusId)) || buttons[buttons.length - 1] || box;
    if (initial) initial.focus();
  });
}
