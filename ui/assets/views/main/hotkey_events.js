// The global hotkeys reach the main window's page as "hotkey-*" events.

import { isOverlayLocked } from '../../core/settings.js';
import { errorText } from './session.js';
import { errorDetails } from '../../core/errors.js';
import { reasonText } from '../../core/availability.js';
import {
  AUTO_OCR_REGION_SELECTED,
  HOTKEY_CYCLE_MODE,
  HOTKEY_DECREASE_SIZE,
  HOTKEY_INCREASE_SIZE,
  HOTKEY_SCREENSHOT,
  HOTKEY_SELECT_OCR_REGION,
  HOTKEY_TOGGLE,
  HOTKEY_TOGGLE_CHAT_OCR,
  HOTKEY_TOGGLE_LOCK,
  HOTKEY_TOGGLE_ORIGINAL,
  HOTKEY_TOGGLE_VOICE_OUT,
} from '../../core/events.js';

export const FONT_SIZE_MIN = 12;
export const FONT_SIZE_MAX = 48;
export const FONT_SIZE_STEP = 2;

const TEXT_DISPLAY_NEXT = { translation: 'transcription', transcription: 'both', both: 'translation' };
const ALL_DISPLAYS_PREFIX = '__kavrel_all_displays__';

export function nextFontSize(size, delta) {
  const cur = typeof size === 'number' && Number.isFinite(size) ? size : 20;
  return Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, cur + delta));
}

export function nextMode(mode) {
  return mode === 'subtitle' ? 'chatlog' : 'subtitle';
}

export function nextTextDisplayMode(mode) {
  return TEXT_DISPLAY_NEXT[mode] || 'translation';
}

// The first display that can be used for a region selection, as
// { monitorIndex } or null.
export function firstUsableDisplay(answer) {
  const list = Array.isArray(answer) ? answer : answer && Array.isArray(answer.monitors) ? answer.monitors : [];
  for (let i = 0; i < list.length; i += 1) {
    const m = list[i] || {};
    if (typeof m.name === 'string' && m.name.startsWith(ALL_DISPLAYS_PREFIX)) continue;
    return { monitorIndex: Number.isInteger(m.index) ? m.index : i };
  }
  return null;
}

function ocrRunning(snapshot) {
  if (!snapshot || typeof snapshot !== 'object') return false;
  return snapshot.running === true || snapshot.active === true;
}

// The lines of an "auto_ocr_area_text" answer that hold text.
export function areaTextLines(check) {
  if (!check || typeof check !== 'object' || check.available !== true || !Array.isArray(check.lines)) return [];
  return check.lines.filter((line) => typeof line === 'string' && line.trim() !== '');
}

