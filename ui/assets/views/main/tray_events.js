// The tray menu reaches the main window's page as "tray-*" events; the page in
// turn keeps the tray's texts and state up to date.

import { trayLabels, trayPresence, trayShownFrom, trayState } from '../../core/tray.js';
import { LANGUAGES } from '../../core/languages.js';
import { isOverlayLocked } from '../../core/settings.js';
import { errorText, uiLanguageOf } from './session.js';
import { readinessOf } from './readiness.js';
import {
  TRAY_CHECK_FOR_UPDATES,
  TRAY_HIDE_OVERLAY,
  TRAY_OPEN_SETTINGS,
  TRAY_QUIT_REQUESTED,
  TRAY_RELOAD_HOTWORDS,
  TRAY_RESET_OVERLAY,
  TRAY_SAVE_OVERLAY_POSITION,
  TRAY_SET_PARTNER_LANGUAGE,
  TRAY_SHOW_ABOUT,
  TRAY_SHOW_OVERLAY,
  TRAY_START_TRANSLATION,
  TRAY_STOP_TRANSLATION,
  TRAY_TOGGLE_DESKTOP_MUTE,
  TRAY_TOGGLE_MIC_MUTE,
} from '../../core/events.js';

// createTrayEvents(ctx, { controller, overlay, close, about, openSettings, reloadHotwords }) → dispose
export function createTrayEvents(ctx, { controller, overlay, close, about, openSettings }) {
  const { transport, log } = ctx;

  async function reloadHotwords() {
    const wasRunning = controller.state.get().running;
    let stopped = false;
    if (wasRunning) stopped = await controller.stop();
    try {
      await transport.invoke('reload_hotwords_after_dictionary_change');
    } catch (err) {
      log.warn('[main] reload_hotwords_after_dictionary_change failed:', errorText(err));
    }
    if (stopped) await controller.start();
  }

  const handlers = {
    [TRAY_START_TRANSLATION]: () => overlay.startWithOverlay(),
    [TRAY_STOP_TRANSLATION]: () => overlay.stopAndHide('tray-stop'),
    [TRAY_SHOW_OVERLAY]: () => overlay.show({ userAction: true }),
    [TRAY_HIDE_OVERLAY]: async () => {
      await overlay.savePosition();
      await overlay.hide('tray-hide', { userAction: true });
    },
    [TRAY_SAVE_OVERLAY_POSITION]: () => overlay.savePosition(),
    [TRAY_RESET_OVERLAY]: () => overlay.reset(),
    [TRAY_TOGGLE_MIC_MUTE]: () => controller.setMute({ micMuted: !controller.mute().micMuted }),
    [TRAY_TOGGLE_DESKTOP_MUTE]: () => controller.setMute({ desktopMuted: !controller.mute().desktopMuted }),
    [TRAY_SET_PARTNER_LANGUAGE]: (code) => {
      const lang = typeof code === 'string' ? code : code && typeof code.language === 'string' ? code.language : '';
      if (lang) return controller.setLanguages({ partner: lang });
      return undefined;
    },
    [TRAY_OPEN_SETTINGS]: async () => {
      await ctx.shell.showMain().catch(() => {});
      openSettings();
    },
    [TRAY_CHECK_FOR_UPDATES]: () => about.checkForUpdates(),
    [TRAY_SHOW_ABOUT]: () => about.showAbout(),
    // The application asks only while a session or a recording runs.
    [TRAY_QUIT_REQUESTED]: async () => {
      await ctx.shell.showMain().catch(() => {});
      return close.askQuitWhileRunning();
    },
    [TRAY_RELOAD_HOTWORDS]: () => reloadHotwords(),
  };

  const offs = Object.entries(handlers).map(([event, fn]) =>
    transport.on(event, (payload) => {
      Promise.resolve()
        .then(() => fn(payload))
        .catch((err) => log.error(`[tray] ${event} failed:`, errorText(err)));
    }),
  );

  // Tray texts follow the interface language.
  function sendLabels() {
    const partnerLanguages = {};
    for (const l of LANGUAGES) partnerLanguages[l.code] = l.name;
    const labels = trayLabels(ctx.t, partnerLanguages, uiLanguageOf(ctx));
    transport.invoke('tray_set_labels', { labels }).catch((err) => log.warn('tray_set_labels failed:', errorText(err)));
  }
  sendLabels();
  if (ctx.i18n && typeof ctx.i18n.onChange === 'function') offs.push(ctx.i18n.onChange(() => sendLabels()));

  // Tray state follows running state, readiness, mutes, languages and the overlay.
  let lastState = null;
  function syncState() {
    const s = controller.state.get();
    const m = controller.mute();
    const l = controller.languages();
    const cfg = (ctx.shared.overlay && ctx.shared.overlay.get()) || {};
    // Models load when a session starts: with nothing loading, nothing missing and no start under
    // way the tray offers Start as the main window does; its header says what the page's status
    // line says.
    const canStart = !s.loading && !s.busy && s.phase !== 'preparing' && !(s.missing && s.missing.length);
    const input = {
      isRunning: !!s.running,
      pipelineReady: !!s.pipelineReady || canStart,
      micMuted: m.micMuted,
      desktopMuted: m.desktopMuted,
      partnerLanguage: l.partner,
      myLanguage: l.own,
      overlayVisible: !!s.overlayVisible,
      overlayPositionLocked: isOverlayLocked(cfg),
      readiness: readinessOf(s).state,
      uiLanguage: uiLanguageOf(ctx),
    };
    const key = JSON.stringify(input);
    if (key === lastState) return;
    lastState = key;
    const payload = trayState(input, ctx.t);
    transport.invoke('tray_sync_state', { payload }).then((reply) => {
      const shown = trayShownFrom(reply);
      if (shown !== null) trayPresence(ctx).set(shown);
    }, (err) => log.warn('traySyncState failed:', errorText(err)));
  }
  syncState();
  offs.push(controller.state.subscribe(syncState));
  offs.push(ctx.settings.subscribe(syncState));
  if (ctx.shared.mute) offs.push(ctx.shared.mute.subscribe(syncState));
  if (ctx.shared.overlay) offs.push(ctx.shared.overlay.subscribe(syncState));

  return () => offs.forEach((off) => off());
}
