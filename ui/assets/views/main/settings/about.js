// About: the product and its running version.

import { h } from '../../../lib/dom.js';
import { panel, section, row, errorText } from './kit.js';

export function mountAboutPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;
  const version = h('span', { class: 'kv-mono', dataset: { field: 'version' } }, '…');
  Promise.resolve().then(() => ctx.shell.appVersion()).then(
    (v) => { if (alive) version.textContent = String(v || t('settings:common.unknown', { defaultValue: 'unknown' })); },
    (err) => { if (alive) { version.textContent = t('settings:common.unknown', { defaultValue: 'unknown' }); version.title = errorText(err); } });

  root.appendChild(panel(
    t('settings:about.title', { defaultValue: 'About' }),
    null,
    h('div', { class: 'kv-about-hero' },
      h('div', { class: 'kv-logo', attrs: { 'aria-hidden': 'true' } }, 'K'),
      h('div', null,
        h('div', { class: 'kv-about-name' }, 'Kavrel'),
        h('div', { class: 'kv-muted' }, t('settings:about.tagline', { defaultValue: 'Real-time translation for players.' })))),
    section(null,
      row(t('settings:about.version', { defaultValue: 'Version' }), version))));

  return () => { alive = false; };
}
