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

// The languages a line names: the one it was heard or read in (the detected
// one, else the language its lane is set to; never "auto") and the one it was
// translated into; one language when both are the same, since nothing was
// translated. A lane's setting alone does not make a line the same language
// when the engine did translate it: the line names what the engine did.
export function lineLanguages(entry, laneLanguage = () => '') {
  const detected = knownLanguage(entry.originalLanguage);
  const from = detected || knownLanguage(laneLanguage(sourceKind(entry)));
  const to = knownLanguage(entry.targetLanguage);
  const translatedApart = !!entry.translatedText && entry.translatedText !== (entry.originalText || '');
  const same = !!from && !!to && primaryOf(from) === primaryOf(to) && (!!detected || !translatedApart);
  return { from, to, same };
}
