// Languages the speech and translation pickers offer, with English names.

const NAMES = {
  ar: 'Arabic',
  be: 'Belarusian',
  bn: 'Bengali',
  cs: 'Czech',
  da: 'Danish',
  de: 'German',
  el: 'Greek',
  en: 'English',
  es: 'Spanish',
  fa: 'Persian',
  fi: 'Finnish',
  fr: 'French',
  gu: 'Gujarati',
  he: 'Hebrew',
  hi: 'Hindi',
  hr: 'Croatian',
  ht: 'Haitian Creole',
  hu: 'Hungarian',
  hy: 'Armenian',
  id: 'Indonesian',
  it: 'Italian',
  ja: 'Japanese',
  ka: 'Georgian',
  km: 'Khmer',
  kn: 'Kannada',
  ko: 'Korean',
  mk: 'Macedonian',
  ml: 'Malayalam',
  mr: 'Marathi',
  ms: 'Malay',
  ne: 'Nepali',
  nl: 'Dutch',
  no: 'Norwegian',
  pa: 'Punjabi',
  pl: 'Polish',
  pt: 'Portuguese',
  ro: 'Romanian',
  ru: 'Russian',
  si: 'Sinhala',
  sv: 'Swedish',
  sw: 'Swahili',
  ta: 'Tamil',
  te: 'Telugu',
  th: 'Thai',
  tl: 'Filipino',
  tr: 'Turkish',
  uk: 'Ukrainian',
  ur: 'Urdu',
  uz: 'Uzbek',
  vi: 'Vietnamese',
  yo: 'Yoruba',
  yue: 'Cantonese',
  zh: 'Chinese (Simplified)',
  'zh-Hant': 'Chinese (Traditional)',
  zu: 'Zulu',
};

// The default speech languages come first; the rest by English name.
const FIRST = ['en', 'zh', 'ja', 'ko', 'vi'];

export const LANGUAGES = Object.freeze(
  [
    ...FIRST,
    ...Object.keys(NAMES)
      .filter((c) => !FIRST.includes(c))
      .sort((a, b) => NAMES[a].localeCompare(NAMES[b], 'en')),
  ].map((code) => Object.freeze({ code, name: NAMES[code] })),
);

export const LANGUAGE_CODES = Object.freeze(LANGUAGES.map((l) => l.code));

// The languages the engine recognises in speech (the microphone and the game audio), as it
// checks them: a language outside this list has no speech model and is refused as the other
// players' language. Traditional Chinese is heard as Chinese, and its script is kept for the text.
const HEARD = new Set([
  'zh', 'zh-Hant', 'en', 'ja', 'ko', 'vi', 'yue', 'es', 'fr', 'de', 'ru', 'pt', 'it', 'nl', 'pl', 'be', 'uk', 'hr', 'hy',
  'ka', 'ar', 'fa', 'id', 'th', 'tr', 'hi', 'ms', 'sv', 'da', 'fi', 'cs', 'tl', 'el', 'hu', 'mk', 'ro',
]);

// The pickers' languages for the language you speak and the other players' language, in the
// order of LANGUAGES.
export const HEARD_LANGUAGES = Object.freeze(LANGUAGES.filter((l) => HEARD.has(l.code)));

// The languages a picker offers: 'own' (what the other players are translated into) or 'heard'
// (a language spoken into the microphone or in the game).
export function pickerLanguages(kind) {
  return kind === 'heard' ? HEARD_LANGUAGES : LANGUAGES;
}

export function isKnownLanguage(code) {
  return Object.prototype.hasOwnProperty.call(NAMES, code);
}

const displayNames = new Map();

function localName(code, locale) {
  if (typeof Intl === 'undefined' || typeof Intl.DisplayNames !== 'function') return null;
  try {
    let dn = displayNames.get(locale);
    if (!dn) {
      dn = new Intl.DisplayNames([locale], { type: 'language', fallback: 'none' });
      displayNames.set(locale, dn);
    }
    const name = dn.of(code);
    return name && name !== code ? name : null;
  } catch {
    return null;
  }
}

// The name of a language: in `locale` when given and the platform knows it,
// else in English; an unknown code is returned as it is.
export function languageName(code, locale) {
  if (typeof code !== 'string' || code === '') return '';
  if (locale && locale !== 'en') {
    const local = localName(code, locale);
    if (local) return local;
  }
  return NAMES[code] || (locale ? localName(code, 'en') : null) || code;
}

// The speech language of the system's preferred languages (the browser's
// `navigator.languages`, which the web view takes from the user's locale): the
// first that names a known language ("de-AT" -> "de", "zh-TW" and "zh-Hant-HK"
// -> "zh-Hant", "pt-BR" -> "pt"); English when none does, as for the "C" and
// "POSIX" locales.
export function systemSpeechLanguage(preferred) {
  const list = Array.isArray(preferred) ? preferred : [preferred];
  for (const tag of list) {
    if (typeof tag !== 'string' || tag === '') continue;
    const parts = tag.replace(/_/g, '-').split('-');
    const base = parts[0].toLowerCase();
    if (base === 'zh') {
      const rest = parts.slice(1).map((p) => p.toLowerCase());
      const traditional = rest.includes('hant') || (!rest.includes('hans') && rest.some((p) => ['tw', 'hk', 'mo'].includes(p)));
      return traditional && isKnownLanguage('zh-Hant') ? 'zh-Hant' : 'zh';
    }
    if (isKnownLanguage(base)) return base;
  }
  return 'en';
}
