// Vocabulary: the player's own words (names, callouts, slang) that speech
// recognition listens for and that are kept as written in results.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, button, asyncBlock, run, inlineError } from './kit.js';

export function mountVocabularyPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;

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
      w.translation ? `${w.translation}${w.translation_lang ? ` (${w.translation_lang})` : ''}` : null,
    )));
  });

  const input = h('input', {
    type: 'text', id: 'kv-vocabulary-phrase', class: 'input', maxlength: 100,
    attrs: { placeholder: t('settings:vocabulary.placeholder', { defaultValue: 'A name or a term' }) },
  });
  const error = h('div', { dataset: { field: 'vocabulary-error' } });
  const add = async () => {
    const phrase = input.value.trim();
    replaceChildren(error);
    if (!phrase) return;
    const done = await run(ctx, 'hotword_add_user', { phrase }, { quiet: true });
    if (!alive) return;
    if (done.ok) {
      input.value = '';
      list.refresh();
    } else {
      replaceChildren(error, inlineError(done.error));
    }
  };
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') add(); });

  root.appendChild(panel(
    t('settings:vocabulary.title', { defaultValue: 'Vocabulary' }),
    t('settings:vocabulary.description', { defaultValue: 'Words that speech recognition listens for and keeps as you wrote them.' }),
    section(null,
      row(t('settings:vocabulary.add', { defaultValue: 'Add a word' }),
        h('div', { class: 'kv-vocabulary-add', attrs: { style: 'display:flex;gap:8px' } }, input,
          button(t('settings:vocabulary.addButton', { defaultValue: 'Add' }), add, { primary: true }))),
      error),
    section(t('settings:vocabulary.yours', { defaultValue: 'Your words' }), list)));

  return () => { alive = false; };
}
