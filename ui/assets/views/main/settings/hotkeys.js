// Hotkeys: the ten global shortcuts. A field captures the next key combination;
// the application registers it before the setting changes, so a shortcut that
// could not be registered never looks saved. Other windows learn of the change
// through the hotkeys broadcast of the shared state.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, run, inlineError, inlineFailure, markUnavailable } from './kit.js';
import { reasonText } from '../../../core/availability.js';
import { defaultHotkeys } from '../../../core/settings.js';
import { HOTKEY_ACTIONS, HOTKEY_SETTINGS, hotkeyFromKeyEvent } from '../../../core/hotkeys.js';

const FALLBACK_LABELS = {
  toggle: 'Start or stop translation',
  cycleMode: 'Switch overlay mode',
  increaseSize: 'Larger overlay text',
  decreaseSize: 'Smaller overlay text',
  toggleOriginal: 'Cycle original and translation',
  toggleLock: 'Lock or unlock the overlay',
  screenshot: 'Translate part of a screenshot',
  toggleChatOcr: 'Screen chat translation on or off',
  selectOcrRegion: 'Select the screen region',
  toggleVoiceOut: 'Voice out on or off',
};

function hotkeys(ctx) {
  return { ...defaultHotkeys(), ...(ctx.settings.get().hotkeys || {}) };
}

function keyCaps(text) {
  if (!text) return [];
  return String(text).split('+').map((part) => h('kbd', { class: 'kbd' }, part));
}

