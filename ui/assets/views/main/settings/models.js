// Models and storage: the resources the engine's manifest lists, their install
// state, downloads with live progress, cancel, verify, the disk space they use
// and the clean-up of what is no longer listed.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, button, busy, run, load, loadingLine, unavailableLine, badge, notifyInfo, detailsLine } from './kit.js';
import { errorSentence } from '../../../core/errors.js';
import {
  RESOURCE_EVENTS, mergeResources, sortEntries, applyResourceEvent, actionsFor, stateKind, shownKind, isActive,
  formatBytes, remaining, percent, usageRows,
} from '../../../core/resources.js';
import { languageName } from '../../../core/languages.js';
import { MODEL_FAMILIES, LANGUAGE_MODELS, WHISPER_SIZES, WHISPER_MEMORY_MB, WHISPER_SECOND_LANE_MB } from '../../../core/model_families.js';

// Which speech model hears which language, said where the models are listed, from the engine's
// table of model families: the multilingual Whisper models hear every language they serve, and a
// recognizer made for one language takes its place for that language where the player has it;
// only those the catalogue lists (`listed`, resource ids) are named.
function languagesNote(t, lang, listed) {
  const list = (items) => {
    try {
      return new Intl.ListFormat(lang, { type: 'conjunction' }).format(items);
    } catch {
      return items.join(', ');
    }
  };
  const whisper = MODEL_FAMILIES.find((f) => f.id === 'whisper');
  const own = MODEL_FAMILIES
    .map((family) => ({ family, languages: LANGUAGE_MODELS.filter((m) => m.family === family.id && listed.has(m.resource)).map((m) => m.language) }))
    .filter((f) => f.family.task === 'recognition' && f.languages.length > 0)
    .map(({ family, languages }) => t('settings:models.languages.ownModel', {
      family: family.name, languages: list(languages.map((code) => languageName(code, lang))), defaultValue: '{{family}} for {{languages}}' }));
  const sentences = [t('settings:models.languages.whisper', {
    family: whisper.name, sizes: list(WHISPER_SIZES), number: whisper.languages.length,
    defaultValue: 'The multilingual {{family}} models ({{sizes}}) hear speech in {{number}} languages. '
      + 'A larger one hears better and takes longer. Each language gets the largest size this computer runs in time '
      + 'for it (English keeps base); a larger one you downloaded serves the other languages where this computer runs '
      + 'it in time. Until the chosen one is there, the best one you have serves, and a start downloads it.' })];
  if (own.length > 0) {
    sentences.push(t('settings:models.languages.ownModels', { models: own.join('; '), family: whisper.name,
      defaultValue: 'A model made for one language is used for it instead where you have it: {{models}}. '
        + '{{family}} hears every other language.' }));
  }
  return sentences.join(' ');
}

// The screen-text models the engine reads chat with (scripts/make-ocr-models), their files'
// sizes in bytes: said where the catalogue lists their resource.
const SCREEN_TEXT = {
  resource: 'runtime/paddleocr-v6-small',
  name: 'PaddleOCR PP-OCRv6 small',
  detectorBytes: 9880512,
  recogniserBytes: 21159378,
};

function screenTextNote(t, listed) {
  if (!listed.has(SCREEN_TEXT.resource)) return '';
  return t('settings:models.screenText', {
    models: SCREEN_TEXT.name, detector: formatBytes(SCREEN_TEXT.detectorBytes), recogniser: formatBytes(SCREEN_TEXT.recogniserBytes),
    defaultValue: 'Screen chat is read on this computer by {{models}}: a text detector ({{detector}}) and a recogniser '
      + '({{recogniser}}) that read Latin letters with their accents, Chinese and Japanese.' });
}

const STATE_KIND = { ready: 'ok', downloading: 'accent', verifying: 'accent', pending: 'accent', outdated: 'warn', error: 'error' };

