// The languages a conversation line names, read the same way by the main
// window's conversation and by the overlay.

// Where a line came from: 'ocr' (read from the screen), 'text' (typed),
// 'microphone' or 'desktop' (heard).
export function sourceKind(entry) {
  if (entry.inputMethod === 'ocr' || entry.tag === 'screen-ocr') return 'ocr';
  if (entry.inputMethod === 'text') return 'text';
  const s = String(entry.source || entry.audioSource || '').toLowerCase();
  if (s.startsWith('mic')) return 'microphone';
  return 'desktop';
}

export const knownLanguage = (code) => (typeof code === 'string' && code !== '' && code.toLowerCase() !== 'auto' ? code : '');
const primaryOf = (code) => code.toLowerCase().split(/[-_]/)[0];

// The language a lane of kind `kind` is set to in the settings' languages
// section (the microphone's and the game's; none for other kinds).
export function laneLanguageIn(languages, kind) {
  const l = languages && typeof languages === 'object' ? languages : {};
  return kind === 'microphone' ? l.micLanguage : kind === 'desktop' ? l.desktopLanguage : '';
}

const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// The entries of `list` with the language their lane was set to when each first arrived, kept in
// its `laneLanguage` ('' when the lane was on "auto" or the line has no lane): an entry that has
// it keeps it, whatever the pickers say later. `languages` is the settings' languages section now.
// The same list comes back when every entry already has it.
export function withLaneLanguages(list, languages) {
  if (!Array.isArray(list) || list.every((e) => !e || typeof e !== 'object' || hasOwn(e, 'laneLanguage'))) return list;
  return list.map((e) => (!e || typeof e !== 'object' || hasOwn(e, 'laneLanguage') ? e
    : { ...e, laneLanguage: knownLanguage(laneLanguageIn(languages, sourceKind(e))) }));
}

// The languages a line names: the one it was heard or read in (the detected
// one, else the language its lane was set to when it was heard; never "auto")
// and the one it was translated into; one language when both are the same,
// since nothing was translated. A lane's setting alone does not make a line the
// same language when the engine did translate it: the line names what the
// engine did.
export function lineLanguages(entry) {
  const detected = knownLanguage(entry.originalLanguage);
  const from = detected || knownLanguage(entry.laneLanguage);
  const to = knownLanguage(entry.targetLanguage);
  const translatedApart = !!entry.translatedText && entry.translatedText !== (entry.originalText || '');
  const same = !!from && !!to && primaryOf(from) === primaryOf(to) && (!!detected || !translatedApart);
  return { from, to, same };
}

// The processing mode of a final that no model here translates (its pair has none).
export const UNSUPPORTED_PAIR_MODE = 'unsupported_pair';

// The pair no model here translates for a line that stands untranslated for that reason:
// { from, to } (from '' when the line's language is not known), or null. A line already in the
// language it would go into is not one: nothing was to be translated.
export function untranslatedPair(entry) {
  if (entry.translatedText || entry.processingMode !== UNSUPPORTED_PAIR_MODE) return null;
  const { from, same } = lineLanguages(entry);
  if (same) return null;
  return { from, to: typeof entry.targetLanguage === 'string' ? entry.targetLanguage : '' };
}

// The sentence that says so, from the texts under `prefix` ('translation:history.' or 'overlay:'):
// both languages named, or only the target while the line's language is not known.
// `nameOf(code)` names a language.
export function untranslatedSentence(pair, t, prefix, nameOf) {
  const target = nameOf(pair.to) || pair.to;
  if (!pair.from) {
    return t(`${prefix}untranslatedLine`, {
      target, defaultValue: 'Kavrel cannot translate this line into {{target}} on this computer yet',
    });
  }
  return t(`${prefix}untranslated`, {
    source: nameOf(pair.from) || pair.from,
    target,
    defaultValue: 'Kavrel cannot translate {{source}} into {{target}} on this computer yet',
  });
}

