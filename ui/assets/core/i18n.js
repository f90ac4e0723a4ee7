// Interface languages and texts.
//
// Texts live in one JSON file per language and namespace; `t('ns:key.path',
// vars)` looks the key up in the current language, then in English, then
// falls back to `vars.defaultValue`, then to the key itself.

export const UI_LANGUAGES = Object.freeze([
  'ar', 'be', 'bn', 'cs', 'da', 'de', 'el', 'en', 'es', 'fa', 'fi', 'fr', 'gu', 'he', 'hi', 'hr', 'ht', 'hu',
  'hy', 'id', 'it', 'ja', 'ka', 'km', 'kn', 'ko', 'mk', 'ml', 'mr', 'ms', 'ne', 'nl', 'no', 'pa', 'pl', 'pt',
  'ro', 'ru', 'si', 'sv', 'sw', 'ta', 'te', 'th', 'tl', 'tr', 'uk', 'ur', 'uz', 'vi', 'yo', 'yue', 'zh',
  'zh-Hant', 'zu',
]);

export const NAMESPACES = Object.freeze([
  'common', 'app', 'settings', 'gaming', 'onboarding', 'overlay', 'auth', 'translation', 'toasts', 'setupHelp',
]);

export const RTL_LANGUAGES = Object.freeze(['ar', 'fa', 'he', 'ur']);

export const FALLBACK_LANGUAGE = 'en';

// The interface languages whose texts this build carries (one folder each
// under assets/locales/). Any other interface language is shown in English as
// a whole, texts, language names and direction alike, so a page never mixes
// two languages; and only these are offered for choosing.
export const TEXT_LANGUAGES = Object.freeze(['en']);
export const DEFAULT_NAMESPACE = 'common';
export const UI_LANGUAGE_CACHE_KEY = 'kavrel-ui-language';

const ALIASES = { fil: 'tl', iw: 'he', in: 'id', nb: 'no', nn: 'no' };
const TRADITIONAL_MARKERS = ['hant', 'tw', 'hk', 'mo'];

// The interface language a code stands for, or null when none of the 55.
export function matchUiLanguage(code) {
  if (typeof code !== 'string') return null;
  const parts = code.trim().replace(/_/g, '-').toLowerCase().split('-').filter(Boolean);
  if (parts.length === 0) return null;
  const primary = ALIASES[parts[0]] || parts[0];
  if (primary === 'zh' && !parts.includes('hans') && parts.some((p) => TRADITIONAL_MARKERS.includes(p))) {
    return 'zh-Hant';
  }
  return UI_LANGUAGES.includes(primary) ? primary : null;
}

export function normalizeUiLanguage(code) {
  return matchUiLanguage(code) || FALLBACK_LANGUAGE;
}

export function isRtl(lang) {
  return RTL_LANGUAGES.includes(lang);
}

// Looks first at the cached choice, then at the browser's languages (the
// first one that is an interface language), and caches the result.
export function detectUiLanguage(storage, navigatorLanguages = []) {
  let cached = null;
  try {
    cached = storage ? storage.getItem(UI_LANGUAGE_CACHE_KEY) : null;
  } catch {
    cached = null;
  }
  let lang = matchUiLanguage(cached);
  if (!lang) {
    const list = Array.isArray(navigatorLanguages) ? navigatorLanguages : [navigatorLanguages];
    for (const candidate of list) {
      lang = matchUiLanguage(candidate);
      if (lang) break;
    }
  }
  lang = lang || FALLBACK_LANGUAGE;
  try {
    if (storage) storage.setItem(UI_LANGUAGE_CACHE_KEY, lang);
  } catch {
    // Nothing to do: the detection is simply repeated next time.
  }
  return lang;
}