export function mountModelsPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;
  const offs = [];
  // id -> entry (core/resources.js)
  const entries = new Map();
  let synced = false;
  // Ids of the downloads that failed while this page followed them.
  const failedHere = new Set();

  const usageSlot = h('div', { class: 'kv-slot kv-usage-slot' }, loadingLine(t));
  const listSlot = h('div', { class: 'kv-slot kv-resource-slot' }, loadingLine(t));

  const STATE_WORDS = {
    unknown: 'Unknown', available: 'Not downloaded', pending: 'Queued', downloading: 'Downloading', verifying: 'Verifying',
    ready: 'Installed', outdated: 'Update available', error: 'Failed', cancelled: 'Cancelled' };
  const stateLabel = (kind, listed) => {
    const k = kind === 'unknown' && listed ? 'available' : kind;
    return t(`settings:models.state.${k}`, { defaultValue: STATE_WORDS[k] || k });
  };
  const badgeText = (kind, listed, pct) => (kind === 'downloading' && pct !== null ? `${stateLabel(kind, listed)} ${pct}%` : stateLabel(kind, listed));

  // "42 % · 420 MB of 1.0 GB · 1.2 MB/s · about 3 minutes left"
  const progressText = (entry) => {
    const live = entry.live || {};
    // Verifying has no figure worth a number at its start: it says what it does.
    if (stateKind(entry.state) === 'verifying') return t('settings:models.progress.verifying', { defaultValue: 'Checking the downloaded files…' });
    const parts = [];
    const pct = percent(live.progress);
    if (pct !== null) parts.push(`${pct}%`);
    if (stateKind(entry.state) === 'downloading') {
      if (live.total) parts.push(t('settings:models.progress.bytes', { done: formatBytes(live.downloaded ?? 0), total: formatBytes(live.total), defaultValue: '{{done}} of {{total}}' }));
      if (live.speedBps) parts.push(t('settings:models.progress.speed', { speed: formatBytes(live.speedBps), defaultValue: '{{speed}}/s' }));
      const left = remaining(live.etaSeconds);
      if (left) parts.push(t(`settings:models.progress.left.${left.unit}`, { count: left.count, defaultValue: `about {{count}} ${left.unit} left` }));
    }
    return parts.join(' · ');
  };

  const act = (entry, action) => async (e) => busy(e.currentTarget, async () => {
    const id = entry.id;
    if (action === 'cancel') {
      await run(ctx, 'rm_cancel_download', { resourceId: id });
      return;
    }
    if (action === 'verify') {
      const res = await run(ctx, 'rm_verify_resource', { resourceId: id });
      // Only a true answer means the files passed; a false one or a failure: the row shows the engine's state.
      if (res.ok && res.value === true) notifyInfo(ctx, t('settings:models.verified', { name: entry.name, defaultValue: '{{name}} is intact.' }));
      else refreshOne(id);
      return;
    }
    const res = await run(ctx, 'rm_queue_download', { resourceId: id });
    if (res.ok) {
      // Queued: shown at once; the engine's events carry it on from here.
      const cur = entries.get(id);
      if (cur && !isActive(cur)) entries.set(id, { ...cur, state: { state: 'pending' }, error: null });
      renderList();
    }
  });

  const ACTION_WORDS = { cancel: 'Cancel', verify: 'Verify', update: 'Update', retry: 'Try again', download: 'Download' };
  const actionLabel = (action) => t(`settings:models.${action}`, { defaultValue: ACTION_WORDS[action] });

  // A row's state and its button keep the room of their widest word whatever the state, so that
  // the row's text keeps its width and its lines at every step of a download. The widths come
  // from empty stand-ins whose words are drawn by the style sheet only (no text of the row).
  const standIns = (cls, words) => words.map((word) => h('span', { class: [...cls, 'kv-room'], dataset: { word }, attrs: { 'aria-hidden': 'true' } }));
  const stateRoom = () => standIns(['badge'], [...new Set([
    ...Object.keys(STATE_WORDS).map((k) => stateLabel(k, false)), badgeText('downloading', false, 100)])]);
  const actionRoom = () => standIns(['btn', 'btn-sm'], Object.keys(ACTION_WORDS).map(actionLabel));

  const rowOf = (entry) => {
    const kind = shownKind(entry.state);
    const active = isActive(entry);
    const pct = entry.live ? percent(entry.live.progress) : null;
    // Beside its download size, the memory a model adds while it is loaded, and what a second lane
    // hearing through it adds, where they were measured.
    const used = WHISPER_MEMORY_MB[entry.id];
    const second = WHISPER_SECOND_LANE_MB[entry.id];
    const memory = !used ? ''
      : second
        ? t('settings:models.memoryTwoLanes', { size: formatBytes(used * 1e6), second: formatBytes(second * 1e6),
          defaultValue: '{{size}} of memory while in use, {{second}} more while both lanes hear through it' })
        : t('settings:models.memory', { size: formatBytes(used * 1e6), defaultValue: '{{size}} of memory while in use' });
    const meta = [entry.category, entry.size, memory, entry.version ? t('settings:models.version', { version: entry.version, defaultValue: 'version {{version}}' }) : '']
      .filter(Boolean).join(' · ');
    const error = kind === 'error' ? (entry.state.message || entry.error) : (!active && kind !== 'ready' && kind !== 'cancelled' ? entry.error : null);
    // The verification's start has no share done yet: a moving bar until it tells one.
    const shownPct = kind === 'verifying' && !pct ? null : pct;
    // Every row keeps the room of a download's bar and its one line, shown or not, so that nothing
    // below moves under the pointer while a download starts, goes on and ends. A download that fails
    // while the page follows it says its cause on that line (the whole of it on the pointer's hover
    // where the line is too short); a failure the page opens on says it in full under it.
    const sentence = error ? errorSentence(ctx.t, String(error)) : '';
    const details = error ? detailsLine(ctx.t, String(error)) : null;
    const whole = details ? `${sentence} ${details.textContent}` : sentence;
    const errorLine = () => h('span', { class: 'kv-resource-error' }, sentence, ' ', details);
    let progress;
    if (active) {
      const text = progressText(entry);
      progress = h('div', { class: 'kv-resource-progress' },
        h('div', { class: 'kv-progress', attrs: { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': shownPct === null ? null : String(shownPct) } },
          h('div', { class: ['kv-progress-fill', shownPct === null && 'is-indeterminate'], style: shownPct === null ? {} : { width: `${shownPct}%` } })),
        h('span', { class: 'kv-progress-text kv-muted', attrs: { title: text || null } }, text || '\u00a0'));
    } else if (error && failedHere.has(entry.id)) {
      const line = errorLine();
      line.title = whole;
      progress = h('div', { class: ['kv-resource-progress', 'is-failed'] }, h('div', { class: 'kv-progress', attrs: { 'aria-hidden': 'true' } }), line);
    } else {
      progress = h('div', { class: ['kv-resource-progress', 'is-idle'], attrs: { 'aria-hidden': 'true' } },
        h('div', { class: 'kv-progress' }), h('span', { class: 'kv-progress-text kv-muted' }, '\u00a0'));
    }
    return h('li', { class: ['kv-list-item', 'kv-resource', `is-${kind}`], dataset: { resource: entry.id, state: kind } },
      h('div', { class: 'kv-resource-main' },
        h('div', { class: 'kv-resource-head' },
          h('span', { class: 'kv-resource-name' }, entry.name),
          entry.required ? h('span', { class: 'kv-resource-required' }, t('settings:models.required', { defaultValue: 'Needed' })) : null),
        meta ? h('span', { class: 'kv-resource-meta kv-muted' }, meta) : null,
        progress,
        error && !failedHere.has(entry.id) ? errorLine() : null),
      h('div', { class: 'kv-resource-state' },
        ...stateRoom(),
        badge(badgeText(kind, entry.listed, pct), STATE_KIND[kind] || 'neutral')),
      h('div', { class: 'kv-resource-actions' },
        ...actionRoom(),
        ...actionsFor(entry).map((a) => {
          const b = button(actionLabel(a), act(entry, a), { small: true, primary: a === 'download' || a === 'update' || a === 'retry' });
          b.dataset.action = a;
          return b;
        })));
  };

  const noteSlot = h('p', { class: 'kv-muted kv-models-languages' });
  const screenTextSlot = h('p', { class: 'kv-muted kv-models-screen-text' });
  const renderNote = () => {
    const listed = new Set([...entries.values()].filter((e) => e.listed).map((e) => e.id));
    noteSlot.textContent = languagesNote(t, ctx.i18n?.language?.() || 'en', listed);
    screenTextSlot.textContent = screenTextNote(t, listed);
    screenTextSlot.hidden = !screenTextSlot.textContent;
  };
  renderNote();

  const renderList = () => {
    if (!alive) return;
    renderNote();
    const list = sortEntries([...entries.values()]);
    if (list.length === 0) {
      replaceChildren(listSlot, h('div', { class: 'kv-empty' }, t('settings:models.empty', { defaultValue: 'No models are known yet.' })));
      return;
    }
    replaceChildren(listSlot, h('ul', { class: 'kv-list kv-resource-list' }, list.map(rowOf)));
  };

  const renderUsage = (u) => {
    const rows = usageRows(u);
    replaceChildren(usageSlot,
      h('div', { class: 'kv-usage' },
        h('div', { class: 'kv-usage-total' }, formatBytes(u.total_bytes)),
        h('div', { class: 'kv-muted' }, t('settings:models.usageDetail', { count: u.resource_count ?? 0, partial: formatBytes(u.partial_bytes), defaultValue: '{{count}} resources · {{partial}} in unfinished downloads' }))),
      rows.length ? h('dl', { class: 'kv-dl' }, rows.flatMap(({ word, bytes }) => [h('dt', null, t(`settings:models.category.${word}`, { defaultValue: word })), h('dd', null, formatBytes(bytes))])) : null,
      h('div', { class: 'kv-usage-actions' }, cleanupButton));
  };

  const loadUsage = async () => {
    const usage = await load(ctx, 'rm_get_storage_usage');
    if (!alive) return;
    if (usage.ok) renderUsage(usage.value || {});
    else replaceChildren(usageSlot, unavailableLine(t, usage.error));
  };
  // State changes come in bursts (a download ends in three): one usage read after them.
  let usageTimer = null;
  const usageSoon = () => {
    if (usageTimer) return;
    usageTimer = setTimeout(() => { usageTimer = null; if (alive) loadUsage(); }, 400);
  };

  const loadList = async () => {
    const [infos, states] = await Promise.all([load(ctx, 'rm_get_all_resources'), load(ctx, 'rm_get_all_states')]);
    if (!alive) return false;
    if (!infos.ok && !states.ok) {
      replaceChildren(listSlot, unavailableLine(t, infos.error));
      return false;
    }
    entries.clear();
    for (const e of mergeResources(infos.ok ? infos.value : [], states.ok ? states.value : {})) entries.set(e.id, e);
    renderList();
    return true;
  };

  const refreshOne = async (id) => {
    const res = await load(ctx, 'rm_get_state', { resourceId: id });
    if (!alive || !res.ok) return;
    const next = applyResourceEvent(entries.get(id), RESOURCE_EVENTS.stateChanged, { resource_id: id, new_state: res.value });
    if (next) { entries.set(id, next); renderList(); }
  };

  const syncManifest = async (quiet) => {
    const res = await run(ctx, 'rm_sync_manifest', {}, { quiet });
    if (!alive) return res;
    if (res.ok) {
      const s = res.value || {};
      if (!quiet) {
        notifyInfo(ctx, s.has_changes
          ? t('settings:models.synced', { added: s.added_count ?? 0, updated: s.updated_count ?? 0, removed: s.removed_count ?? 0, defaultValue: 'Catalogue updated: {{added}} new, {{updated}} updated, {{removed}} removed.' })
          : t('settings:models.upToDate', { defaultValue: 'The catalogue is up to date.' }));
      }
      await loadList();
    }
    return res;
  };

  const checkButton = button(t('settings:models.check', { defaultValue: 'Check for updates' }), (e) => busy(e.currentTarget, () => syncManifest(false)), { small: true });
  checkButton.dataset.action = 'sync';
  const cleanupButton = button(t('settings:models.cleanup', { defaultValue: 'Clean up' }), (e) => busy(e.currentTarget, async () => {
    const res = await run(ctx, 'rm_cleanup_unused');
    if (!alive || !res.ok) return;
    const removed = Array.isArray(res.value) ? res.value : [];
    notifyInfo(ctx, removed.length
      ? t('settings:models.cleaned', { count: removed.length, defaultValue: 'Removed {{count}} entries that are no longer listed.' })
      : t('settings:models.nothingToClean', { defaultValue: 'Nothing to clean up.' }));
    for (const id of removed) { const cur = entries.get(id); if (cur && !cur.listed) entries.delete(id); }
    renderList();
    loadUsage();
  }), { small: true, title: t('settings:models.cleanupHint', { defaultValue: 'Forgets downloads of models the catalogue no longer lists.' }) });
  cleanupButton.dataset.action = 'cleanup';

  // The manager is started once per application run; asking again is harmless.
  (async () => {
    const started = await load(ctx, 'rm_initialize');
    if (!alive) return;
    if (!started.ok) {
      replaceChildren(listSlot, unavailableLine(t, started.error));
      replaceChildren(usageSlot, unavailableLine(t, started.error));
      return;
    }
    loadUsage();
    const listed = await loadList();
    // A first start may not have the catalogue yet: fetch it once, then show what it lists.
    if (listed && alive && ![...entries.values()].some((e) => e.listed) && !synced) {
      synced = true;
      await syncManifest(true);
    }
  })();

  for (const name of [RESOURCE_EVENTS.stateChanged, RESOURCE_EVENTS.downloadProgress, RESOURCE_EVENTS.verificationProgress, RESOURCE_EVENTS.error]) {
    offs.push(ctx.transport.on(name, (p) => {
      if (!alive || !p || typeof p.resource_id !== 'string') return;
      const next = applyResourceEvent(entries.get(p.resource_id), name, p);
      if (!next) return;
      // A download followed here that fails keeps its row's height (rowOf).
      if (isActive(next)) failedHere.delete(p.resource_id);
      else if (isActive(entries.get(p.resource_id)) && shownKind(next.state) === 'error') failedHere.add(p.resource_id);
      entries.set(p.resource_id, next);
      renderList();
      if (name === RESOURCE_EVENTS.stateChanged && !isActive(next)) usageSoon();
    }));
  }
  offs.push(ctx.transport.on(RESOURCE_EVENTS.manifestSynced, () => { if (alive) loadList(); }));

  root.appendChild(panel(
    t('settings:models.title', { defaultValue: 'Models and storage' }),
    t('settings:models.description', { defaultValue: 'Speech and translation models that run on this computer.' }),
    h('div', { class: 'kv-section kv-models-section' },
      h('div', { class: 'kv-section-head' },
        h('h3', { class: 'kv-section-title' }, t('settings:models.listSection', { defaultValue: 'Models' })),
        checkButton),
      noteSlot,
      screenTextSlot,
      h('p', { class: 'kv-muted kv-models-memory' }, t('settings:models.memoryNote', {
        defaultValue: 'Stop keeps the loaded models in memory, so the next start needs no wait for them; quitting Kavrel gives their memory back.' })),
      h('div', { class: 'kv-card' }, listSlot)),
    // Under the list: its lines come and go as downloads end, and move no row of the list.
    section(t('settings:models.usageSection', { defaultValue: 'Disk space' }), usageSlot)));

  return () => {
    alive = false;
    if (usageTimer) clearTimeout(usageTimer);
    for (const off of offs) { try { off?.(); } catch { /* gone */ } }
  };
}
