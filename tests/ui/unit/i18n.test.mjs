import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeStorage } from './fake_storage.mjs';

const I = await import(new URL('../../../ui/assets/core/i18n.js', import.meta.url));

test('the interface language list', () => {
  assert.equal(I.UI_LANGUAGES.length, 55);
  assert.equal(new Set(I.UI_LANGUAGES).size, 55);
  assert.equal(I.NAMESPACES.length, 10);
  assert.deepEqual([...I.RTL_LANGUAGES].sort(), ['ar', 'fa', 'he', 'ur']);
});

test('language codes are converted to interface languages', () => {
  const cases = [
    ['zh-TW', 'zh-Hant'],
    ['zh-HK', 'zh-Hant'],
    ['zh_MO', 'zh-Hant'],
    ['zh-Hant', 'zh-Hant'],
    ['zh-Hant-TW', 'zh-Hant'],
    ['zh-Hans-TW', 'zh'],
    ['zh-CN', 'zh'],
    ['zh', 'zh'],
    ['nb-NO', 'no'],
    ['nn', 'no'],
    ['pt-BR', 'pt'],
    ['iw', 'he'],
    ['iw-IL', 'he'],
    ['fil', 'tl'],
    ['in', 'id'],
    ['EN-us', 'en'],
    ['yue-HK', 'yue'],
    ['tw', 'en'],
    ['xx-YY', 'en'],
    ['', 'en'],
    [null, 'en'],
    [42, 'en'],
  ];
  for (const [code, want] of cases) assert.equal(I.normalizeUiLanguage(code), want, String(code));
});

test('detection: cached choice first, then the first usable browser language, and the result is cached', () => {
  const cases = [
    ['cache wins', 'de', ['fr-FR'], 'de'],
    ['cache unusable', 'klingon', ['fr-FR'], 'fr'],
    ['skips unknown browser languages', null, ['xx', 'zh-TW', 'en'], 'zh-Hant'],
    ['nothing usable', null, ['xx', 'yy'], 'en'],
    ['no browser languages', null, [], 'en'],
  ];
  for (const [name, cached, nav, want] of cases) {
    const storage = fakeStorage(cached === null ? {} : { 'kavrel-ui-language': cached });
    assert.equal(I.detectUiLanguage(storage, nav), want, name);
    assert.equal(storage.getItem('kavrel-ui-language'), want, name);
  }
});

function loader(files) {
  const calls = [];
  const load = async (lang, ns) => {
    calls.push(`${lang}/${ns}`);
    const v = files[`${lang}/${ns}`];
    if (v instanceof Error) throw v;
    return v ?? {};
  };
  return { load, calls };
}

const silent = { warn() {}, error() {} };

// The tests of the mechanics below load texts for any language, as a build
// that carried texts for every interface language would.

test('t: namespaces, nested and flat keys, English fallback, default value, interpolation', async () => {
  const { load } = loader({
    'en/common': { error: 'Something went wrong', greet: 'Hello {{name}}' },
    'en/translation': { status: { operationFailed: 'Failed: {{error}}' } },
    'de/common': { greet: 'Hallo {{ name }}', 'flat.key': 'Flach' },
    'de/translation': new Error('missing file'),
  });
  const i18n = I.createI18n({ load, log: silent, languages: I.UI_LANGUAGES });
  await i18n.setLanguage('de-AT');
  assert.equal(i18n.language(), 'de');
  const cases = [
    ['greet', { name: '<b>x</b>' }, 'Hallo <b>x</b>'],
    ['common:greet', { name: 'A' }, 'Hallo A'],
    ['flat.key', undefined, 'Flach'],
    ['error', undefined, 'Something went wrong'],
    ['translation:status.operationFailed', { error: 'no service' }, 'Failed: no service'],
    ['translation:status.missing', { defaultValue: 'Default {{n}}', n: 2 }, 'Default 2'],
    ['common:nothing.here', undefined, 'nothing.here'],
    ['greet', {}, 'Hallo {{ name }}'],
    ['unknownns:thing', undefined, 'unknownns:thing'],
  ];
  for (const [key, vars, want] of cases) assert.equal(i18n.t(key, vars), want, key);
});