function lookup(table, path) {
  if (!table) return undefined;
  if (Object.prototype.hasOwnProperty.call(table, path) && typeof table[path] === 'string') return table[path];
  let node = table;
  for (const part of path.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.prototype.hasOwnProperty.call(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

function valueAt(vars, path) {
  let node = vars;
  for (const part of path.split('.')) {
    if (node === null || node === undefined) return undefined;
    node = node[part];
  }
  return node;
}

// Replaces {{name}} placeholders. Values are inserted as they are (no
// escaping): pages insert the result as text, never as markup.
export function interpolate(text, vars) {
  if (!vars) return text;
  return text.replace(/\{\{\s*([\w.-]+)\s*\}\}/g, (whole, name) => {
    const v = valueAt(vars, name);
    return v === undefined || v === null ? whole : String(v);
  });
}

export function splitKey(key) {
  const s = String(key);
  const colon = s.indexOf(':');
  if (colon > 0 && NAMESPACES.includes(s.slice(0, colon))) return [s.slice(0, colon), s.slice(colon + 1)];
  return [DEFAULT_NAMESPACE, s];
}

function setRootLanguage(root, lang) {
  if (!root) return;
  const dir = isRtl(lang) ? 'rtl' : 'ltr';
  const code = lang || FALLBACK_LANGUAGE;
  if (typeof root.setAttribute === 'function') {
    root.setAttribute('dir', dir);
    root.setAttribute('lang', code);
  } else {
    root.dir = dir;
    root.lang = code;
  }
}

// load(lang, ns) -> Promise of the namespace's texts; root: the element whose
// "dir" and "lang" follow the language (optional).
// languages: the ones with texts (TEXT_LANGUAGES unless given).
export function createI18n({ load, root = null, log = console, languages = TEXT_LANGUAGES } = {}) {
  const tables = new Map(); // `${lang}/${ns}` -> object
  const listeners = new Set();
  let current = FALLBACK_LANGUAGE;
  let generation = 0;

  async function loadOne(lang, ns) {
    const id = `${lang}/${ns}`;
    if (tables.has(id)) return;
    let texts = {};
    try {
      const got = await load(lang, ns);
      if (got && typeof got === 'object') texts = got;
    } catch (err) {
      if (log && log.warn) log.warn(`[i18n] texts ${id} could not be loaded:`, err);
    }
    tables.set(id, texts);
  }

  function find(lang, ns, path, count) {
    const table = tables.get(`${lang}/${ns}`);
    if (typeof count === 'number') {
      let category = 'other';
      try {
        category = new Intl.PluralRules(lang).select(count);
      } catch {
        category = count === 1 ? 'one' : 'other';
      }
      const plural = lookup(table, `${path}_${category}`) ?? lookup(table, `${path}_other`);
      if (plural !== undefined) return plural;
    }
    return lookup(table, path);
  }

  function t(key, vars) {
    const [ns, path] = splitKey(key);
    const count = vars ? vars.count : undefined;
    let text = find(current, ns, path, count);
    if (text === undefined && current !== FALLBACK_LANGUAGE) text = find(FALLBACK_LANGUAGE, ns, path, count);
    if (text === undefined) text = vars && typeof vars.defaultValue === 'string' ? vars.defaultValue : path;
    return interpolate(text, vars);
  }

  async function setLanguage(lang) {
    const wanted = normalizeUiLanguage(lang);
    const next = languages.includes(wanted) ? wanted : FALLBACK_LANGUAGE;
    const mine = ++generation;
    const langs = next === FALLBACK_LANGUAGE ? [next] : [next, FALLBACK_LANGUAGE];
    await Promise.all(langs.flatMap((l) => NAMESPACES.map((ns) => loadOne(l, ns))));
    // A later call has taken over while these texts were loading.
    if (mine !== generation) return current;
    const changed = next !== current;
    current = next;
    setRootLanguage(root, current);
    if (changed || mine === 1) {
      for (const fn of [...listeners]) {
        try {
          fn(current);
        } catch (err) {
          if (log && log.error) log.error('[i18n] language listener failed:', err);
        }
      }
    }
    return current;
  }

  return {
    t,
    language: () => current,
    setLanguage,
    onChange(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}
