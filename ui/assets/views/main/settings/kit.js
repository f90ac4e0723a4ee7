// Building blocks shared by the settings panels and the onboarding steps:
// layout pieces, a command runner that reports failures, the "not available in
// this build" line, and language pickers. Every outside text goes in as text.

import { h, replaceChildren } from '../../../lib/dom.js';
import { errorText } from '../session.js';
import { describeError, errorSentence, errorDetails, errorNoticeText } from '../../../core/errors.js';
import { reasonText } from '../../../core/availability.js';

const STYLESHEET = '/assets/css/settings.css';

// Adds the settings and onboarding stylesheet once per document.
export function ensureStyles(doc) {
  if (!doc || !doc.head) return;
  if (doc.head.querySelector(`link[data-kv-styles="settings"]`)) return;
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = STYLESHEET;
  link.dataset.kvStyles = 'settings';
  doc.head.appendChild(link);
}

export { errorText };

// A command answered "...: the X service is not available in this build".
export function isUnavailable(text) {
  return /not available in this build/i.test(String(text || ''));
}

let noticeCounter = 0;

// Shows the error notice for an action the user started: a sentence for
// people, the application's text on the details line.
export function notifyFailure(ctx, error) {
  const { message, detail } = errorNoticeText(ctx.t, error);
  noticeCounter += 1;
  const notice = {
    id: `settings-${Date.now()}-${noticeCounter}`,
    timestamp: Date.now(),
    notificationType: 'error',
    message,
    detail,
    autoDismiss: true,
    dismissAfterMs: 8000,
  };
  try {
    if (typeof ctx.notify === 'function') ctx.notify(notice);
  } catch (err) {
    ctx.log?.warn?.('[settings] notice failed:', err);
  }
}

export function notifyInfo(ctx, message, detail = '') {
  noticeCounter += 1;
  try {
    ctx.notify?.({
      id: `settings-${Date.now()}-${noticeCounter}`,
      timestamp: Date.now(),
      notificationType: 'info',
      message,
      detail,
      autoDismiss: true,
      dismissAfterMs: 3000,
    });
  } catch (err) {
    ctx.log?.warn?.('[settings] notice failed:', err);
  }
}

// Runs a command the user started. Resolves {ok, value} or {ok:false, error};
// a failure is shown as a notice unless `quiet` is set.
export async function run(ctx, command, args = {}, { quiet = false } = {}) {
  try {
    const value = await ctx.transport.invoke(command, args);
    return { ok: true, value };
  } catch (error) {
    const text = errorText(error);
    ctx.log?.warn?.(`[settings] ${command} failed:`, text);
    if (!quiet) notifyFailure(ctx, text);
    return { ok: false, error: text };
  }
}

// Loads a value for a panel (background read): a failure is logged, not shown
// as a notice; the panel shows it in place.
export async function load(ctx, command, args = {}) {
  return run(ctx, command, args, { quiet: true });
}

// ---- layout -------------------------------------------------------------

export function panel(title, description, ...children) {
  return h('section', { class: 'kv-panel' },
    h('header', { class: 'kv-panel-head' },
      h('h2', { class: 'kv-panel-title' }, title),
      description ? h('p', { class: 'kv-panel-desc' }, description) : null),
    ...children);
}

export function section(title, ...children) {
  return h('div', { class: 'kv-section' },
    title ? h('h3', { class: 'kv-section-title' }, title) : null,
    h('div', { class: 'kv-card' }, ...children));
}

let fieldCounter = 0;
export function fieldId(prefix = 'kv-field') {
  fieldCounter += 1;
  return `${prefix}-${fieldCounter}`;
}

// One labelled setting: label and hint on the left, the control on the right.
export function row(label, control, hint, { id } = {}) {
  const controlId = id || (control && control.id) || '';
  return h('div', { class: 'kv-row' },
    h('div', { class: 'kv-row-text' },
      h('label', { class: 'kv-row-label', attrs: { for: controlId || null } }, label),
      hint ? h('div', { class: 'kv-row-hint' }, hint) : null),
    h('div', { class: 'kv-row-control' }, control));
}

