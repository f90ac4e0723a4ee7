// Registers the saved global hotkeys when the main page starts, retrying while
// the application cannot take them, and warns about the ones that failed.

import { applyHotkeysWithRetry, bindingsFor } from '../../core/hotkeys.js';
import { makeNotice } from './session.js';

export function registerHotkeys(ctx) {
  let stopped = false;
  const hotkeys = ((ctx.settings && ctx.settings.get()) || {}).hotkeys || {};
  applyHotkeysWithRetry((cmd, args) => ctx.transport.invoke(cmd, args), bindingsFor(hotkeys), {
    setTimeout: (fn, ms) =>
      setTimeout(() => {
        if (!stopped) fn();
      }, ms),
    log: (...args) => ctx.log.warn(...args),
    warn: ({ title, message, vars }) => {
      if (stopped || typeof ctx.notify !== 'function') return;
      // The message carries the keys: two warnings under the same title must
      // not count as the same notice.
      ctx.notify(makeNotice('warning', ctx.t(message, vars), ctx.t(title)));
    },
  });
  return () => {
    stopped = true;
  };
}
