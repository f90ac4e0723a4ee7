// The sign-in form that onboarding and the Account page share: e-mail and
// password, "Keep me signed in" where the desktop's keychain can keep a
// sign-in for the next start, and the sign-ins that finish in the browser.
//
// mountSignInForm(root, ctx, { idPrefix, setError, setFailure, onSignedIn, submitLabel, email, onEmail }) →
//   { element, submit(), dispose() }
// submit() signs in with what was typed and resolves true on success. A check of
// the form's own fields is shown through setError(text), a failed sign-in through
// setFailure(error, prefix) (a sentence for people and the details line). onSignedIn(user) runs once per sign-in
// (typed, or finished in the browser). With `submitLabel` the form has its own
// button; without, the caller's button calls submit().

import { h, replaceChildren } from '../../lib/dom.js';
import { errorText, toggle, load, featureState, markUnavailable } from './settings/kit.js';
import { AUTH_ERROR, AUTH_SUCCESS } from '../../core/events.js';

export const CALLBACK = 'kavrel%3A%2F%2Fauth%2Fcallback';

// The authorize URL of a Google or Steam sign-in or link flow.
export function authorizeUrl(baseUrl, provider, link = false) {
  const base = String(baseUrl || '').replace(/\/+$/, '');
  return `${base}/api/v1/auth/${provider}/authorize?${link ? 'link=true&' : ''}final_redirect=${CALLBACK}`;
}

// A refused sign-in whose pair could not be kept in the keychain.
export function isKeychainRefusal(text) {
  return /^Credential storage error:/.test(String(text || ''));
}

// How long a sign-in started in the browser can still be finished there: the
// application keeps the sign-in's state for as long.
export const BROWSER_SIGN_IN_MS = 600_000;

// How often the form asks again while the keychain has not answered yet.
const KEYCHAIN_RETRY_MS = 500;
const KEYCHAIN_RETRIES = 20;