// A final line that holds no words because the engine heard speech it could not make out (the
// confidence gate held its words back before any of them were shown): the line says so in their
// place, in the window, the overlay and the OBS view alike.
export const UNHEARD_SENTENCE = 'Speech heard, but not clearly enough to show';
export function heardUnclearly(entry) {
  return !!entry && !!entry.isFinal && entry.translationError === 'held_back' &&
    typeof entry.originalText === 'string' && entry.originalText.trim() === '' && !entry.translatedText;
}
export function unheardSentence(t, prefix) {
  return t(`${prefix}unheard`, { defaultValue: UNHEARD_SENTENCE });
}

// A live line whose utterance has ended and waits for the speech model of its language to be
// loaded: it has no words yet, and says what it waits for, in the window, the overlay and the OBS
// view alike, until the utterance's final fills it in.
export const WAITING_FOR_MODEL = 'waiting_for_model';
export function waitsForModel(entry) {
  return !!entry && !entry.isFinal && entry.translationError === WAITING_FOR_MODEL &&
    String(entry.originalText ?? '').trim() === '';
}
// The sentence such a line shows, from the texts under `prefix` ('translation:history.' or
// 'overlay:'); `nameOf(code)` names the language waited for.
export function waitingSentence(entry, t, prefix, nameOf) {
  const code = knownLanguage(entry.originalLanguage);
  const language = code ? nameOf(code) || code : '';
  if (!language) return t(`${prefix}waitingForAnyModel`, { defaultValue: 'Waiting for the speech model…' });
  return t(`${prefix}waitingForModel`, { language, defaultValue: 'Waiting for the {{language}} speech model…' });
}

// Why a final line stands untranslated when its pair is not the reason (untranslatedPair is): the
// engine's word for it ("translationError": 'timeout', 'translation_failed', ...), or '' for a
// line that is translated, still on its way, already in its language or left untranslated for
// its pair.
export function failedTranslation(entry) {
  if (!entry || !entry.isFinal || entry.translatedText || typeof entry.translationError !== 'string') return '';
  if (heardUnclearly(entry)) return '';
  if (entry.translationError === UNSUPPORTED_PAIR_MODE || entry.processingMode === UNSUPPORTED_PAIR_MODE) return '';
  if (lineLanguages(entry).same) return '';
  return entry.translationError;
}

// The sentence of each reason, under `failed.` of a prefix; a word it does not know is a
// failed translation.
export const FAILED_SENTENCES = Object.freeze({
  translation_failed: 'Not translated: the translation failed on this line',
  timeout: 'Not translated: the translation took too long',
  service_unavailable: 'Not translated: no translation service is available right now',
  network_error: 'Not translated: Kavrel could not reach the translation service',
  quota_exceeded: 'Not translated: your translation allowance is used up for now',
  rate_limited: 'Not translated: too many translations at once',
  not_authenticated: 'Not translated: your sign-in has expired',
  model_damaged: 'Not translated: the translation model on this computer is damaged',
  // The translation said a phrase over and over where the line does not.
  repeated_itself: 'Not translated: the translation repeated itself',
  // The translator did not stand behind its translation: the line shows the words heard, typed or
  // read instead, marked so. A surer translation that comes later (an upgrade, the service's
  // answer) takes its place.
  not_sure: 'Not sure what was meant: shown as heard, not translated',
  // The line waits for the cloud service, which does not answer now: it is filled in once it does.
  waiting_for_service: 'The Kavrel cloud service is not answering: translated once it answers',
  // The confidence gate held the line back after its words had been shown.
  held_back: 'Not translated: Kavrel did not hear this clearly enough',
});

// A line that shows its heard words because its translation was not stood behind.
export const NOT_SURE = 'not_sure';
export function unsureTranslation(entry) {
  return failedTranslation(entry) === NOT_SURE;
}

// The sentence that says why, from the texts under `prefix` ('translation:history.' or 'overlay:').
export function failedSentence(word, t, prefix) {
  const known = Object.hasOwn(FAILED_SENTENCES, word) ? word : 'translation_failed';
  return t(`${prefix}failed.${known}`, { defaultValue: FAILED_SENTENCES[known] });
}
