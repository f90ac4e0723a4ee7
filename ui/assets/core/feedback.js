// The session-feedback prompt's rules: when to offer it after a translation
// session, its persisted record "kavrel-session-feedback" {lastShownAt,
// consecutiveSatisfied}, and the report "submit_quality_feedback" sends.

import { createPersistedStore } from './storage.js';

export const FEEDBACK_KEY = 'kavrel-session-feedback';
export const FEEDBACK_VERSION = 0;
export const MIN_SESSION_MS = 30000;
export const MIN_SCREEN_MS = 60000;
export const MIN_MESSAGES = 5;
export const PROMPT_INTERVAL_MS = 86400000;
export const SATISFIED_STREAK = 2;
export const STREAK_PROMPT_CHANCE = 0.3;
// A session ends this long after translation stopped; a restart before then continues it.
export const SESSION_END_GRACE_MS = 2000;
// An unanswered question closes after this long; the thank-you note shows this long.
export const PROMPT_TIMEOUT_MS = 30000;
export const THANKS_MS = 1800;
export const MAX_COMMENT = 2048;
export const MAX_EVENTS = 500;

export const RATINGS = ['not_satisfied', 'fine', 'satisfied'];
const SPEECH_TAGS = [
  'translation_inaccurate', 'translation_disfluent', 'terminology_wrong', 'asr_misrecognition',
  'language_detection_wrong', 'latency_high', 'vad_noise_as_text',
];
const SPEECH_ONLY_TAGS = new Set(['asr_misrecognition', 'vad_noise_as_text']);
const OCR_TAGS = ['ocr_misread', 'ocr_missed_text', 'ocr_wrong_area'];
// Routes that say nothing about the translation service used.
const ROUTELESS = new Set(['same_language_bypass', 'transcription_only']);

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

// A "satisfied" rating extends the streak, "fine" and "not_satisfied" end it.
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

// The reason tags offered for a session that used `modality` (a list of "voice" and "ocr").
export function reasonTags(modality) {
  const m = Array.isArray(modality) ? modality : [];
  const ocr = m.includes('ocr');
  const ocrOnly = ocr && !m.includes('voice');
  const tags = SPEECH_TAGS.filter((tag) => !(ocrOnly && SPEECH_ONLY_TAGS.has(tag)));
  return ocr ? [...tags, ...OCR_TAGS] : tags;
}

// The comment as sent: trimmed, at most MAX_COMMENT characters, null when empty.
export function feedbackComment(text) {
  const trimmed = String(text ?? '').slice(0, MAX_COMMENT).trim();
  return trimmed === '' ? null : trimmed;
}

// The most frequent processing mode (the first seen wins a tie); null when none counts.
export function mostFrequentRoute(modes) {
  const counts = new Map();
  for (const mode of modes || []) {
    if (typeof mode !== 'string' || mode === '' || ROUTELESS.has(mode)) continue;
    counts.set(mode, (counts.get(mode) || 0) + 1);
  }
  let best = null;
  for (const [mode, n] of counts) if (best === null || n > counts.get(best)) best = mode;
  return best;
}

// "native=zh mic=zh desktop=en conversation=on"
export function configLanguages(languages) {
  const l = languages || {};
  return `native=${l.native ?? ''} mic=${l.micLanguage ?? ''} desktop=${l.desktopLanguage ?? ''} conversation=${l.conversationMode ? 'on' : 'off'}`;
}

const orNull = (v) => (v === undefined ? null : v);
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const num = (v) => (Number.isFinite(v) ? v : 0);

// Sums the counters of the run snapshots into `metrics` under `prefix`.
function addRunSums(metrics, runs, section, prefix) {
  const sums = {};
  for (const run of runs) {
    const values = run && run[section];
    if (!isObj(values)) continue;
    for (const [key, v] of Object.entries(values)) if (Number.isFinite(v)) sums[key] = (sums[key] || 0) + v;
  }
  for (const [key, v] of Object.entries(sums)) metrics[prefix + key] = v;
}

