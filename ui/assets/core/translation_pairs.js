// The language pairs a session translates, as the language pickers set them, and the note that
// tells before a start how each pair's lines will be translated. The application answers
// "translation_pairs" { pairs: [{ source, target }] } with { pairs: [{ source, target, status }] }.
// What the latest translated line of a pair says of the cloud service (serviceWord) goes over
// that answer: a pair whose lines this computer translates because the service does not answer
// says so.

export const PAIRS_COMMAND = 'translation_pairs';

// What the application says of a pair: a model on this computer, two models on this computer
// through English, the cloud service (which has translated the pair), sent to the cloud service
// (which has not answered for it yet), refused by the cloud service with no model here, nothing
// to translate, depends on the language heard (an "auto" source), not translated here, not
// translated at all until the player signs in (no session can start signed out), or, while the
// service is not answering, translated here meanwhile or translated once it answers.
export const PAIR_STATUSES = Object.freeze(['on_device', 'through_english', 'service', 'service_untried', 'refused',
  'same_language', 'unknown', 'none', 'signed_out', 'service_not_answering', 'waiting_for_service']);

// The status of a pair whose lines this computer translates because the cloud service does not
// answer: the application's, while the engine knows the service not to answer, and the page's,
// when the pair's latest line this computer translated because the service did not answer it.
export const NOT_ANSWERING = 'service_not_answering';

// The statuses of a pair whose lines stay untranslated (for now).
const UNTRANSLATED = new Set(['refused', 'none', 'signed_out', 'waiting_for_service']);

const STATUS_TEXTS = {
  on_device: 'translated on this computer',
  through_english: 'translated through English on this computer',
  service: 'translated by the Kavrel cloud service',
  service_untried: 'sent to the Kavrel cloud service to translate',
  refused: 'not translated (the Kavrel cloud service does not offer this pair)',
  same_language: 'the same language, nothing to translate',
  unknown: 'depends on the language heard',
  none: 'not translated on this computer yet',
  signed_out: 'not translated until you sign in to your Kavrel account',
  [NOT_ANSWERING]: 'the Kavrel cloud service is not answering: translated on this computer',
  waiting_for_service: 'the Kavrel cloud service is not answering: translated once it answers',
};

const code = (v) => (typeof v === 'string' ? v.trim() : '');
const isAuto = (c) => c.toLowerCase() === 'auto';
const sameCode = (a, b) => a.toLowerCase() === b.toLowerCase();

// The pairs the lanes translate with the settings' languages section `languages` (native: the
// player's own language, micLanguage: the language they speak, desktopLanguage: their language):
// the game's audio from their language into the player's own; the microphone from the language the
// player speaks into their language, or into the player's own, as the engine does, while
// conversation mode is off or their language is "auto". A lane without both languages has none.
export function lanePairs(languages) {
  const l = languages && typeof languages === 'object' ? languages : {};
  const native = code(l.native);
  const mic = code(l.micLanguage);
  const desktop = code(l.desktopLanguage);
  const micTarget = l.conversationMode !== false && desktop && !isAuto(desktop) ? desktop : native;
  const out = [];
  if (desktop && native) out.push({ lane: 'desktop', source: desktop, target: native });
  if (mic && micTarget) out.push({ lane: 'mic', source: mic, target: micTarget });
  return out;
}

// The command's arguments for those pairs: each pair once, in the lanes' order.
export function pairsRequest(pairs) {
  const seen = new Set();
  const out = [];
  for (const p of Array.isArray(pairs) ? pairs : []) {
    const source = code(p?.source);
    const target = code(p?.target);
    if (!source || !target) continue;
    const key = `${source.toLowerCase()}>${target.toLowerCase()}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ source, target });
  }
  return { pairs: out };
}

// The asked pairs with the status the answer gives each, in the order asked: a pair the answer
// leaves out or gives no known status is left out, and an answer of another shape gives none.
export function pairStatuses(request, answer) {
  const asked = Array.isArray(request?.pairs) ? request.pairs : [];
  const given = answer && typeof answer === 'object' && Array.isArray(answer.pairs) ? answer.pairs : [];
  const out = [];
  for (const { source, target } of asked) {
    const found = given.find((g) => g && typeof g === 'object' && typeof g.source === 'string' && typeof g.target === 'string'
      && sameCode(g.source.trim(), source) && sameCode(g.target.trim(), target));
    if (found && PAIR_STATUSES.includes(found.status)) out.push({ source, target, status: found.status });
  }
  return out;
}

// The note's line of each pair: "German → English: translated on this computer". `nameOf(code)`
// names a language; an "auto" source is the language heard. `untranslated` marks what stands out.
export function pairLines(statuses, t, nameOf) {
  const name = (c) => (isAuto(c) ? t('common:pairs.heard', { defaultValue: 'The language heard' }) : nameOf(c) || c);
  return (Array.isArray(statuses) ? statuses : []).map(({ source, target, status }) => ({
    source,
    target,
    status,
    untranslated: UNTRANSLATED.has(status),
    text: t('common:pairs.line', {
      source: name(source),
      target: name(target),
      status: t(`common:pairs.status.${status}`, { defaultValue: STATUS_TEXTS[status] }),
      defaultValue: '{{source}} → {{target}}: {{status}}',
    }),
  }));
}

// Why a line went to this computer's translator when the cloud service was asked first: the
// reasons that mean the service did not answer (a time-out, failures enough that it is not asked
// for now, no connection, a failed exchange). A spent allowance is an answer.
const UNANSWERED_REASONS = new Set(['timeout', 'circuit_open', 'service_unavailable', 'network_error']);
const LOCAL_MODES = new Set(['local', 'apple-offline']);

// What a translated line (a final's message, or the answer to a typed line) says of the cloud
// service for its pair: 'not_answering' (this computer translated it because the service did not
// answer), 'answering' (the service translated it), or null (it says nothing of the service: not
// translated, the same language, translated here with no question to the service, an improvement).
export function serviceWord(line) {
  if (!line || typeof line !== 'object') return null;
  const mode = typeof line.processingMode === 'string' ? line.processingMode : '';
  const reason = typeof line.fallbackReason === 'string' ? line.fallbackReason : null;
  if (LOCAL_MODES.has(mode)) return UNANSWERED_REASONS.has(reason) ? 'not_answering' : null;
  const translated = typeof line.translatedText === 'string' && line.translatedText.trim() !== '';
  if (!translated || !mode || reason !== null || mode === 'same_language_bypass' || mode.endsWith('+upgrade')) return null;
  return 'answering';
}

// The key of the pair a line or a pair of codes makes: the primary subtags, in lower case.
export function pairKey(source, target) {
  const primary = (c) => code(c).toLowerCase().split(/[-_]/)[0];
  return `${primary(source)}>${primary(target)}`;
}

// The statuses with what the latest lines said of the service over them: `notAnswering(key)` is
// true for a pair whose latest line this computer translated because the service did not answer.
// Only a pair translated at all changes (by the service or here); one signed out stays so.
const OVER_NOT_ANSWERING = new Set(['service', 'service_untried', 'on_device', 'through_english']);
export function withServiceLines(statuses, notAnswering) {
  return (Array.isArray(statuses) ? statuses : []).map((s) => (OVER_NOT_ANSWERING.has(s.status) && notAnswering(pairKey(s.source, s.target))
    ? { ...s, status: NOT_ANSWERING } : s));
}