export function mountSignInForm(root, ctx, {
  idPrefix = 'kv-signin', setError = () => {}, setFailure = null, onSignedIn = () => {}, submitLabel = null, email: typed = '',
  onEmail = () => {},
} = {}) {
  const fail = setFailure || ((err, prefix) => setError(prefix ? prefix(errorText(err)) : errorText(err)));
  const t = ctx.t;
  const offs = [];
  let alive = true;
  let busy = false;
  const saved = ctx.settings?.get()?.cloud?.rememberLogin;
  // null: not known yet; true or false once the keychain answered.
  let keychainUsable = null;
  let remember = saved !== false;

  const emailId = `${idPrefix}-email`;
  const passId = `${idPrefix}-password`;
  const rememberId = `${idPrefix}-remember`;
  const field = (label, control, id) => h('div', { class: 'kv-ob-field' },
    h('label', { class: 'kv-ob-label', attrs: { for: id } }, label), control);

  const email = h('input', { type: 'email', class: 'input', id: emailId, value: typed, attrs: { autocomplete: 'email', required: true, name: 'email' },
    on: { input: () => onEmail(email.value) } });
  const password = h('input', { type: 'password', class: 'input', id: passId, attrs: { autocomplete: 'current-password', required: true, name: 'password' },
    on: { keydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); api.submit(); } } } });
  const keep = toggle(remember, (v) => { remember = v; }, { id: rememberId });
  const keepNote = h('div', { class: 'kv-signin-keychain', attrs: { 'aria-live': 'polite' } });
  const offer = h('div', { class: 'kv-signin-offer' });
  const waiting = h('div', { class: 'kv-ob-waiting', attrs: { 'aria-live': 'polite' } });

  // The desktop cannot keep a sign-in: the switch is off and says why.
  function keychainUnusable(reason) {
    keychainUsable = false;
    remember = false;
    keep.input.checked = false;
    keep.input.disabled = true;
    replaceChildren(keepNote, h('div', { class: 'kv-callout kv-callout-warn', dataset: { keychain: 'unusable' } },
      h('div', null, t('auth:keychain.unusable', { defaultValue: 'This desktop has no keychain Kavrel can use, so it cannot keep you signed in. You will be asked to sign in again after Kavrel restarts.' })),
      reason ? h('div', { class: 'kv-row-hint kv-signin-reason' }, t('auth:keychain.reason', { reason: String(reason), defaultValue: 'Keychain: {{reason}}' })) : null));
  }

  async function askKeychain(tries = 0) {
    const res = await load(ctx, 'get_platform_capabilities');
    if (!alive || !res.ok) return;
    const caps = res.value || {};
    if (caps.keychain === false) {
      keychainUnusable(caps.keychainError);
    } else if (caps.keychain === true) {
      keychainUsable = true;
    } else if (tries < KEYCHAIN_RETRIES) {
      // The keychain is being asked in the background; its answer comes shortly.
      setTimeout(() => { if (alive && keychainUsable === null) askKeychain(tries + 1); }, KEYCHAIN_RETRY_MS);
    }
  }

  // The wait for a sign-in in the browser: the line says so and offers to stop
  // waiting; once the application no longer keeps the sign-in, the form says
  // it has expired.
  let browserTimer = null;
  function stopWaiting() {
    clearTimeout(browserTimer);
    browserTimer = null;
    replaceChildren(waiting);
  }
  function waitForBrowser() {
    stopWaiting();
    replaceChildren(waiting,
      h('div', { class: 'kv-loading', dataset: { waiting: 'browser' } }, h('span', { class: 'spinner', attrs: { 'aria-hidden': 'true' } }),
        t('auth:signIn.waitingBrowser', { defaultValue: 'Finish signing in in your browser…' })),
      h('button', { type: 'button', class: 'btn', dataset: { action: 'cancel-browser-sign-in' }, on: { click: () => stopWaiting() } },
        t('auth:signIn.cancelBrowser', { defaultValue: 'Cancel' })));
    browserTimer = setTimeout(() => {
      browserTimer = null;
      if (!alive || signedIn) return;
      replaceChildren(waiting);
      setError(t('auth:signIn.browserExpired', { defaultValue: 'The sign-in in your browser was not finished in time and has expired. Start it again.' }));
    }, BROWSER_SIGN_IN_MS);
  }

  let signedIn = false;
  function succeed(user) {
    if (signedIn || !alive) return;
    signedIn = true;
    password.value = '';
    stopWaiting();
    replaceChildren(offer);
    // The choice is kept only where it could work: a keychain that cannot keep a
    // sign-in must not turn the switch off for a desktop that later can.
    if (keychainUsable !== false) ctx.settings?.update((s) => ({ ...s, cloud: { ...(s.cloud || {}), rememberLogin: remember } }));
    onSignedIn(user || null);
  }

  async function signIn(keepSignedIn) {
    const address = email.value.trim();
    if (!address || !password.value) {
      setError(t('auth:signIn.missing', { defaultValue: 'Enter your e-mail address and password.' }));
      return false;
    }
    let reply;
    try {
      reply = await ctx.transport.invoke('cloud_login', { email: address, password: password.value, remember: keepSignedIn });
    } catch (err) {
      ctx.log?.warn?.('[sign-in] cloud_login failed:', errorText(err));
      fail(err);
      return false;
    }
    // The sign-in always answers; a refusal comes back as {success: false, error}.
    if (!reply || reply.success !== true) {
      const text = reply?.error || 'no answer';
      ctx.log?.warn?.('[sign-in] refused:', text);
      fail(text);
      if (keepSignedIn && isKeychainRefusal(text)) {
        keychainUnusable(text.replace(/^Credential storage error:\s*/, '').replace(/^Keyring error:\s*/, ''));
        replaceChildren(offer, h('button', {
          type: 'button', class: 'btn btn-primary', dataset: { action: 'sign-in-once' },
          on: { click: () => api.submit() },
        }, t('auth:keychain.signInOnce', { defaultValue: 'Sign in without keeping me signed in' })));
      }
      return false;
    }
    succeed(reply.user);
    return true;
  }

  const api = {
    element: null,
    async submit() {
      if (busy || signedIn) return signedIn;
      busy = true;
      setError('');
      try {
        return await signIn(remember);
      } finally {
        busy = false;
      }
    },
    dispose() {
      alive = false;
      clearTimeout(browserTimer);
      for (const off of offs.splice(0)) { try { off?.(); } catch { /* gone */ } }
    },
  };

  offs.push(ctx.transport.on(AUTH_SUCCESS, (user) => succeed(user && typeof user === 'object' ? user : null)));
  offs.push(ctx.transport.on(AUTH_ERROR, (reason) => {
    stopWaiting();
    fail(reason, (sentence) => t('auth:signIn.failed', { error: sentence, defaultValue: 'Sign-in failed: {{error}}' }));
  }));

  const provider = (name, label) => h('button', {
    type: 'button', class: 'btn kv-provider', dataset: { provider: name },
    on: { click: async (e) => {
      const btn = e.currentTarget;
      btn.disabled = true;
      setError('');
      try {
        const cfg = await ctx.transport.invoke('cloud_get_api_config', {});
        await ctx.transport.invoke('start_google_oauth', { authorizeUrl: authorizeUrl(cfg?.baseUrl, name) });
        waitForBrowser();
      } catch (err) {
        ctx.log?.warn?.(`[sign-in] ${name} sign-in failed:`, errorText(err));
        fail(err);
      } finally {
        btn.disabled = false;
      }
    } },
  }, label);

  const submitBtn = submitLabel ? h('button', {
    type: 'submit', class: 'btn btn-primary', dataset: { action: 'sign-in' },
  }, submitLabel) : null;

  const form = h('form', { class: 'kv-ob-form kv-signin-form', attrs: { novalidate: true }, on: { submit: async (e) => {
    e.preventDefault();
    if (!submitBtn) return;
    submitBtn.disabled = true;
    submitBtn.classList.add('kv-busy');
    try { await api.submit(); } finally { submitBtn.disabled = false; submitBtn.classList.remove('kv-busy'); }
  } } },
  field(t('auth:email', { defaultValue: 'E-mail' }), email, emailId),
  field(t('auth:password', { defaultValue: 'Password' }), password, passId),
  h('label', { class: 'kv-ob-inline-field', attrs: { for: rememberId } }, keep, h('span', null, t('auth:remember', { defaultValue: 'Keep me signed in' }))),
  keepNote,
  submitBtn ? h('div', { class: 'kv-actions' }, submitBtn) : null,
  offer);

  // A method the account service does not offer is disabled with its reason
  // before anything is clicked (core/availability.js).
  const providers = [
    ['google', 'googleSignIn', provider('google', t('auth:withGoogle', { defaultValue: 'Continue with Google' }))],
    ['steam', 'steamSignIn', provider('steam', t('auth:withSteam', { defaultValue: 'Continue with Steam' }))],
  ];
  const providerNote = h('div', { class: 'kv-row-hint kv-provider-note', attrs: { 'aria-live': 'polite' } });
  const paintProviders = () => {
    const reasons = [];
    for (const [, feature, btn] of providers) {
      const f = featureState(ctx, feature);
      if (f.available) continue;
      markUnavailable(btn, f.reason);
      reasons.push(f.reason);
    }
    providerNote.textContent = reasons.join(' ');
    providerNote.hidden = reasons.length === 0;
  };
  if (ctx.availability?.subscribe) offs.push(ctx.availability.subscribe(paintProviders));

  api.element = h('div', { class: 'kv-signin' },
    form,
    h('div', { class: 'kv-ob-divider' }, h('span', null, t('auth:or', { defaultValue: 'or' }))),
    h('div', { class: 'kv-ob-providers' }, providers.map(([, , btn]) => btn)),
    providerNote,
    waiting);
  paintProviders();
  root.appendChild(api.element);
  askKeychain();
  return api;
}
