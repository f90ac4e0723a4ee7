// The main window's controller: running state, readiness, languages and the
// notices shown where the user acted. The translation page, the tray and the
// hotkeys all go through it so that they behave the same way.

import { createStore } from '../../lib/store.js';
import { errorText as commandErrorText } from '../../core/transport.js';
import {
  ASR_CLOUD_AUDIO_OFFER,
  AUDIO_STREAM_RESTORED,
  AUDIO_STREAM_UNAVAILABLE,
  MT_SERVICE_HEALTH,
  PIPELINE_INIT_ERROR,
  PIPELINE_INIT_STATUS,
  PIPELINE_START_ERROR,
  SYSTEM_NOTIFICATION,
  TRANSLATION_RESULT,
  TRANSLATION_STOPPED,
} from '../../core/events.js';
import { describeError, errorDetails, errorNoticeText, errorSentence, readsAsSentence } from '../../core/errors.js';
import { languageName } from '../../core/languages.js';
import { RESOURCE_EVENTS, applyResourceEvent } from '../../core/resources.js';
import { lanesAsKnown } from './readiness.js';
import { serviceWord } from '../../core/translation_pairs.js';

// The start-up step of the engine that downloads a missing recognition model.
export const DOWNLOAD_COMPONENT = 'asr-download';
// The resource ids of recognition models.
export const RECOGNIZER_PREFIX = 'asr/';

// The start-up steps whose words stay in the status line while they hold: the start's check of
// the cloud service, and how the session translates.
export const CLOUD_COMPONENT = 'cloud';
export const TRANSLATION_COMPONENT = 'mt';

// The reason of "audio-stream-unavailable" for a lane whose voice-activity detector could not be
// opened: its audio comes in, and it hears nothing.
export const CANNOT_HEAR = 'cannot_hear';

// The reason of "audio-stream-unavailable" for a lane whose capture lost the sound server (or
// never reached it): nothing of it is recorded until the server is back.
export const NO_SOUND_SERVER = 'no_sound_server';
// How often a start's card that the sound server's absence left asks whether it is back.
const SOUND_SERVER_LOOK_MS = 2000;

// The reason of a start the application refused because nobody is signed in.
export const SIGN_IN_FAILURE = 'sign_in';

// The engine's notice that names the recognition models a failed start lacked.
export const MISSING_MODEL_NOTICE = 'asr-model-missing';
// The version of the cloud-recognition question's wording that an answer on this page agrees to.
export const CLOUD_AUDIO_COPY_VERSION = 3;
// How soon the page asks the engine again while it answers that it is loading.
const READINESS_RETRY_MS = 1000;

// Text of a rejected command (the bridge rejects with the error text); no
// error gives no text.
export function errorText(err) {
  return err == null ? '' : commandErrorText(err);
}

// The phase of a "session-state-changed" snapshot: "idle", "preparing" or "running".
export function sessionPhase(snapshot) {
  const phase = snapshot && typeof snapshot === 'object' ? snapshot.phase : null;
  if (phase === 'running' || phase === 'preparing') return phase;
  return 'idle';
}

// The models a failed start lacked, from the engine's "asr-model-missing" notice:
// [{ language, model, name, folder, shownFolder, available, removed }] (model, name and the folders
// null when no model exists).
export function missingModels(notice) {
  return modelRows(notice && notice.detailParams && notice.detailParams.models);
}

// Rows of missing models as the engine lists them (its notice, its readiness answer).
export function modelRows(rows) {
  if (!Array.isArray(rows)) return [];
  const text = (v) => (typeof v === 'string' && v !== '' ? v : null);
  return rows
    .filter((r) => r && typeof r === 'object' && text(r.language))
    .map((r) => ({
      language: r.language,
      model: text(r.model),
      name: text(r.name),
      folder: text(r.folder),
      // The folder as the player reads it (the home folder written "~"): the one shown.
      shownFolder: text(r.shownFolder),
      // Whether the model can be got (the models panel offers it); false when none exists for the language.
      available: r.available === false ? false : !!text(r.model),
      // Whether its files were removed from the data folder while Kavrel ran.
      removed: r.removed === true,
      // Whether it is on its way (a download queued or running), and how far (0..1, null when unknown).
      downloading: r.downloading === true,
      progress: typeof r.progress === 'number' && Number.isFinite(r.progress) ? r.progress : null,
    }));
}

