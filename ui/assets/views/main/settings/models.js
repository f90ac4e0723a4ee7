// Models and storage: the resources the engine knows, their install state,
// downloads with live progress, and the disk space they use.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, button, busy, run, load, loadingLine, unavailableLine, badge } from './kit.js';
import { errorDetails } from '../../../core/errors.js';

export function formatBytes(n) {
  const v = Number(n);
  if (!Number.isFinite(v) || v < 0) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let x = v;
  while (x >= 1024 && i < units.length - 1) { x /= 1024; i += 1; }
  return `${x >= 100 || i === 0 ? Math.round(x) : x.toFixed(1)} ${units[i]}`;
}

const STATE_KIND = { ready: 'ok', downloading: 'accent', verifying: 'accent', pending: 'accent', outdated: 'warn', error: 'error' };

export function mountModelsPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;
  const offs = [];
  let states = {};
  const progress = new Map();

  const usageSlot = h('div', { class: 'kv-slot' }, loadingLine(t));
  const listSlot = h('div', { class: 'kv-slot' }, loadingLine(t));

  const stateLabel = (s) => t(`settings:models.state.${s}`, { defaultValue: ({
    unknown: 'Unknown', available: 'Not downloaded', pending: 'Queued', downloading: 'Downloading', verifying: 'Verifying',
    ready: 'Installed', outdated: 'Update available', error: 'Failed' })[s] || s });

  const renderList = () => {
    const ids = Object.keys(states).sort();
    if (ids.length === 0) {
      replaceChildren(listSlot, h('div', { class: 'kv-empty' }, t('settings:models.empty', { defaultValue: 'No models are known yet.' })));
      return;
    }
    replaceChildren(listSlot, h('ul', { class: 'kv-list kv-resource-list' }, ids.map((id) => {
      const st = states[id] || {};
      const kind = String(st.state || 'unknown');
      const active = kind === 'downloading' || kind === 'pending' || kind === 'verifying';
      const frac = progress.has(id) ? progress.get(id) : (typeof st.progress === 'number' ? st.progress : null);
      const action = active
        ? button(t('settings:models.cancel', { defaultValue: 'Cancel' }), (e) => busy(e.currentTarget, async () => {
          await run(ctx, 'rm_cancel_download', { resourceId: id });
        }), { small: true })
        : (kind === 'ready' ? null : button(kind === 'outdated' ? t('settings:models.update', { defaultValue: 'Update' }) : t('settings:models.download', { defaultValue: 'Download' }), (e) => busy(e.currentTarget, async () => {
          await run(ctx, 'rm_queue_download', { resourceId: id });
        }), { small: true }));
      return h('li', { class: 'kv-list-item kv-resource', dataset: { resource: id } },
        h('div', { class: 'kv-resource-main' },
          h('span', { class: 'kv-mono' }, id),
          kind === 'error' && st.message ? h('span', { class: 'kv-resource-error kv-error-details' }, errorDetails(t, String(st.message))) : null,
          active && frac !== null ? h('div', { class: 'kv-progress' }, h('div', { class: 'kv-progress-fill', style: { width: `${Math.round(Math.max(0, Math.min(1, frac)) * 100)}%` } })) : null),
        badge(kind === 'downloading' && frac !== null ? `${stateLabel(kind)} ${Math.round(frac * 100)}%` : stateLabel(kind), STATE_KIND[kind] || 'neutral'),
        action);
    })));
  };

  const loadAll = async () => {
    const [all, usage] = await Promise.all([load(ctx, 'rm_get_all_states'), load(ctx, 'rm_get_storage_usage')]);
    if (!alive) return;
    if (all.ok) { states = all.value && typeof all.value === 'object' ? all.value : {}; renderList(); } else replaceChildren(listSlot, unavailableLine(t, all.error));
    if (usage.ok) {
      const u = usage.value || {};
      const cats = Object.entries(u.by_category || {}).filter(([, b]) => Number(b) > 0).sort((a, b) => b[1] - a[1]);
      replaceChildren(usageSlot,
        h('div', { class: 'kv-usage' },
          h('div', { class: 'kv-usage-total' }, formatBytes(u.total_bytes)),
          h('div', { class: 'kv-muted' }, t('settings:models.usageDetail', { count: u.resource_count ?? 0, partial: formatBytes(u.partial_bytes), defaultValue: '{{count}} resources · {{partial}} in unfinished downloads' }))),
        cats.length ? h('dl', { class: 'kv-dl' }, cats.flatMap(([c, b]) => [h('dt', null, t(`settings:models.category.${c}`, { defaultValue: c })), h('dd', null, formatBytes(b))])) : null);
    } else replaceChildren(usageSlot, unavailableLine(t, usage.error));
  };
  loadAll();

  offs.push(ctx.transport.on('resource:download-progress', (p) => {
    if (!p || !p.resource_id) return;
    if (typeof p.progress === 'number') progress.set(p.resource_id, p.progress);
    const cur = states[p.resource_id];
    if (!cur || (cur.state !== 'downloading' && cur.state !== 'pending')) states[p.resource_id] = { ...(cur || {}), state: 'downloading' };
    renderList();
  }));
  offs.push(ctx.transport.on('resource:state-changed', (p) => {
    if (!p || !p.resource_id || !p.new_state) return;
    states[p.resource_id] = p.new_state;
    if (p.new_state.state !== 'downloading') progress.delete(p.resource_id);
    renderList();
  }));

  root.appendChild(panel(
    t('settings:models.title', { defaultValue: 'Models and storage' }),
    t('settings:models.description', { defaultValue: 'Speech and translation models that run on this computer.' }),
    section(t('settings:models.usageSection', { defaultValue: 'Disk space' }), usageSlot),
    section(t('settings:models.listSection', { defaultValue: 'Models' }), listSlot)));

  return () => { alive = false; for (const off of offs) { try { off?.(); } catch { /* gone */ } } };
}