const ASR_VALUES = [
  'audio_duration_ms', 'asr_backend', 'gpu_gates', 'gpu_adapter', 'gpu_vram_free_mb', 'gpu_vram_total_mb',
  'gpu_vram_backend', 'qwen_cloud_route', 'qwen_decode_stages', 'qwen_prefix_trim',
];

// The session's counters. `runs`: the diagnostics snapshots of the session's runs (and, for a
// speech session, the one read at its end), each {run_id, asr, capture, asr_drops, gamebar, lang_mismatch}.
function sessionMetrics(s, finals, runs, diagnostics) {
  const modes = finals.map((e) => e.processingMode);
  const confidences = finals.map((e) => e.confidence).filter(Number.isFinite);
  const metrics = {
    translations_completed: finals.length,
    cloud_translations: modes.filter((m) => typeof m === 'string' && m.startsWith('cloud')).length,
    local_translations: modes.filter((m) => typeof m === 'string' && (m.startsWith('local') || m === 'apple-offline')).length,
    mt_bypassed_same_language: modes.filter((m) => m === 'same_language_bypass').length,
    config_languages: configLanguages(s.languages),
    avg_confidence: confidences.length ? confidences.reduce((a, b) => a + b, 0) / confidences.length : null,
    audio_mic_kind: orNull(s.audio?.micKind),
    audio_mic_is_default: orNull(s.audio?.micIsDefault),
    audio_desktop_is_default: orNull(s.audio?.desktopIsDefault),
  };
  if (s.ocrMetrics) metrics.ocr = s.ocrMetrics;
  const mismatch = isObj(diagnostics?.lang_mismatch) ? diagnostics.lang_mismatch : {};
  for (const key of ['desktop_mt_finals', 'desktop_echo_finals', 'desktop_native_verdict_finals', 'mismatch_prompt_shown'])
    metrics[key] = num(mismatch[key]);
  metrics.pipeline_runs = runs.length;
  addRunSums(metrics, runs, 'capture', 'capture_');
  addRunSums(metrics, runs, 'asr_drops', 'asr_drop_');
  addRunSums(metrics, runs, 'gamebar', 'gamebar_');
  if (s.voiceOutEnabled && isObj(diagnostics?.voice_out))
    for (const [key, v] of Object.entries(diagnostics.voice_out)) metrics['voice_out_' + key] = v;
  // Recognition: calls and empty results summed over the runs, the latency weighted by calls.
  const asrRuns = runs.map((r) => r && r.asr).filter(isObj);
  if (asrRuns.some((a) => 'asr_calls' in a)) {
    const calls = asrRuns.reduce((n, a) => n + num(a.asr_calls), 0);
    metrics.asr_calls = calls;
    if (asrRuns.some((a) => 'asr_avg_latency_ms' in a))
      metrics.asr_avg_latency_ms = calls > 0
        ? Math.round(asrRuns.reduce((n, a) => n + num(a.asr_avg_latency_ms) * num(a.asr_calls), 0) / calls) : 0;
  }
  for (const key of ['asr_empty_transcripts', 'asr_hallucination_filtered'])
    if (asrRuns.some((a) => key in a)) metrics[key] = asrRuns.reduce((n, a) => n + num(a[key]), 0);
  const asr = isObj(diagnostics?.asr) ? diagnostics.asr : {};
  for (const key of ASR_VALUES) if (key in asr) metrics[key] = asr[key];
  metrics.session_duration_ms = num(s.durationMs);
  metrics.input_modality = Array.isArray(s.modality) ? [...s.modality] : [];
  return metrics;
}

