// The translation page: start/stop, languages, mutes, overlay toggle, the
// conversation list and the text box.

import { h, svg } from '../../lib/dom.js';
import { languageName } from '../../core/languages.js';
import { languageOptions, languageSelect } from '../../components/language_picker.js';
import { mountHistory, namesUnsupportedPair, UNSUPPORTED_PAIR_MODE } from './history.js';
import { percent, RESOURCE_EVENTS } from '../../core/resources.js';
import { errorText, lanesDeaf, lanesLacking, NO_SOUND_SERVER, shownPhase, SIGN_IN_FAILURE, startFailureText, uiLanguageOf } from './session.js';
import { FAILED_SENTENCES, NOT_SURE } from '../../core/line_languages.js';
import { readinessOf } from './readiness.js';
import { createPairsNote } from '../../components/pairs_note.js';
import { serviceLinesOf } from '../../core/service_lines.js';

// How long a typed line waits for its translation before it says that it took too long.
export const TYPED_LINE_DEADLINE_MS = 3500;

// The tile's words for why a lane's capture records nothing (the engine's reason word).
const DEAF_WORDS = {
  cannot_hear: 'cannotHear',
  no_sound_server: 'noSoundServer',
  no_microphone: 'noMicrophone',
  access_denied: 'noAccess',
  self_loop: 'ownMicrophone',
};

function icon(name) {
  const paths = {
    mic: 'M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5 11a7 7 0 0 0 14 0M12 18v3',
    micOff: 'M3 3l18 18M9 9v3a3 3 0 0 0 5.1 2.1M15 9.3V6a3 3 0 0 0-5.9-.8M5 11a7 7 0 0 0 11.5 5.4M19 11a7 7 0 0 1-.6 2.8M12 18v3',
    speaker: 'M4 9h4l5-4v14l-5-4H4zM16.5 8.5a5 5 0 0 1 0 7M19 6a8.5 8.5 0 0 1 0 12',
    speakerOff: 'M4 9h4l5-4v14l-5-4H4zM17 9l5 6M22 9l-5 6',
    overlay: 'M3 5h18v12H3zM7 21h10M7 13h10M7 10h6',
    swap: 'M7 7h13l-3-3M17 17H4l3 3',
    play: 'M7 4l13 8-13 8z',
    stop: 'M6 6h12v12H6z',
    send: 'M4 12l16-8-6 16-3-7z',
  };
  return svg('svg', { class: 'icon', attrs: { viewBox: '0 0 24 24', 'aria-hidden': 'true' } },
    svg('path', { attrs: { d: paths[name] || '' } }));
}

