// Closing the main window: the close button, the tray's quit item and the
// application's close requests all end in the configured close action.

import { h } from '../../lib/dom.js';
import { errorText } from './session.js';
import { WINDOW_CLOSE_REQUESTED } from '../../core/events.js';
import { trayPresence } from '../../core/tray.js';

export const QUIT_FALLBACK_LOG = '[updater] quit_app failed, falling back to process exit';

// Asks the application to quit; when it cannot, the process exits with code 0.
export async function quitApp(ctx) {
  try {
    await ctx.transport.invoke('quit_app');
  } catch (err) {
    ctx.log.warn(QUIT_FALLBACK_LOG, errorText(err));
    try {
      await ctx.shell.exitProcess(0);
    } catch (exitErr) {
      ctx.log.error('[main] process exit failed:', errorText(exitErr));
    }
  }
}

// createCloseHandling(ctx, { openDialog, translating }) → { requestClose(), openDialog(), askQuitWhileRunning(),
//   onCloseRequested(payload), dispose() }
// openDialog(options) → Promise<{ action, checked }> (the page frame's dialog)
// translating() → whether a session (or screen translation) runs now: the close question then says
// that keeping Kavrel running keeps it translating and that quitting stops it.
export function createCloseHandling(ctx, { openDialog, translating = () => false }) {
  const { settings, shell, transport, log, t } = ctx;
  let dialogOpen = null;

  function closeAction() {
    const a = (settings.get() || {}).closeAction;
    return a === 'minimize' || a === 'quit' ? a : 'ask';
  }

  // False only when the application said the desktop shows no tray icon.
  const trayShown = () => trayPresence(ctx).get() !== false;

  // "Keep running": hidden behind the tray icon, or minimised to the window list
  // where the desktop has no tray (a hidden window could not be brought back).
  async function minimize() {
    if (!trayShown()) {
      try {
        await shell.windows.minimize('main');
      } catch (err) {
        log.warn('[main] minimising the main window failed:', errorText(err));
      }
      return;
    }
    try {
      await shell.windows.hide('main');
    } catch (err) {
      log.warn('[main] hiding the main window failed:', errorText(err));
    }
  }

  async function ask() {
    if (dialogOpen) return dialogOpen;
    dialogOpen = (async () => {
      const tray = trayShown();
      const running = !!translating();
      const body = running
        ? (tray ? t('app:close.messageRunning') : t('app:close.messageRunningNoTray'))
        : (tray ? t('app:close.message') : t('app:close.messageNoTray'));
      const keep = running
        ? (tray ? t('app:close.minimizeRunning') : t('app:close.minimizeRunningNoTray'))
        : (tray ? t('app:close.minimize') : t('app:close.minimizeNoTray'));
      const { action, checked } = await openDialog({
        title: t('app:close.title'),
        body: h('p', { class: ['close-dialog-body', running && 'while-running'] }, body),
        checkbox: { label: t('app:close.remember'), checked: false },
        actions: [
          { id: 'cancel', label: t('app:close.cancel'), kind: 'ghost' },
          { id: 'minimize', label: keep },
          { id: 'quit', label: t('app:close.quit'), kind: 'danger' },
        ],
        dismissId: 'cancel',
        focusId: 'minimize',
      });
      if (action !== 'minimize' && action !== 'quit') return;
      if (checked) settings.update((s) => ({ ...s, closeAction: action }));
      await apply(action);
    })();
    try {
      await dialogOpen;
    } finally {
      dialogOpen = null;
    }
  }

  // The tray's quit while a session (or a recording) runs: the dialog says so, and the player
  // keeps Kavrel running or quits; nothing of it is remembered as the close button's choice.
  async function askQuitWhileRunning() {
    if (dialogOpen) return dialogOpen;
    dialogOpen = (async () => {
      const { action } = await openDialog({
        title: t('app:quitWhileRunning.title'),
        body: h('p', { class: 'close-dialog-body quit-while-running' }, t('app:quitWhileRunning.message')),
        actions: [
          { id: 'cancel', label: t('app:close.cancel'), kind: 'ghost' },
          { id: 'minimize', label: t('app:quitWhileRunning.keep') },
          { id: 'quit', label: t('app:close.quit'), kind: 'danger' },
        ],
        dismissId: 'cancel',
        focusId: 'minimize',
      });
      if (action === 'minimize' || action === 'quit') await apply(action);
    })();
    try {
      await dialogOpen;
    } finally {
      dialogOpen = null;
    }
  }

  async function apply(action = closeAction()) {
    if (action === 'minimize') return minimize();
    if (action === 'quit') return quitApp(ctx);
    return ask();
  }

  async function onCloseRequested(payload) {
    if (!payload || payload.label !== 'main') return;
    try {
      await transport.invoke('window_close_handled', { id: payload.id });
    } catch (err) {
      log.warn('[main] window_close_handled failed:', errorText(err));
    }
    const action = closeAction();
    if (action !== 'minimize' && action !== 'quit') {
      try {
        await shell.showMain();
      } catch (err) {
        log.warn('[main] showing the main window failed:', errorText(err));
      }
    }
    await apply(action);
  }

  const off = transport.on(WINDOW_CLOSE_REQUESTED, (p) => {
    onCloseRequested(p);
  });

  return {
    requestClose: () => apply(),
    openDialog: () => ask(),
    askQuitWhileRunning,
    onCloseRequested,
    dispose: () => off(),
  };
}
