// The settings view of the main window: a list of panels on the left and the
// chosen panel on the right. One panel is mounted at a time; switching panels
// unmounts the previous one so its subscriptions and listeners end with it.

import { h, replaceChildren } from '../../../lib/dom.js';
import { ensureStyles, featureState } from './kit.js';
import { mountGeneralPanel } from './general.js';
import { mountLanguagesPanel } from './languages.js';
import { mountAudioPanel } from './audio.js';
import { mountOverlayPanel } from './overlay.js';
import { mountHotkeysPanel } from './hotkeys.js';
import { mountAccountPanel } from './account.js';
import { mountScreenPanel } from './screen.js';
import { mountVoiceOutPanel } from './voice_out.js';
import { mountModelsPanel } from './models.js';
import { mountVocabularyPanel } from './vocabulary.js';
import { mountGamingPanel } from './gaming.js';
import { mountPrivacyPanel } from './privacy.js';
import { mountDeveloperPanel } from './developer.js';
import { mountAboutPanel } from './about.js';

export const PANELS = [
  { id: 'general', key: 'settings:nav.general', fallback: 'General', mount: mountGeneralPanel },
  { id: 'languages', key: 'settings:nav.languages', fallback: 'Languages', mount: mountLanguagesPanel },
  { id: 'audio', key: 'settings:nav.audio', fallback: 'Audio', mount: mountAudioPanel },
  { id: 'overlay', key: 'settings:nav.overlay', fallback: 'Overlay', mount: mountOverlayPanel },
  { id: 'hotkeys', key: 'settings:nav.hotkeys', fallback: 'Hotkeys', mount: mountHotkeysPanel },
  { id: 'screen', key: 'settings:nav.screen', fallback: 'Screen translation', mount: mountScreenPanel, feature: 'screenTranslation' },
  { id: 'voiceOut', key: 'settings:nav.voiceOut', fallback: 'Voice out', mount: mountVoiceOutPanel, feature: 'voiceOut' },
  { id: 'gaming', key: 'settings:nav.gaming', fallback: 'Gaming', mount: mountGamingPanel },
  { id: 'vocabulary', key: 'settings:nav.vocabulary', fallback: 'Vocabulary', mount: mountVocabularyPanel },
  { id: 'account', key: 'settings:nav.account', fallback: 'Account', mount: mountAccountPanel },
  { id: 'models', key: 'settings:nav.models', fallback: 'Models and storage', mount: mountModelsPanel },
  { id: 'privacy', key: 'settings:nav.privacy', fallback: 'Privacy', mount: mountPrivacyPanel },
  { id: 'developer', key: 'settings:nav.developer', fallback: 'Developer', mount: mountDeveloperPanel },
  { id: 'about', key: 'settings:nav.about', fallback: 'About', mount: mountAboutPanel },
];

// Other names under which windows ask for a panel.
const ALIASES = { 'screen-translation': 'screen', 'voice-out': 'voiceOut', storage: 'models' };

export function panelIdFor(name) {
  const id = ALIASES[name] || name;
  return PANELS.some((p) => p.id === id) ? id : 'general';
}

let current = null;
let pendingPanel = null;

// Shows the given panel of the mounted settings view, or remembers it for the
// next mount. Returns true when a mounted view switched.
export function openSettings(panelId = 'general') {
  const id = panelIdFor(panelId);
  if (current) {
    current.show(id);
    return true;
  }
  pendingPanel = id;
  return false;
}

export function mountSettings(root, ctx, { panel } = {}) {
  ensureStyles(ctx.doc || root.ownerDocument);
  const t = ctx.t;
  let active = null;
  let activeCleanup = null;
  let offLanguage = null;

  const content = h('div', { class: 'kv-settings-content', attrs: { role: 'tabpanel', tabindex: '-1' } });
  const nav = h('nav', { class: 'kv-settings-nav', attrs: { 'aria-label': t('settings:title', { defaultValue: 'Settings' }) } });
  const layout = h('div', { class: 'kv-settings', dataset: { view: 'settings' } },
    h('aside', { class: 'kv-settings-side' },
      h('h1', { class: 'kv-settings-title' }, t('settings:title', { defaultValue: 'Settings' })),
      nav),
    content);

  const navButtons = new Map();
  const renderNav = () => {
    navButtons.clear();
    replaceChildren(nav, PANELS.map((p, index) => {
      // A panel whose feature this build lacks is marked in the list already.
      const missing = p.feature ? featureState(ctx, p.feature) : null;
      const unavailable = missing && !missing.available;
      const btn = h('button', {
        type: 'button',
        class: ['kv-nav-item', p.id === active && 'kv-nav-active', unavailable && 'kv-nav-unavailable'],
        dataset: { panel: p.id, unavailable: unavailable ? 'true' : null },
        title: unavailable ? missing.reason : '',
        attrs: { 'aria-current': p.id === active ? 'page' : null, 'aria-description': unavailable ? missing.reason : null },
        on: {
          click: () => show(p.id),
          keydown: (e) => {
            if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
            e.preventDefault();
            const next = PANELS[(index + (e.key === 'ArrowDown' ? 1 : PANELS.length - 1)) % PANELS.length];
            show(next.id);
            navButtons.get(next.id)?.focus();
          },
        },
      }, t(p.key, { defaultValue: p.fallback }));
      navButtons.set(p.id, btn);
      return btn;
    }));
  };

  function show(id) {
    const def = PANELS.find((p) => p.id === id) || PANELS[0];
    if (active === def.id && activeCleanup) return;
    if (activeCleanup) {
      try { activeCleanup(); } catch (err) { ctx.log?.warn?.('[settings] panel cleanup failed:', err); }
    }
    activeCleanup = null;
    active = def.id;
    for (const [pid, btn] of navButtons) {
      btn.classList.toggle('kv-nav-active', pid === active);
      if (pid === active) btn.setAttribute('aria-current', 'page');
      else btn.removeAttribute('aria-current');
    }
    replaceChildren(content);
    content.dataset.panel = def.id;
    const cleanup = def.mount(content, ctx);
    activeCleanup = typeof cleanup === 'function' ? cleanup : null;
    content.scrollTop = 0;
  }

  renderNav();
  const offAvailability = ctx.availability?.subscribe?.(() => renderNav()) || null;
  replaceChildren(root, layout);
  const first = panelIdFor(panel || pendingPanel || 'general');
  pendingPanel = null;
  show(first);

  // A language change re-renders the texts of the view.
  if (ctx.i18n && typeof ctx.i18n.onChange === 'function') {
    offLanguage = ctx.i18n.onChange(() => {
      const id = active;
      renderNav();
      if (activeCleanup) { try { activeCleanup(); } catch { /* ended anyway */ } }
      activeCleanup = null;
      active = null;
      show(id);
    });
  }

  const instance = { show };
  current = instance;

  return function unmount() {
    if (current === instance) current = null;
    if (offLanguage) offLanguage();
    if (offAvailability) offAvailability();
    if (activeCleanup) {
      try { activeCleanup(); } catch (err) { ctx.log?.warn?.('[settings] panel cleanup failed:', err); }
    }
    activeCleanup = null;
    replaceChildren(root);
  };
}

export default mountSettings;
