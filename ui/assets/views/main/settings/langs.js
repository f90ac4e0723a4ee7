// Language choices for the pickers: the speech and translation languages and
// the interface languages, each named in the current interface language
// (interface languages in themselves, so a user can find their own). Only the
// interface languages whose texts exist are offered.

import { LANGUAGES, languageName } from '../../../core/languages.js';
import { TEXT_LANGUAGES } from '../../../core/i18n.js';

export async function speechLanguageOptions(ctx) {
  const ui = ctx.i18n?.language?.() || 'en';
  return LANGUAGES.map(({ code }) => ({ value: code, label: languageName(code, ui) }));
}

export async function uiLanguageOptions() {
  return TEXT_LANGUAGES.map((code) => ({ value: code, label: languageName(code, code) }))
    .sort((a, b) => a.label.localeCompare(b.label));
}
