// Account: who is signed in, or the sign-in form when nobody is; the signed-in
// identities, Google and Steam linking, session refresh and sign-out.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, button, busy, run, asyncBlock, badge, notifyInfo, inlineError, inlineFailure, loadingLine } from './kit.js';
import { GOOGLE_LINK_TICKET, STEAM_LINK_TICKET } from '../../../core/events.js';
import { authorizeUrl, mountSignInForm } from '../sign_in.js';
import { createAccountState } from '../account_state.js';
import { describeError } from '../../../core/errors.js';

export { authorizeUrl };

// Starts a browser flow; resolves true once the browser was opened.
export async function startBrowserFlow(ctx, provider, link = false) {
  const cfg = await run(ctx, 'cloud_get_api_config', {});
  if (!cfg.ok) return false;
  const url = authorizeUrl(cfg.value && cfg.value.baseUrl, provider, link);
  const res = await run(ctx, 'start_google_oauth', { authorizeUrl: url });
  return res.ok;
}

function identityList(value) {
  if (Array.isArray(value)) return value;
  if (value && Array.isArray(value.identities)) return value.identities;
  return [];
}

// A sign-in method as the player knows it; a method this version has no word for stays as the
// account names it.
const PROVIDER_WORDS = { email: 'E-mail and password', google: 'Google', steam: 'Steam' };
function providerWord(t, provider) {
  const name = String(provider || '').toLowerCase();
  if (!Object.hasOwn(PROVIDER_WORDS, name)) return String(provider || '?');
  return t(`settings:account.providers.${name}`, { defaultValue: PROVIDER_WORDS[name] });
}

