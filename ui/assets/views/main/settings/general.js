// General: interface language, what closing the main window does, updates and
// the running version.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, select, button, busy, run, asyncBlock, notifyInfo, loadingLine, unavailableLine, errorText, featureState, markUnavailable } from './kit.js';
import { uiLanguageOptions } from './langs.js';
import { trayPresence } from '../../../core/tray.js';

const CHANNELS = ['stable', 'beta'];

export function mountGeneralPanel(root, ctx) {
  const t = ctx.t;
  const settings = ctx.settings;
  let alive = true;

  const langSlot = h('div', { class: 'kv-slot' }, loadingLine(t));
  uiLanguageOptions().then((options) => {
    if (!alive) return;
    const all = [{ value: 'auto', label: t('settings:general.languageAuto', { defaultValue: 'Same as the system' }) }, ...options];
    const el = select(all, settings.get().uiLanguage || 'auto', (value) => {
      settings.update((s) => ({ ...s, uiLanguage: value }));
    }, { id: 'kv-ui-language' });
    replaceChildren(langSlot, el);
  }, (err) => { if (alive) replaceChildren(langSlot, unavailableLine(t, err)); });

  // What "keep running" does depends on whether the desktop shows the tray icon.
  const minimizeLabel = () => (trayPresence(ctx).get() === false
    ? t('settings:general.closeMinimizeNoTray', { defaultValue: 'Keep running, minimised (this desktop shows no tray)' })
    : t('settings:general.closeMinimize', { defaultValue: 'Keep running in the tray' }));
  const closeSelect = select([
    { value: 'ask', label: t('settings:general.closeAsk', { defaultValue: 'Ask every time' }) },
    { value: 'minimize', label: minimizeLabel() },
    { value: 'quit', label: t('settings:general.closeQuit', { defaultValue: 'Quit Kavrel' }) },
  ], settings.get().closeAction || 'ask', (value) => {
    settings.update((s) => ({ ...s, closeAction: value }));
  }, { id: 'kv-close-action' });

  const channelBlock = asyncBlock(ctx, 'updater_get_channel', {}, (channel) => {
    const sel = select(CHANNELS.map((c) => ({ value: c, label: t(`settings:general.channel.${c}`, { defaultValue: c === 'beta' ? 'Beta' : 'Stable' }) })),
      CHANNELS.includes(channel) ? channel : 'stable', async (value, el) => {
        el.disabled = true;
        const res = await run(ctx, 'updater_set_channel', { channel: value });
        el.disabled = false;
        if (!res.ok) el.value = channel;
        else channel = value;
      }, { id: 'kv-update-channel', label: t('settings:general.channel.label', { defaultValue: 'Update channel' }) });
    return sel;
  });

  const checkBtn = button(t('settings:general.checkNow', { defaultValue: 'Check for updates' }), () => busy(checkBtn, async () => {
    const res = await run(ctx, 'updater_check_now', {});
    if (res.ok) notifyInfo(ctx, t('settings:general.checkStarted', { defaultValue: 'Checking for updates…' }));
  }));
  // A check that cannot work here (no update-signing key, or a copy its store
  // updates) is disabled with its reason before it is clicked.
  const updateNote = h('span', { dataset: { updateUnavailable: 'true' }, hidden: true });
  const paintUpdates = () => {
    const f = featureState(ctx, 'updateCheck');
    if (!f.available) markUnavailable(checkBtn, f.reason);
    updateNote.textContent = f.available ? '' : f.reason;
    updateNote.hidden = f.available;
  };
  const offUpdates = ctx.availability?.subscribe ? ctx.availability.subscribe(paintUpdates) : null;
  paintUpdates();

  const versionSlot = h('span', { class: 'kv-mono' }, '…');
  Promise.resolve().then(() => ctx.shell.appVersion()).then(
    (v) => { if (alive) versionSlot.textContent = String(v || t('settings:common.unknown', { defaultValue: 'unknown' })); },
    (err) => {
      if (!alive) return;
      versionSlot.textContent = t('settings:common.unknown', { defaultValue: 'unknown' });
      versionSlot.title = errorText(err);
    });

  root.appendChild(panel(
    t('settings:general.title', { defaultValue: 'General' }),
    t('settings:general.description', { defaultValue: 'Language of the interface, window behaviour and updates.' }),
    section(t('settings:general.appearanceSection', { defaultValue: 'Interface' }),
      row(t('settings:general.language', { defaultValue: 'Interface language' }), langSlot,
        t('settings:general.languageHint', { defaultValue: 'Applies to every Kavrel window at once.' }), { id: 'kv-ui-language' }),
      row(t('settings:general.closeAction', { defaultValue: 'When the main window is closed' }), closeSelect, null, { id: 'kv-close-action' })),
    section(t('settings:general.updatesSection', { defaultValue: 'Updates' }),
      row(t('settings:general.channel.label', { defaultValue: 'Update channel' }), channelBlock,
        t('settings:general.channel.hint', { defaultValue: 'Beta builds arrive earlier and may be less stable.' })),
      row(t('settings:general.version', { defaultValue: 'Installed version' }), h('div', { class: 'kv-inline' }, versionSlot, checkBtn), updateNote)),
  ));

  const offTray = trayPresence(ctx).subscribe(() => {
    const option = closeSelect.querySelector('option[value="minimize"]');
    if (option) option.textContent = minimizeLabel();
  });

  return () => { alive = false; offTray(); offUpdates?.(); };
}