// The two lanes as the engine's readiness answer describes them: { mic, desktop }, each
// { language, model (on disk), recognizer (loaded, null when unknown), hears (its voice-activity
// detector opened, null when unknown) }, or null without them.
export function laneRows(lanes) {
  if (!lanes || typeof lanes !== 'object') return null;
  const out = {};
  for (const name of ['mic', 'desktop']) {
    const l = lanes[name];
    if (!l || typeof l !== 'object' || typeof l.language !== 'string') return null;
    out[name] = {
      language: l.language,
      model: l.model !== false,
      recognizer: typeof l.recognizer === 'boolean' ? l.recognizer : null,
      // Whether its voice-activity detector opened (false: it cannot hear); null when unknown.
      hears: typeof l.hears === 'boolean' ? l.hears : null,
    };
  }
  return out;
}

// The lanes ('mic', 'desktop') that cannot be recognised: their language's model is missing, and
// no recognizer for it is loaded (a lane keeps hearing through the one it loaded after its files
// went with the data folder).
export function lanesLacking(lanes) {
  if (!lanes) return [];
  return ['mic', 'desktop'].filter((name) => lanes[name] && lanes[name].model === false && lanes[name].recognizer !== true);
}

// The lanes ('mic', 'desktop') of the running session that hear nothing: the engine said it
// cannot listen to them ("audio-stream-unavailable": no voice detector for it, or a capture that
// records nothing) and has not said since that they hear again, or its readiness answer says a
// lane cannot hear.
export function lanesDeaf(s) {
  if (!s.running) return [];
  return ['mic', 'desktop'].filter((name) => !!(s.deaf && s.deaf[name]) || (s.lanes && s.lanes[name] && s.lanes[name].hears === false));
}

// The session's phase as the page's status shows it: 'idle', 'starting', 'running', 'stopping',
// 'unheard' for a running session neither of whose lanes has a speech model (nothing it hears is
// translated), or 'deaf' for one with a lane whose audio comes in unheard (no voice detector) or
// with no lane recording at all (lanesDeaf, each named on its tile). A session that records one
// lane and not the other (no microphone to open) translates that lane: 'running', with the other
// lane's tile and the status line saying it is not heard.
export function shownPhase(s) {
  if (s.busy) return s.busy;
  if (s.running) {
    const lacking = lanesLacking(s.lanes);
    if (lacking.length === 2) return 'unheard';
    const deaf = lanesDeaf(s);
    const unheard = deaf.some((lane) => !(s.deaf && s.deaf[lane]) || s.deaf[lane] === CANNOT_HEAR);
    return unheard || deaf.length === 2 ? 'deaf' : 'running';
  }
  return s.phase === 'preparing' ? 'starting' : 'idle';
}

// The sentences that explain a failed start: { summary, detail }. `failure` is
// { text, models } (the engine's error text and the missing models).
// With `idle`, the words fit a page that has not tried to start yet.
export function startFailureText(failure, t, locale, { idle = false } = {}) {
  if (failure && failure.reason === SIGN_IN_FAILURE) {
    return { summary: t('translation:startFailed.signIn'), detail: t('translation:startFailed.signInHow') };
  }
  const models = (failure && failure.models) || [];
  const names = (list) => list.map((m) => languageName(m.language, locale)).join(', ');
  const installable = models.filter((m) => m.model && m.available !== false);
  const none = models.filter((m) => !m.model || m.available === false);
  if (installable.length > 0 && installable.every((m) => m.removed)) {
    return {
      summary: t('translation:startFailed.removedModel', { languages: names(installable), count: installable.length }),
      detail: t(idle ? 'translation:notReady.getRemovedModel' : 'translation:startFailed.getRemovedModel'),
    };
  }
  if (installable.length > 0) {
    return {
      summary: t('translation:startFailed.missingModel', { languages: names(installable), count: installable.length }),
      detail: t(idle ? 'translation:notReady.getModel' : 'translation:startFailed.getModel'),
    };
  }
  if (none.length > 0) {
    return {
      summary: t('translation:startFailed.noModelExists', { languages: names(none), count: none.length }),
      detail: t(idle ? 'translation:notReady.chooseOtherLanguage' : 'translation:startFailed.chooseOtherLanguage'),
    };
  }
  // The engine's own words: a cause the page knows is said in the page's sentence (with the
  // engine's text on the details line); else a sentence for people is shown as it is, and a code
  // or a library's message becomes the page's general sentence, with the engine's text below it.
  const text = ((failure && failure.text) || '').trim();
  if (!text) return { summary: t('translation:startFailed.unknown'), detail: '' };
  const known = describeError(text);
  if (known.kind === 'unknown' && readsAsSentence(text)) return { summary: text, detail: '' };
  return { summary: errorSentence(t, known), detail: errorDetails(t, known) };
}