test('t picks plural forms by count', async () => {
  const { load } = loader({ 'en/common': { items_one: '{{count}} item', items_other: '{{count}} items' } });
  const i18n = I.createI18n({ load, log: silent, languages: I.UI_LANGUAGES });
  await i18n.setLanguage('en');
  assert.equal(i18n.t('items', { count: 1 }), '1 item');
  assert.equal(i18n.t('items', { count: 3 }), '3 items');
});

test('setLanguage sets the root direction and language and tells listeners once per change', async () => {
  const { load, calls } = loader({});
  const root = { attrs: {}, setAttribute(k, v) { this.attrs[k] = v; } };
  const i18n = I.createI18n({ load, root, log: silent, languages: I.UI_LANGUAGES });
  const seen = [];
  i18n.onChange((l) => seen.push(l));
  const cases = [
    ['ar', 'rtl', 'ar'],
    ['fa-IR', 'rtl', 'fa'],
    ['he', 'rtl', 'he'],
    ['ur', 'rtl', 'ur'],
    ['zh-TW', 'ltr', 'zh-Hant'],
    ['', 'ltr', 'en'],
    ['ja', 'ltr', 'ja'],
  ];
  for (const [lang, dir, code] of cases) {
    await i18n.setLanguage(lang);
    assert.deepEqual(root.attrs, { dir, lang: code }, lang);
  }
  await i18n.setLanguage('ja');
  assert.deepEqual(seen, ['ar', 'fa', 'he', 'ur', 'zh-Hant', 'en', 'ja']);
  // Every namespace of a language is loaded once.
  assert.equal(calls.filter((c) => c.startsWith('ja/')).length, 10);
});

test('the last of two overlapping language changes wins', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const load = async (lang) => {
    if (lang === 'fr') await gate;
    return {};
  };
  const i18n = I.createI18n({ load, log: silent, languages: I.UI_LANGUAGES });
  const slow = i18n.setLanguage('fr');
  await i18n.setLanguage('de');
  release();
  await slow;
  assert.equal(i18n.language(), 'de');
});

test('a language without texts falls back to English as a whole, and only languages with texts are offered', async () => {
  // The texts this build carries: one folder per language under assets/locales.
  const fs = await import('node:fs');
  const folders = fs.readdirSync(new URL('../../../ui/assets/locales/', import.meta.url), { withFileTypes: true })
    .filter((d) => d.isDirectory()).map((d) => d.name).sort();
  assert.deepEqual([...I.TEXT_LANGUAGES].sort(), folders);
  for (const lang of I.TEXT_LANGUAGES) assert.ok(I.UI_LANGUAGES.includes(lang), lang);

  const { load, calls } = loader({ 'en/common': { hello: 'Hello' } });
  const root = { attrs: {}, setAttribute(k, v) { this.attrs[k] = v; } };
  const i18n = I.createI18n({ load, root, log: silent });
  const seen = [];
  i18n.onChange((l) => seen.push(l));
  for (const lang of ['de', 'ar', 'zh-TW', 'en']) {
    assert.equal(await i18n.setLanguage(lang), 'en', lang);
    assert.equal(i18n.language(), 'en', lang);
    assert.deepEqual(root.attrs, { dir: 'ltr', lang: 'en' }, lang);
    assert.equal(i18n.t('hello'), 'Hello');
  }
  assert.deepEqual(seen, ['en']);
  assert.deepEqual(calls.filter((c) => !c.startsWith('en/')), []);

  const L = await import(new URL('../../../ui/assets/views/main/settings/langs.js', import.meta.url));
  assert.deepEqual((await L.uiLanguageOptions()).map((o) => o.value).sort(), folders);
});
