// Who is signed in, as the main window shows it: the application's answer to
// "cloud_auth_status", asked again after every sign-in, sign-out and expiry.
//
// createAccountState(ctx) → { store, refresh(), needsSignIn(errorText), dispose() }
// store holds { status: 'unknown' | 'signedIn' | 'signedOut', user }.

import { createStore } from '../../lib/store.js';
import { errorText } from './session.js';
import { AUTH_SUCCESS, SESSION_EXPIRED } from '../../core/events.js';

// Refusals that mean "sign in first": the translation start's and the typed
// text's (the engine has no account token to translate with).
const SIGN_IN_REFUSALS = [/Authentication required/i, /not_configured/i, /Not authenticated/i];

export function createAccountState(ctx) {
  const store = createStore({ status: 'unknown', user: null });
  let asked = 0;

  async function refresh() {
    const mine = ++asked;
    let next;
    try {
      const user = await ctx.transport.invoke('cloud_auth_status', {});
      next = user && typeof user === 'object' ? { status: 'signedIn', user } : { status: 'signedOut', user: null };
    } catch (err) {
      ctx.log?.warn?.('[account] cloud_auth_status failed:', errorText(err));
      next = { status: 'unknown', user: null };
    }
    // Only the latest question's answer counts.
    if (mine === asked) store.set(next);
    return store.get();
  }

  const offs = [
    ctx.transport.on(AUTH_SUCCESS, () => { refresh(); }),
    ctx.transport.on(SESSION_EXPIRED, () => { refresh(); }),
  ];
  refresh();

  return {
    store,
    refresh,
    // The refusal asks for a sign-in, and the player is not signed in.
    needsSignIn(error) {
      if (store.get().status === 'signedIn') return false;
      const text = errorText(error);
      return SIGN_IN_REFUSALS.some((re) => re.test(text));
    },
    dispose() {
      for (const off of offs.splice(0)) { try { off?.(); } catch { /* gone */ } }
    },
  };
}