export function mountHotkeysPanel(root, ctx) {
  const t = ctx.t;
  const rows = new Map();
  let capturing = null;
  const offs = [];

  const refusal = (reason) => (reason === 'tooManyKeys'
    ? t('settings:hotkeys.tooManyKeys', { defaultValue: 'Use at most one modifier and one key, for example Alt+T.' })
    : t('settings:hotkeys.needsModifier', { defaultValue: 'Add Ctrl, Alt, Shift or Super to this key (F-keys work alone).' }));

  const stopCapture = () => {
    if (!capturing) return;
    const r = rows.get(capturing);
    capturing = null;
    if (r) { r.field.classList.remove('kv-capturing'); r.field.setAttribute('aria-pressed', 'false'); renderValue(r.setting); }
  };

  const renderValue = (setting) => {
    const r = rows.get(setting);
    if (!r) return;
    const value = hotkeys(ctx)[setting];
    if (capturing === setting) {
      replaceChildren(r.field, h('span', { class: 'kv-capture-hint' }, t('settings:hotkeys.pressKeys', { defaultValue: 'Press a shortcut…' })));
    } else if (value) {
      replaceChildren(r.field, keyCaps(value));
    } else {
      replaceChildren(r.field, h('span', { class: 'kv-muted' }, t('settings:hotkeys.none', { defaultValue: 'Not set' })));
    }
    const reason = unavailableReason(setting);
    r.row.classList.toggle('kv-row-unavailable', !!reason);
    replaceChildren(r.hint, reason || null);
    if (reason) {
      markUnavailable(r.field, reason);
      markUnavailable(r.clear, reason);
    } else {
      r.field.disabled = false;
      delete r.field.dataset.unavailable;
      r.field.title = '';
      r.clear.disabled = !value;
    }
  };

  // The reason a shortcut cannot work in this build or on this desktop, or ''.
  const unavailableReason = (setting) => {
    const f = ctx.availability?.hotkey?.(setting);
    return f && f.available === false ? reasonText(t, f.reason) : '';
  };

  const showMessage = (setting, text) => {
    const r = rows.get(setting);
    if (r) replaceChildren(r.message, text ? inlineError(text) : null);
  };
  // A refused (un)registration: the sentence and the application's text.
  const showFailure = (setting, error) => {
    const r = rows.get(setting);
    if (r) replaceChildren(r.message, inlineFailure(t, error));
  };

  // Registers `next` for the setting (unregistering the old key first) and
  // stores it only when the application took it.
  const commit = async (setting, next) => {
    const action = HOTKEY_ACTIONS[setting];
    const current = hotkeys(ctx);
    const old = current[setting];
    if (next === old) return true;
    if (next) {
      const clash = HOTKEY_SETTINGS.find((s) => s !== setting && current[s] === next);
      if (clash) {
        showMessage(setting, t('settings:hotkeys.inUse', { action: t(`settings:hotkeys.actions.${clash}`, { defaultValue: FALLBACK_LABELS[clash] }), defaultValue: 'Already used for “{{action}}”.' }));
        return false;
      }
    }
    const r = rows.get(setting);
    r?.field.setAttribute('aria-busy', 'true');
    try {
      if (old) {
        const un = await run(ctx, 'unregister_hotkey', { hotkey: old, action });
        if (!un.ok) { showFailure(setting, un.error); return false; }
      }
      if (next) {
        const reg = await run(ctx, 'register_hotkey', { hotkey: next, action });
        if (!reg.ok) {
          showFailure(setting, reg.error);
          // Put the previous shortcut back so it keeps working.
          if (old) await run(ctx, 'register_hotkey', { hotkey: old, action }, { quiet: true });
          return false;
        }
      }
      ctx.settings.update((s) => ({ ...s, hotkeys: { ...hotkeys(ctx), [setting]: next } }));
      showMessage(setting, '');
      return true;
    } finally {
      r?.field.removeAttribute('aria-busy');
      renderValue(setting);
    }
  };

  const onKeyDown = (setting, e) => {
    if (capturing !== setting) {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); startCapture(setting); }
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) { stopCapture(); return; }
    const res = hotkeyFromKeyEvent(e);
    if (!res.ok) {
      if (res.reason === 'ignored') return; // a modifier on its own: keep listening
      showMessage(setting, refusal(res.reason));
      return;
    }
    stopCapture();
    commit(setting, res.hotkey);
  };

  const startCapture = (setting) => {
    stopCapture();
    capturing = setting;
    const r = rows.get(setting);
    r.field.classList.add('kv-capturing');
    r.field.setAttribute('aria-pressed', 'true');
    showMessage(setting, '');
    renderValue(setting);
    r.field.focus();
  };

  const list = h('div', { class: 'kv-hotkey-list' }, HOTKEY_SETTINGS.map((setting) => {
    const label = t(`settings:hotkeys.actions.${setting}`, { defaultValue: FALLBACK_LABELS[setting] });
    const field = h('button', {
      type: 'button',
      class: 'kv-hotkey-field',
      dataset: { hotkey: setting },
      attrs: { 'aria-label': label, 'aria-pressed': 'false' },
      on: {
        click: () => (capturing === setting ? stopCapture() : startCapture(setting)),
        keydown: (e) => onKeyDown(setting, e),
        blur: () => { if (capturing === setting) stopCapture(); },
      },
    });
    const clear = h('button', {
      type: 'button', class: 'btn btn-sm btn-ghost', dataset: { clear: setting },
      title: t('settings:hotkeys.clear', { defaultValue: 'Remove shortcut' }),
      attrs: { 'aria-label': t('settings:hotkeys.clear', { defaultValue: 'Remove shortcut' }) },
      on: { click: () => commit(setting, '') },
    }, '✕');
    const message = h('div', { class: 'kv-hotkey-message', attrs: { 'aria-live': 'polite' } });
    const hint = h('div', { class: 'kv-row-hint' });
    const rowEl = h('div', { class: 'kv-row kv-hotkey-row', dataset: { hotkeyRow: setting } },
      h('div', { class: 'kv-row-text' }, h('span', { class: 'kv-row-label' }, label), hint, message),
      h('div', { class: 'kv-row-control kv-inline' }, field, clear));
    rows.set(setting, { setting, field, clear, message, hint, row: rowEl });
    return rowEl;
  }));
  for (const s of HOTKEY_SETTINGS) renderValue(s);

  offs.push(ctx.settings.subscribe(() => { for (const s of HOTKEY_SETTINGS) if (s !== capturing) renderValue(s); }));
  if (ctx.availability?.subscribe) offs.push(ctx.availability.subscribe(() => { for (const s of HOTKEY_SETTINGS) if (s !== capturing) renderValue(s); }));

  root.appendChild(panel(
    t('settings:hotkeys.title', { defaultValue: 'Hotkeys' }),
    t('settings:hotkeys.description', { defaultValue: 'Shortcuts that work everywhere, also while a game has the focus. Click a shortcut and press the new keys; Escape cancels.' }),
    section(null, list)));

  return () => {
    stopCapture();
    for (const off of offs) { try { off?.(); } catch { /* already gone */ } }
  };
}
