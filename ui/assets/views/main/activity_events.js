// What voice out and the screen reader are doing, as their events tell it: a
// line in the title bar (speaking, preparing speech, learning the player's
// voice, reading the screen) and a notice for each change the player should
// know of (no virtual microphone, a lighter voice, a language that cannot be
// spoken, a screen translation that ended on its own).

import { h } from '../../lib/dom.js';
import { languageName } from '../../core/languages.js';
import { setupFailure } from '../../core/voice_out_setup.js';
import {
  AUTO_OCR_STOPPED,
  OCR_STATUS,
  VOICE_OUT_DEGRADED,
  VOICE_OUT_LANGUAGE_UNAVAILABLE,
  VOICE_OUT_LEARNING,
  VOICE_OUT_NO_CABLE,
  VOICE_OUT_SETUP,
  VOICE_OUT_SPEAKING,
  VOICE_OUT_STOPPED,
  VOICE_OUT_SYNTHESIZING,
  VOICE_OUT_VOICE_FALLBACK,
  VOICE_OUT_VOICE_LANGUAGE,
} from '../../core/events.js';

// Screen reads in these phases are still under way.
const READING = new Set(['resolving_models', 'downloading_models', 'recognizing', 'translating']);
// A screen translation that ended for one of these reasons was ended by the player.
const ENDED_BY_PLAYER = new Set(['stopped', 'app_exit', 'reselect']);
const STOP_NOTICES = { display_changed: 'screenDisplayChanged', quota: 'screenQuota' };

const text = (v) => (typeof v === 'string' ? v : '');

// createActivityEvents(ctx, { line, raise }) → dispose
//   line: the element the current activity is written into; raise: shows a notice.
export function createActivityEvents(ctx, { line, raise }) {
  const { transport, t } = ctx;
  const state = { voice: null, learning: null, reads: new Map(), setupPhase: null };
  const name = (lang) => languageName(lang) || lang;

  function paint() {
    let kind = null;
    let words = '';
    if (state.voice && state.voice.kind === 'speaking') {
      kind = 'speaking';
      words = t('app:activity.speaking', { text: state.voice.text });
    } else if (state.voice && state.voice.kind === 'synthesizing') {
      kind = 'synthesizing';
      words = t('app:activity.synthesizing');
    } else if (state.learning) {
      kind = 'learning';
      words = Number.isFinite(state.learning.progress)
        ? t('app:activity.learningProgress', { percent: Math.round(state.learning.progress * 100) })
        : t('app:activity.learning');
    } else if (state.reads.size) {
      kind = 'reading';
      const phase = [...state.reads.values()].pop();
      words = t(`app:activity.ocr.${phase}`);
    }
    line.dataset.activity = kind || 'idle';
    line.hidden = !kind;
    line.replaceChildren(...(kind ? [h('span', { class: 'dot' }), words] : []));
  }

  const notice = (type, key, vars, dismissAfterMs = 6000) =>
    raise({ notificationType: type, message: t(`app:activity.notice.${key}`, vars), dismissAfterMs });

  const handlers = {
    [VOICE_OUT_SYNTHESIZING]: (p) => {
      if (!state.voice || state.voice.kind !== 'speaking') state.voice = { kind: 'synthesizing', text: text(p?.text) };
    },
    [VOICE_OUT_SPEAKING]: (p) => { state.voice = { kind: 'speaking', text: text(p?.text) }; },
    [VOICE_OUT_STOPPED]: () => { state.voice = null; },
    [VOICE_OUT_LEARNING]: (p) => {
      const ready = p && p.ready === true;
      const active = p && p.active !== false && !ready;
      if (ready && state.learning) notice('info', 'voiceLearned');
      state.learning = active ? { progress: Number.isFinite(p.progress) ? p.progress : null } : null;
    },
    [VOICE_OUT_NO_CABLE]: () => notice('warning', 'noCable'),
    [VOICE_OUT_DEGRADED]: () => notice('warning', 'degraded'),
    [VOICE_OUT_SETUP]: (p) => {
      // The set-up's progress is the voice-out panel's; the player hears of a failure once.
      const phase = text(p?.phase);
      // It says in words which step failed and why, and where to try again; the engine's own
      // text (a resource and its refusal) stays in the log.
      if (phase === 'failed' && state.setupPhase !== 'failed') {
        raise({
          notificationType: 'error',
          message: setupFailure(t, p),
          detail: t('app:activity.notice.setupFailedRetry', { defaultValue: 'Try again in Settings → Voice out.' }),
          dismissAfterMs: 8000,
        });
      }
      state.setupPhase = phase;
    },
    [VOICE_OUT_VOICE_FALLBACK]: (p) => notice('info', p && p.relearning ? 'voiceRelearning' : 'voiceDefault'),
    [VOICE_OUT_LANGUAGE_UNAVAILABLE]: (p) => notice('warning', 'languageUnavailable', { language: name(text(p?.lang)) }),
    [VOICE_OUT_VOICE_LANGUAGE]: (p) => notice('info', 'presetVoice', { language: name(text(p?.lang)) }),
    [OCR_STATUS]: (p) => {
      const id = text(p?.requestId) || '-';
      if (READING.has(p?.phase)) state.reads.set(id, p.phase);
      else state.reads.delete(id);
    },
    [AUTO_OCR_STOPPED]: (p) => {
      const reason = text(p?.reason);
      if (ENDED_BY_PLAYER.has(reason)) return;
      notice('warning', STOP_NOTICES[reason] || 'screenStopped', {}, 8000);
    },
  };

  const offs = Object.entries(handlers).map(([event, handle]) =>
    transport.on(event, (payload) => {
      handle(payload);
      paint();
    }));
  paint();
  return () => offs.forEach((off) => off());
}