// Why the last start failed and what to do next: the missing models with the folder each is
// read from and the way to the models panel, or the engine's own words.
// What the engine lacks and the way to it: the folder each missing model is read from and the
// settings panel that gets it. A failed start's card can be dismissed; the card of a page that has
// not started yet (`idle`) stays while the models are missing.
// `lanes`: the lanes ('mic', 'desktop') the missing models leave unheard while another lane can be
// heard; the card's title then names them.
// A start refused for want of a sign-in leads to the Account page's sign-in (`openAccount`).
function failureCard(ctx, failure, { openSettings, openAccount = null, dismiss = null, idle = false, lanes = [] }) {
  const t = ctx.t;
  const words = startFailureText(failure, t, uiLanguageOf(ctx), { idle });
  // One line per model and folder: languages one model serves share it.
  const seen = new Set();
  const folders = (failure.models || []).filter((m) => {
    const key = JSON.stringify([m.model, m.folder]);
    if (!m.folder || m.available === false || seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  const cls = idle ? 'card models-missing' : 'card start-failure';
  const title = !idle ? t('translation:startFailed.title')
    : lanes.length === 1 ? t(`translation:laneMissing.${lanes[0]}`) : t('translation:notReady.title');
  return h('section', { class: cls, attrs: { role: idle ? 'status' : 'alert' }, dataset: { reason: failure.reason || '', lanes: lanes.join(' ') } },
    h('div', { class: 'start-failure-text' },
      h('h2', { class: 'start-failure-title' }, title),
      h('p', { class: 'start-failure-summary' }, words.summary),
      words.detail ? h('p', { class: 'start-failure-detail' }, words.detail) : null,
      folders.length
        ? h('ul', { class: 'start-failure-models' }, folders.map((m) =>
          h('li', { dataset: { language: m.language } },
            h('span', { class: 'start-failure-model' }, m.name || m.model),
            // Where to put the files of a model never installed, as the player reads the folder (no
            // home folder on screen); a removed one is named, and comes back by a download.
            !m.removed && m.shownFolder ? h('code', { class: 'start-failure-folder' }, m.shownFolder) : null)))
        : null),
    h('div', { class: 'start-failure-actions' },
      failure.reason === SIGN_IN_FAILURE && typeof openAccount === 'function'
        ? h('button', { class: 'btn btn-primary', type: 'button', dataset: { action: 'sign-in' }, on: { click: () => openAccount() } },
          t('translation:startFailed.openSignIn'))
        : null,
      folders.length && openSettings
        ? h('button', { class: 'btn btn-primary open-models', type: 'button', on: { click: () => openSettings('models') } },
          t('translation:startFailed.openModels'))
        : (failure.models || []).length && openSettings
          ? h('button', { class: 'btn btn-primary open-languages', type: 'button', on: { click: () => openSettings('languages') } },
            t('translation:startFailed.openLanguages'))
          : null,
      dismiss
        ? h('button', { class: 'btn btn-ghost dismiss-failure', type: 'button', on: { click: () => dismiss() } },
          t('translation:startFailed.dismiss'))
        : null));
}

// The engine's question whether speech may go to the cloud speech service while this computer is
// short of power, with why it asks; a start that asked goes on on this computer meanwhile.
const OFFER_REASONS = new Set(['busy_cpu', 'busy_gpu', 'busy_vram', 'integrated', 'probe_failed', 'no_encoder_gpu', 'slow_encoder']);
function offerCard(ctx, offer, answer) {
  const t = ctx.t;
  const reason = OFFER_REASONS.has(offer.reason) ? offer.reason : 'other';
  const button = (choice, cls, key) => h('button', {
    class: `btn ${cls}`, type: 'button', dataset: { choice }, on: { click: () => answer(choice) },
  }, t(key));
  return h('section', { class: 'card cloud-audio-offer', attrs: { role: 'alertdialog', 'aria-labelledby': 'cloud-audio-offer-title' }, dataset: { reason: offer.reason } },
    h('div', { class: 'start-failure-text' },
      h('h2', { class: 'start-failure-title', id: 'cloud-audio-offer-title' }, t('translation:cloudOffer.title')),
      h('p', { class: 'cloud-audio-offer-reason' }, t(`translation:cloudOffer.reason.${reason}`)),
      h('p', { class: 'cloud-audio-offer-detail' }, t('translation:cloudOffer.detail')),
      offer.beforeStart ? h('p', { class: 'cloud-audio-offer-wait' }, t('translation:cloudOffer.startWaits')) : null),
    h('div', { class: 'start-failure-actions' },
      button('cloud', 'btn-primary', 'translation:cloudOffer.useCloud'),
      button('local', '', 'translation:cloudOffer.keepLocal'),
      button('later', 'btn-ghost', 'translation:cloudOffer.later')));
}

// The word under which a typed line says why its translation failed: the engine's cloud word
// ("mt_error.timeout"), else a failed translation.
function typedFailure(message) {
  const word = /\bmt_error\.([a-z_]+)\b/.exec(String(message ?? ''))?.[1];
  return word && Object.hasOwn(FAILED_SENTENCES, word) ? word : 'translation_failed';
}

// mountTranslationPage(root, ctx, { controller, overlay, history, panel, openSettings, account, openAccount }) → unmount
export function mountTranslationPage(root, ctx, { controller, overlay, history, panel, openSettings, account = null, openAccount = null }) {
  const t = ctx.t;
  const offs = [];

  // Signed out, nothing can be translated: the page says so and leads to the sign-in. A start
  // refused for it says the same in its card, with the same way: the card stands alone then.
  const signInBannerText = h('span', { class: 'signin-banner-text' }, t('translation:account.signedOut'));
  const signInBanner = h('div', { class: 'signin-banner', attrs: { role: 'status' }, hidden: true },
    signInBannerText,
    h('button', { class: 'btn btn-primary btn-sm', type: 'button', dataset: { action: 'sign-in' },
      on: { click: () => { if (typeof openAccount === 'function') openAccount(); } } }, t('translation:account.signIn')));
  const paintAccount = () => {
    const refused = controller.state.get().failure?.reason === SIGN_IN_FAILURE;
    signInBanner.hidden = refused || !(account && typeof openAccount === 'function' && account.store.get().status === 'signedOut');
    // Signed out by the service, the banner says the session ended rather than that none began.
    const ended = !!account?.store.get().ended;
    signInBanner.dataset.ended = String(ended);
    signInBannerText.textContent = t(ended ? 'translation:account.sessionEnded' : 'translation:account.signedOut');
  };
  if (account) offs.push(account.store.subscribe(paintAccount));
  offs.push(controller.state.subscribe(paintAccount));
  paintAccount();
  // While this page is up, a failed start is told by its card.
  if (typeof controller.showsFailureCard === 'function') offs.push(controller.showsFailureCard());

  // Header: title, status and the start/stop button.
  const statusPill = h('span', { class: 'status-pill' });
  const readiness = h('span', { class: 'readiness' });
  // How this session translates when the start found the cloud service not answering.
  const startNote = h('span', { class: 'start-note', hidden: true, attrs: { role: 'status' } });
  // The model a start downloads before it can run, or a recognition model on its way while the
  // page can translate without it: how far it has come.
  const downloadNote = h('span', { class: 'download-note', hidden: true, attrs: { role: 'status' } });
  const downloadFill = h('span', { class: 'start-download-fill' });
  const downloadBar = h('span', { class: 'start-download', hidden: true, attrs: { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' } }, downloadFill);
  const startBtn = h('button', {
    class: 'btn btn-primary btn-lg start-btn',
    type: 'button',
    on: {
      click: () => {
        const s = controller.state.get();
        if (s.busy === 'starting') return controller.cancelStart();
        return s.running ? controller.stop() : overlay.startWithOverlay();
      },
    },
  });
  const failureHost = h('div', { class: 'start-failure-host' });
  const offerHost = h('div', { class: 'cloud-audio-offer-host' });

  // Languages.
  const langs = controller.languages();
  const ownSel = languageSelect('own-language', 'own', langs.own, async (v) => {
    if (!(await controller.setLanguages({ own: v }))) ownSel.value = controller.languages().own;
  });
  const partnerSel = languageSelect('partner-language', 'heard', langs.partner, async (v) => {
    if (!(await controller.setLanguages({ partner: v }))) partnerSel.value = controller.languages().partner;
  });
  const swapBtn = h('button', {
    class: 'btn btn-icon',
    type: 'button',
    title: t('translation:languages.swap'),
    attrs: { 'aria-label': t('translation:languages.swap') },
    on: {
      click: async () => {
        const cur = controller.languages();
        await controller.setLanguages({ own: cur.partner, partner: cur.own });
      },
    },
  }, icon('swap'));
  // How the chosen languages' pairs are translated here, asked for again at each change.
  const pairsNote = createPairsNote(ctx, () => (ctx.settings.get() || {}).languages);
  offs.push(() => pairsNote.dispose());
  // What can translate a pair changes with a sign-in or out (the service) and with a translation
  // model installed or removed (this computer): the note asks again then.
  if (account) {
    let signedIn = account.store.get().status;
    offs.push(account.store.subscribe(() => {
      const now = account.store.get().status;
      if (now === signedIn) return;
      signedIn = now;
      pairsNote.refresh({ force: true });
    }));
  }
  if (typeof ctx.transport?.on === 'function') {
    offs.push(ctx.transport.on(RESOURCE_EVENTS.stateChanged, (p) => {
      if (p && typeof p.resource_id === 'string' && p.resource_id.startsWith('mt/')) pairsNote.refresh({ force: true });
    }));
  }

  // Audio toggles.
  // A lane whose language has no speech model says so on its tile: it is not heard.
  const laneOf = { micMuted: 'mic', desktopMuted: 'desktop' };
  const laneLacks = (key) => lanesLacking(controller.state.get().lanes).includes(laneOf[key]);
  // A lane the engine cannot listen to says so on its tile, with why, not "Listening"; and with no
  // session running, no lane listens.
  const laneDeaf = (key) => lanesDeaf(controller.state.get()).includes(laneOf[key]);
  const deafWords = (key) => {
    const why = (controller.state.get().deaf || {})[laneOf[key]];
    return t(`translation:audio.${DEAF_WORDS[why] || (why ? 'notRecording' : 'cannotHear')}`);
  };
  function muteToggle(key, labelKey, onIcon, offIcon) {
    const btn = h('button', {
      class: 'toggle-tile',
      type: 'button',
      dataset: { mute: key },
      on: { click: () => controller.setMute({ [key]: !controller.mute()[key] }) },
    });
    const paint = () => {
      const muted = controller.mute()[key];
      const lacks = laneLacks(key);
      const deaf = !muted && !lacks && laneDeaf(key);
      const idle = !muted && !lacks && !deaf && !controller.state.get().running;
      btn.replaceChildren(
        muted ? icon(offIcon) : icon(onIcon),
        h('span', { class: 'tile-text' },
          h('span', { class: 'tile-label' }, t(labelKey)),
          h('span', { class: 'tile-state' }, muted ? t('translation:audio.muted') : lacks ? t('translation:audio.noModel')
            : deaf ? deafWords(key) : idle ? t('translation:audio.notListening') : t('translation:audio.live'))),
      );
      btn.dataset.state = muted ? 'muted' : lacks ? 'no-model' : deaf ? 'cannot-hear' : idle ? 'not-listening' : 'listening';
      btn.classList.toggle('is-off', muted);
      btn.classList.toggle('no-model', lacks);
      btn.classList.toggle('cannot-hear', deaf);
      btn.classList.toggle('not-listening', idle);
      btn.setAttribute('aria-pressed', String(!muted));
    };
    paint();
    return { btn, paint };
  }
  const micTile = muteToggle('micMuted', 'translation:audio.mic', 'mic', 'micOff');
  const deskTile = muteToggle('desktopMuted', 'translation:audio.desktop', 'speaker', 'speakerOff');
  if (ctx.shared.mute) offs.push(ctx.shared.mute.subscribe(() => { micTile.paint(); deskTile.paint(); }));
  let paintedLanes = null;
  let paintedRunning = null;
  let paintedDeaf = null;
  offs.push(controller.state.subscribe((s) => {
    if (s.lanes === paintedLanes && s.deaf === paintedDeaf && s.running === paintedRunning) return;
    paintedLanes = s.lanes;
    paintedDeaf = s.deaf;
    paintedRunning = s.running;
    micTile.paint();
    deskTile.paint();
  }));

  const overlayBtn = h('button', {
    class: 'toggle-tile overlay-tile',
    type: 'button',
    on: { click: () => overlay.toggle() },
  });

  // The text box.
  const textInput = h('textarea', {
    class: 'text-input',
    rows: 1,
    placeholder: t('translation:text.placeholder'),
    attrs: { 'aria-label': t('translation:text.title') },
    on: {
      keydown: (e) => {
        if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
          e.preventDefault();
          submitText();
        }
      },
      input: () => paintText(),
    },
  });
  const directionBtn = h('button', {
    class: 'btn btn-ghost direction-btn',
    type: 'button',
    title: t('translation:text.direction'),
    on: {
      click: () => {
        panel.update((p) => ({ ...p, translateToPartner: !p.translateToPartner }));
        paintText();
      },
    },
  });
  const sendBtn = h('button', { class: 'btn btn-primary send-btn', type: 'button', on: { click: () => submitText() } });

  function direction() {
    const l = controller.languages();
    const toPartner = !!(panel.get() || {}).translateToPartner;
    return toPartner ? { from: l.own, to: l.partner } : { from: l.partner, to: l.own };
  }

  function paintText() {
    const d = direction();
    const name = (code) => languageName(code, uiLanguageOf(ctx)) || code;
    directionBtn.replaceChildren(icon('swap'), t('translation:text.toPartner', { from: name(d.from), to: name(d.to) }));
    sendBtn.replaceChildren(icon('send'), t('translation:text.submit'));
    sendBtn.disabled = !textInput.value.trim();
  }

  // A line goes into the conversation the moment it is sent, and the box is free for the next one
  // at once: what the player types while a translation is on its way stays in the box. The line
  // gets its translation when it comes, or says why none came.
  function submitText() {
    const text = textInput.value.trim();
    if (!text) return;
    const d = direction();
    textInput.value = '';
    paintText();
    const id = history.addText({ originalText: text, translatedText: '', originalLanguage: d.from, targetLanguage: d.to,
      pending: true });
    translateTyped(id, text, d);
  }

  // A typed line is a line of a conversation, of no use long after it was sent: with no answer
  // within TYPED_LINE_DEADLINE_MS it says that its translation took too long. An answer that
  // still comes settles it (the translation is that line's own), with no notice for a late failure.
  async function translateTyped(id, text, d) {
    let late = false;
    const deadline = setTimeout(() => {
      late = true;
      history.settleText(id, { translatedText: '', translationError: 'timeout' });
    }, TYPED_LINE_DEADLINE_MS);
    try {
      const reply = await ctx.transport.invoke('translate_text', { text, sourceLang: d.from, targetLang: d.to });
      clearTimeout(deadline);
      const translated = reply && typeof reply === 'object' ? reply.translatedText : typeof reply === 'string' ? reply : '';
      history.settleText(id, {
        translatedText: typeof translated === 'string' ? translated : '',
        originalLanguage: (reply && reply.detectedLanguage) || d.from,
        targetLanguage: (reply && reply.actualTargetLanguage) || d.to,
      });
      // What it says of the cloud service goes to the pickers' note of its pair, which asks again
      // (the service may have answered for the pair).
      if (reply && typeof reply === 'object') serviceLinesOf(ctx).note(d.from, d.to, reply);
      pairsNote.lineTranslated();
    } catch (err) {
      clearTimeout(deadline);
      const message = errorText(err);
      if (namesUnsupportedPair(message) || namesUnsupportedPair(err?.message)) {
        // Kept as typed, with the sentence that says it is not translated, like a spoken line.
        history.settleText(id, { translatedText: '', processingMode: UNSUPPORTED_PAIR_MODE });
      } else {
        // Kept as typed, saying that its translation failed; the notice tells why.
        const word = typedFailure(message);
        history.settleText(id, { translatedText: '', translationError: word });
        // A translation not stood behind is no failure to announce: the line says so itself.
        if (!late && word !== NOT_SURE) controller.failed('translate_text', message);
      }
    }
  }

  const historyHost = h('div', { class: 'history-host' });
  const page = h('div', { class: 'page translation-page' },
    h('header', { class: 'page-header' },
      h('div', { class: 'page-title' },
        h('h1', null, t('translation:title')),
        h('p', { class: 'subtitle' }, t('translation:subtitle'))),
      h('div', { class: 'header-actions' }, h('div', { class: 'status-stack' }, statusPill, readiness, startNote, downloadNote, downloadBar), startBtn)),
    signInBanner,
    offerHost,
    failureHost,
    h('section', { class: 'controls-row' },
      h('div', { class: 'card lang-card' },
        h('div', { class: 'lang-pickers' },
          h('div', { class: 'field' }, h('label', { attrs: { for: 'own-language' } }, t('translation:languages.mine')), ownSel),
          swapBtn,
          h('div', { class: 'field' }, h('label', { attrs: { for: 'partner-language' } }, t('translation:languages.partner')), partnerSel)),
        pairsNote.element),
      h('div', { class: 'card tiles-card' }, micTile.btn, deskTile.btn, overlayBtn)),
    h('section', { class: 'card history-card' },
      h('div', { class: 'card-header' }, h('h2', null, t('translation:history.title'))),
      historyHost,
      h('div', { class: 'text-box' }, directionBtn, textInput, sendBtn)),
  );
  root.appendChild(page);

  const view = mountHistory(historyHost, {
    t,
    showOriginal: () => (panel.get() || {}).config?.showOriginal !== false,
    autoScroll: () => (panel.get() || {}).config?.autoScroll !== false,
    locale: () => uiLanguageOf(ctx),
  });
  view.render(history.list.get());
  offs.push(history.list.subscribe((list) => view.render(list)));

  let shownFailure = null;
  let shownOffer = null;
  function paintState() {
    const s = controller.state.get();
    const phase = shownPhase(s);
    statusPill.className = `status-pill phase-${phase}`;
    statusPill.replaceChildren(h('span', { class: 'dot' }), t(`app:session.${phase}`));
    // What the engine really has: loaded models, models loading for this start, a start that
    // failed, or nothing loaded yet (models load when a session starts).
    const lacking = lanesLacking(s.lanes);
    const { state: readyState, missing } = readinessOf(s);
    readiness.className = `readiness is-${readyState}`;
    const startDownload = readyState === 'loading' ? s.download : null;
    const download = startDownload || s.fetching;
    const pct = download ? percent(download.progress) : null;
    const downloadWords = pct === null ? t('translation:status.downloadingModel') : t('translation:status.downloadingModelPercent', { percent: pct });
    const names = missing.map((m) => languageName(m.language, uiLanguageOf(ctx))).join(', ');
    // The lanes of the running session that cannot hear are named under the status, before
    // anything else it could say.
    const deaf = lanesDeaf(s);
    if (deaf.length > 0) readiness.className = 'readiness is-deaf';
    const serverGone = deaf.some((lane) => s.deaf && s.deaf[lane] === NO_SOUND_SERVER);
    // A running session whose cloud service does not answer is not ready as it is: the readiness
    // says nothing beside the pill, and the status line under it says what is so.
    const waitingForService = deaf.length === 0 && s.running && s.serviceNotAnswering && readyState === 'ready';
    // Signed out while the session runs (the service ended the sign-in), no line is translated
    // until the player signs in again: the status says so, not that all is ready.
    const untilSignIn = deaf.length === 0 && s.running && !!account && account.store.get().status === 'signedOut';
    if (untilSignIn) readiness.className = 'readiness is-signed-out';
    readiness.hidden = waitingForService && !untilSignIn;
    readiness.textContent = untilSignIn
      ? t('translation:status.untilSignIn', { defaultValue: 'Lines are not translated until you sign in' })
      : waitingForService ? ''
      : deaf.length > 0
      ? t(serverGone ? 'translation:status.notHeardNoSoundServer' : 'translation:status.notHeard',
        { lanes: deaf.map((lane) => t(`translation:audio.${lane}`)).join(', ') })
      : startDownload
        ? downloadWords
        : readyState === 'missing'
          ? t('translation:status.noModel', { languages: names, count: missing.length })
          : t({
            failed: 'translation:status.startFailed',
            ready: 'translation:status.ready',
            loading: 'translation:status.loadingModels',
            idle: 'translation:status.notLoaded',
          }[readyState]);
    // While the engine knows the service not to answer, that (the start's words of it are the same);
    // else the start's own words.
    const serviceWords = s.running && s.serviceNotAnswering
      ? t('translation:status.serviceNotAnswering', { defaultValue: 'The Kavrel cloud service is not answering' }) : '';
    startNote.textContent = serviceWords || s.startNote;
    startNote.hidden = !startNote.textContent;
    // A download no start waits for has a line of its own under the status it leaves as it is.
    downloadNote.hidden = !download || !!startDownload;
    downloadNote.textContent = downloadNote.hidden ? '' : downloadWords;
    downloadBar.hidden = !download;
    downloadFill.style.width = `${pct ?? 0}%`;
    downloadBar.setAttribute('aria-valuenow', pct === null ? '' : String(pct));
    // A failed start's card, else the card of models the languages lack.
    // Only the lanes left unheard while another is heard are named.
    const unheard = lacking.length === 1 ? lacking : [];
    const card = s.failure ? s.failure : readyState === 'missing' ? `${unheard.join()}|${JSON.stringify(missing)}` : null;
    if (card !== shownFailure) {
      shownFailure = card;
      failureHost.replaceChildren(...(s.failure
        ? [failureCard(ctx, s.failure, { openSettings, openAccount, dismiss: () => controller.dismissFailure() })]
        : card ? [failureCard(ctx, { reason: 'missing_model', text: '', models: missing }, { openSettings, idle: true, lanes: unheard })]
          : []));
    }
    if (s.offer !== shownOffer) {
      shownOffer = s.offer;
      offerHost.replaceChildren(...(s.offer ? [offerCard(ctx, s.offer, (choice) => controller.answerOffer(choice))] : []));
    }
    const cancellable = s.busy === 'starting' && s.accepted;
    startBtn.disabled = !!s.busy && !cancellable;
    startBtn.classList.toggle('is-running', s.running);
    startBtn.classList.toggle('is-starting', s.busy === 'starting');
    // The button says what it does in its own text: a tooltip would be a second copy of it that
    // the web view leaves standing, from before the change, until the pointer moves.
    startBtn.replaceChildren(
      icon(s.running || cancellable ? 'stop' : 'play'),
      cancellable ? t('translation:cancelStart')
        : s.busy === 'starting' ? t('translation:starting')
          : s.busy === 'stopping' ? t('translation:stopping')
            : s.running ? t('translation:stop') : t('translation:start'),
    );
    overlayBtn.replaceChildren(icon('overlay'),
      h('span', { class: 'tile-text' },
        h('span', { class: 'tile-label' }, t('translation:overlay.title')),
        h('span', { class: 'tile-state' }, s.overlayVisible ? t('translation:overlay.visible') : t('translation:overlay.hidden'))));
    overlayBtn.title = s.overlayVisible ? t('translation:overlay.hide') : t('translation:overlay.show');
    overlayBtn.classList.toggle('is-off', !s.overlayVisible);
    overlayBtn.setAttribute('aria-pressed', String(!!s.overlayVisible));
  }
  paintState();
  paintText();
  pairsNote.refresh({ force: true });
  offs.push(controller.state.subscribe(paintState));
  if (account) offs.push(account.store.subscribe(paintState));
  offs.push(ctx.settings.subscribe(() => {
    const l = controller.languages();
    if (ownSel.value !== l.own) { ownSel.replaceChildren(...languageOptions('own', l.own)); ownSel.value = l.own; }
    if (partnerSel.value !== l.partner) { partnerSel.replaceChildren(...languageOptions('heard', l.partner)); partnerSel.value = l.partner; }
    paintText();
    pairsNote.refresh();
  }));

  return () => {
    for (const off of offs) off();
    page.remove();
  };
}
