// The session-feedback prompt. A feedback session runs while translation
// (speech or screen) is active and ends 2 s after it stops; at its end the core
// feedback module decides whether to ask, and the answer goes out with a summary
// of the session through "submit_quality_feedback".

import { h } from '../../lib/dom.js';
import { safeStorage } from '../../core/storage.js';
import { errorText } from './session.js';

// createFeedbackPrompt(ctx, { controller, history }) → { dispose() }
export function createFeedbackPrompt(ctx, { controller, history }) {
  const { transport, log, t } = ctx;
  const win = ctx.win || globalThis;
  let core = null;
  let store = null;
  let session = null;
  let endTimer = null;
  let speechRunning = !!controller.state.get().running;
  let screenRunning = false;
  let prompt = null;
  // Gives up the question still open (a new session began: the player moved on).
  let giveUpQuestion = null;
  const offs = [];

  async function loadCore() {
    if (!core) {
      core = await import('../../core/feedback.js');
      store = core.createFeedbackStore(safeStorage(ctx.win));
    }
    return core;
  }
  const quietly = (op, args) => transport.invoke(op, args).catch((err) => {
    log.warn(`[feedback] ${op} failed:`, errorText(err));
    return null;
  });

  // A random (version 4) UUID.
  function newId() {
    const c = win.crypto || globalThis.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    const b = new Uint8Array(16);
    if (c && typeof c.getRandomValues === 'function') c.getRandomValues(b);
    else for (let i = 0; i < 16; i += 1) b[i] = Math.floor(Math.random() * 256);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  // --- the session -------------------------------------------------------

  function activeChanged() {
    const active = speechRunning || screenRunning;
    if (active) {
      if (giveUpQuestion) giveUpQuestion();
      if (endTimer !== null) {
        // Back within the grace period: the same session goes on.
        win.clearTimeout(endTimer);
        endTimer = null;
      }
      if (!session) {
        session = {
          id: newId(), startedAt: Date.now(), translations: [], seen: new Set(), runs: [],
          usedVoice: false, usedOcr: false, screenStartedAt: null, screenMs: 0,
        };
        history.resetStats();
        // What the list already shows belongs to earlier sessions.
        for (const e of history.list.get()) session.seen.add(e.id);
      }
    }
    if (session) {
      if (speechRunning) session.usedVoice = true;
      if (screenRunning) session.usedOcr = true;
      if (screenRunning && session.screenStartedAt === null) session.screenStartedAt = Date.now();
      if (!screenRunning && session.screenStartedAt !== null) {
        session.screenMs += Date.now() - session.screenStartedAt;
        session.screenStartedAt = null;
      }
    }
    if (!active && session && endTimer === null) {
      endTimer = win.setTimeout(() => {
        endTimer = null;
        const ended = session;
        session = null;
        sessionEnded(ended).catch((err) => log.warn('[feedback] prompt failed:', errorText(err)));
      }, 2000);
    }
  }

  // Completed translations, in the order the list shows them; typed texts are not part of a session.
  function noteList(list) {
    if (!session) return;
    for (const e of list) {
      if (!e || session.seen.has(e.id) || !e.isFinal || e.inputMethod === 'text') continue;
      session.seen.add(e.id);
      session.translations.push({ ...e, at: Date.now(), fromOcr: e.inputMethod === 'ocr' });
    }
  }
  offs.push(history.list.subscribe(noteList));

  // Each translation run's counters, kept as it ends (a run numbered 0 is not a run).
  async function snapshotRun(target) {
    const d = await quietly('get_session_diagnostics');
    if (target && d && typeof d === 'object' && d.run_id !== 0 && d.run_id !== undefined) target.runs.push(d);
  }

  offs.push(
    controller.state.subscribe((s) => {
      const running = !!s.running;
      if (running === speechRunning) return;
      speechRunning = running;
      if (!running && session) snapshotRun(session);
      activeChanged();
    }),
  );
  function onOcr(snapshot) {
    const running = !!(snapshot && snapshot.running);
    if (running === screenRunning) return;
    screenRunning = running;
    activeChanged();
  }
  if (ctx.shared && ctx.shared.ocr) {
    onOcr(ctx.shared.ocr.get());
    offs.push(ctx.shared.ocr.subscribe(onOcr));
  }
  activeChanged();

  // --- the end of a session ---------------------------------------------

  async function sessionEnded(s) {
    const now = Date.now();
    const durationMs = now - s.startedAt;
    const stats = history.stats();
    let f;
    try {
      f = await loadCore();
    } catch (err) {
      log.warn('[feedback] the prompt is not available:', errorText(err));
      return;
    }
    const diagnostics = await quietly('get_session_diagnostics');
    if (s.usedVoice && diagnostics && diagnostics.run_id !== 0) s.runs.push(diagnostics);
    // Screen translation counts when its run ended after the session began.
    const digest = diagnostics && diagnostics.ocr;
    const ocrMetrics = digest && Number.isFinite(digest.ended_at_ms) && digest.ended_at_ms >= s.startedAt ? digest.metrics || null : null;
    const offer = {
      durationMs,
      completedTranslations: s.translations.filter((e) => !e.fromOcr).length || stats.completed,
      screenMs: ocrMetrics ? (Number.isFinite(digest.duration_ms) ? digest.duration_ms : s.screenMs) : 0,
      screenMessages: ocrMetrics
        ? (Number.isFinite(ocrMetrics.messages_emitted) ? ocrMetrics.messages_emitted : stats.screenMessages) : 0,
    };
    if (!f.shouldOfferFeedback(offer, store.get(), { now, random: Math.random })) return;
    store.set(f.feedbackShown(store.get(), now));
    const modality = [...(s.usedVoice ? ['voice'] : []), ...(s.usedOcr ? ['ocr'] : [])];
    const answer = await ask(f, modality);
    if (!answer) return;
    const report = f.buildFeedbackReport({
      sessionId: s.id, rating: answer.rating, tags: answer.tags, comment: answer.comment,
      translations: s.translations, startedAt: s.startedAt, durationMs, modality,
      ocrMetrics, runs: s.runs, diagnostics, ...(await reportFacts(f, diagnostics, ocrMetrics, s.runs)),
    });
    const sent = transport.invoke('submit_quality_feedback', { payload: report })
      .catch((err) => log.warn('[feedback] submit failed:', errorText(err)));
    thanks();
    await Promise.all([sent, new Promise((r) => win.setTimeout(r, f.THANKS_MS))]);
    closePrompt();
    store.set(f.feedbackRated(f.feedbackShown(store.get(), Date.now()), answer.rating));
  }

  // What the report says about the user's set-up, read when it is sent; an answer that fails is left out.
  async function reportFacts(f, diagnostics, ocrMetrics, runs) {
    const [consent, gaming, devices, timelines, version] = await Promise.all([
      quietly('consent_get_preferences'),
      quietly('get_gaming_mode_ui_status'),
      quietly('get_active_audio_devices'),
      quietly('telemetry_get_session_timelines'),
      Promise.resolve().then(() => ctx.shell && ctx.shell.appVersion()).catch(() => null),
    ]);
    const g = gaming && typeof gaming === 'object' ? gaming : {};
    const running = g.enabled ? g.currentGameId || null : null;
    const asr = diagnostics && diagnostics.asr && typeof diagnostics.asr === 'object' ? diagnostics.asr : {};
    const settings = (ctx.settings && ctx.settings.get()) || {};
    const dev = devices && typeof devices === 'object' ? devices : null;
    return {
      textAllowed: !!(consent && consent.allowDataCollection === true && consent.dataConsentReaffirmationRequired !== true),
      appId: running || g.manualGameId || (ocrMetrics && ocrMetrics.game) || null,
      gamingActive: !!(g.enabled && (g.currentGameId || (g.manualOverride && g.manualGameId))),
      // The recognition model the session's runs used (the last one noted), else the one active now.
      asrModelId: runs.map((r) => r && r.asr && r.asr.asr_model_id).filter((id) => typeof id === 'string' && id).pop()
        ?? asr.asr_model_id ?? null,
      clientVersion: typeof version === 'string' && version ? version : null,
      languages: settings.languages,
      audio: dev ? {
        micKind: dev.micKind ?? null,
        micIsDefault: !dev.micDevice || dev.micDevice === dev.defaultInput,
        desktopIsDefault: !dev.desktopDevice || dev.desktopDevice === dev.defaultOutput,
      } : null,
      voiceOutEnabled: !!(diagnostics && diagnostics.voice_out && diagnostics.voice_out.enabled === true),
      timelines: f.timelinesById(timelines),
    };
  }

  // --- the prompt --------------------------------------------------------

  function closePrompt() {
    if (prompt) prompt.remove();
    prompt = null;
  }

  // One card in a corner for the whole exchange; each step replaces what it shows. The question
  // comes after the player stopped and is never in the way of what they do next: the page stays
  // usable around it (no backdrop takes a click meant for Start) and it takes no focus by itself.
  function showPrompt(...children) {
    if (!prompt) {
      prompt = h('div', { class: 'feedback-prompt' });
      ctx.doc.body.appendChild(prompt);
    }
    prompt.replaceChildren(
      h('div', { class: 'dialog feedback-dialog', attrs: { role: 'dialog', 'aria-modal': 'false', 'aria-label': t('app:feedback.title') } },
        ...children));
    return prompt;
  }

  // The user's answer {rating, tags, comment}, or null when skipped or left unanswered.
  function ask(f, modality) {
    return new Promise((resolve) => {
      let done = false;
      const finish = (answer) => {
        if (done) return;
        done = true;
        giveUpQuestion = null;
        win.clearTimeout(timeout);
        if (!answer) closePrompt();
        resolve(answer);
      };
      const timeout = win.setTimeout(() => {
        log.info('[feedback] the question was not answered');
        finish(null);
      }, f.PROMPT_TIMEOUT_MS);
      giveUpQuestion = () => {
        log.info('[feedback] a new session began; the question is given up');
        finish(null);
      };
      const rate = (rating) => {
        win.clearTimeout(timeout);
        if (rating === 'satisfied') finish({ rating, tags: [], comment: null });
        else details(f, modality, rating, finish);
      };
      const button = (rating, kind) => h('button', {
        class: ['btn', kind], type: 'button', dataset: { rating }, on: { click: () => rate(rating) },
      }, t(`app:feedback.ratings.${rating}`));
      showPrompt(
        h('div', { class: 'dialog-header' }, h('h2', { class: 'dialog-title' }, t('app:feedback.title'))),
        h('div', { class: 'dialog-body' }, h('p', { class: 'muted feedback-dialog-body' }, t('app:feedback.message'))),
        h('div', { class: 'dialog-footer' },
          h('button', { class: ['btn', 'btn-ghost'], type: 'button', dataset: { action: 'later' }, on: { click: () => finish(null) } },
            t('app:feedback.later')),
          button('not_satisfied'), button('fine'), button('satisfied', 'btn-primary')),
      );
    });
  }

  // "fine" and "not_satisfied": the reasons and a comment before sending.
  function details(f, modality, rating, finish) {
    const boxes = f.reasonTags(modality).map((tag) => ({
      tag,
      input: h('input', { type: 'checkbox', dataset: { tag } }),
    }));
    const comment = h('textarea', {
      class: 'feedback-comment', rows: 3, attrs: { maxlength: String(f.MAX_COMMENT), placeholder: t('app:feedback.commentPlaceholder') },
    });
    const send = () => finish({ rating, tags: boxes.filter((b) => b.input.checked).map((b) => b.tag), comment: comment.value });
    showPrompt(
      h('div', { class: 'dialog-header' }, h('h2', { class: 'dialog-title' }, t('app:feedback.whatWentWrong'))),
      h('div', { class: 'dialog-body' },
        h('div', { class: 'feedback-tags' },
          ...boxes.map((b) => h('label', { class: 'checkbox-row' }, b.input, t(`app:feedback.tags.${b.tag}`)))),
        comment),
      h('div', { class: 'dialog-footer' },
        h('button', { class: ['btn', 'btn-ghost'], type: 'button', dataset: { action: 'skip' }, on: { click: () => finish(null) } },
          t('app:feedback.later')),
        h('button', { class: ['btn', 'btn-primary'], type: 'button', dataset: { action: 'send' }, on: { click: send } },
          t('app:feedback.send'))),
    );
    comment.focus();
  }

  function thanks() {
    showPrompt(h('div', { class: 'dialog-body feedback-thanks' }, h('p', null, t('app:feedback.thanks'))));
  }

  return {
    dispose() {
      offs.forEach((off) => off());
      if (endTimer !== null) win.clearTimeout(endTimer);
      closePrompt();
    },
  };
}
