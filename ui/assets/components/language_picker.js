// A language picker: a native select of the languages a picker of `kind` offers
// (core/languages.js pickerLanguages: 'own' or 'heard'). It stays enabled while a
// change is on its way, so that a name typed into it key after key ("German")
// ends on that language and not on the first one its first letters name: each
// change is handed on as it comes, and the caller applies them one after the
// other.

import { h } from '../lib/dom.js';
import { languageName, pickerLanguages } from '../core/languages.js';

// The options of a picker of `kind`, named in `locale` (English without one); a stored language
// the list lacks stays shown as chosen so that the picker tells the truth.
export function languageOptions(kind, selected, locale) {
  const seen = new Set();
  const out = [];
  const name = (l) => (locale ? languageName(l.code, locale) : l.name || languageName(l.code));
  for (const l of pickerLanguages(kind)) {
    if (seen.has(l.code)) continue;
    seen.add(l.code);
    out.push(h('option', { value: l.code, selected: l.code === selected }, name(l)));
  }
  if (selected && !seen.has(selected)) out.unshift(h('option', { value: selected, selected: true }, languageName(selected, locale)));
  return out;
}

// languageSelect(id, kind, value, onChange(value, el), { locale, label }) → the select element.
export function languageSelect(id, kind, value, onChange, { locale, label } = {}) {
  const el = h('select', {
    id, class: 'select', attrs: { 'aria-label': label || null }, on: { change: () => onChange(el.value, el) },
  }, languageOptions(kind, value, locale));
  el.value = value;
  return el;
}
