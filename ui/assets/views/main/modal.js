// A small modal dialog for the main window's questions (close, session rating).
// Resolves with the id of the chosen action; Escape and a click on the backdrop
// choose `dismissId`.

import { h } from '../../lib/dom.js';

const KIND_CLASS = {
  primary: 'btn btn-primary',
  danger: 'btn btn-danger',
  ghost: 'btn btn-ghost',
  secondary: 'btn',
};

export function openModal(doc, { title, body, actions, dismissId = null, focusId = null, className = '' }) {
  return new Promise((resolve) => {
    const previous = doc.activeElement;
    let done = false;
    const finish = (id) => {
      if (done) return;
      done = true;
      doc.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      if (previous && typeof previous.focus === 'function') previous.focus();
      resolve(id);
    };
    const buttons = actions.map((a) =>
      h('button', { class: KIND_CLASS[a.kind] || KIND_CLASS.secondary, type: 'button', dataset: { action: a.id }, on: { click: () => finish(a.id) } }, a.label),
    );
    const titleId = `dialog-title-${Math.random().toString(36).slice(2, 8)}`;
    const dialog = h(
      'div',
      { class: ['dialog', className], attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId } },
      h('div', { class: 'dialog-header' }, h('h2', { class: 'dialog-title', id: titleId }, title)),
      h('div', { class: 'dialog-body' }, body),
      h('div', { class: 'dialog-footer' }, buttons),
    );
    const backdrop = h('div', {
      class: 'dialog-backdrop',
      on: { mousedown: (e) => { if (e.target === backdrop) finish(dismissId); } },
    }, dialog);

    function onKey(e) {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        finish(dismissId);
      } else if (e.key === 'Tab') {
        // Keep the focus inside the dialog.
        const focusable = [...dialog.querySelectorAll('button, input, select, textarea, [tabindex]:not([tabindex="-1"])')].filter((el) => !el.disabled);
        if (!focusable.length) return;
        const first = focusable[0];
        const last = focusable[focusable.length - 1];
        if (e.shiftKey && doc.activeElement === first) { e.preventDefault(); last.focus(); }
        else if (!e.shiftKey && doc.activeElement === last) { e.preventDefault(); first.focus(); }
      }
    }
    doc.addEventListener('keydown', onKey, true);
    doc.body.appendChild(backdrop);
    const primary = buttons.find((b) => b.dataset.action === focusId) || buttons[0];
    if (primary) primary.focus();
  });
}