// The plain "not available" state of a part of a panel: what it means for
// the player, and the application's text on a details line.
export function unavailableLine(t, error) {
  const d = describeError(error);
  const title = d.kind === 'notInThisBuild'
    ? t('settings:common.notAvailable', { defaultValue: 'Not available in this version of Kavrel' })
    : t('settings:common.loadFailed', { defaultValue: 'Could not be loaded' });
  const sentence = d.kind === 'notInThisBuild' || d.kind === 'unknown' ? '' : errorSentence(t, d);
  return h('div', { class: 'kv-unavailable', attrs: { role: 'status' } },
    h('span', { class: 'kv-unavailable-title' }, title),
    sentence ? h('span', { class: 'kv-unavailable-reason' }, sentence) : null,
    d.raw ? detailsLine(t, d) : null);
}

// The application's text of an error, small and apart from the sentence.
export function detailsLine(t, error) {
  const text = errorDetails(t, error);
  return text ? h('span', { class: 'kv-error-details' }, text) : null;
}

export function loadingLine(t) {
  return h('div', { class: 'kv-loading', attrs: { role: 'status', 'aria-live': 'polite' } },
    h('span', { class: 'spinner', attrs: { 'aria-hidden': 'true' } }),
    t('settings:common.loading', { defaultValue: 'Loading…' }));
}

// A region whose content is filled from a background read: shows the loading
// line, then whatever `render(value)` builds, or the unavailable line.
// `settles(error)`, when given, is awaited before a failure is drawn: true when the failure is
// answered elsewhere (the page goes on to another state), and the block keeps its loading line.
export function asyncBlock(ctx, command, args, render, { retry = true, settles = null } = {}) {
  const box = h('div', { class: 'kv-async', dataset: { command } });
  const refresh = async () => {
    replaceChildren(box, loadingLine(ctx.t));
    const res = await load(ctx, command, args);
    if (res.ok) {
      replaceChildren(box, render(res.value, refresh));
    } else if (settles && (await settles(res.error))) {
      // (the page moves on)
    } else {
      replaceChildren(box, unavailableLine(ctx.t, res.error),
        retry ? button(ctx.t('settings:common.retry', { defaultValue: 'Try again' }), refresh, { small: true }) : null);
    }
    return res;
  };
  box.refresh = refresh;
  refresh();
  return box;
}

export function button(label, onClick, { primary = false, danger = false, small = false, disabled = false, title } = {}) {
  const btn = h('button', {
    type: 'button',
    class: ['btn', primary && 'btn-primary', danger && 'btn-danger', small && 'btn-sm'],
    disabled,
    title: title || '',
    on: { click: (e) => onClick?.(e) },
  }, label);
  return btn;
}

// Runs `action` with the button disabled and marked busy meanwhile.
export async function busy(btn, action) {
  if (btn.disabled) return undefined;
  btn.disabled = true;
  btn.classList.add('kv-busy');
  btn.setAttribute('aria-busy', 'true');
  try {
    return await action();
  } finally {
    btn.disabled = false;
    btn.classList.remove('kv-busy');
    btn.removeAttribute('aria-busy');
  }
}

export function select(options, value, onChange, { id, disabled = false, label } = {}) {
  const el = h('select', {
    class: 'select',
    id: id || fieldId('kv-select'),
    disabled,
    attrs: { 'aria-label': label || null },
    on: { change: () => onChange?.(el.value, el) },
  }, options.map((o) => h('option', { value: o.value, disabled: !!o.disabled }, o.label)));
  el.value = value ?? '';
  return el;
}

