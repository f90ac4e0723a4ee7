// The main window's controller: running state, readiness, languages and the
// notices shown where the user acted. The translation page, the tray and the
// hotkeys all go through it so that they behave the same way.

import { createStore } from '../../lib/store.js';
import { errorText as commandErrorText } from '../../core/transport.js';
import { PIPELINE_INIT_STATUS } from '../../core/events.js';
import { errorNoticeText } from '../../core/errors.js';

// Text of a rejected command (the bridge rejects with the error text); no
// error gives no text.
export function errorText(err) {
  return err == null ? '' : commandErrorText(err);
}

// The phase of a "session-state-changed" snapshot reduced to what the page shows.
export function sessionPhase(snapshot) {
  const phase = snapshot && typeof snapshot === 'object' ? snapshot.phase : null;
  if (phase === 'running' || phase === 'starting' || phase === 'stopping') return phase;
  return 'idle';
}

let noticeSeq = 0;

// A "system-notification"-shaped object raised by this page.
export function makeNotice(type, message, detail = '', dismissAfterMs = undefined) {
  noticeSeq += 1;
  const n = {
    id: `main-${Date.now()}-${noticeSeq}`,
    timestamp: Date.now(),
    notificationType: type,
    message,
    detail: detail || '',
    autoDismiss: true,
  };
  if (dismissAfterMs !== undefined) n.dismissAfterMs = dismissAfterMs;
  return n;
}

// `account` (account_state.js) and `openAccount` let a refusal that needs a
// sign-in offer one; without them the notice only says what went wrong.
export function createMainController(ctx, { account = null, openAccount = null } = {}) {
  const { transport, settings, shared, log } = ctx;
  const t = (key, vars) => ctx.t(key, vars);

  const state = createStore({
    running: false,
    busy: null, // 'starting' | 'stopping' while a command is on its way
    pipelineReady: false,
    overlayVisible: false,
  });
  const patch = (p) => state.update((s) => ({ ...s, ...p }));

  function notice(type, message, detail, ms, action) {
    const n = makeNotice(type, message, detail, ms);
    if (action) n.action = action;
    if (typeof ctx.notify === 'function') ctx.notify(n);
    return n;
  }

  // The error notice of a command the user started: a sentence for people,
  // the application's text in the log and on the details line; a refusal for
  // want of a sign-in offers one while nobody is signed in.
  function failed(cmd, err) {
    const text = errorText(err);
    log.warn(`[main] ${cmd} failed:`, text);
    const { message, detail } = errorNoticeText(t, err);
    const action = account && typeof openAccount === 'function' && account.needsSignIn(err)
      ? { label: t('translation:status.signIn'), run: () => openAccount() }
      : undefined;
    return notice('error', message, detail, undefined, action);
  }

  async function start() {
    const s = state.get();
    if (s.busy || s.running) return s.running;
    patch({ busy: 'starting' });
    try {
      await transport.invoke('start_translation');
      patch({ running: true, busy: null });
      return true;
    } catch (err) {
      patch({ busy: null });
      failed('start_translation', err);
      return false;
    }
  }

  async function stop() {
    const s = state.get();
    if (s.busy || !s.running) return !s.running;
    patch({ busy: 'stopping' });
    try {
      await transport.invoke('stop_translation');
      patch({ running: false, busy: null });
      return true;
    } catch (err) {
      patch({ busy: null });
      failed('stop_translation', err);
      return false;
    }
  }

  function languages() {
    const l = (settings.get() || {}).languages || {};
    return { own: l.native || l.micLanguage || 'en', partner: l.desktopLanguage || 'en' };
  }

  // Own language drives the microphone, the partner language the desktop audio.
  async function setLanguages({ own, partner }) {
    const cur = languages();
    const next = { own: own || cur.own, partner: partner || cur.partner };
    try {
      await transport.invoke('set_languages', { native: next.own, micLang: next.own, desktopLang: next.partner });
    } catch (err) {
      failed('set_languages', err);
      return false;
    }
    settings.update((s) => ({
      ...s,
      languages: { ...s.languages, native: next.own, micLanguage: next.own, desktopLanguage: next.partner },
    }));
    return true;
  }

  // The shared mirror sends the change and reports a refusal itself.
  function setMute(flags) {
    return shared.setMute(flags);
  }

  function mute() {
    const m = (shared.mute && shared.mute.get()) || {};
    return { micMuted: !!m.micMuted, desktopMuted: !!m.desktopMuted };
  }

  const offs = [];

  // Session state from the application overrides what the commands told us.
  if (shared.session) {
    const apply = (snap) => {
      if (!snap) return;
      const phase = sessionPhase(snap);
      if (phase === 'running') patch({ running: true });
      else if (phase === 'idle') patch({ running: false });
    };
    apply(shared.session.get());
    offs.push(shared.session.subscribe(apply));
  }

  // Readiness: the answer to "is_pipeline_ready" and the start-up progress events.
  offs.push(
    transport.on(PIPELINE_INIT_STATUS, (p) => {
      if (!p || typeof p !== 'object') return;
      if (p.status === 'ready') patch({ pipelineReady: true });
      else if (p.status === 'loading') patch({ pipelineReady: false });
    }),
  );
  transport.invoke('is_pipeline_ready').then(
    (ready) => {
      if (typeof ready === 'boolean') patch({ pipelineReady: ready });
    },
    (err) => log.warn('[main] is_pipeline_ready failed:', errorText(err)),
  );

  return {
    state,
    patch,
    start,
    stop,
    toggle: () => (state.get().running ? stop() : start()),
    languages,
    setLanguages,
    setMute,
    mute,
    notice,
    failed,
    dispose() {
      for (const off of offs.splice(0)) {
        try {
          off();
        } catch {
          /* already gone */
        }
      }
    },
  };
}
