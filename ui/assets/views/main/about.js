// The tray's "About" and "Check for updates" notices.

import { errorText } from './session.js';
import { errorDetails } from '../../core/errors.js';
import { UPDATER_STATUS_CHANGED } from '../../core/events.js';
import { reasonText } from '../../core/availability.js';

// The updater's state, as its events and the check command describe it, reduced
// to the notice it shows.
export function updateNoticeKey(status) {
  const raw = status && typeof status === 'object' ? status.status ?? status.state ?? status.kind ?? status.phase : status;
  const s = String(raw || '').toLowerCase().replace(/[\s_-]/g, '');
  if (s === 'upgraderequired' || s === 'updaterequired' || s === 'required') return 'required';
  if (s === 'downloading') return 'downloading';
  if (s === 'ready' || s === 'downloaded' || s === 'readytoinstall') return 'ready';
  if (s === 'installing') return 'installing';
  if (s === 'checking') return 'checking';
  if (s === 'failed' || s === 'error') return 'failed';
  return 'latest';
}

// createAbout(ctx, { raise }) → { showAbout(), checkForUpdates(), dispose() }
export function createAbout(ctx, { raise }) {
  const { transport, shell, log, t } = ctx;
  let lastStatus = null;
  const off = transport.on(UPDATER_STATUS_CHANGED, (p) => {
    lastStatus = p;
  });

  async function version() {
    try {
      const v = await shell.appVersion();
      return v ? String(v) : t('app:about.unknownVersion');
    } catch (err) {
      log.warn('[main] reading the version failed:', errorText(err));
      return t('app:about.unknownVersion');
    }
  }

  async function showAbout() {
    raise({ notificationType: 'info', message: t('app:about.title'), detail: t('app:about.version', { version: await version() }) });
  }

  async function checkForUpdates() {
    const unavailable = ctx.availability?.feature?.('updateCheck');
    if (unavailable && unavailable.available === false) {
      raise({ notificationType: 'info', message: reasonText(t, unavailable.reason) });
      return;
    }
    let status = lastStatus;
    let error = '';
    try {
      const answer = await transport.invoke('updater_check_now');
      if (answer != null) status = answer;
    } catch (err) {
      error = errorText(err);
      log.warn('[updater] check failed:', error);
    }
    const key = error ? 'failed' : updateNoticeKey(status);
    if (key === 'latest') {
      raise({ notificationType: 'info', message: t('app:updates.latest', { version: await version() }) });
    } else {
      raise({
        notificationType: 'info',
        message: t(`app:updates.${key}`),
        detail: key === 'ready' ? t('app:updates.readyDetail') : errorDetails(t, error),
      });
    }
  }

  return { showAbout, checkForUpdates, dispose: () => off() };
}
