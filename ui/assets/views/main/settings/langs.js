// Language choices for the pickers: the speech and translation languages of
// core/languages.js and the interface languages of core/i18n.js, each shown by
// its name in the current interface language.

import { languageName, byName } from './kit.js';

let speechCache = null;

function codesFrom(list) {
  return list.map((item) => (typeof item === 'string' ? { code: item } : { code: item.code, name: item.name || item.englishName }))
    .filter((item) => typeof item.code === 'string' && item.code);
}

export async function speechLanguageCodes() {
  if (speechCache) return speechCache;
  const mod = await import('../../../core/languages.js');
  const list = mod.LANGUAGES || mod.SPEECH_LANGUAGES || mod.languages || [];
  speechCache = codesFrom(list);
  return speechCache;
}

export async function speechLanguageOptions(ctx) {
  const ui = ctx.i18n?.language?.() || 'en';
  const list = await speechLanguageCodes();
  return list.map(({ code, name }) => ({ value: code, label: languageName(code, ui) !== code ? languageName(code, ui) : (name || code) })).sort(byName);
}

export async function uiLanguageOptions() {
  const mod = await import('../../../core/i18n.js');
  const codes = mod.UI_LANGUAGES || [];
  // Each interface language is named in itself, so a user can find their own.
  return codes.map((code) => ({ value: code, label: languageName(code, code) })).sort(byName);
}
