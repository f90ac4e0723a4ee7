import { test } from 'node:test';
import assert from 'node:assert/strict';

const T = await import(new URL('../../../ui/assets/core/tray.js', import.meta.url));
const L = await import(new URL('../../../ui/assets/core/languages.js', import.meta.url));

test('tray labels: the English texts by default, the translation when there is one', () => {
  const labels = T.trayLabels(undefined, { en: 'English', ja: 'Japanese' });
  assert.deepEqual(labels, {
    start: 'Start Translation',
    stop: 'Stop Translation',
    audioSourceSubmenu: 'Audio Source',
    mic: 'Microphone',
    desktopAudio: 'Desktop Audio',
    partnerLanguageSubmenu: 'Their Language',
    overlaySubmenu: 'Overlay',
    overlayShow: 'Show Overlay',
    overlayReset: 'Reset Position',
    overlayLock: 'Lock Position',
    openWindow: 'Open Kavrel',
    settings: 'Settings...',
    checkUpdates: 'Check for Updates...',
    updatesManagedBySteam: 'Updates are managed by Steam',
    about: 'About Kavrel',
    quit: 'Quit',
    partnerLanguages: { en: 'English', ja: 'Japanese' },
  });
  const t = (key, vars) => (key === 'app:tray.quit' ? 'Beenden' : vars.defaultValue);
  const de = T.trayLabels(t, ['ja'], 'de');
  assert.equal(de.quit, 'Beenden');
  assert.equal(de.start, 'Start Translation');
  assert.equal(de.partnerLanguages.ja, 'Japanisch');
});

test('tray state texts', () => {
  const base = { partnerLanguage: 'en', myLanguage: 'zh', overlayVisible: true, overlayPositionLocked: false };
  const cases = [
    ['loading', { isRunning: false, pipelineReady: false }, ['Kavrel - Loading models...', '', 'Kavrel - Loading...']],
    ['ready', { isRunning: false, pipelineReady: true, micMuted: true }, ['Kavrel - Ready', '', 'Kavrel - Idle']],
    ['running', { isRunning: true, pipelineReady: true }, ['Kavrel - Translating', 'English → Chinese (Simplified)', 'Kavrel - Translating EN - ZH']],
    ['both muted', { isRunning: true, micMuted: true, desktopMuted: true }, ['Kavrel - Translating', 'English → Chinese (Simplified) - Muted', 'Kavrel - Translating EN - ZH']],
    ['mic muted', { isRunning: true, micMuted: true }, ['Kavrel - Translating', 'English → Chinese (Simplified) - Mic muted', 'Kavrel - Translating EN - ZH']],
    ['desktop muted', { isRunning: true, desktopMuted: true }, ['Kavrel - Translating', 'English → Chinese (Simplified) - Desktop muted', 'Kavrel - Translating EN - ZH']],
  ];
  // A stopped session's header says what the main page's status line says.
  cases.push(
    ['idle, nothing loaded yet', { pipelineReady: true, readiness: 'idle' }, ['Kavrel - Idle', '', 'Kavrel - Idle']],
    ['models loaded', { pipelineReady: true, readiness: 'ready' }, ['Kavrel - Ready', '', 'Kavrel - Idle']],
    ['after a failed start', { readiness: 'failed' }, ['Kavrel - Could not start', '', 'Kavrel - Idle']],
    ['a language without its model', { readiness: 'missing' }, ['Kavrel - No speech model', '', 'Kavrel - Idle']],
    ['a start loading models', { readiness: 'loading' }, ['Kavrel - Loading models...', '', 'Kavrel - Loading...']],
    ['running wins over readiness', { isRunning: true, readiness: 'failed' }, ['Kavrel - Translating', 'English → Chinese (Simplified)', 'Kavrel - Translating EN - ZH']],
  );
  for (const [name, over, [primary, secondary, tooltip]] of cases) {
    const p = T.trayState({ ...base, ...over });
    assert.deepEqual([p.statusPrimary, p.statusSecondary, p.tooltip], [primary, secondary, tooltip], name);
  }
  // The header names the languages in the interface language, a code it has no name for as the code.
  const named = [
    [{ uiLanguage: 'de' }, 'Englisch → Chinesisch'],
    [{ partnerLanguage: 'xx' }, 'XX → Chinese (Simplified)'],
    [{ partnerLanguage: 'zh-Hant', myLanguage: 'ja' }, 'Chinese (Traditional) → Japanese'],
  ];
  for (const [over, secondary] of named) {
    assert.equal(T.trayState({ ...base, isRunning: true, ...over }).statusSecondary, secondary, JSON.stringify(over));
  }
  assert.deepEqual(Object.keys(T.trayState(base)), [
    'isRunning', 'pipelineReady', 'micMuted', 'desktopMuted', 'partnerLanguage', 'myLanguage',
    'overlayVisible', 'overlayPositionLocked', 'statusPrimary', 'statusSecondary', 'tooltip',
  ]);
});

