// Vocabulary: the player's own words (names, callouts, slang) that speech
// recognition listens for, each with how it is translated: a fixed
// translation, kept as written, or left to the translator.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, button, toggle, badge, asyncBlock, run, inlineError } from './kit.js';

export function mountVocabularyPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;

  // What the list says about a word's translation.
  const translationNote = (w) => {
    if (w.keep_untranslated) return badge(t('settings:vocabulary.kept', { defaultValue: 'Kept as written' }), 'accent');
    if (w.translation) return `→ ${w.translation}${w.translation_lang ? ` (${w.translation_lang})` : ''}`;
    return null;
  };

  const list = asyncBlock(ctx, 'hotword_get_user', {}, (words, refresh) => {
    if (!Array.isArray(words) || words.length === 0) {
      return h('div', { class: 'kv-muted', dataset: { field: 'vocabulary-empty' } },
        t('settings:vocabulary.empty', { defaultValue: 'No words yet.' }));
    }
    return h('div', { class: 'kv-vocabulary-list' }, ...words.map((w) => row(
      String(w.phrase),
      button(t('settings:vocabulary.remove', { defaultValue: 'Remove' }), async () => {
        const done = await run(ctx, 'hotword_remove_user', { id: w.id });
        if (done.ok && alive) refresh();
      }, { small: true, danger: true }),
      translationNote(w),
    )));
  });

  const field = (id, maxlength, placeholder) => h('input', {
    type: 'text', id, class: 'input', maxlength, attrs: { placeholder },
  });
  const phraseInput = field('kv-vocabulary-phrase', 50,
    t('settings:vocabulary.placeholder', { defaultValue: 'A name or a term' }));
  const translationInput = field('kv-vocabulary-translation', 100,
    t('settings:vocabulary.translationPlaceholder', { defaultValue: 'Optional' }));
  // A word kept as written has no translation of its own.
  const keep = toggle(false, (on) => { translationInput.disabled = on; }, {
    id: 'kv-vocabulary-keep',
    label: t('settings:vocabulary.keep', { defaultValue: 'Keep as written' }),
  });
  const error = h('div', { dataset: { field: 'vocabulary-error' } });

  // The words on their way to the application, shown until they are saved. Saving a word can
  // take a while on a busy computer: the fields are free for the next word at once, and the
  // words are saved one after the other, in the order they were added.
  const pending = h('div', { class: 'kv-vocabulary-pending', dataset: { field: 'vocabulary-pending' } });
  let saving = Promise.resolve();
  let waiting = 0;
  const save = async (args, shown) => {
    const done = await run(ctx, 'hotword_add_user', args, { quiet: true });
    shown.remove();
    waiting -= 1;
    if (!alive) return;
    if (!done.ok) {
      // Nothing the player typed is lost: a word that could not be added goes back into the
      // empty field, and the notice names it.
      if (!phraseInput.value.trim()) {
        phraseInput.value = args.phrase;
        translationInput.value = args.translation || '';
        keep.input.checked = !!args.keepUntranslated;
        translationInput.disabled = keep.input.checked;
      }
      replaceChildren(error, inlineError(t('settings:vocabulary.notAdded', {
        phrase: args.phrase, error: done.error, defaultValue: '"{{phrase}}" was not added: {{error}}' })));
    }
    if (waiting === 0) list.refresh();
  };
  const add = () => {
    const phrase = phraseInput.value.trim();
    replaceChildren(error);
    if (!phrase) return;
    const keepUntranslated = keep.input.checked;
    const translation = translationInput.value.trim();
    const args = { phrase, keepUntranslated };
    if (!keepUntranslated && translation) args.translation = translation;
    phraseInput.value = '';
    translationInput.value = '';
    keep.input.checked = false;
    translationInput.disabled = false;
    const shown = h('div', { class: 'kv-row kv-muted', dataset: { pending: phrase } },
      h('div', { class: 'kv-row-text' }, h('span', { class: 'kv-row-label' }, phrase)),
      h('div', { class: 'kv-row-control' }, t('settings:vocabulary.adding', { defaultValue: 'Adding…' })));
    pending.appendChild(shown);
    waiting += 1;
    saving = saving.then(() => save(args, shown));
  };
  for (const input of [phraseInput, translationInput]) {
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') add(); });
  }

  root.appendChild(panel(
    t('settings:vocabulary.title', { defaultValue: 'Vocabulary' }),
    t('settings:vocabulary.description', { defaultValue: 'Words that speech recognition listens for, and how each one is translated.' }),
    section(null,
      row(t('settings:vocabulary.add', { defaultValue: 'Add a word' }), phraseInput, null, { id: 'kv-vocabulary-phrase' }),
      row(t('settings:vocabulary.translation', { defaultValue: 'Translation' }), translationInput,
        t('settings:vocabulary.translationHint', { defaultValue: 'Used whenever the word is translated into your language.' }),
        { id: 'kv-vocabulary-translation' }),
      row(t('settings:vocabulary.keep', { defaultValue: 'Keep as written' }), keep,
        t('settings:vocabulary.keepHint', { defaultValue: 'Show the word as it is instead of translating it.' }),
        { id: 'kv-vocabulary-keep' }),
      h('div', { class: 'kv-vocabulary-actions', attrs: { style: 'display:flex;justify-content:flex-end;padding:8px 16px 12px' } },
        button(t('settings:vocabulary.addButton', { defaultValue: 'Add' }), add, { primary: true })),
      error),
    section(t('settings:vocabulary.yours', { defaultValue: 'Your words' }), pending, list)));

  return () => { alive = false; };
}
