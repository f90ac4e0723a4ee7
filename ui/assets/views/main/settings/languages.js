// Languages: the user's own language, the microphone's and the other players'
// (partner) language, the languages offered in pickers, recognition languages
// and conversation mode. A change is stored only after the application took it.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, toggle, run, loadingLine, unavailableLine } from './kit.js';
import { languageSelect } from '../../../components/language_picker.js';
import { speechLanguageOptions } from './langs.js';
import { createPairsNote } from '../../../components/pairs_note.js';

function langs(ctx) {
  return ctx.settings.get().languages || {};
}

function saveLanguages(ctx, patch) {
  ctx.settings.update((s) => ({ ...s, languages: { ...(s.languages || {}), ...patch } }));
}

export function mountLanguagesPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;
  const body = h('div', { class: 'kv-slot' }, loadingLine(t));

  root.appendChild(panel(
    t('settings:languages.title', { defaultValue: 'Languages' }),
    t('settings:languages.description', { defaultValue: 'Which languages you speak and hear, and how Kavrel recognises them.' }),
    body));

  // How the chosen languages' pairs are translated here: asked for when the panel opens and again
  // after each change of a language or of conversation mode.
  const pairsNote = createPairsNote(ctx, () => langs(ctx));
  pairsNote.element.classList.add('kv-pairs-note');

  speechLanguageOptions(ctx, 'own').then((options) => {
    if (!alive) return;
    replaceChildren(body, build(ctx, options, pairsNote));
    pairsNote.refresh({ force: true });
  }, (err) => { if (alive) replaceChildren(body, unavailableLine(t, err)); });

  return () => { alive = false; pairsNote.dispose(); };
}