test('language list and names', () => {
  assert.deepEqual(L.LANGUAGES.slice(0, 5).map((l) => l.code), ['en', 'zh', 'ja', 'ko', 'vi']);
  assert.equal(new Set(L.LANGUAGE_CODES).size, L.LANGUAGES.length);
  assert.ok(L.LANGUAGES.every((l) => typeof l.name === 'string' && l.name.length > 0));
  const cases = [
    [['ja'], 'Japanese'],
    [['zh-Hant'], 'Chinese (Traditional)'],
    [['ja', 'fr'], 'japonais'],
    [['ja', 'en'], 'Japanese'],
    [['qq'], 'qq'],
    [[''], ''],
  ];
  for (const [args, want] of cases) assert.equal(L.languageName(...args), want, args.join(','));
});

test('the readiness word the page and the tray share', async () => {
  const { readinessOf } = await import(new URL('../../../ui/assets/views/main/readiness.js', import.meta.url));
  const en = [{ language: 'en' }];
  const heard = (recognizer) => ({ mic: { language: 'en', model: false, recognizer }, desktop: { language: 'en', model: false, recognizer } });
  const cases = [
    ['nothing loaded before the first start', {}, 'idle'],
    ['a recognizer loaded', { pipelineReady: true }, 'ready'],
    ['running', { running: true, pipelineReady: true }, 'ready'],
    ['a start under way', { busy: 'starting' }, 'loading'],
    ['a start that asked first: it loads meanwhile', { phase: 'preparing', offer: { beforeStart: true } }, 'loading'],
    ['a failed start, idle after it', { failure: { reason: 'no_model' }, missing: en }, 'failed'],
    ['a language without its model', { missing: en }, 'missing'],
    ['one lane lacking while the other hears', { pipelineReady: true, lanes: {}, missing: en }, 'missing'],
    // A running session's lanes hear through the recognizers they loaded, their files on disk or not.
    ['running on the model in memory, its files gone', { running: true, pipelineReady: true, lanes: heard(true), missing: en }, 'ready'],
    ['running, its lanes without a recognizer', { running: true, pipelineReady: false, lanes: heard(false), missing: en }, 'missing'],
    ['idle, the model on its way', { missing: [{ language: 'en', downloading: true }] }, 'loading'],
    ['idle, one model on its way and another missing', { missing: [{ language: 'en', downloading: true }, { language: 'ja' }] }, 'missing'],
  ];
  for (const [name, s, want] of cases) assert.equal(readinessOf(s).state, want, name);
});

test('a readiness answer given while the pipeline is held keeps the lanes as last known', async () => {
  const { lanesAsKnown, readinessOf } = await import(new URL('../../../ui/assets/views/main/readiness.js', import.meta.url));
  const lane = (language, recognizer, hears) => ({ language, model: false, recognizer, hears });
  const known = { mic: lane('en', true, true), desktop: lane('de', true, false) };
  const cases = [
    ['nothing known before', { mic: lane('en', null, null), desktop: lane('de', null, null) }, null, { mic: lane('en', null, null), desktop: lane('de', null, null) }],
    ['held: the last answer stands', { mic: lane('en', null, null), desktop: lane('de', null, null) }, known, known],
    ['a lane whose language changed is not known', { mic: lane('en', null, null), desktop: lane('ja', null, null) }, known, { mic: known.mic, desktop: lane('ja', null, null) }],
    ['what the answer says wins', { mic: lane('en', false, false), desktop: lane('de', true, true) }, known, { mic: lane('en', false, false), desktop: lane('de', true, true) }],
  ];
  for (const [name, next, previous, want] of cases) assert.deepEqual(lanesAsKnown(next, previous), want, name);
  // The session hearing through its models in memory, their files gone and on their way again,
  // stays ready through an answer that could not look.
  const held = lanesAsKnown({ mic: lane('en', null, null), desktop: lane('en', null, null) }, { mic: lane('en', true, true), desktop: lane('en', true, true) });
  assert.equal(readinessOf({ running: true, loading: true, lanes: held, missing: [{ language: 'en', downloading: true }] }).state, 'ready');
});
