// The screen-translation hint: once the player is signed in, the first check
// notes its time under "kavrel.screenTranslationNudge.v1" and, when screen
// translation is neither running nor set up, points to its settings. The hint
// is never shown again once the key exists; storage that cannot be read or
// written counts as the hint already shown.

import { errorText } from './session.js';

export const NUDGE_KEY = 'kavrel.screenTranslationNudge.v1';

function storageOf(ctx) {
  try { return ctx.win?.localStorage || null; } catch { return null; }
}

// Marks the hint as checked now; false when it was checked before or the mark cannot be kept.
function takeFirstCheck(ctx) {
  const store = storageOf(ctx);
  if (!store) return false;
  try {
    if (store.getItem(NUDGE_KEY) !== null) return false;
    store.setItem(NUDGE_KEY, String(Date.now()));
    return store.getItem(NUDGE_KEY) !== null;
  } catch {
    return false;
  }
}

// createScreenTranslationNudge(ctx, { account, openSettings }) → dispose
export function createScreenTranslationNudge(ctx, { account, openSettings }) {
  const { transport, log, t } = ctx;
  let checked = false;

  async function check() {
    if (checked || account.store.get().status !== 'signedIn') return;
    checked = true;
    if (!takeFirstCheck(ctx)) return;
    const snapshot = ctx.shared && ctx.shared.ocr ? ctx.shared.ocr.get() : null;
    if (snapshot && (snapshot.running === true || snapshot.active === true)) return;
    let saved = null;
    try {
      saved = await transport.invoke('auto_ocr_chat_config');
    } catch (err) {
      // Without an answer the hint is not shown: the key is already written, as at any first check.
      log.warn('[nudge] auto_ocr_chat_config failed:', errorText(err));
      return;
    }
    if (saved && typeof saved === 'object' && saved.config && typeof saved.config === 'object') return;
    if (typeof ctx.notify !== 'function') return;
    ctx.notify({
      id: 'screen-translation-nudge',
      timestamp: Date.now(),
      notificationType: 'info',
      message: t('app:screenNudge.title'),
      detail: t('app:screenNudge.detail'),
      autoDismiss: true,
      dismissAfterMs: 15000,
      action: { label: t('app:screenNudge.action'), run: () => openSettings('screen-translation') },
    });
  }

  const off = account.store.subscribe(() => { check(); });
  check();
  return () => off();
}
