// When to offer the rating prompt after a translation session, and its
// persisted record "kavrel-session-feedback" {lastShownAt, consecutiveSatisfied}.

import { createPersistedStore } from './storage.js';

export const FEEDBACK_KEY = 'kavrel-session-feedback';
export const FEEDBACK_VERSION = 0;
export const MIN_SESSION_MS = 30000;
export const MIN_SCREEN_MS = 60000;
export const MIN_MESSAGES = 5;
export const PROMPT_INTERVAL_MS = 86400000;
export const SATISFIED_STREAK = 2;
export const STREAK_PROMPT_CHANCE = 0.3;

export function defaultFeedbackState() {
  return { lastShownAt: null, consecutiveSatisfied: 0 };
}

const count = (v) => (Number.isFinite(v) ? v : 0);

// session: {durationMs, completedTranslations, screenMs, screenMessages}
// state: the persisted record; random: () => [0, 1).
export function shouldOfferFeedback(session, state, { now, random = Math.random } = {}) {
  const s = session || {};
  const enoughSpeech = count(s.durationMs) > MIN_SESSION_MS && count(s.completedTranslations) >= MIN_MESSAGES;
  const enoughScreen = count(s.screenMs) >= MIN_SCREEN_MS && count(s.screenMessages) >= MIN_MESSAGES;
  if (!enoughSpeech && !enoughScreen) return false;
  const st = state || defaultFeedbackState();
  if (Number.isFinite(st.lastShownAt) && now - st.lastShownAt < PROMPT_INTERVAL_MS) return false;
  if (count(st.consecutiveSatisfied) < SATISFIED_STREAK) return true;
  return random() < STREAK_PROMPT_CHANCE;
}

export function feedbackShown(state, now) {
  return { ...defaultFeedbackState(), ...state, lastShownAt: now };
}

// A "satisfied" rating extends the streak, any other rating ends it.
export function feedbackRated(state, rating) {
  const st = { ...defaultFeedbackState(), ...state };
  return { ...st, consecutiveSatisfied: rating === 'satisfied' ? count(st.consecutiveSatisfied) + 1 : 0 };
}

export function createFeedbackStore(storage) {
  return createPersistedStore(storage, FEEDBACK_KEY, {
    version: FEEDBACK_VERSION,
    defaults: defaultFeedbackState,
    merge: (p, d) => ({
      lastShownAt: Number.isFinite(p.lastShownAt) ? p.lastShownAt : d.lastShownAt,
      consecutiveSatisfied: Number.isInteger(p.consecutiveSatisfied) && p.consecutiveSatisfied >= 0 ? p.consecutiveSatisfied : d.consecutiveSatisfied,
    }),
  });
}
