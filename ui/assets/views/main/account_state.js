// Who is signed in, as the main window shows it: the application's answer to
// "cloud_auth_status", asked again after every sign-in, sign-out and expiry.
//
// createAccountState(ctx) → { store, refresh(), needsSignIn(errorText), dispose() }
// store holds { status: 'unknown' | 'signedIn' | 'signedOut', user, ended }: `ended` while the
// player is signed out because the service no longer accepted the session ("session-expired"),
// until the next sign-in.

import { createStore } from '../../lib/store.js';
import { errorText } from './session.js';
import { describeError } from '../../core/errors.js';
import { AUTH_SUCCESS, SESSION_EXPIRED } from '../../core/events.js';


export function createAccountState(ctx) {
  const store = createStore({ status: 'unknown', user: null, ended: false });
  let asked = 0;
  // The service ended the session; a sign-in (or being found signed in) clears it.
  let ended = false;

  // Each call answers the state of the latest question asked, once it is answered.
  let latest = null;
  function refresh() {
    const mine = ++asked;
    const answer = (async () => {
      let next;
      try {
        const user = await ctx.transport.invoke('cloud_auth_status', {});
        next = user && typeof user === 'object' ? { status: 'signedIn', user } : { status: 'signedOut', user: null };
      } catch (err) {
        ctx.log?.warn?.('[account] cloud_auth_status failed:', errorText(err));
        next = { status: 'unknown', user: null };
      }
      // Only the latest question's answer counts.
      if (mine !== asked) return latest;
      if (next.status === 'signedIn') ended = false;
      next.ended = ended && next.status === 'signedOut';
      store.set(next);
      return store.get();
    })();
    latest = answer;
    return answer;
  }

  const offs = [
    ctx.transport.on(AUTH_SUCCESS, () => { ended = false; refresh(); }),
    ctx.transport.on(SESSION_EXPIRED, () => { ended = true; refresh(); }),
  ];
  refresh();

  return {
    store,
    refresh,
    // The refusal's cure is a sign-in (core/errors.js), and the player is not signed in.
    needsSignIn(error) {
      return store.get().status !== 'signedIn' && describeError(error).signIn;
    },
    dispose() {
      for (const off of offs.splice(0)) { try { off?.(); } catch { /* gone */ } }
    },
  };
}
