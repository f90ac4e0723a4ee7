// Language choices for the pickers: the speech and translation languages and
// the interface languages, each named in the current interface language
// (interface languages in themselves, so a user can find their own). Only the
// interface languages whose texts exist are offered.

import { languageName, pickerLanguages } from '../../../core/languages.js';
import { TEXT_LANGUAGES } from '../../../core/i18n.js';

// `kind`: 'own' (what the other players are translated into, the default) or 'heard' (spoken
// into the microphone or in the game).
export async function speechLanguageOptions(ctx, kind = 'own') {
  const ui = ctx.i18n?.language?.() || 'en';
  return pickerLanguages(kind).map(({ code }) => ({ value: code, label: languageName(code, ui) }));
}

export async function uiLanguageOptions() {
  return TEXT_LANGUAGES.map((code) => ({ value: code, label: languageName(code, code) }))
    .sort((a, b) => a.label.localeCompare(b.label));
}
