// The session-feedback prompt: offered when a translation session ends, by the
// rule of the core feedback module, and sent with "submit_quality_feedback".

import { h } from '../../lib/dom.js';
import { safeStorage } from '../../core/storage.js';
import { errorText } from './session.js';
import { errorDetails } from '../../core/errors.js';

const RATINGS = ['satisfied', 'neutral', 'dissatisfied'];

// createFeedbackPrompt(ctx, { controller, history, openDialog }) → { dispose() }
export function createFeedbackPrompt(ctx, { controller, history, openDialog }) {
  const { transport, log, t } = ctx;
  let sessionStartedAt = null;
  let screenStartedAt = null;
  let screenMs = 0;
  let wasRunning = controller.state.get().running;
  let core = null;
  let store = null;

  async function loadCore() {
    if (!core) {
      core = await import('../../core/feedback.js');
      store = core.createFeedbackStore(safeStorage(ctx.win));
    }
    return core;
  }

  // Screen translation time counts while a screen session runs.
  function onOcr(snapshot) {
    const running = !!(snapshot && snapshot.running);
    if (running && screenStartedAt === null) screenStartedAt = Date.now();
    if (!running && screenStartedAt !== null) {
      screenMs += Date.now() - screenStartedAt;
      screenStartedAt = null;
      // A screen session that ends on its own is a session too.
      if (!controller.state.get().running) sessionEnded().catch((err) => log.warn('[feedback] prompt failed:', errorText(err)));
    }
  }
  const offs = [];
  if (ctx.shared && ctx.shared.ocr) offs.push(ctx.shared.ocr.subscribe(onOcr));

  async function sessionEnded() {
    const now = Date.now();
    const durationMs = sessionStartedAt === null ? 0 : now - sessionStartedAt;
    const screen = screenMs + (screenStartedAt === null ? 0 : now - screenStartedAt);
    const stats = history.stats();
    sessionStartedAt = null;
    screenMs = 0;
    history.resetStats();
    let f;
    try {
      f = await loadCore();
    } catch (err) {
      log.warn('[feedback] the prompt is not available:', errorText(err));
      return;
    }
    const session = {
      durationMs,
      completedTranslations: stats.completed,
      screenMs: screen,
      screenMessages: stats.screenMessages,
    };
    if (!f.shouldOfferFeedback(session, store.get(), { now, random: Math.random })) return;
    store.set(f.feedbackShown(store.get(), now));
    const { action: choice } = await openDialog({
      title: t('app:feedback.title'),
      body: h('p', { class: 'muted feedback-dialog-body' }, t('app:feedback.message')),
      actions: [
        { id: 'later', label: t('app:feedback.later'), kind: 'ghost' },
        { id: 'dissatisfied', label: t('app:feedback.dissatisfied') },
        { id: 'neutral', label: t('app:feedback.neutral') },
        { id: 'satisfied', label: t('app:feedback.satisfied'), kind: 'primary' },
      ],
      dismissId: 'later',
      focusId: 'satisfied',
    });
    if (!RATINGS.includes(choice)) return;
    store.set(f.feedbackRated(store.get(), choice));
    try {
      await transport.invoke('submit_quality_feedback', { payload: { rating: choice, ...session } });
    } catch (err) {
      log.warn('[feedback] submit_quality_feedback failed:', errorText(err));
      ctx.notify({ notificationType: 'error', message: t('app:feedback.failed'), detail: errorDetails(t, err), autoDismiss: true });
    }
  }

  offs.push(
    controller.state.subscribe((s) => {
      if (s.running && !wasRunning) {
        sessionStartedAt = Date.now();
        if (screenStartedAt === null) {
          screenMs = 0;
          history.resetStats();
        }
      } else if (!s.running && wasRunning) {
        sessionEnded().catch((err) => log.warn('[feedback] prompt failed:', errorText(err)));
      }
      wasRunning = s.running;
    }),
  );

  return { dispose: () => offs.forEach((off) => off()) };
}
