// Placeholder view; replaced by the view's own module.
import { h, replaceChildren } from '../lib/dom.js';

export function mount(root, ctx) {
  replaceChildren(root, h('div', { class: 'empty-state' }, h('div', { class: 'empty-state-title' }, ctx.t('common:loading'))));
  return () => {};
}
