// Account: the signed-in identities, Google and Steam linking, session refresh
// and sign-out.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, button, busy, run, asyncBlock, badge, notifyInfo } from './kit.js';
import { GOOGLE_LINK_TICKET, STEAM_LINK_TICKET } from '../../../core/events.js';

export const CALLBACK = 'kavrel%3A%2F%2Fauth%2Fcallback';

// The authorize URL of a Google or Steam sign-in or link flow.
export function authorizeUrl(baseUrl, provider, link = false) {
  const base = String(baseUrl || '').replace(/\/+$/, '');
  return `${base}/api/v1/auth/${provider}/authorize?${link ? 'link=true&' : ''}final_redirect=${CALLBACK}`;
}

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

function describeValue(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

export function mountAccountPanel(root, ctx) {
  const t = ctx.t;
  const offs = [];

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
          badge(String(i.provider || i.type || '?'), 'accent'),
          h('span', null, describeValue(i.email || i.displayName || i.name || i.id))))),
      h('div', { class: 'kv-actions' }, linkGoogle));
  });

  const steam = asyncBlock(ctx, 'steam_auth_status', {}, (value) => {
    const linked = !!(value && (value.linked || value.isLinked || value.steamId));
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
  });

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
    if (r.ok) { notifyInfo(ctx, t('settings:account.refreshed', { defaultValue: 'Session refreshed.' })); identities.refresh(); }
  }));
  const logoutBtn = button(t('settings:account.signOut', { defaultValue: 'Sign out' }), () => busy(logoutBtn, async () => {
    const r = await run(ctx, 'cloud_logout', {});
    if (r.ok) { notifyInfo(ctx, t('settings:account.signedOut', { defaultValue: 'Signed out.' })); identities.refresh(); steam.refresh(); }
  }), { danger: true });

  root.appendChild(panel(
    t('settings:account.title', { defaultValue: 'Account' }),
    t('settings:account.description', { defaultValue: 'Your Kavrel account and the sign-in methods linked to it.' }),
    section(t('settings:account.identitiesSection', { defaultValue: 'Sign-in methods' }), identities),
    section(t('settings:account.steamSection', { defaultValue: 'Steam' }), steam),
    section(t('settings:account.sessionSection', { defaultValue: 'Session' }),
      h('div', { class: 'kv-actions' }, refreshBtn, logoutBtn))));

  return () => { for (const off of offs) { try { off?.(); } catch { /* already gone */ } } };
}