// A translation entry of the report. `timelines`: utterance id → {t0_ms, events, truncated},
// each used for its utterance's first entry only.
function reportEvent(entry, seq, s, firstAt, timelines, usedTimelines) {
  const out = {
    seq,
    ts_offset_ms: num(entry.at) - firstAt,
    utterance_id: orNull(entry.utteranceId),
    message_id: orNull(entry.id),
  };
  const timeline = entry.utteranceId ? timelines.get(entry.utteranceId) : undefined;
  if (timeline && Number.isFinite(timeline.t0_ms) && Number.isFinite(s.startedAt)) out.t0_offset_ms = timeline.t0_ms - s.startedAt;
  if (timeline && !usedTimelines.has(entry.utteranceId)) {
    usedTimelines.add(entry.utteranceId);
    out.timeline = Array.isArray(timeline.events) ? timeline.events : [];
    out.timeline_truncated = timeline.truncated === true;
  }
  Object.assign(out, {
    source: orNull(entry.source),
    source_lang: orNull(entry.originalLanguage),
    target_lang: orNull(entry.targetLanguage),
    processing_mode: orNull(entry.processingMode),
    domain_used: orNull(entry.domainUsed),
    confidence: orNull(entry.confidence),
    is_final: true,
    in_len: String(entry.originalText ?? '').length,
    out_len: String(entry.translatedText ?? '').length,
  });
  if (s.textAllowed) {
    out.source_text = String(entry.originalText ?? '');
    out.translated_text = String(entry.translatedText ?? '');
  }
  return out;
}

// The "timeline.snapshot" answer (a list, or an object holding one) as utterance id → entry.
export function timelinesById(snapshot) {
  const list = Array.isArray(snapshot) ? snapshot
    : isObj(snapshot) ? (Object.values(snapshot).find(Array.isArray) || []) : [];
  const map = new Map();
  for (const t of list) if (isObj(t) && typeof t.utterance_id === 'string') map.set(t.utterance_id, t);
  return map;
}

// The report, keys in the service's order.
//   session: {sessionId, rating, tags, comment, translations (the session's completed
//   translations in order: {at, id, utteranceId, source, originalLanguage, targetLanguage,
//   processingMode, domainUsed, confidence, originalText, translatedText, fromOcr}), startedAt,
//   durationMs, modality, textAllowed, appId, asrModelId, gamingActive, clientVersion,
//   languages, audio {micKind, micIsDefault, desktopIsDefault}, voiceOutEnabled, ocrMetrics,
//   runs, diagnostics, timelines (Map)}
export function buildFeedbackReport(session) {
  const s = session || {};
  const all = Array.isArray(s.translations) ? s.translations : [];
  const finals = all.filter((e) => !e.fromOcr);
  const firstAt = all.length ? num(all[0].at) : 0;
  const timelines = s.timelines instanceof Map ? s.timelines : new Map();
  const used = new Set();
  const start = Math.max(0, finals.length - MAX_EVENTS);
  const events = [];
  for (let i = start; i < finals.length; i += 1) events.push(reportEvent(finals[i], all.indexOf(finals[i]), s, firstAt, timelines, used));
  const last = all.length ? all[all.length - 1] : null;
  const d = isObj(s.diagnostics) ? s.diagnostics : {};
  const asr = isObj(d.asr) ? d.asr : {};
  const runs = Array.isArray(s.runs) ? s.runs : [];
  const rating = RATINGS.includes(s.rating) ? s.rating : 'fine';
  return {
    session_id: s.sessionId,
    rating,
    reason_tags: rating === 'satisfied' ? [] : [...(s.tags || [])],
    comment: rating === 'satisfied' ? null : feedbackComment(s.comment),
    events: events.length ? events : null,
    source_lang: orNull(last?.originalLanguage),
    target_lang: orNull(last?.targetLanguage),
    app_id: orNull(s.appId),
    mt_route: mostFrequentRoute(all.map((e) => e.processingMode)),
    asr_model_id: s.asrModelId ?? asr.asr_model_id ?? null,
    asr_mode: asr.asr_mode ?? null,
    vad_engine: asr.vad_engine ?? null,
    gaming_mode_active: s.gamingActive === true,
    metrics: sessionMetrics(s, finals, runs, d),
    client_version: s.clientVersion ?? null,
    os_name: d.os_name ?? null,
    os_version: d.os_version ?? null,
    arch: d.arch ?? null,
  };
}