// `options`: the languages translated into (the languages offered in the quick pickers and for
// recognition); `pairsNote`: the note of the pairs the chosen languages make (createPairsNote).
function build(ctx, options, pairsNote) {
  const t = ctx.t;
  const l = langs(ctx);

  // The main page's pickers: they stay enabled while a change is on its way, so that a name typed
  // into one ends on that language. The changes apply one after the other, each from what the one
  // before saved; a refused one puts the picker back, unless a later pick stands in it.
  const locale = ctx.i18n?.language?.() || 'en';
  let changes = Promise.resolve();
  const applyChange = (key, argKey, value, el) => {
    const next = changes.then(async () => {
      const cur = langs(ctx);
      if (cur[key] === value) return;
      const res = await run(ctx, 'set_languages',
        { native: cur.native, micLang: cur.micLanguage, desktopLang: cur.desktopLanguage, [argKey]: value });
      if (!res.ok) { if (el.value === value) el.value = langs(ctx)[key] || ''; return; }
      saveLanguages(ctx, { [key]: value });
      renderEnabled();
      pairsNote.refresh();
    });
    changes = next.catch(() => {});
    return next;
  };
  const pairSelect = (key, argKey, id, label, kind) => languageSelect(id, kind, l[key] || '',
    (value, el) => applyChange(key, argKey, value, el), { locale, label });

  const nativeSel = pairSelect('native', 'native', 'kv-lang-native', t('settings:languages.native', { defaultValue: 'Your language' }), 'own');
  const micSel = pairSelect('micLanguage', 'micLang', 'kv-lang-mic', t('settings:languages.mic', { defaultValue: 'Language you speak' }), 'heard');
  const partnerSel = pairSelect('desktopLanguage', 'desktopLang', 'kv-lang-partner', t('settings:languages.partner', { defaultValue: 'Their language' }), 'heard');

  // Languages offered in the quick pickers.
  const enabledGrid = h('div', { class: 'kv-check-grid', dataset: { field: 'enabledLanguages' } });
  function renderEnabled() {
    const cur = langs(ctx);
    const enabled = new Set(cur.enabledLanguages || []);
    const locked = new Set([cur.native, cur.desktopLanguage, cur.micLanguage].filter(Boolean));
    replaceChildren(enabledGrid, options.map((o) => {
      const box = h('input', {
        type: 'checkbox', checked: enabled.has(o.value) || locked.has(o.value), disabled: locked.has(o.value),
        dataset: { lang: o.value },
        on: {
          change: async () => {
            const now = new Set(langs(ctx).enabledLanguages || []);
            if (box.checked) now.add(o.value); else now.delete(o.value);
            const list = options.map((x) => x.value).filter((c) => now.has(c));
            box.disabled = true;
            const res = await run(ctx, 'set_enabled_languages', { enabledLanguages: list });
            box.disabled = false;
            if (!res.ok) { box.checked = !box.checked; return; }
            saveLanguages(ctx, { enabledLanguages: list });
            renderRecognition();
          },
        },
      });
      return h('label', { class: ['kv-check', locked.has(o.value) && 'kv-check-locked'] }, box, h('span', null, o.label));
    }));
  }

  // Recognition languages and multi-language recognition. The languages can be
  // chosen whether the switch is on or off, so that it can be switched on once
  // enough are chosen; the application decides what it takes and the page keeps
  // its answer.
  const recognitionGrid = h('div', { class: 'kv-check-grid kv-check-grid-small' });

  async function setRecognition(enabled, languages) {
    const res = await run(ctx, 'set_recognition_languages', { enabled, languages });
    if (!res.ok) return false;
    const info = res.value || {};
    saveLanguages(ctx, {
      multiLanguageEnabled: typeof info.enabled === 'boolean' ? info.enabled : enabled,
      recognitionLanguages: Array.isArray(info.languages) ? info.languages : languages,
    });
    return true;
  }

  const multi = toggle(!!langs(ctx).multiLanguageEnabled, async (checked, input) => {
    input.disabled = true;
    const ok = await setRecognition(checked, langs(ctx).recognitionLanguages || []);
    input.disabled = false;
    if (!ok) { input.checked = !checked; return; }
    renderRecognition();
  }, { id: 'kv-multi-language', label: t('settings:languages.multi', { defaultValue: 'Recognise several languages' }) });

  function renderRecognition() {
    const cur = langs(ctx);
    const chosen = new Set(cur.recognitionLanguages || []);
    const offered = options.filter((o) => (cur.enabledLanguages || []).includes(o.value));
    multi.input.checked = !!cur.multiLanguageEnabled;
    replaceChildren(recognitionGrid, offered.length === 0
      ? h('div', { class: 'kv-empty' }, t('settings:languages.noEnabled', { defaultValue: 'Enable languages above to choose them here.' }))
      : offered.map((o) => {
        const box = h('input', {
          type: 'checkbox', checked: chosen.has(o.value), dataset: { lang: o.value },
          on: {
            change: async () => {
              const cur = langs(ctx);
              const now = new Set(cur.recognitionLanguages || []);
              if (box.checked) now.add(o.value); else now.delete(o.value);
              box.disabled = true;
              const ok = await setRecognition(!!cur.multiLanguageEnabled, [...now]);
              box.disabled = false;
              if (!ok) box.checked = !box.checked;
            },
          },
        });
        return h('label', { class: 'kv-check' }, box, h('span', null, o.label));
      }));
  }

  const conversation = toggle(langs(ctx).conversationMode !== false, async (checked, input) => {
    input.disabled = true;
    const res = await run(ctx, 'set_conversation_mode', { enabled: checked });
    input.disabled = false;
    if (!res.ok) { input.checked = !checked; return; }
    saveLanguages(ctx, { conversationMode: checked });
    pairsNote.refresh();
  }, { id: 'kv-conversation-mode', label: t('settings:languages.conversation', { defaultValue: 'Conversation mode' }) });

  renderEnabled();
  renderRecognition();

  return h('div', null,
    section(t('settings:languages.pairSection', { defaultValue: 'Your conversation' }),
      row(t('settings:languages.native', { defaultValue: 'Your language' }), nativeSel,
        t('settings:languages.nativeHint', { defaultValue: 'What other players are translated into.' }), { id: 'kv-lang-native' }),
      row(t('settings:languages.mic', { defaultValue: 'Language you speak' }), micSel,
        t('settings:languages.micHint', { defaultValue: 'The language of your microphone.' }), { id: 'kv-lang-mic' }),
      row(t('settings:languages.partner', { defaultValue: 'Their language' }), partnerSel,
        t('settings:languages.partnerHint', { defaultValue: 'The language of the game and the other players; your words are translated into it.' }), { id: 'kv-lang-partner' }),
      row(t('settings:languages.conversation', { defaultValue: 'Conversation mode' }), conversation,
        t('settings:languages.conversationHint', { defaultValue: 'Translate both directions: what you hear and what you say.' }), { id: 'kv-conversation-mode' }),
      pairsNote.element),
    section(t('settings:languages.recognitionSection', { defaultValue: 'Recognition' }),
      row(t('settings:languages.multi', { defaultValue: 'Recognise several languages' }), multi,
        t('settings:languages.multiHint', { defaultValue: 'Detect which of the chosen languages is spoken.' }), { id: 'kv-multi-language' }),
      recognitionGrid),
    section(t('settings:languages.enabledSection', { defaultValue: 'Languages in quick pickers' }), enabledGrid));
}