// The first recognition model of the resource states ("rm_get_all_states") in one of `kinds`:
// { resourceId, progress (of a download, else null), live: null }, or null.
export function recognizerOnItsWay(states, kinds) {
  if (!states || typeof states !== 'object') return null;
  const wanted = new Set(kinds);
  for (const [id, st] of Object.entries(states)) {
    if (!id.startsWith(RECOGNIZER_PREFIX) || !st || !wanted.has(st.state)) continue;
    const progress = st.state === 'downloading' && typeof st.progress === 'number' && Number.isFinite(st.progress) ? st.progress : null;
    return { resourceId: id, progress, live: null };
  }
  return null;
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

// The interface language in force (for language names), or undefined.
export function uiLanguageOf(ctx) {
  const i18n = ctx && ctx.i18n;
  return i18n && typeof i18n.language === 'function' ? i18n.language() : undefined;
}

// `account` (account_state.js) and `openAccount` let a refusal that needs a
// sign-in offer one; without them the notice only says what went wrong.
export function createMainController(ctx, { account = null, openAccount = null } = {}) {
  const { transport, settings, shared, log } = ctx;
  const t = (key, vars) => ctx.t(key, vars);
  const uiLanguage = () => uiLanguageOf(ctx);

  const state = createStore({
    running: false,
    // 'starting' from the start command until the engine reports the session running or
    // failed; 'stopping' while the stop command is on its way.
    busy: null,
    // The start command was accepted: the engine prepares the session (a click cancels it).
    accepted: false,
    phase: 'idle', // the application's session phase: 'idle' | 'preparing' | 'running'
    loading: false, // the engine reported it is loading models for this start
    // A model this start downloads first: { resourceId, progress } (progress 0..1 or null), or null.
    download: null,
    // A recognition model on its way while no start waits for it (the languages' own model, which a
    // lane takes up once it is there; one the start queued while another model serves the lane):
    // { resourceId, progress }, or null.
    fetching: null,
    // The engine can recognise at once (a recognizer is loaded), as "get_session_readiness" answers.
    pipelineReady: false,
    // The recognition models the languages lack while the engine cannot recognise:
    // [{ language, model, name, folder }] (model, name and folder null when no model exists).
    missing: [],
    // Each lane's language, whether its model is on disk and whether its recognizer is loaded
    // (laneRows), or null while the engine has not said.
    lanes: null,
    // Why each lane cannot hear during this session, as the engine's "audio-stream-unavailable"
    // said ("cannot_hear": no voice detector for it; "no_sound_server", "no_microphone",
    // "access_denied", "error": its capture records nothing), or null: { mic, desktop } (lanesDeaf).
    deaf: { mic: null, desktop: null },
    overlayVisible: false,
    // Why the last start did not reach a running session: { reason, text, models }.
    failure: null,
    // The words of the start-up step that says how this session translates when that is not the
    // cloud service as usual (the service did not answer the start's check, no translator): the
    // engine's own row, e.g. "Cloud unavailable: translating on this computer"; null otherwise.
    startNote: null,
    // The engine knows the cloud service not to answer: a line it was sent waited a line's time
    // for it in vain, and it has not answered since ("mt-service-health").
    serviceNotAnswering: false,
    // The engine's question whether speech may be recognised by the cloud service while this
    // computer is short of power: { reason, beforeStart } until the player answers it. A start
    // that asked waits for the answer.
    offer: null,
  });
  const patch = (p) => state.update((s) => ({ ...s, ...p }));

  // The start waiting for the engine's outcome: { since, text, models, cancelled, resolve }.
  let attempt = null;
  let lastSeq = -1;
  // Models named by an "asr-model-missing" notice that came before its start error.
  let pendingModels = null;
  // The start's check found the cloud service not answering: how the session translates then is
  // kept in the status line (startNote) while the session runs, until the service translates a line.
  let cloudUnanswered = false;

  // The notices shown that offer the way to the sign-in: they go once the player is signed in.
  const signInNotices = new Set();
  // The pages on screen that show a failed start as a card (the translation page), with the way to
  // what is missing (the sign-in, the models): the card is then the failure's one message, not a
  // notice too. With none on screen (a start from the tray or a hotkey while another page is up),
  // the notice says it.
  let failureCards = 0;

  function notice(type, message, detail, ms, action) {
    const n = makeNotice(type, message, detail, ms);
    if (action) n.action = action;
    if (typeof ctx.notify === 'function') {
      const id = ctx.notify(n);
      if (typeof id === 'string') n.id = id;
    }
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
    const n = notice('error', message, detail, undefined, action);
    if (action) signInNotices.add(n.id);
    return n;
  }

  function settle(ok) {
    const a = attempt;
    attempt = null;
    const offer = state.get().offer;
    // A question asked for this start stays while the session runs (the answer moves recognition
    // then); it is over with a start that failed or was stopped.
    patch({ busy: null, accepted: false, loading: false, download: null, offer: offer && offer.beforeStart && !ok ? null : offer });
    if (a) a.resolve(ok);
    refreshReadiness();
  }

  // What the engine can do now: recognise at once, load models (a start or the launch's preload
  // holds the pipeline), or nothing yet, with the models the languages lack. Asked again whenever
  // something may have changed it; only the answer to the latest question is applied.
  // A "loading" answer says a start or the preload holds the pipeline; its end may come with no
  // event after it (a start finishing its own work past "running"), so the page asks again until the
  // engine is done.
  let readinessAsked = 0;
  let readinessAgain = null;
  let disposed = false;
  function refreshReadiness() {
    const asked = ++readinessAsked;
    clearTimeout(readinessAgain);
    readinessAgain = null;
    transport.invoke('get_session_readiness').then(
      (r) => {
        if (disposed || asked !== readinessAsked || !r || typeof r !== 'object' || typeof r.ready !== 'boolean') return;
        // A running session's lanes keep what an answer given while the pipeline was held could not say.
        const lanes = laneRows(r.lanes);
        const p = { pipelineReady: r.ready, missing: modelRows(r.missing), lanes: state.get().running ? lanesAsKnown(lanes, state.get().lanes) : lanes };
        // A lane the engine says hears again was told so by its event, or the event was missed.
        const deaf = state.get().deaf;
        const heard = (name) => deaf[name] === CANNOT_HEAR && p.lanes && p.lanes[name].hears === true;
        if (heard('mic') || heard('desktop')) p.deaf = { mic: heard('mic') ? null : deaf.mic, desktop: heard('desktop') ? null : deaf.desktop };
        if (!attempt) {
          p.loading = r.loading === true;
          // A missing model on its way outside a start (the launch's sync queued it, or it is
          // fetched again after its files went) shows its download as a start's does.
          const coming = p.missing.find((m) => m.downloading && m.model);
          const d = state.get().download;
          if (!coming && d) p.download = null;
          // Its figures so far come from the resource states (it may have moved before this answer).
          if (coming && !d) p.download = { resourceId: null, progress: coming.progress, live: null };
          // A start refused for want of models: its card goes once none of them is missing (the
          // models panel installed them, or their download landed), not at the next start.
          const f = state.get().failure;
          if (f && Array.isArray(f.models) && f.models.length > 0 &&
              !f.models.some((m) => p.missing.some((x) => x.language === m.language))) {
            p.failure = null;
          }
        }
        patch(p);
        if (p.download && !p.download.resourceId) seedDownload();
        if (r.loading === true) readinessAgain = setTimeout(refreshReadiness, READINESS_RETRY_MS);
      },
      (err) => log.warn('[main] get_session_readiness failed:', errorText(err)),
    );
  }

  // The start failed in the engine: say why where the user acted, and keep the reason shown.
  function startFailed(reason, text) {
    const models = (attempt && attempt.models) || pendingModels || [];
    pendingModels = null;
    const failure = { reason: reason || 'start_error', text: text || '', models };
    log.warn('[main] translation did not start:', failure.reason, failure.text);
    patch({ running: false, failure });
    if (failureCards === 0) {
      const words = startFailureText(failure, t, uiLanguage());
      notice('error', t('translation:startFailed.title'), words.summary, undefined);
    }
    settle(false);
  }

  // The conversation-mode switch as the page shows it (on unless switched off) is what the
  // application keeps and hands the engine at every start: the application reads its own copy
  // from config.json, whose default (off) is not the page's, so the page tells it once here,
  // before any start. A refusal is logged; the switch in the settings tries again.
  const conversationSynced = (async () => {
    const enabled = ((settings.get() || {}).languages || {}).conversationMode !== false;
    try {
      await transport.invoke('set_conversation_mode', { enabled });
    } catch (err) {
      log.warn('[main] set_conversation_mode failed:', errorText(err));
    }
  })();

  // The same for the languages: the application starts each launch with the languages of
  // config.json, which no language change writes, so after a restart the page would show the
  // player's choice while the engine translated with the file's. The page hands it the
  // languages as its store keeps them once here, before any start; a refusal is logged.
  // After the switch: each of the two hands the engine the application's whole settings, and one
  // taken before the switch was kept would turn conversation mode off again.
  const languagesSynced = (async () => {
    await conversationSynced;
    const l = (settings.get() || {}).languages || {};
    const shown = languages();
    const args = { native: l.native || shown.own, micLang: l.micLanguage || shown.own, desktopLang: l.desktopLanguage || shown.partner };
    try {
      await transport.invoke('set_languages', args);
    } catch (err) {
      log.warn('[main] set_languages failed:', errorText(err));
    }
    refreshReadiness();
  })();

  // The engine's resource manager, through which a start fetches a recognition model that is
  // missing: started here, once per window (asking again is harmless). A refusal is logged; the
  // start then reports what it lacks. Resolves to whether it started.
  const resourcesStarted = (async () => {
    try {
      await transport.invoke('rm_initialize');
      return true;
    } catch (err) {
      log.warn('[main] rm_initialize failed:', errorText(err));
      return false;
    }
  })();

  // Resolves true once the engine runs the session, false when the start failed or was
  // cancelled. The start command only hands the start to the engine; its outcome comes as
  // events (the session state, the start errors).
  async function start() {
    const s = state.get();
    if (s.busy || s.running) return s.running;
    pendingModels = null;
    cloudUnanswered = false;
    patch({ busy: 'starting', accepted: false, loading: false, failure: null, startNote: null, deaf: { mic: null, desktop: null } });
    const outcome = new Promise((resolve) => {
      attempt = { since: lastSeq, text: '', models: null, cancelled: false, resolve };
    });
    // A language change still on its way goes first: the start hands the engine the languages the
    // application holds, and would otherwise take back the ones the player just left.
    await Promise.all([conversationSynced, languagesSynced, languagesQueue, resourcesStarted]);
    try {
      await transport.invoke('start_translation');
    } catch (err) {
      attempt = null;
      // Refused for want of a sign-in: the page says so where the player acted, with the way to
      // the sign-in, until the player signs in or starts again.
      const signIn = describeError(err).signIn ? { failure: { reason: SIGN_IN_FAILURE, text: errorText(err), models: [] } } : {};
      patch({ busy: null, accepted: false, ...signIn });
      if (signIn.failure && failureCards > 0) log.warn('[main] start_translation refused:', errorText(err));
      else failed('start_translation', err);
      return false;
    }
    if (attempt) patch({ accepted: true });
    return outcome;
  }

  // Gives up a start that the engine is still preparing.
  async function cancelStart() {
    if (!attempt || !state.get().accepted) return false;
    attempt.cancelled = true;
    try {
      await transport.invoke('stop_translation');
    } catch (err) {
      failed('stop_translation', err);
      return false;
    }
    settle(false);
    return true;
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

  // The own language is what the other players are translated into, the partner language that of
  // the desktop audio; the language the player speaks into the microphone is a choice of its own
  // (onboarding, the Languages settings) that these changes leave as it is.
  // Changes apply one after the other: each starts from what the one before
  // it saved, so two quick changes (own, then partner) both stay.
  let languagesQueue = Promise.resolve();
  function setLanguages(change) {
    const next = languagesQueue.then(() => applyLanguages(change));
    languagesQueue = next.then(() => {}, () => {});
    return next;
  }

  async function applyLanguages({ own, partner }) {
    const cur = languages();
    const next = { own: own || cur.own, partner: partner || cur.partner };
    const mic = ((settings.get() || {}).languages || {}).micLanguage || cur.own;
    try {
      await transport.invoke('set_languages', { native: next.own, micLang: mic, desktopLang: next.partner });
    } catch (err) {
      failed('set_languages', err);
      return false;
    }
    settings.update((s) => ({
      ...s,
      languages: { ...s.languages, native: next.own, micLanguage: mic, desktopLanguage: next.partner },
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

  // The languages changed, here, in the settings or from the tray: a failed start's card spoke of
  // the languages before and goes, and the engine says what the new languages' lanes can hear.
  const languagesKey = () => {
    const l = (settings.get() || {}).languages || {};
    return JSON.stringify([l.native, l.micLanguage, l.desktopLanguage]);
  };
  let appliedLanguages = languagesKey();
  offs.push(settings.subscribe(() => {
    const key = languagesKey();
    if (key === appliedLanguages) return;
    appliedLanguages = key;
    if (state.get().failure && !attempt) patch({ failure: null });
    refreshReadiness();
    // A language's model may be queued by the change: its download is heard of by its events,
    // and one already on its way is asked for.
    seedFetching();
  }));

  // The application's session state is the truth about the session: the phase shown, and the
  // outcome of a start that waits for it.
  if (shared.session) {
    const apply = (snap) => {
      if (!snap || typeof snap !== 'object') return;
      const seq = Number.isFinite(snap.seq) ? snap.seq : null;
      if (seq !== null) {
        if (seq <= lastSeq) return; // an older state than one already applied
        lastSeq = seq;
      }
      const phase = sessionPhase(snap);
      patch({ phase });
      // A lane's hearing is told anew by each session (a start's capture, its detectors; the
      // readiness answer of a running session): what a session said of it ends with the session.
      // (A start's capture reports a lane it cannot open while the session is still preparing.)
      if (phase === 'idle' && (state.get().deaf.mic || state.get().deaf.desktop)) patch({ deaf: { mic: null, desktop: null } });
      if (phase === 'running') {
        patch({ running: true, failure: null });
        if (attempt) settle(true);
        else refreshReadiness();
        return;
      }
      if (phase !== 'idle') return;
      // Stopped, the words of how the session translated are over with it.
      cloudUnanswered = false;
      patch({ running: false, startNote: null });
      const fresh = attempt && (seq === null || seq > attempt.since);
      if (!fresh) return;
      const reason = typeof snap.reason === 'string' ? snap.reason : '';
      // "stopped": the user (or another window) stopped it; anything else is a failed start.
      if (attempt.cancelled || reason === 'stopped' || reason === '') settle(false);
      else startFailed(reason, attempt.text);
    };
    apply(shared.session.get());
    offs.push(shared.session.subscribe(apply));
  }

  // A start refused for want of a sign-in has nothing more to say once the player is signed in,
  // wherever they signed in (the Account page, from the card's button): its card goes then, and
  // so do the notices that offered the way to the sign-in.
  // (A sign-in, not a status that already said signed in: a refusal may come before the account
  // learns that its sign-in expired.)
  if (account && account.store && typeof account.store.subscribe === 'function') {
    let status = account.store.get().status;
    offs.push(account.store.subscribe(() => {
      const now = account.store.get().status;
      if (now === status) return;
      status = now;
      if (now !== 'signedIn') return;
      if (state.get().failure?.reason === SIGN_IN_FAILURE) patch({ failure: null });
      for (const id of signInNotices) ctx.notifications?.dismiss?.(id);
      signInNotices.clear();
    }));
  }

  // A start refused because the sound server could not be reached: its card goes once the sound
  // server answers again (asked every few seconds while the card stands), not at the next start.
  let soundServerLook = null;
  const soundServerGone = () => {
    const f = state.get().failure;
    return !!f && describeError(f.text).kind === 'soundServer';
  };
  const followSoundServer = () => {
    if (!soundServerGone()) {
      if (soundServerLook !== null) clearInterval(soundServerLook);
      soundServerLook = null;
      return;
    }
    if (soundServerLook !== null) return;
    soundServerLook = setInterval(() => {
      transport.invoke('get_audio_devices').then(() => {
        if (soundServerGone() && !attempt) patch({ failure: null });
      }, () => {});
    }, SOUND_SERVER_LOOK_MS);
  };
  offs.push(state.subscribe(followSoundServer));
  offs.push(() => { if (soundServerLook !== null) clearInterval(soundServerLook); });

  // A line the cloud service translated: the start's words of a service not answering are over.
  offs.push(
    transport.on(TRANSLATION_RESULT, (payload) => {
      const m = payload && payload.message;
      if (!state.get().startNote || !m || !m.isFinal || serviceWord(m) !== 'answering') return;
      cloudUnanswered = false;
      patch({ startNote: null });
    }),
    // The engine says that the service answers again: its words of a service not answering, too.
    transport.on(MT_SERVICE_HEALTH, (payload) => {
      if (typeof payload?.answering === 'boolean' && state.get().serviceNotAnswering !== !payload.answering) {
        patch({ serviceNotAnswering: !payload.answering });
      }
      if (payload?.answering !== true || !cloudUnanswered || !state.get().startNote) return;
      cloudUnanswered = false;
      patch({ startNote: null });
    }),
  );

  // The start's own errors: their text says why (the idle state that follows confirms it).
  const onStartError = (payload) => {
    const text = typeof payload === 'string' ? payload : errorText(payload);
    if (attempt) startFailed('start_error', text);
    else patch({ running: false, failure: { reason: 'start_error', text, models: pendingModels || [] } });
  };
  // A lane that cannot hear says so on its tile and in the session's status, until the engine says
  // it hears again.
  const laneHears = (hears) => (p) => {
    const lane = p && typeof p === 'object' ? p.stream : null;
    if (lane !== 'mic' && lane !== 'desktop') return;
    // Why it cannot hear: no voice detector for it, or its capture records nothing (the sound
    // server gone, no microphone, access refused: the engine's reason word).
    const deaf = state.get().deaf;
    const why = hears ? null : typeof p.reason === 'string' && p.reason !== '' ? p.reason : 'error';
    if (deaf[lane] !== why) patch({ deaf: { ...deaf, [lane]: why } });
    // What the engine's readiness answer says of the lane's hearing follows.
    if (state.get().running) refreshReadiness();
  };
  offs.push(transport.on(AUDIO_STREAM_UNAVAILABLE, laneHears(false)));
  offs.push(transport.on(AUDIO_STREAM_RESTORED, laneHears(true)));
  offs.push(transport.on(PIPELINE_START_ERROR, onStartError));
  offs.push(transport.on(PIPELINE_INIT_ERROR, onStartError));
  offs.push(
    transport.on(TRANSLATION_STOPPED, () => {
      if (attempt && state.get().accepted) settle(false);
    }),
  );
  // What a start lacked; this page shows it in its own words (app.js leaves it to us).
  if (ctx.claimedNotices) ctx.claimedNotices.add(MISSING_MODEL_NOTICE);
  offs.push(
    transport.on(SYSTEM_NOTIFICATION, (n) => {
      if (!n || n.id !== MISSING_MODEL_NOTICE) return;
      const models = missingModels(n);
      if (attempt) attempt.models = models;
      else pendingModels = models;
      const f = state.get().failure;
      if (f) {
        patch({ failure: { ...f, models } });
        pendingModels = null;
      }
    }),
  );

  // The cloud-recognition question: shown until answered. Its answer goes to the application, which
  // keeps the choice and moves a running session's recognition with it; "later" keeps nothing.
  offs.push(
    transport.on(ASR_CLOUD_AUDIO_OFFER, (p) => {
      const reason = p && typeof p.reason === 'string' ? p.reason : '';
      patch({ offer: { reason, beforeStart: !!(p && p.beforeStart === true) } });
      transport.invoke('privacy_update_preferences', { cloudAudioOffered: true }).catch((err) =>
        log.warn('[main] privacy_update_preferences failed:', errorText(err)));
    }),
  );
  async function answerOffer(choice) {
    if (!state.get().offer) return false;
    patch({ offer: null });
    const args = choice === 'cloud' || choice === 'local'
      ? { choice, copyVersion: CLOUD_AUDIO_COPY_VERSION }
      : { choice: null };
    try {
      await transport.invoke('privacy_set_cloud_audio', args);
      return true;
    } catch (err) {
      failed('privacy_set_cloud_audio', err);
      return false;
    }
  }

  // Readiness: the answer to "is_pipeline_ready" and the start-up progress events.
  const rowWords = (p) => (typeof p.message === 'string' && p.message.trim() !== '' ? p.message : null);
  offs.push(
    transport.on(PIPELINE_INIT_STATUS, (p) => {
      if (!p || typeof p !== 'object') return;
      // (The launch's preload also reports its steps: only a start's or a session's count here.)
      const starting = attempt !== null || state.get().running || state.get().phase !== 'idle';
      if (starting && p.component === CLOUD_COMPONENT) {
        cloudUnanswered = p.status === 'unavailable';
        patch({ startNote: cloudUnanswered ? rowWords(p) : null });
      } else if (starting && p.component === TRANSLATION_COMPONENT && (p.status === 'ready' || p.status === 'warning')) {
        patch({ startNote: p.status === 'warning' || cloudUnanswered ? rowWords(p) : null });
      }
      if (p.component === DOWNLOAD_COMPONENT) {
        if (p.status === 'downloading') {
          patch({ download: { resourceId: null, progress: null } });
          seedDownload();
        } else {
          // The start's model is there (or did not come): it is on its way no more.
          const { download: d, fetching: f } = state.get();
          patch({ download: null, ...(d && f && d.resourceId === f.resourceId ? { fetching: null } : {}) });
        }
      }
      if (p.status === 'loading' || p.status === 'downloading') patch({ pipelineReady: false, loading: true });
      // A step ended (ready, or a warning that a model did not load): the engine says where it stands.
      else refreshReadiness();
    }),
  );
  // How far the model that the start waits for has come: the first recognition resource ("asr/...")
  // heard downloading once the start announced its download (other downloads may run meanwhile).
  const onDownload = (name) => (p) => {
    const d = state.get().download;
    if (!d || !p || typeof p.resource_id !== 'string' || !p.resource_id.startsWith(RECOGNIZER_PREFIX)) return;
    if (d.resourceId && d.resourceId !== p.resource_id) return;
    const next = applyResourceEvent({ id: p.resource_id, state: { state: 'downloading' }, live: d.live || null }, name, p);
    if (!next) return;
    const kind = next.state && next.state.state;
    const progress = kind === 'downloading' && next.live ? next.live.progress : kind === 'ready' || kind === 'verifying' ? 1 : d.progress;
    patch({ download: { resourceId: p.resource_id, progress: progress ?? null, live: next.live } });
  };
  // A download already running when the start announced its own (the start-up sync may have
  // queued the model) reports again only when it moves, a held one not for a while: its figures
  // so far come from the resource states.
  function seedDownload() {
    transport.invoke('rm_get_all_states').then(
      (states) => {
        const d = state.get().download;
        if (!d || d.resourceId) return;
        const found = recognizerOnItsWay(states, ['downloading']);
        if (found) patch({ download: found });
      },
      (err) => log.warn('[main] rm_get_all_states failed:', errorText(err)),
    );
  }
  offs.push(transport.on(RESOURCE_EVENTS.downloadProgress, onDownload(RESOURCE_EVENTS.downloadProgress)));
  offs.push(transport.on(RESOURCE_EVENTS.stateChanged, onDownload(RESOURCE_EVENTS.stateChanged)));

  // Every recognition model on its way is shown on the main page, not only the one a start waits
  // for: the first heard of, until it lands or fails; then the next one on its way, if any.
  const FETCHING = new Set(['pending', 'downloading', 'verifying']);
  const onFetch = (name) => (p) => {
    if (!p || typeof p.resource_id !== 'string' || !p.resource_id.startsWith(RECOGNIZER_PREFIX)) return;
    const f = state.get().fetching;
    if (f && f.resourceId !== p.resource_id) return;
    const next = applyResourceEvent({ id: p.resource_id, state: { state: 'downloading' }, live: f ? f.live : null }, name, p);
    if (!next) return;
    const kind = next.state && next.state.state;
    if (!FETCHING.has(kind)) {
      if (f) patch({ fetching: null });
      seedFetching();
      return;
    }
    const progress = kind === 'downloading' && next.live ? next.live.progress : kind === 'verifying' ? 1 : f ? f.progress : null;
    patch({ fetching: { resourceId: p.resource_id, progress: progress ?? null, live: next.live } });
  };
  let fetchAsked = 0;
  async function seedFetching() {
    const asked = ++fetchAsked;
    if (!(await resourcesStarted)) return;
    transport.invoke('rm_get_all_states').then(
      (states) => {
        if (disposed || asked !== fetchAsked || state.get().fetching) return;
        const found = recognizerOnItsWay(states, FETCHING);
        if (found) patch({ fetching: found });
      },
      (err) => log.warn('[main] rm_get_all_states failed:', errorText(err)),
    );
  }
  offs.push(transport.on(RESOURCE_EVENTS.downloadProgress, onFetch(RESOURCE_EVENTS.downloadProgress)));
  offs.push(transport.on(RESOURCE_EVENTS.stateChanged, onFetch(RESOURCE_EVENTS.stateChanged)));
  // What a language change queued is asked for once the engine took it.
  languagesSynced.then(() => seedFetching());
  // A recognition model installed or removed outside a start (the models panel) changes what is missing.
  offs.push(
    transport.on(RESOURCE_EVENTS.stateChanged, (p) => {
      if (!attempt && p && typeof p.resource_id === 'string' && p.resource_id.startsWith(RECOGNIZER_PREFIX)) refreshReadiness();
    }),
  );
  refreshReadiness();

  return {
    state,
    patch,
    start,
    cancelStart,
    stop,
    dismissFailure: () => patch({ failure: null }),
    // A page that shows a failed start's card is on screen until the returned function is called.
    showsFailureCard() {
      failureCards += 1;
      let shown = true;
      return () => { if (shown) { shown = false; failureCards -= 1; } };
    },
    answerOffer,
    toggle: () => (state.get().running ? stop() : start()),
    languages,
    setLanguages,
    setMute,
    mute,
    notice,
    failed,
    dispose() {
      disposed = true;
      clearTimeout(readinessAgain);
      if (ctx.claimedNotices) ctx.claimedNotices.delete(MISSING_MODEL_NOTICE);
      if (attempt) settle(false);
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