export function toggle(checked, onChange, { id, disabled = false, label } = {}) {
  const input = h('input', {
    type: 'checkbox',
    class: 'kv-switch-input',
    id: id || fieldId('kv-switch'),
    checked: !!checked,
    disabled,
    attrs: { role: 'switch', 'aria-label': label || null },
    on: { change: () => onChange?.(input.checked, input) },
  });
  const wrap = h('span', { class: 'switch' }, input, h('span', { class: 'switch-track', attrs: { 'aria-hidden': 'true' } }));
  wrap.input = input;
  wrap.id = '';
  return wrap;
}

export function range(value, { min, max, step = 1, format = (v) => String(v), onInput, onChange, id, label }) {
  const out = h('output', { class: 'kv-range-value' }, format(value));
  const input = h('input', {
    type: 'range', class: 'kv-range', id: id || fieldId('kv-range'),
    min: String(min), max: String(max), step: String(step), value: String(value),
    attrs: { 'aria-label': label || null },
    on: {
      input: () => { out.textContent = format(Number(input.value)); onInput?.(Number(input.value)); },
      change: () => onChange?.(Number(input.value)),
    },
  });
  const wrap = h('span', { class: 'kv-range-wrap' }, input, out);
  wrap.input = input;
  return wrap;
}

export function segmented(options, value, onChange, { label } = {}) {
  const group = h('div', { class: 'kv-segmented', attrs: { role: 'radiogroup', 'aria-label': label || null } });
  const render = (current) => {
    replaceChildren(group, options.map((o) => h('button', {
      type: 'button',
      class: ['kv-seg', o.value === current && 'kv-seg-active'],
      attrs: { role: 'radio', 'aria-checked': o.value === current ? 'true' : 'false' },
      dataset: { value: o.value },
      on: { click: () => { if (o.value !== current) { onChange?.(o.value); } } },
    }, o.label)));
  };
  render(value);
  group.setValue = render;
  return group;
}

export function badge(text, kind = 'neutral') {
  const cls = { ok: 'badge-success', warn: 'badge-warning', error: 'badge-danger', accent: 'badge-accent' }[kind];
  return h('span', { class: ['badge', cls] }, text);
}

export function inlineError(text) {
  return h('div', { class: 'kv-inline-error', attrs: { role: 'alert' } }, text);
}

// What a control that cannot work here shows in place of its use: the
// feature's reason, before anything is clicked.
export function unavailableNote(text) {
  return h('div', { class: 'kv-callout kv-callout-unavailable', attrs: { role: 'status' }, dataset: { unavailable: 'true' } }, text);
}

// Disables a control that cannot work, with its reason as the tooltip.
export function markUnavailable(el, text) {
  if (!el) return el;
  el.disabled = true;
  el.title = text;
  el.dataset.unavailable = 'true';
  return el;
}

// The availability of a feature (core/availability.js) and its reason text;
// a page without the availability record counts everything as available.
export function featureState(ctx, name) {
  const a = ctx.availability;
  const f = a && typeof a.feature === 'function' ? a.feature(name) : null;
  if (!f || f.available !== false) return { available: true, reason: '' };
  return { available: false, reason: reasonText(ctx.t, f.reason) };
}

// Calls `fn` with the feature's new state (featureState) whenever the availability of feature
// `name` changes, as when an answer that comes late (the keychain's) turns it off; returns the
// function that stops it. A page without the availability record never calls `fn`.
export function onFeatureChange(ctx, name, fn) {
  if (!ctx.availability?.subscribe) return () => {};
  let available = featureState(ctx, name).available;
  return ctx.availability.subscribe(() => {
    const now = featureState(ctx, name);
    if (now.available === available) return;
    available = now.available;
    fn(now);
  });
}

// An inline error for a failed command: the sentence (after `prefix`, a text
// with {{error}}, when given) and the details line.
export function inlineFailure(t, error, prefix = null) {
  const d = describeError(error);
  const sentence = errorSentence(t, d);
  return h('div', { class: 'kv-inline-error', attrs: { role: 'alert' } },
    h('span', { class: 'kv-inline-error-text' }, prefix ? prefix(sentence) : sentence),
    detailsLine(t, d));
}
