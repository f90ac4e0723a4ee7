// Screen translation: reads the game's text chat from a region of the screen.
// Start and stop the reader and choose the region.

import { h, replaceChildren } from '../../../lib/dom.js';
import { isReading, savedStartConfig, setupLines } from '../../../core/screen_setup.js';
import { panel, section, row, button, busy, run, load, loadingLine, unavailableLine, badge, unavailableNote, markUnavailable, featureState } from './kit.js';

export function mountScreenPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;
  const offs = [];
  let chatConfig = null;

  const status = h('div', { class: 'kv-inline' });
  const configSlot = h('div', { class: 'kv-slot', dataset: { field: 'chat-setup' } }, loadingLine(t));

  // The area chosen in the selector is read at once ("Translate this area"), and the run saves
  // it as the set-up; with a saved set-up, Start reads its area again.
  const selectRegion = () => run(ctx, 'auto_ocr_select_region', { monitorIndex: 0, keepRunningArea: false });
  const startBtn = button(t('settings:screen.start', { defaultValue: 'Start screen translation' }), () => busy(startBtn, async () => {
    if (isReading(ctx.shared?.ocr?.get?.())) {
      const r = await run(ctx, 'auto_ocr_stop', {});
      if (r.ok && r.value && typeof r.value === 'object') ctx.shared?.ocr?.set?.(r.value);
      return;
    }
    const config = savedStartConfig(chatConfig);
    if (!config) {
      await selectRegion();
      return;
    }
    await run(ctx, 'auto_ocr_start', { config, suppressOverlay: false, continueRun: false });
  }), { primary: true });
  const regionBtn = button(t('settings:screen.selectRegion', { defaultValue: 'Select chat region' }), () => busy(regionBtn, selectRegion));

  // Without the screen reader in this build both buttons are disabled, with
  // the reason above them, before anything is clicked.
  const note = h('div', { class: 'kv-slot' });
  const setupSection = section(t('settings:screen.configSection', { defaultValue: 'Saved set-up' }), configSlot);
  let loadFailed = false;
  const applyAvailability = () => {
    const screen = featureState(ctx, 'screenTranslation');
    replaceChildren(note, screen.available ? null : unavailableNote(screen.reason));
    // Its advice to select a region would point at a button that cannot work.
    setupSection.hidden = !screen.available;
    if (!screen.available) {
      markUnavailable(startBtn, screen.reason);
      markUnavailable(regionBtn, screen.reason);
    } else {
      startBtn.disabled = loadFailed;
    }
  };
  if (ctx.availability?.subscribe) offs.push(ctx.availability.subscribe(applyAvailability));

  let wasRunning = false;
  const renderStatus = (snapshot) => {
    const on = isReading(snapshot);
    // A run keeps its set-up: once one starts the saved set-up is read again.
    if (on !== wasRunning) {
      wasRunning = on;
      if (on && chatConfig !== null) loadConfig();
      else renderConfig();
    }
    replaceChildren(status, on
      ? badge(t('settings:screen.running', { defaultValue: 'Running' }), 'ok')
      : badge(t('settings:screen.stopped', { defaultValue: 'Off' }), 'neutral'));
    startBtn.textContent = on
      ? t('settings:screen.stop', { defaultValue: 'Stop screen translation' })
      : t('settings:screen.start', { defaultValue: 'Start screen translation' });
  };
  renderStatus(ctx.shared?.ocr?.get?.());
  if (ctx.shared?.ocr?.subscribe) offs.push(ctx.shared.ocr.subscribe(renderStatus));

  // The saved set-up in words; while a region is read, never the advice to select one.
  function renderConfig() {
    if (chatConfig === null || loadFailed) return;
    const lines = setupLines(chatConfig, t, ctx.i18n?.language?.() || 'en');
    replaceChildren(configSlot, lines
      ? h('dl', { class: 'kv-dl' }, lines.flatMap((l) => [
        h('dt', { dataset: { setup: l.key } }, l.label),
        h('dd', { dataset: { setup: l.key } }, l.value),
      ]))
      : isReading(ctx.shared?.ocr?.get?.())
        ? h('div', { class: 'kv-empty', dataset: { config: 'in-use' } }, t('settings:screen.configInUse', { defaultValue: 'The region you selected is being read.' }))
        : h('div', { class: 'kv-empty', dataset: { config: 'none' } }, t('settings:screen.noConfig', { defaultValue: 'No chat region saved yet. Select the region where your game shows its chat.' })));
  }
  // One read at a time; a read asked for meanwhile follows it.
  let loading = null;
  let loadAgain = false;
  function loadConfig() {
    if (loading) { loadAgain = true; return loading; }
    loading = (async () => {
      const res = await load(ctx, 'auto_ocr_chat_config');
      if (!alive) return;
      if (!res.ok) {
        replaceChildren(configSlot, unavailableLine(t, res.error));
        loadFailed = true;
        startBtn.disabled = true;
        return;
      }
      chatConfig = res.value && typeof res.value === 'object' ? res.value : {};
      renderConfig();
    })().finally(() => {
      loading = null;
      if (loadAgain && alive) { loadAgain = false; loadConfig(); }
    });
    return loading;
  }
  loadConfig();

  root.appendChild(panel(
    t('settings:screen.title', { defaultValue: 'Screen translation' }),
    t('settings:screen.description', { defaultValue: 'Kavrel reads the text chat of your game from the screen and translates new lines.' }),
    section(t('settings:screen.stateSection', { defaultValue: 'Chat reader' }),
      note,
      row(t('settings:screen.state', { defaultValue: 'Status' }), status),
      h('div', { class: 'kv-actions' }, startBtn, regionBtn)),
    setupSection));

  applyAvailability();

  return () => { alive = false; for (const off of offs) { try { off?.(); } catch { /* gone */ } } };
}