// createHotkeyEvents(ctx, { controller, overlay, history, raise, openSettings }) → dispose
// raise(notification) shows a "system-notification" in this page and the overlay.
export function createHotkeyEvents(ctx, { controller, overlay, history, raise, openSettings }) {
  const { transport, shared, log, t } = ctx;
  const invoke = (cmd, args) => transport.invoke(cmd, args);
  const overlayConfig = () => (shared.overlay && shared.overlay.get()) || {};

  function changeOverlay(fn) {
    const cfg = overlayConfig();
    shared.setOverlayConfig(fn(cfg));
  }

  function appearance(cfg, changes) {
    return { ...cfg, appearance: { ...(cfg.appearance || {}), ...changes } };
  }

  const handlers = {
    [HOTKEY_TOGGLE]: () => (controller.state.get().running ? controller.stop() : overlay.startWithOverlay()),
    [HOTKEY_CYCLE_MODE]: () => changeOverlay((cfg) => ({ ...cfg, mode: nextMode(cfg.mode) })),
    [HOTKEY_INCREASE_SIZE]: () =>
      changeOverlay((cfg) => appearance(cfg, { fontSize: nextFontSize((cfg.appearance || {}).fontSize, FONT_SIZE_STEP) })),
    [HOTKEY_DECREASE_SIZE]: () =>
      changeOverlay((cfg) => appearance(cfg, { fontSize: nextFontSize((cfg.appearance || {}).fontSize, -FONT_SIZE_STEP) })),
    [HOTKEY_TOGGLE_ORIGINAL]: () =>
      changeOverlay((cfg) =>
        appearance(cfg, { textDisplayMode: nextTextDisplayMode((cfg.appearance || {}).textDisplayMode) })),
    [HOTKEY_TOGGLE_LOCK]: () => {
      const locking = !isOverlayLocked(overlayConfig());
      shared.setOverlayLocked(locking);
      if (locking) {
        const key = ((ctx.settings.get() || {}).hotkeys || {}).toggleLock || '';
        raise({
          notificationType: 'info',
          message: t('toasts:notification.overlayLocked'),
          detail: t('toasts:notification.overlayLockedDetail', { key }),
          dismissAfterMs: 3000,
        });
      }
    },
    [HOTKEY_SCREENSHOT]: async () => {
      await invoke('ocr_preload').catch(() => {});
      try {
        await invoke('ocr_snapshot_select');
      } catch (err) {
        log.warn('[hotkeys] ocr_snapshot_select failed:', errorText(err));
        raise({
          notificationType: 'warning',
          message: t('toasts:autoOcr.selectionUnavailable'),
          detail: errorDetails(t, err),
          dismissAfterMs: 4000,
        });
      }
    },
    [HOTKEY_TOGGLE_CHAT_OCR]: async () => {
      try {
        if (ocrRunning(shared.ocr && shared.ocr.get())) {
          await invoke('auto_ocr_stop');
          return;
        }
        // The saved set-up is {config, monitor}: the run starts with its configuration.
        const saved = await invoke('auto_ocr_chat_config');
        const config = saved && typeof saved === 'object' ? saved.config : null;
        if (!config || typeof config !== 'object') {
          openSettings('screen-translation');
          return;
        }
        await invoke('auto_ocr_start', { config, suppressOverlay: false, continueRun: false });
      } catch (err) {
        controller.failed('screen translation', err);
      }
    },
    [HOTKEY_SELECT_OCR_REGION]: async () => {
      try {
        const display = firstUsableDisplay(await invoke('auto_ocr_monitors'));
        if (!display) {
          raise({ notificationType: 'warning', message: t('toasts:autoOcr.selectionUnavailable'), dismissAfterMs: 4000 });
          return;
        }
        await invoke('auto_ocr_select_region', { monitorIndex: display.monitorIndex, keepRunningArea: false });
      } catch (err) {
        controller.failed('auto_ocr_select_region', err);
      }
    },
    [HOTKEY_TOGGLE_VOICE_OUT]: async () => {
      const show = (type, key, detail = '') =>
        raise({ notificationType: type, message: t(`toasts:voiceOut.${key}`), detail, dismissAfterMs: 3000 });
      try {
        const status = await invoke('voice_out_status');
        if (status && status.enabled === true) {
          await invoke('voice_out_set_enabled', { enabled: false });
          show('info', 'off');
          return;
        }
        // Without this computer's voice the cloud voice speaks, for a player who is signed in.
        const readiness = await invoke('voice_out_readiness');
        const localReady = !!readiness && readiness.verdict === 'ready';
        const who = !localReady && ctx.account?.refresh ? await ctx.account.refresh() : null;
        if (who?.status === 'signedOut') {
          show('warning', 'signInForCloud');
          return;
        }
        await invoke('voice_out_set_enabled', { enabled: true });
        show('info', localReady ? 'on' : 'onCloud');
      } catch (err) {
        log.warn('[hotkeys] voice out toggle failed:', errorText(err));
        show('error', 'failed', errorDetails(t, err));
      }
    },
  };

  // A shortcut whose feature this build or desktop lacks says so instead of
  // trying (its settings row already shows it as unavailable).
  const NEEDS = {
    [HOTKEY_SCREENSHOT]: 'screenshot',
    [HOTKEY_TOGGLE_CHAT_OCR]: 'toggleChatOcr',
    [HOTKEY_SELECT_OCR_REGION]: 'selectOcrRegion',
    [HOTKEY_TOGGLE_VOICE_OUT]: 'toggleVoiceOut',
  };
  function unavailable(event) {
    const setting = NEEDS[event];
    const f = setting && ctx.availability?.hotkey?.(setting);
    if (!f || f.available !== false) return false;
    raise({ notificationType: 'warning', message: reasonText(t, f.reason), dismissAfterMs: 4000 });
    return true;
  }

  // The area of a frozen screenshot chosen after the screenshot shortcut is read once and its text
  // (the other players' chat) translated from their language into mine; it joins the conversation.
  async function readSnapshotArea() {
    const lines = areaTextLines(await invoke('auto_ocr_area_text'));
    if (lines.length === 0) {
      raise({ notificationType: 'warning', message: t('toasts:autoOcr.noAreaText'), dismissAfterMs: 4000 });
      return;
    }
    const text = lines.join('\n');
    const l = controller.languages();
    try {
      const reply = await invoke('translate_text', { text, sourceLang: l.partner, targetLang: l.own });
      const translated = reply && typeof reply === 'object' ? reply.translatedText : typeof reply === 'string' ? reply : '';
      history?.addText({
        originalText: text,
        translatedText: typeof translated === 'string' ? translated : '',
        originalLanguage: (reply && reply.detectedLanguage) || l.partner,
        targetLanguage: (reply && reply.actualTargetLanguage) || l.own,
        inputMethod: 'ocr',
      });
    } catch (err) {
      history?.addText({ originalText: text, translatedText: '', originalLanguage: l.partner, targetLanguage: l.own, inputMethod: 'ocr' });
      controller.failed('translate_text', err);
    }
  }
  const offSelected = transport.on(AUTO_OCR_REGION_SELECTED, (payload) => {
    if (!payload || payload.purpose !== 'snapshot') return;
    Promise.resolve()
      .then(readSnapshotArea)
      .catch((err) => controller.failed('auto_ocr_area_text', err));
  });

  const offs = Object.entries(handlers).map(([event, fn]) =>
    transport.on(event, () => {
      if (unavailable(event)) return;
      Promise.resolve()
        .then(fn)
        .catch((err) => log.error(`[hotkeys] ${event} failed:`, errorText(err)));
    }),
  );
  offs.push(offSelected);
  return () => offs.forEach((off) => off());
}