function describeValue(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// The signed-in part of the panel: identities, Steam, session refresh.
function signedInSections(ctx, account, offs) {
  const t = ctx.t;
  // A refusal whose cure is a sign-in, and the player is signed out by now (the service ended the
  // session): the panel turns to the sign-in, and no box says the signed-in account failed.
  const signedOutMeanwhile = async (error) => describeError(error).signIn && (await account.refresh()).status !== 'signedIn';
  const identities = asyncBlock(ctx, 'cloud_get_identities', {}, (value) => {
    const list = identityList(value);
    const email = value && !Array.isArray(value) ? (value.email || value.user?.email) : null;
    const hasGoogle = list.some((i) => String(i.provider || i.type || '').toLowerCase() === 'google');
    const linkGoogle = button(hasGoogle
      ? t('settings:account.unlinkGoogle', { defaultValue: 'Unlink Google' })
      : t('settings:account.linkGoogle', { defaultValue: 'Link Google' }), () => busy(linkGoogle, async () => {
      if (hasGoogle) {
        const r = await run(ctx, 'cloud_unlink_google', {});
        if (r.ok) identities.refresh();
      } else if (await startBrowserFlow(ctx, 'google', true)) {
        notifyInfo(ctx, t('auth:continueInBrowser', { defaultValue: 'Continue in your browser.' }));
      }
    }), { small: true });
    return h('div', null,
      email ? row(t('settings:account.email', { defaultValue: 'E-mail' }), h('span', { class: 'kv-mono' }, String(email))) : null,
      list.length === 0
        ? h('div', { class: 'kv-empty' }, t('settings:account.noIdentities', { defaultValue: 'No sign-in methods are linked.' }))
        : h('ul', { class: 'kv-list kv-list-bordered' }, list.map((i) => h('li', { class: 'kv-list-item' },
          badge(providerWord(t, i.provider || i.type), 'accent'),
          h('span', null, describeValue(i.email || i.displayName || i.name || i.id))))),
      h('div', { class: 'kv-actions' }, linkGoogle));
  }, { settles: signedOutMeanwhile });

  // Whether a Steam identity is linked is the account's business: its identities say so.
  const steam = asyncBlock(ctx, 'cloud_get_identities', {}, (value) => {
    const linked = identityList(value).some((i) => String(i.provider || i.type || '').toLowerCase() === 'steam');
    const action = button(linked
      ? t('settings:account.unlinkSteam', { defaultValue: 'Unlink Steam' })
      : t('settings:account.linkSteam', { defaultValue: 'Link Steam' }), () => busy(action, async () => {
      if (linked) {
        const r = await run(ctx, 'steam_unlink_account', {});
        if (r.ok) steam.refresh();
      } else if (await startBrowserFlow(ctx, 'steam', true)) {
        notifyInfo(ctx, t('auth:continueInBrowser', { defaultValue: 'Continue in your browser.' }));
      }
    }), { small: true });
    return row(t('settings:account.steamAccount', { defaultValue: 'Steam account' }), h('div', { class: 'kv-inline' },
      badge(linked ? t('settings:account.linked', { defaultValue: 'Linked' }) : t('settings:account.notLinked', { defaultValue: 'Not linked' }), linked ? 'ok' : 'neutral'),
      action));
  }, { settles: signedOutMeanwhile });

  // Link tickets come back from the browser flow.
  offs.push(ctx.transport.on(GOOGLE_LINK_TICKET, async (p) => {
    const linkTicket = typeof p === 'string' ? p : p?.linkTicket || p?.ticket;
    if (!linkTicket) return;
    const r = await run(ctx, 'cloud_link_google', { linkTicket });
    if (r.ok) identities.refresh();
  }));
  offs.push(ctx.transport.on(STEAM_LINK_TICKET, async (p) => {
    const linkTicket = typeof p === 'string' ? p : p?.linkTicket || p?.ticket;
    if (!linkTicket) return;
    const r = await run(ctx, 'steam_link_account', { linkTicket });
    if (r.ok) steam.refresh();
  }));

  const refreshBtn = button(t('settings:account.refresh', { defaultValue: 'Refresh session' }), () => busy(refreshBtn, async () => {
    const r = await run(ctx, 'cloud_refresh_session', {});
    if (r.ok) { notifyInfo(ctx, t('settings:account.refreshed', { defaultValue: 'Session refreshed.' })); identities.refresh(); account.refresh(); }
  }));

  return [
    section(t('settings:account.identitiesSection', { defaultValue: 'Sign-in methods' }), identities),
    section(t('settings:account.steamSection', { defaultValue: 'Steam' }), steam),
    section(t('settings:account.sessionSection', { defaultValue: 'Session' }), h('div', { class: 'kv-actions' }, refreshBtn)),
  ];
}

export function mountAccountPanel(root, ctx) {
  const t = ctx.t;
  const own = ctx.account ? null : createAccountState(ctx);
  const account = ctx.account || own;
  let partOffs = [];
  let form = null;
  let shown = null;
  let alive = true;

  const body = h('div', { class: 'kv-account-body' }, loadingLine(t));
  const endPart = () => {
    if (form) { form.dispose(); form = null; }
    for (const off of partOffs.splice(0)) { try { off?.(); } catch { /* already gone */ } }
  };

  function signedIn(user) {
    const email = String(user?.email || '');
    const logoutBtn = button(t('settings:account.signOut', { defaultValue: 'Sign out' }), () => busy(logoutBtn, async () => {
      const r = await run(ctx, 'cloud_logout', {});
      if (r.ok) { notifyInfo(ctx, t('settings:account.signedOut', { defaultValue: 'Signed out.' })); account.refresh(); }
    }), { danger: true });
    logoutBtn.dataset.action = 'sign-out';
    return [
      section(t('settings:account.signedInSection', { defaultValue: 'Signed in' }),
        row(t('settings:account.signedInAs', { defaultValue: 'Signed in as' }),
          h('div', { class: 'kv-inline' },
            h('span', { class: 'kv-mono', dataset: { accountEmail: email } }, email || t('settings:account.noEmail', { defaultValue: 'an account without an e-mail address' })),
            user?.isVerified === false
              ? badge(t('settings:account.unverified', { defaultValue: 'Not verified' }), 'warn')
              : badge(t('settings:account.verified', { defaultValue: 'Verified' }), 'ok'))),
        h('div', { class: 'kv-actions' }, logoutBtn)),
      ...signedInSections(ctx, account, partOffs),
    ];
  }

  function signedOut(state) {
    const error = h('div', { class: 'kv-account-error', attrs: { 'aria-live': 'assertive' } });
    const host = h('div', { class: 'kv-account-form' });
    form = mountSignInForm(host, ctx, {
      idPrefix: 'kv-account',
      submitLabel: t('auth:signIn.submit', { defaultValue: 'Sign in' }),
      setError: (text) => replaceChildren(error, text ? inlineError(text) : null),
      setFailure: (err, prefix) => replaceChildren(error, inlineFailure(t, err, prefix)),
      onSignedIn: () => {
        notifyInfo(ctx, t('auth:signIn.done', { defaultValue: 'You are signed in.' }));
        account.refresh();
      },
    });
    return [
      section(t('settings:account.signInSection', { defaultValue: 'Sign in' }),
        h('div', { class: 'kv-account-signin' },
          h('p', { class: 'kv-account-status', dataset: { account: state.ended ? 'ended' : state.status } },
            state.status === 'unknown'
              ? t('settings:account.statusUnknown', { defaultValue: 'Kavrel could not tell whether you are signed in. You can sign in here.' })
              : state.ended
                ? t('settings:account.sessionEndedText', { defaultValue: 'Your Kavrel session has ended: the Kavrel service no longer accepts it. Sign in again to translate.' })
                : t('settings:account.signedOutText', { defaultValue: 'You are not signed in. Sign in to translate what you hear and type.' })),
          host, error)),
    ];
  }

  function render(state) {
    if (!alive) return;
    // The same state again (an answer to a refresh that changed nothing) keeps what was typed.
    const key = `${state.status}:${state.ended ? 'ended' : ''}:${state.user?.userId ?? ''}:${state.user?.email ?? ''}`;
    if (key === shown) return;
    shown = key;
    endPart();
    replaceChildren(body, ...(state.status === 'signedIn' ? signedIn(state.user) : signedOut(state)));
  }

  const offState = account.store.subscribe(render);
  // What is known shows at once; the panel asks again, and until a first answer it shows the loading line.
  if (account.store.get().status !== 'unknown') render(account.store.get());
  account.refresh().then((state) => render(state));

  root.appendChild(panel(
    t('settings:account.title', { defaultValue: 'Account' }),
    t('settings:account.description', { defaultValue: 'Your Kavrel account and the sign-in methods linked to it.' }),
    body));

  return () => {
    alive = false;
    offState();
    endPart();
    if (own) own.dispose();
  };
}
