// Onboarding and the settings panels of the main window in headless Chromium:
// the onboarding walk-through and its failures, the hotkey field, settings
// written from two windows at once, overlay presets, the overlay preview and
// the panels' state when the application's services are missing.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startUi, failWith, waitUntil } from './harness.mjs';
import { PAGE_ANSWERS, SETTINGS_ANSWERS, RESOURCE_ANSWERS } from './answers.mjs';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

const unavailable = (cmd) => `${cmd}: the service is not available in this build`;

const BASE = PAGE_ANSWERS;

const ONBOARDING = {
  ...BASE,
  has_completed_onboarding: false,
  cloud_auth_capabilities: { email: true, google: true, steam: true },
  cloud_login: { success: true, user: { userId: 'usr_1', email: 'player@example.com', isVerified: true }, error: null },
  consent_get_legal_versions: { tosVersion: 'tos-7', privacyVersion: 'priv-4', tosUrl: 'https://example.com/tos', privacyUrl: 'https://example.com/privacy' },
  consent_accept_legal: {},
  consent_update_preferences: {},
  set_languages: null,
  set_enabled_languages: null,
  get_audio_devices: [{ id: 'mic-usb', name: 'USB Microphone', isDefault: false }, { id: 'mic-built-in', name: 'Built-in Microphone', isDefault: true }],
  get_output_devices: [{ id: 'out-hdmi', name: 'HDMI Output', isDefault: true }],
  set_pipeline_mic_device: null,
  set_pipeline_desktop_device: null,
  mark_onboarding_completed: null,
};

const storedSettings = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('kavrel-config') || 'null'));
const textOf = (p, sel) => p.page.$eval(sel, (el) => el.textContent);

async function onboardingPage(answers = {}, opts = {}) {
  const p = await ui.newPage({ path: '/', answers: { ...ONBOARDING, ...answers }, ...opts });
  await p.page.waitForSelector('.kv-ob-card[data-step="language"]');
  return p;
}

async function next(p) {
  await p.page.waitForSelector('.kv-ob-card [data-action="next"]:not([disabled])');
  await p.page.click('.kv-ob-card [data-action="next"]');
}

const stepIs = (p, step) => p.page.waitForSelector(`.kv-ob-card[data-step="${step}"]`);

// Walks from the first step up to (not through) `target`, optionally taking a
// screenshot of each step on the way.
async function walkTo(p, target, { shots = false } = {}) {
  const shot = async (name) => { if (shots) await p.screenshot(`onboarding-${name}`); };
  const order = ['language', 'signIn', 'legal', 'dataConsent', 'languages', 'audio'];
  for (const step of order) {
    await stepIs(p, step);
    if (step === target) return;
    if (step === 'language') {
      await p.page.waitForSelector('#kv-ob-ui-language');
      await shot('1-language');
    } else if (step === 'signIn') {
      await p.page.type('input[name="email"]', 'player@example.com');
      await p.page.type('input[name="password"]', 'correct horse');
      await shot('2-sign-in');
    } else if (step === 'legal') {
      await p.page.waitForSelector('#kv-ob-agree');
      await p.page.click('#kv-ob-agree');
      await shot('3-legal');
    } else if (step === 'dataConsent') {
      await p.page.click('input[name="kv-ob-data"][value="yes"]');
      await shot('4-data');
    } else if (step === 'languages') {
      await p.page.waitForSelector('#kv-ob-partner');
      await p.page.select('#kv-ob-partner', 'ja');
      await shot('5-languages');
    }
    await next(p);
  }
}

test('onboarding walks through every step and completes with the choices made', async () => {
  const p = await onboardingPage();
  await walkTo(p, 'audio', { shots: true });
  await p.page.waitForSelector('#kv-ob-mic-device');
  await p.page.select('#kv-ob-mic-device', 'mic-usb');
  await p.screenshot('onboarding-6-audio');
  await next(p);
  await p.waitForCall('mark_onboarding_completed');

  assert.deepEqual(p.calls('cloud_login')[0].args, { email: 'player@example.com', password: 'correct horse', remember: true });
  assert.deepEqual(p.calls('consent_accept_legal')[0].args, { tosVersion: 'tos-7', privacyVersion: 'priv-4', clientId: 'desktop' });
  assert.deepEqual(p.calls('consent_update_preferences')[0].args, { allowDataCollection: true, screenSamplesDisclosureVersion: '2026-10-05' });
  // A new player's own language is the system's (the browser reports English here), not the settings' built-in one.
  assert.equal(await p.page.evaluate(() => navigator.language), 'en-US');
  assert.deepEqual(p.calls('set_languages')[0].args, { native: 'en', micLang: 'en', desktopLang: 'ja' });
  assert.ok(p.calls('set_enabled_languages')[0].args.enabledLanguages.includes('ja'));
  assert.deepEqual(p.calls('set_pipeline_mic_device')[0].args, { deviceId: 'mic-usb' });
  // The system default desktop device needs no command.
  assert.equal(p.calls('set_pipeline_desktop_device').length, 0);
  // Completion is the last step: it comes after the device was taken.
  const order = p.calls().map((c) => c.cmd);
  assert.ok(order.lastIndexOf('mark_onboarding_completed') > order.lastIndexOf('set_pipeline_mic_device'));

  await p.page.waitForSelector('.kv-onboarding', { hidden: true });
  const stored = await storedSettings(p);
  assert.equal(stored.state.onboardingCompleted, true);
  assert.equal(stored.state.languages.desktopLanguage, 'ja');
  assert.equal(stored.state.audio.micDeviceId, 'mic-usb');
  assert.deepEqual(p.consoleErrors().filter((e) => /Content Security Policy|uncaught/i.test(e)), []);
  await p.close();
});

// The languages step offers for the language spoken and the other players' only languages the
// engine hears: a language spoken that it does not hear (kept from before) gives way to the first
// one offered, as the picker shows, and that is what the application is given.
test('the onboarding\'s languages step offers for speech only what the engine hears', async () => {
  const storage = { 'kavrel-config': JSON.stringify({ state: { languages: { native: 'si', micLanguage: 'si', desktopLanguage: 'en' } }, version: 29 }) };
  const p = await onboardingPage({}, { storage });
  await walkTo(p, 'languages');
  await p.page.waitForSelector('#kv-ob-mic');
  const options = (sel) => p.page.$$eval(`${sel} option`, (els) => els.map((o) => o.value));
  assert.ok((await options('#kv-ob-native')).includes('si'));
  for (const sel of ['#kv-ob-mic', '#kv-ob-partner']) assert.ok(!(await options(sel)).includes('si'), sel);
  assert.equal(await p.page.$eval('#kv-ob-mic', (el) => el.value), 'en');
  await next(p);
  const sent = await p.waitForCall('set_languages');
  assert.deepEqual(sent.args, { native: 'si', micLang: 'en', desktopLang: 'en' });
  await p.close();
});

// A command that fails on the first try: a sentence is shown with the error
// text on its details line, the step stays, and trying again moves on.
const FAILING_STEPS = [
  // The sign-in resolves with its refusal instead of failing.
  { cmd: 'cloud_login', step: 'signIn', then: 'legal', error: 'Invalid e-mail or password',
    refused: (error) => ({ success: false, user: null, error }), ok: ONBOARDING.cloud_login },
  { cmd: 'consent_accept_legal', step: 'legal', then: 'dataConsent', error: 'Authentication required: no session' },
  { cmd: 'consent_update_preferences', step: 'dataConsent', then: 'languages', error: 'Failed to update preferences (503 Service Unavailable): ' },
  { cmd: 'set_languages', step: 'languages', then: 'audio', error: unavailable('set_languages') },
];

for (const { cmd, step, then, error, refused, ok } of FAILING_STEPS) {
  test(`a failing ${cmd} shows its error and can be retried`, async () => {
    let tries = 0;
    const p = await onboardingPage({
      [cmd]: () => {
        tries += 1;
        if (tries === 1) {
          if (refused) return refused(error);
          throw error;
        }
        return ok ?? {};
      },
    });
    await walkTo(p, step);
    if (step === 'signIn') {
      await p.page.type('input[name="email"]', 'player@example.com');
      await p.page.type('input[name="password"]', 'wrong');
    } else if (step === 'legal') {
      await p.page.waitForSelector('#kv-ob-agree');
      await p.page.click('#kv-ob-agree');
    }
    await next(p);
    await p.page.waitForSelector('.kv-ob-error .kv-inline-error');
    assert.equal((await textOf(p, '.kv-ob-error .kv-error-details')).trim(), `Details: ${error.trim()}`);
    assert.ok(!(await textOf(p, '.kv-ob-error .kv-inline-error-text')).includes(error.trim()));
    assert.equal(await p.page.$eval('.kv-ob-card', (el) => el.dataset.step), step);
    if (cmd === 'consent_accept_legal') await p.screenshot('onboarding-legal-error');
    await next(p);
    await stepIs(p, then);
    assert.equal(tries, 2);
    await p.close();
  });
}

test('legal versions that cannot be read leave nothing to accept until a retry reads them', async () => {
  let tries = 0;
  const p = await onboardingPage({
    consent_get_legal_versions: () => {
      tries += 1;
      if (tries === 1) throw 'Failed to fetch legal versions: connection refused';
      return ONBOARDING.consent_get_legal_versions;
    },
  });
  await walkTo(p, 'legal');
  await p.page.waitForSelector('.kv-ob-error .kv-inline-error');
  assert.match(await textOf(p, '.kv-ob-error'), /connection refused/);
  assert.equal(await p.page.$('#kv-ob-agree'), null);
  await p.page.click('[data-action="reload"]');
  await p.page.waitForSelector('#kv-ob-agree');
  assert.equal(await p.page.$eval('[data-action="next"]', (b) => b.disabled), true, 'accepting needs the tick');
  await p.page.click('#kv-ob-agree');
  await next(p);
  await stepIs(p, 'dataConsent');
  assert.deepEqual(p.calls('consent_accept_legal')[0].args, { tosVersion: 'tos-7', privacyVersion: 'priv-4', clientId: 'desktop' });
  await p.close();
});

test('the data step tells of the crash reports and session statistics that are on unless turned off', async () => {
  const p = await onboardingPage();
  await walkTo(p, 'dataConsent');
  const note = await textOf(p, '[data-field="diagnostics-note"]');
  assert.match(note, /crash reports/);
  assert.match(note, /session statistics/);
  assert.match(note, /privacy settings/);
  await p.close();
});

test('declining data collection sends no disclosure version', async () => {
  const p = await onboardingPage();
  await walkTo(p, 'dataConsent');
  await p.page.click('input[name="kv-ob-data"][value="no"]');
  await next(p);
  await stepIs(p, 'languages');
  assert.deepEqual(p.calls('consent_update_preferences')[0].args, { allowDataCollection: false });
  await p.close();
});

test('a browser sign-in moves on when the application reports success, and shows its error otherwise', async () => {
  const p = await onboardingPage({
    cloud_get_api_config: { baseUrl: 'https://api.example.com/', environment: 'production', isProduction: true },
    start_google_oauth: null,
  });
  await walkTo(p, 'signIn');
  await p.page.click('[data-provider="google"]');
  const call = await p.waitForCall('start_google_oauth');
  assert.equal(call.args.authorizeUrl, 'https://api.example.com/api/v1/auth/google/authorize?final_redirect=kavrel%3A%2F%2Fauth%2Fcallback');
  await p.waitForListener('auth-error');
  await p.fire('auth-error', 'adopt_failed:invalid_credentials: Invalid email or password');
  await p.page.waitForSelector('.kv-ob-error .kv-inline-error');
  // The sentence and the account's own words; the application's internal codes stay off the page.
  assert.match(await textOf(p, '.kv-ob-error'), /password is not right/);
  assert.equal((await textOf(p, '.kv-ob-error .kv-error-details')).trim(), 'Details: Invalid email or password');
  assert.doesNotMatch(await textOf(p, '.kv-ob-error'), /adopt_failed|invalid_credentials/);
  await p.fire('auth-error', 'invalid_state');
  await waitUntil(async () => /not started here or was already used/.test(await textOf(p, '.kv-ob-error')), { message: 'invalid_state sentence' });
  assert.equal(await p.page.$('.kv-ob-error .kv-error-details'), null);
  await p.fire('auth-success', { email: 'player@example.com' });
  await stepIs(p, 'legal');
  await p.close();
});

// The wait for the browser can be stopped, and a sign-in not finished while the
// application keeps it (ten minutes) ends with a message instead of a spinner.
test('the wait for a browser sign-in can be cancelled and says when the sign-in has expired', async () => {
  const p = await onboardingPage({
    cloud_get_api_config: { baseUrl: 'https://api.example.com/', environment: 'production', isProduction: true },
    start_google_oauth: null,
  });
  // The ten-minute timer of the wait is kept for the test to run at once.
  await p.page.evaluate(() => {
    const later = window.setTimeout;
    window.__browserExpiry = [];
    window.setTimeout = (fn, ms, ...rest) => {
      if (ms === 600000) { window.__browserExpiry.push(fn); return 0; }
      return later(fn, ms, ...rest);
    };
  });
  await walkTo(p, 'signIn');
  await p.page.click('[data-provider="google"]');
  await p.page.waitForSelector('[data-waiting="browser"]');
  await p.screenshot('onboarding-2-sign-in-waiting-browser');
  await p.page.click('[data-action="cancel-browser-sign-in"]');
  await waitUntil(() => p.page.$eval('.kv-ob-waiting', (el) => el.childElementCount === 0), { message: 'wait cancelled' });
  assert.equal(await p.page.$('[data-provider="google"][disabled]'), null);

  await p.page.click('[data-provider="google"]');
  await p.page.waitForSelector('[data-waiting="browser"]');
  await p.page.evaluate(() => window.__browserExpiry.at(-1)());
  await p.page.waitForSelector('.kv-ob-error .kv-inline-error');
  assert.match(await textOf(p, '.kv-ob-error'), /not finished in time and has expired/);
  assert.equal(await p.page.$('[data-waiting="browser"]'), null);
  await p.screenshot('onboarding-2-sign-in-browser-expired');
  await p.close();
});

// A desktop whose keychain cannot keep a sign-in: the switch is off before the
// attempt, says why, and the sign-in asks for nothing to be kept.
const NO_KEYCHAIN = { get_platform_capabilities: { os: 'linux', keychain: false, keychainError: 'the keychain has no default collection' } };

test('without a usable keychain onboarding offers no "keep me signed in" and signs in without it', async () => {
  const p = await onboardingPage(NO_KEYCHAIN);
  await walkTo(p, 'signIn');
  await p.page.waitForSelector('[data-keychain="unusable"]');
  assert.deepEqual(await p.page.$eval('#kv-ob-remember', (el) => [el.checked, el.disabled]), [false, true]);
  assert.match(await textOf(p, '[data-keychain="unusable"]'), /cannot keep you signed in.*Keychain: the keychain has no default collection/s);
  await p.page.type('input[name="email"]', 'player@example.com');
  await p.page.type('input[name="password"]', 'correct horse');
  await p.screenshot('onboarding-2-sign-in-no-keychain');
  await next(p);
  await stepIs(p, 'legal');
  assert.deepEqual(p.calls('cloud_login')[0].args, { email: 'player@example.com', password: 'correct horse', remember: false });
  // The desktop's lack is not kept as the player's choice.
  assert.notEqual((await storedSettings(p))?.state?.cloud?.rememberLogin, false);
  await p.close();
});

test('a sign-in whose keychain refuses to keep it offers to sign in without keeping it', async () => {
  const keyring = 'Credential storage error: Keyring error: the keychain has no default collection';
  const p = await onboardingPage({
    get_platform_capabilities: { os: 'linux', keychain: true, keychainError: null },
    cloud_login: (args) => (args.remember ? { success: false, user: null, error: keyring } : ONBOARDING.cloud_login),
  });
  await walkTo(p, 'signIn');
  await p.waitForCall('get_platform_capabilities');
  assert.deepEqual(await p.page.$eval('#kv-ob-remember', (el) => [el.checked, el.disabled]), [true, false]);
  await p.page.type('input[name="email"]', 'player@example.com');
  await p.page.type('input[name="password"]', 'correct horse');
  await next(p);
  await p.page.waitForSelector('[data-action="sign-in-once"]');
  assert.match(await textOf(p, '.kv-ob-error'), /keychain could not keep your sign-in/);
  assert.ok((await textOf(p, '.kv-ob-error')).includes(keyring), 'the keychain\'s own words on the details line');
  assert.deepEqual(await p.page.$eval('#kv-ob-remember', (el) => [el.checked, el.disabled]), [false, true]);
  await p.screenshot('onboarding-sign-in-keychain-refused');
  await p.page.click('[data-action="sign-in-once"]');
  await stepIs(p, 'legal');
  assert.deepEqual(p.calls('cloud_login').map((c) => c.args.remember), [true, false]);
  await p.close();
});

// ---- settings ------------------------------------------------------------

const PLAYER = { userId: 'usr_1', email: 'player@example.com', isVerified: true };

const SETTINGS = { ...SETTINGS_ANSWERS, cloud_auth_status: PLAYER };

async function settingsPage(answers = {}, opts = {}) {
  const p = await ui.newPage({ path: '/', answers: { ...SETTINGS, ...answers }, ...opts });
  await p.waitForListener('tray-open-settings');
  await p.fire('tray-open-settings', null);
  await p.page.waitForSelector('.kv-settings');
  return p;
}

async function openPanel(p, id) {
  await p.page.click(`.kv-nav-item[data-panel="${id}"]`);
  await p.page.waitForSelector(`.kv-settings-content[data-panel="${id}"]`);
}

test('the hotkey field refuses two modifiers and a bare key, and takes F5 once it is registered', async () => {
  const p = await settingsPage();
  await openPanel(p, 'hotkeys');
  const field = '[data-hotkey="toggle"]';
  const message = () => p.page.$eval('[data-hotkey="toggle"]', (el) => el.closest('.kv-row').querySelector('.kv-hotkey-message').textContent);

  await p.page.click(field);
  await p.page.keyboard.down('Control');
  await p.page.keyboard.down('Alt');
  await p.page.keyboard.press('KeyT');
  await p.page.keyboard.up('Alt');
  await p.page.keyboard.up('Control');
  assert.match(await message(), /at most one modifier/);

  await p.page.keyboard.press('KeyT');
  assert.match(await message(), /Add Ctrl, Alt, Shift or Super/);
  await p.screenshot('settings-hotkeys-refused');
  assert.equal(p.calls('register_hotkey').length, 0);

  await p.page.keyboard.press('F5');
  await p.waitForCall('register_hotkey');
  assert.deepEqual(p.calls('unregister_hotkey')[0].args, { hotkey: 'Alt+T', action: 'toggle' });
  assert.deepEqual(p.calls('register_hotkey')[0].args, { hotkey: 'F5', action: 'toggle' });
  await waitUntil(async () => (await storedSettings(p))?.state?.hotkeys?.toggle === 'F5', { message: 'F5 stored' });
  assert.equal(await message(), '');
  await p.close();
});

test('a shortcut the application refuses is not stored and the old one is registered again', async () => {
  const p = await settingsPage({
    register_hotkey: (args) => {
      if (args.hotkey === 'Alt+K') throw 'Alt+K is taken by another application';
      return null;
    },
  });
  await openPanel(p, 'hotkeys');
  await p.page.click('[data-hotkey="cycleMode"]');
  await p.page.keyboard.down('Alt');
  await p.page.keyboard.press('KeyK');
  await p.page.keyboard.up('Alt');
  await p.waitForCall('register_hotkey', { count: 2 });
  assert.deepEqual(p.calls('register_hotkey').map((c) => c.args), [
    { hotkey: 'Alt+K', action: 'cycle-mode' },
    { hotkey: 'Alt+M', action: 'cycle-mode' },
  ]);
  const stored = await storedSettings(p);
  assert.notEqual(stored?.state?.hotkeys?.cycleMode, 'Alt+K');
  assert.match(await p.page.$eval('[data-hotkey="cycleMode"]', (el) => el.closest('.kv-row').textContent), /taken by another application/);
  // The field still shows the shortcut that works.
  assert.equal(await p.page.$eval('[data-hotkey="cycleMode"]', (el) => el.textContent), 'AltM');
  await p.close();
});

test('two windows changing different settings within a second keep both changes', async () => {
  const a = await settingsPage({}, { group: 'two-windows' });
  const b = await settingsPage({}, { group: 'two-windows' });
  await openPanel(b, 'languages');
  await b.page.waitForSelector('#kv-lang-partner');
  await a.page.waitForSelector('#kv-close-action');

  await a.page.select('#kv-close-action', 'quit');
  await b.page.select('#kv-lang-partner', 'ko');
  // The first call is the main view's, when it mounts; the second is the change.
  await b.waitForCall('set_languages', { count: 2 });

  let last = null;
  await waitUntil(async () => {
    last = await storedSettings(a);
    return last?.state?.closeAction === 'quit' && last?.state?.languages?.desktopLanguage === 'ko';
  }, { message: 'both changes stored' }).catch((err) => {
    throw new Error(`${err.message}: closeAction ${last?.state?.closeAction}, desktopLanguage ${last?.state?.languages?.desktopLanguage}`);
  });
  assert.deepEqual(b.calls('set_languages')[1].args, { native: 'zh', micLang: 'zh', desktopLang: 'ko' });
  await a.close();
  await b.close();
});

test('a language the application refuses is not stored and the picker goes back', async () => {
  const p = await settingsPage({ set_languages: failWith(unavailable('set_languages')) });
  await openPanel(p, 'languages');
  await p.page.waitForSelector('#kv-lang-partner');
  await p.page.select('#kv-lang-partner', 'ko');
  await p.waitForCall('set_languages', { count: 2 });
  await waitUntil(() => p.page.$eval('#kv-lang-partner', (el) => !el.disabled && el.value === 'en'), { message: 'picker reverted' });
  const stored = await storedSettings(p);
  assert.notEqual(stored?.state?.languages?.desktopLanguage, 'ko');
  // The user started it, so the failure is shown with its text.
  await p.page.waitForSelector('.toast-error');
  assert.match(await textOf(p, '.toast-error'), /set_languages: the service is not available in this build/);
  await p.screenshot('settings-languages-refused');
  await p.close();
});

// The application's answer to "translation_pairs" from a table of statuses by "source>target", and
// the note of the pairs within `scope` as shown.
function pairsAnswer(statuses) {
  return (args) => ({ pairs: args.pairs.map(({ source, target }) => ({ source, target, status: statuses[`${source}>${target}`] ?? 'none' })) });
}
const pairLines = (p, scope) => p.page.$$eval(`${scope} [data-field="translation-pairs"]:not([hidden]) .pairs-note-line`,
  (els) => els.map((li) => [li.textContent, li.classList.contains('is-untranslated')]));
const lastPairsAsked = (p) => p.calls('translation_pairs').at(-1)?.args;

test('the Languages panel says how the chosen pairs are translated, again after a language or conversation mode changes', async () => {
  const statuses = { 'en>zh': 'service', 'zh>en': 'on_device', 'ko>zh': 'none', 'zh>ko': 'through_english', 'zh>zh': 'same_language' };
  const p = await settingsPage({ translation_pairs: pairsAnswer(statuses), set_conversation_mode: null });
  await openPanel(p, 'languages');
  const scope = '.kv-settings-content[data-panel="languages"]';
  // The game from their language into mine, the microphone from what I speak into theirs.
  await waitUntil(async () => (await pairLines(p, scope)).length === 2, { message: 'the note as the panel opens' });
  assert.deepEqual(await pairLines(p, scope), [
    ['English → Chinese (Simplified): translated by the Kavrel cloud service', false],
    ['Chinese (Simplified) → English: translated on this computer', false],
  ]);
  const steps = [
    ['their language', () => p.page.select('#kv-lang-partner', 'ko'), [{ source: 'ko', target: 'zh' }, { source: 'zh', target: 'ko' }], [
      ['Korean → Chinese (Simplified): not translated on this computer yet', true],
      ['Chinese (Simplified) → Korean: translated through English on this computer', false],
    ]],
    // Without conversation mode what I say goes into my own language.
    ['conversation mode', () => p.page.$eval('#kv-conversation-mode', (el) => el.click()), [{ source: 'ko', target: 'zh' }, { source: 'zh', target: 'zh' }], [
      ['Korean → Chinese (Simplified): not translated on this computer yet', true],
      ['Chinese (Simplified) → Chinese (Simplified): the same language, nothing to translate', false],
    ]],
  ];
  for (const [what, act, asked, shown] of steps) {
    await act();
    await waitUntil(() => JSON.stringify(lastPairsAsked(p)) === JSON.stringify({ pairs: asked }), { message: `${what}: asked` });
    await waitUntil(async () => JSON.stringify(await pairLines(p, scope)) === JSON.stringify(shown), { message: `${what}: shown` });
  }
  await p.screenshot('settings-languages-pairs');
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

test('the onboarding\'s languages step says how the chosen pairs are translated, again at each choice', async () => {
  const p = await onboardingPage({ translation_pairs: pairsAnswer({ 'en>en': 'same_language', 'ja>en': 'on_device', 'en>ja': 'none' }) });
  await walkTo(p, 'languages');
  const scope = '.kv-ob-card[data-step="languages"]';
  // All three English: one pair, asked once.
  await waitUntil(async () => (await pairLines(p, scope)).length === 1, { message: 'the note as the step opens' });
  assert.deepEqual(lastPairsAsked(p), { pairs: [{ source: 'en', target: 'en' }] });
  assert.deepEqual(await pairLines(p, scope), [['English → English: the same language, nothing to translate', false]]);
  await p.page.select('#kv-ob-partner', 'ja');
  await waitUntil(async () => (await pairLines(p, scope)).length === 2, { message: 'the note of the new choice' });
  assert.deepEqual(lastPairsAsked(p), { pairs: [{ source: 'ja', target: 'en' }, { source: 'en', target: 'ja' }] });
  assert.deepEqual(await pairLines(p, scope), [
    ['Japanese → English: translated on this computer', false],
    ['English → Japanese: not translated on this computer yet', true],
  ]);
  await p.screenshot('onboarding-languages-pairs');
  await p.close();
});

// The application's rules for the recognition languages: at most three, and at
// least two while several languages are recognised. It answers what it took.
function recognitionLanguages({ enabled, languages }) {
  if (languages.length > 3) throw `At most 3 languages (${languages.length} given)`;
  if (enabled && languages.length < 2) throw 'Multi-language recognition needs at least two languages';
  return { active: enabled && languages.length > 0, enabled, languages, engine2: true, max_languages: 3 };
}

test('the player picks recognition languages first and then switches several-language recognition on', async () => {
  const p = await settingsPage({ set_recognition_languages: recognitionLanguages });
  await openPanel(p, 'languages');
  const box = (lang) => `.kv-check-grid-small input[data-lang="${lang}"]`;
  // Settled: null while the application is being asked, else whether it is on.
  const state = (sel) => p.page.$eval(sel, (el) => (el.disabled ? null : el.checked));
  const sent = () => p.calls('set_recognition_languages').map((c) => c.args);
  await p.page.waitForSelector(box('en'));
  assert.equal(await state('#kv-multi-language'), false);
  assert.equal(await state(box('en')), false, 'a recognition language can be chosen while the switch is off');

  // Switched on with none chosen: refused with the application's words, and the switch goes back.
  await p.page.$eval('#kv-multi-language', (el) => el.click());
  await p.waitForCall('set_recognition_languages');
  await waitUntil(async () => (await state('#kv-multi-language')) === false, { message: 'switch back off' });
  await p.page.waitForSelector('.toast-error');
  assert.match(await textOf(p, '.toast-error'), /needs at least two languages/);

  for (const lang of ['en', 'ja']) {
    await p.page.click(box(lang));
    await waitUntil(async () => (await state(box(lang))) === true, { message: `${lang} chosen` });
  }
  await p.page.$eval('#kv-multi-language', (el) => el.click());
  await waitUntil(async () => (await state('#kv-multi-language')) === true, { message: 'switch on' });

  // While it is on, taking away one of two languages is refused and the box stays chosen.
  await p.page.click(box('ja'));
  await p.waitForCall('set_recognition_languages', { count: 5 });
  await waitUntil(async () => (await state(box('ja'))) === true, { message: 'ja chosen again' });

  assert.deepEqual(sent(), [
    { enabled: true, languages: [] },
    { enabled: false, languages: ['en'] },
    { enabled: false, languages: ['en', 'ja'] },
    { enabled: true, languages: ['en', 'ja'] },
    { enabled: true, languages: ['en'] },
  ]);
  await waitUntil(async () => {
    const l = (await storedSettings(p))?.state?.languages;
    return l?.multiLanguageEnabled === true && JSON.stringify(l.recognitionLanguages) === '["en","ja"]';
  }, { message: 'switch and both languages stored' });
  await p.screenshot('settings-languages-multi');
  await p.close();
});

// Starting from a configuration that differs from every preset, so "unchanged"
// values are visible.
const START_OVERLAY = {
  mode: 'subtitle',
  position: 'center',
  appearance: { fontSize: 26, backgroundOpacity: 0.3, textColor: '#FFEE00', textDisplayMode: 'both', showSpeaker: false, overlayWidthPct: 60, overlayHeightPreset: 'half' },
  behavior: { maxMessages: 80, maxDisplayMessages: 10, messageDurationSecs: 45, fadeAnimation: false, clickThrough: true, positionLocked: true, autoShowOverlay: true },
  gamebar: { prompt: true },
};

const PRESETS = [
  { preset: 'gaming', expect: { mode: 'chatlog', position: 'top-left', fontSize: 14, backgroundOpacity: 0.5, textDisplayMode: 'translation', showSpeaker: true, maxMessages: 50, maxDisplayMessages: 6, messageDurationSecs: 45, positionLocked: false, clickThrough: false } },
  { preset: 'streaming', expect: { mode: 'chatlog', position: 'center', fontSize: 20, backgroundOpacity: 0.3, textDisplayMode: 'both', showSpeaker: true, maxMessages: 50, maxDisplayMessages: 5, messageDurationSecs: 45 } },
  { preset: 'accessibility', expect: { mode: 'subtitle', position: 'center', fontSize: 32, backgroundOpacity: 0.9, textDisplayMode: 'both', showSpeaker: false, maxMessages: 50, maxDisplayMessages: 3, messageDurationSecs: 20 } },
];

test('each overlay preset sends its values and leaves the others as they were; Gaming puts the overlay in the top-left corner', async () => {
  // The overlay dragged somewhere by hand before.
  const dragged = { ...START_OVERLAY, lastCustomPosition: { x: 900, y: 700, width: 800, height: 240 } };
  const p = await settingsPage({ overlay_config_get: dragged });
  await openPanel(p, 'overlay');
  for (const { preset, expect } of PRESETS) {
    // Back to the starting point so each preset is judged on its own. The previous preset's
    // change has been sent (awaited below), so no local change is waiting to win over this one.
    await p.fire('overlay-config-changed', dragged);
    await p.waitFor(() => document.querySelector('#kv-overlay-position').value === 'center' &&
      document.querySelector('.kv-seg-active[data-value="subtitle"]') !== null);
    const base = p.calls('overlay_config_set').length;
    const placed = p.calls('position_overlay_preset').length;
    await p.page.click(`.kv-preset-grid [data-preset="${preset}"]`);
    await p.waitForCall('overlay_config_set', { count: base + 1 });
    const { config } = p.calls('overlay_config_set').at(-1).args;
    const got = {
      mode: config.mode, position: config.position, fontSize: config.appearance.fontSize, backgroundOpacity: config.appearance.backgroundOpacity,
      textDisplayMode: config.appearance.textDisplayMode, showSpeaker: config.appearance.showSpeaker, maxMessages: config.behavior.maxMessages,
      maxDisplayMessages: config.behavior.maxDisplayMessages, messageDurationSecs: config.behavior.messageDurationSecs,
    };
    if ('positionLocked' in expect) Object.assign(got, { positionLocked: config.behavior.positionLocked, clickThrough: config.behavior.clickThrough });
    assert.deepEqual(got, expect, preset);
    assert.equal(config.appearance.textColor, '#FFEE00', `${preset} keeps the text colour`);
    assert.equal('studio' in config, false);
    // The preset that names a corner puts the overlay there at once, and there it shows next time;
    // the others leave it where the player put it.
    if (preset === 'gaming') {
      assert.deepEqual((await p.waitForCall('position_overlay_preset', { count: placed + 1 })).args, { position: 'top-left' });
      assert.equal('lastCustomPosition' in config, false);
    } else {
      assert.equal(p.calls('position_overlay_preset').length, placed, preset);
      assert.deepEqual(config.lastCustomPosition, dragged.lastCustomPosition, preset);
    }
  }
  await p.close();
});

test('the overlay shows sample lines while the editor is visible and none once it is hidden', async () => {
  // A German player whose teammates speak Japanese.
  const storage = { 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, languages: { native: 'de', micLanguage: 'de', desktopLanguage: 'ja' } }, version: 29 }) };
  const p = await settingsPage({}, { storage });
  const previews = () => p.calls('plugin:event|emit_to').filter((c) => c.args.event === 'studio-overlay-preview').map((c) => c.args);
  await openPanel(p, 'overlay');
  await waitUntil(() => previews().length === 1, { message: 'preview on' });
  const on = previews()[0];
  assert.equal(on.label, 'overlay');
  assert.equal(on.payload.on, true);
  assert.equal(on.payload.lines.length, 2);
  assert.deepEqual(on.payload.lines.map((l) => l.source), ['desktop', 'microphone']);
  for (const l of on.payload.lines) assert.deepEqual(Object.keys(l).sort(), ['primary', 'secondary', 'source', 'speaker']);
  // The teammate's Japanese line reads in German; the player's German line in Japanese.
  assert.deepEqual(on.payload.lines.map((l) => [l.primary, l.secondary]), [
    ['Zwei Gegner hinter der Mauer links!', '左の壁の後ろに敵が二人！'],
    ['了解、右から回り込む。', 'Verstanden, ich flankiere von rechts.'],
  ]);
  assert.match(await p.page.$eval('.kv-overlay-preview', (el) => el.textContent), /Zwei Gegner hinter der Mauer links!/);
  await p.screenshot('settings-overlay');

  // The main window is hidden.
  await p.page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await waitUntil(() => previews().length === 2, { message: 'preview off when hidden' });
  assert.deepEqual(previews()[1].payload, { on: false, lines: [] });

  await p.page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await waitUntil(() => previews().length === 3 && previews()[2].payload.on === true, { message: 'preview back' });

  // Another panel hides the editor.
  await openPanel(p, 'general');
  await waitUntil(() => previews().length === 4, { message: 'preview off on leaving' });
  assert.deepEqual(previews()[3].payload, { on: false, lines: [] });
  await p.close();
});

// The gaming panel's reads: no game yet, gaming mode following the running game.
const GAMING_ANSWERS = {
  start_game_detection: null,
  list_supported_games: [{ id: 'valorant', displayName: 'VALORANT', category: 'fps' }, { id: 'tekken8', displayName: 'TEKKEN 8', category: 'fighting' }],
  get_gaming_mode_ui_status: { enabled: false, activationMode: 'auto', autoDownload: true, currentGameId: null, isGameRunning: false, manualOverride: false, manualGameId: null },
  list_seen_games: [],
  set_gaming_activation_mode: null,
  set_gaming_mode_enabled: null,
  set_manual_game: null,
};

test('the gaming panel follows the detected game and switches gaming mode by hand', async () => {
  const p = await settingsPage(GAMING_ANSWERS);
  await p.waitForCall('start_game_detection');
  await openPanel(p, 'gaming');
  await p.page.waitForSelector('[data-field="gaming-enabled"][data-value="off"]');
  assert.equal(await p.page.$eval('#kv-gaming-enabled', (el) => el.disabled), true, 'the switch follows the game in the auto mode');

  // A game starts: the panel reads the status again and shows it, and the game among those seen.
  p.answer('get_gaming_mode_ui_status', { ...GAMING_ANSWERS.get_gaming_mode_ui_status, enabled: true, currentGameId: 'tekken8', isGameRunning: true });
  p.answer('list_seen_games', [{ id: 'tekken8', name: 'TEKKEN 8', nameCn: '', hasNpc: true, npcCount: 12, profileSizeBytes: 1024, profileStatus: { type: 'downloading', progress: 0.5 }, filteringEnabled: true, firstSeenAt: '2026-12-20T18:00:00+00:00' }]);
  await p.fire('game-detection-event', { type: 'game_started', game_id: 'tekken8', display_name: 'TEKKEN 8', process_name: 'tekken8.exe', pid: 42 });
  await p.page.waitForSelector('[data-field="gaming-enabled"][data-value="on"]');
  assert.equal(await textOf(p, '[data-field="gaming-game"]'), 'TEKKEN 8');
  assert.match(await textOf(p, '[data-field="gaming-seen"] [data-game="tekken8"]'), /Downloading 50%/);
  await p.screenshot('settings-gaming-detected');

  // By hand: the mode, then the switch and a game picked from the list.
  await p.page.click('.kv-seg[data-value="manual"]');
  await p.waitForCall('set_gaming_activation_mode');
  assert.deepEqual(p.calls('set_gaming_activation_mode')[0].args, { mode: 'manual' });
  p.answer('get_gaming_mode_ui_status', { ...GAMING_ANSWERS.get_gaming_mode_ui_status, activationMode: 'manual', enabled: false });
  await p.fire('gaming-mode-state-changed', { enabled: false, activationMode: 'manual' });
  await waitUntil(() => p.page.$eval('#kv-gaming-enabled', (el) => !el.disabled), { message: 'the switch is free in the manual mode' });
  await p.page.click('#kv-gaming-enabled');
  await p.waitForCall('set_gaming_mode_enabled');
  assert.deepEqual(p.calls('set_gaming_mode_enabled')[0].args, { enabled: true });
  await p.page.select('#kv-gaming-game', 'valorant');
  await p.waitForCall('set_manual_game');
  assert.deepEqual(p.calls('set_manual_game')[0].args, { gameId: 'valorant' });
  await p.close();
});

// On a desktop without a keychain the samples could not be sealed: "Share samples" is disabled
// with the reason and the player goes on without sharing; the desktop-audio choice the capture
// would not follow is disabled too, with its reason.
test('onboarding without a keychain or a desktop-audio choice disables both, with their reasons', async () => {
  let asked = 0;
  const platform = { os: 'linux', desktopAudioDeviceChoice: false, keychain: false, keychainError: 'the keychain has no default collection' };
  const p = await onboardingPage({ get_platform_capabilities: () => (asked++ === 0 ? { ...platform, keychain: null, keychainError: null } : platform) });
  await walkTo(p, 'dataConsent');
  // The keychain answers after the first capability record; the step follows its answer.
  await waitUntil(async () => p.page.$eval('input[name="kv-ob-data"][value="yes"]', (el) => el.disabled), { message: 'share disabled' });
  assert.match(await textOf(p, '.kv-ob-card'), /Samples cannot be shared on this desktop: it has no keychain to seal them with/);
  assert.equal(await p.page.$eval('input[name="kv-ob-data"][value="no"]', (el) => el.checked), true);
  await p.screenshot('onboarding-data-no-keychain');
  await next(p);
  await p.waitForCall('consent_update_preferences');
  assert.deepEqual(p.calls('consent_update_preferences')[0].args, { allowDataCollection: false });
  await stepIs(p, 'languages');
  await next(p);
  await stepIs(p, 'audio');
  await waitUntil(async () => p.page.$eval('#kv-ob-desktop-device', (el) => el.disabled), { message: 'desktop device disabled' });
  assert.match(await textOf(p, '.kv-ob-card'), /another output cannot be chosen on this system/);
  await p.close();
});

// What each panel reads, answered with realistic values for the screenshots.
const LIVE = {
  updater_get_channel: 'stable',
  'plugin:app|version': '0.9.3',
  get_audio_devices: ONBOARDING.get_audio_devices,
  get_output_devices: ONBOARDING.get_output_devices,
  get_audio_settings: { inputDeviceId: null, outputDeviceId: null, inputVolume: 1, outputVolume: 1 },
  start_level_monitor: null,
  stop_level_monitor: null,
  cloud_get_identities: { email: 'player@example.com', identities: [{ provider: 'email', email: 'player@example.com' }, { provider: 'google', email: 'player@gmail.example' }] },
  steam_auth_status: { linked: false },
  auto_ocr_chat_config: {},
  voice_out_status: { enabled: false, device: null, voice: 'nova', voices: ['nova', 'ember'], local_languages: [], cloud_languages: ['de', 'es', 'fr', 'it', 'pt', 'ru'] },
  voice_out_readiness: 'ready',
  voice_out_output_devices: [{ id: 'vcable', name: 'Kavrel Virtual Microphone' }],
  ...RESOURCE_ANSWERS,
  privacy_get_preferences: { crashReportingEnabled: true, sessionTelemetryEnabled: false, localSpeechDecoderInstalled: false, cloudAudio: null, cloudAudioOffered: false, localSpeechDecoderModel: null },
  consent_get_preferences: { allowDataCollection: false, tosUpdateRequired: false, privacyUpdateRequired: false },
  ...GAMING_ANSWERS,
};

const PANELS = ['general', 'languages', 'audio', 'overlay', 'hotkeys', 'screen', 'voiceOut', 'gaming', 'account', 'models', 'privacy', 'about'];

test('every panel renders the application\'s values', async () => {
  const p = await settingsPage(LIVE);
  for (const id of PANELS) {
    await openPanel(p, id);
    await waitUntil(() => p.page.$$eval('.kv-settings-content .kv-loading', (els) => els.length === 0), { message: `${id} loaded` });
    assert.equal(await p.page.$('.kv-settings-content .kv-unavailable'), null, `${id} shows no unavailable line`);
    await p.screenshot(`settings-${id}`);
  }
  // Values from the answers, not made up.
  await openPanel(p, 'models');
  assert.match(await textOf(p, '[data-resource="asr/zipformer_ja"]'), /42%/);
  assert.match(await textOf(p, '[data-resource="hotword/valorant"]'), /Checksum mismatch for hotword\/valorant/);
  await openPanel(p, 'privacy');
  await p.page.waitForSelector('#kv-crash-reports');
  assert.equal(await p.page.$eval('#kv-crash-reports', (el) => el.checked), true);
  assert.equal(await p.page.$eval('#kv-session-telemetry', (el) => el.checked), false);
  await p.page.click('#kv-session-telemetry');
  await p.waitForCall('privacy_update_preferences');
  assert.deepEqual(p.calls('privacy_update_preferences')[0].args, { sessionTelemetryEnabled: true });
  assert.deepEqual(p.consoleErrors().filter((e) => /Content Security Policy|uncaught/i.test(e)), []);
  await p.close();
});

// With no device chosen voice out speaks into Kavrel's own cable: the panel shows that one as the
// output device; a choice the application does not list shows as it was chosen.
test('the voice-out panel shows the device voice out speaks into', async () => {
  const devices = [
    { name: 'Line 1 (Virtual Audio Cable)', kind: 'virtual_cable', is_default: false, mic_name: 'Line 1', mic_present: true },
    { name: 'Kavrel Virtual Audio Cable', kind: 'kavrel', is_default: false, mic_name: 'Kavrel Virtual Microphone', mic_present: true },
  ];
  const cases = [
    { what: 'nothing chosen: the cable', device: null, list: devices, shown: 'Kavrel Virtual Audio Cable', placeholder: false },
    { what: 'another device chosen', device: 'Line 1 (Virtual Audio Cable)', list: devices, shown: 'Line 1 (Virtual Audio Cable)', placeholder: false },
    { what: 'a device that went away', device: 'Old Headset', list: devices, shown: 'Old Headset', placeholder: true },
    { what: 'nothing chosen and no cable', device: null, list: devices.slice(0, 1), shown: 'Not chosen', placeholder: true },
  ];
  for (const c of cases) {
    const p = await settingsPage({ ...LIVE, voice_out_status: { ...LIVE.voice_out_status, enabled: true, device: c.device }, voice_out_output_devices: c.list });
    await openPanel(p, 'voiceOut');
    await p.page.waitForSelector('#kv-vo-device');
    const shown = await p.page.$eval('#kv-vo-device', (el) => ({ text: el.options[el.selectedIndex]?.textContent, placeholder: !!el.options[el.selectedIndex]?.disabled }));
    assert.deepEqual(shown, { text: c.shown, placeholder: c.placeholder }, c.what);
    if (c.device === null && c.placeholder === false) await p.screenshot('settings-voiceOut-device-cable');
    await p.close();
  }
});

// The voice-out panel tells voice out's own state apart from whether this computer can run the
// voice: on a computer without a graphics processor for it, the cloud voice speaks, so voice out
// can be switched on there (for a signed-in player), and the panel says what this computer's voice
// lacks. The test phrase plays only while voice out is on, and in English only with this
// computer's voice.
test('the voice-out panel says who speaks and what this computer\'s voice lacks', async () => {
  const noGpu = { verdict: 'unsupported', reason: 'no_gpu_codec', free_mb: null, total_mb: null, needed_mb: 1300 };
  const cases = [
    { name: 'on, no graphics processor', enabled: true, readiness: noGpu, missing: 'both',
      state: 'On', verdict: 'unsupported', shows: [/Speaking through the cloud voice/, /Not on this computer/, /no graphics processor/, /speech runtime and the voices are not installed yet \(\d+ MB\)/, /only this computer's voice speaks/],
      hides: [/once this computer's voice is ready/], switchDisabled: false, testDisabled: true },
    { name: 'off, no graphics processor', enabled: false, readiness: noGpu, missing: 'runtime',
      state: 'Off', verdict: 'unsupported', shows: [/Not on this computer/, /German, Spanish, French, Italian, Portuguese and Russian through the cloud voice/, /speech runtime is not installed yet/, /Switch voice out on to hear the test phrase/],
      hides: [/once this computer's voice is ready/, /Sign in/], switchDisabled: false, testDisabled: true },
    { name: 'off, no graphics processor, signed out', enabled: false, readiness: noGpu, user: null,
      state: 'Off', verdict: 'unsupported', shows: [/Sign in to speak through the cloud voice/], hides: [], switchDisabled: true, testDisabled: true },
    { name: 'off, graphics memory unknown', enabled: false, readiness: { verdict: 'tight', reason: 'unknown_vram', free_mb: null, total_mb: null, needed_mb: 1300 },
      state: 'Off', verdict: 'tight', shows: [/Limited/, /graphics memory could not be read/, /through the cloud voice/], hides: [/not installed yet/], switchDisabled: false, testDisabled: true },
    { name: 'on, ready', enabled: true, readiness: { verdict: 'ready', reason: null, free_mb: 6000, total_mb: 8192, needed_mb: 1300 },
      local: ['en', 'zh', 'ja', 'ko', 'de', 'es', 'fr', 'it', 'pt', 'ru'],
      state: 'On', verdict: 'ready', shows: [/Ready/], hides: [/cloud voice/, /once this computer's voice is ready/, /unsupported/, /hear the test phrase/, /only this computer's voice speaks/], switchDisabled: false, testDisabled: false },
  ];
  for (const c of cases) {
    const status = { ...LIVE.voice_out_status, enabled: c.enabled, missing: c.missing || 'nothing', missing_bytes: c.missing ? 1_620_000_000 : 0, ...(c.local ? { local_languages: c.local } : {}) };
    const p = await settingsPage({ ...LIVE, voice_out_status: status, voice_out_readiness: c.readiness, ...('user' in c ? { cloud_auth_status: c.user } : {}) });
    await p.waitForCall('cloud_auth_status');
    await openPanel(p, 'voiceOut');
    await p.page.waitForSelector('#kv-vo-enabled');
    await waitUntil(async () => (await p.page.$eval('#kv-vo-enabled', (el) => el.disabled)) === c.switchDisabled, { message: `${c.name}: switch` });
    const text = await textOf(p, '.kv-settings-content');
    assert.equal(await p.page.$eval('[data-voice-out]', (el) => el.textContent), c.state, c.name);
    assert.equal(await p.page.$eval('[data-local-voice]', (el) => el.dataset.localVoice), c.verdict, c.name);
    for (const re of c.shows) assert.match(text, re, c.name);
    for (const re of c.hides) assert.doesNotMatch(text, re, c.name);
    const testButton = await p.page.evaluateHandle(() => [...document.querySelectorAll('.kv-settings-content button')].find((b) => b.textContent === 'Play test phrase'));
    assert.equal(await testButton.evaluate((b) => b.disabled), c.testDisabled, `${c.name}: test phrase`);
    if (c.name === 'on, no graphics processor') await p.screenshot('settings-voiceOut-cloud');
    if (c.name === 'off, no graphics processor') {
      // Switched on from the panel, with no graphics processor: the command is sent and the panel shows it on.
      const on = { ...status, enabled: true };
      p.answer('voice_out_status', on);
      p.answer('voice_out_set_enabled', null);
      await p.page.click('#kv-vo-enabled');
      await p.waitForCall('voice_out_set_enabled');
      assert.deepEqual(p.calls('voice_out_set_enabled')[0].args, { enabled: true });
      await waitUntil(async () => (await p.page.$eval('[data-voice-out]', (el) => el.textContent)) === 'On', { message: 'shown on' });
      await p.screenshot('settings-voiceOut-switched-on-cloud');
    }
    await p.close();
  }
});

// Screen translation: "Translate this area" in the selector reads the chosen area at once, with the
// saved set-up or a first one in the player's language (the run saves it); a run paused for the
// selection is carried on by the application, not started again; Start reads the saved set-up.
test('a chosen chat area is read at once, and Start reads the saved set-up', async () => {
  const region = { x: 40, y: 600, width: 640, height: 300 };
  let saved = null;
  const p = await settingsPage({
    ...LIVE,
    auto_ocr_chat_config: () => saved,
    auto_ocr_select_region: 'selection-1',
    auto_ocr_start: { running: true },
  });
  await openPanel(p, 'screen');
  await waitUntil(() => p.page.$$eval('.kv-settings-content .kv-loading', (els) => els.length === 0), { message: 'screen loaded' });
  const start = () => p.page.$$eval('.kv-settings-content .kv-actions button', (els) => els[0].click());
  await start();
  await p.waitForCall('auto_ocr_select_region');
  assert.equal(p.calls('auto_ocr_start').length, 0, 'nothing to read yet: the area comes first');
  await p.fire('auto-ocr-region-selected', { selectionId: 'selection-1', monitorIndex: 1, region, purpose: 'region' });
  const first = await p.waitForCall('auto_ocr_start');
  // Into the player's own language.
  const native = (await storedSettings(p))?.state?.languages?.native;
  assert.ok(native);
  assert.deepEqual(first.args, {
    config: { intervalMs: 1000, translate: true, mode: 'chat', output: 'app', targetLanguage: native, monitorIndex: 1, region },
    suppressOverlay: false, continueRun: false,
  });

  // Selections that start nothing here: a still picture's area, and any area while a run reads
  // or waits paused for the selection (the application moves it to the new area itself).
  const version = { n: 1 };
  const noStart = [
    { name: 'a still picture', snapshot: null, purpose: 'snapshot' },
    { name: 'a run paused for the selection', snapshot: { running: false, phase: 'selecting' }, purpose: 'region' },
    { name: 'a run reading', snapshot: { running: true, phase: 'running' }, purpose: 'region' },
  ];
  for (const c of noStart) {
    if (c.snapshot) await p.fire('auto-ocr-update', { ...c.snapshot, version: (version.n += 1) });
    await p.fire('auto-ocr-region-selected', { selectionId: c.name, monitorIndex: 0, region, purpose: c.purpose });
  }
  await p.fire('auto-ocr-update', { running: false, phase: 'idle', version: (version.n += 1) });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(p.calls('auto_ocr_start').length, 1, noStart.map((c) => c.name).join(', '));

  // Saved by the run: an area chosen later keeps the saved set-up's interval and language, on
  // the new area and display; Start reads the saved set-up as it is.
  saved = { config: { monitorIndex: 0, region: { x: 0, y: 0, width: 100, height: 100 }, intervalMs: 1500, targetLanguage: 'de', translate: false, output: 'app', display: { index: 0 } },
    monitor: { index: 0, name: 'host-display-0', bounds: { x: 0, y: 0, width: 1920, height: 1080 }, scaleFactor: 1 } };
  await p.fire('auto-ocr-region-selected', { selectionId: 's2', monitorIndex: 2, region, purpose: 'region' });
  const second = await p.waitForCall('auto_ocr_start', { count: 2 });
  assert.deepEqual(second.args.config, { monitorIndex: 2, region, intervalMs: 1500, targetLanguage: 'de', translate: false, output: 'app' });
  await openPanel(p, 'general');
  await openPanel(p, 'screen');
  await waitUntil(() => p.page.$$eval('.kv-settings-content .kv-loading', (els) => els.length === 0), { message: 'screen loaded again' });
  await start();
  const third = await p.waitForCall('auto_ocr_start', { count: 3 });
  assert.deepEqual(third.args.config, saved.config);
  await p.close();
});

// The saved set-up as the player reads it: where the area is on which screen, how often it is read
// and what it is translated into; never the stored document.
test('the Screen panel tells the saved set-up in words', async () => {
  const config = (extra) => ({ monitorIndex: 0, intervalMs: 1000, targetLanguage: 'ja', translate: true, minConfidence: 0.85,
    mode: 'chat', output: 'app', captureBackend: 'x11', translateNativeText: true, candidateLanguages: [], ...extra });
  const cases = [
    { name: 'an area on the second of two screens',
      saved: { config: config({ monitorIndex: 1, region: { x: 2380, y: 704, width: 640, height: 180 }, intervalMs: 1500,
        display: { index: 1, count: 2, all_displays: false, bounds: { x: 1920, y: 0, width: 1280, height: 1024 }, refresh_hz: null, rotation: null, scale_factor: 1 } }),
      monitor: { index: 1, name: 'host-display-1', bounds: { x: 1920, y: 0, width: 1280, height: 1024 }, scaleFactor: 1 } },
      words: { area: '640 × 180 pixels, 460 from the left and 704 from the top of the screen', screen: 'Screen 2 of 2 (1280 × 1024)',
        interval: 'Every 1.5 seconds', language: 'Into Japanese' } },
    { name: 'the whole of the only screen, not translated',
      saved: { config: config({ region: null, translate: false }), monitor: { index: 0, name: 'host-display-0', bounds: { x: 0, y: 0, width: 1280, height: 1024 }, scaleFactor: 1 } },
      words: { area: 'The whole screen', screen: 'Screen 1 (1280 × 1024)', interval: 'Every second', language: 'Shown as read, not translated' } },
    { name: 'all screens together',
      saved: { config: config({ monitorIndex: 2, region: { x: 0, y: 900, width: 800, height: 100 } }),
        monitor: { index: 2, name: '__kavrel_all_displays__2', bounds: { x: 0, y: 0, width: 3200, height: 1080 }, scaleFactor: 1 } },
      words: { area: '800 × 100 pixels, 0 from the left and 900 from the top of the screen', screen: 'All screens together (3200 × 1080)',
        interval: 'Every second', language: 'Into Japanese' } },
  ];
  for (const c of cases) {
    const p = await settingsPage({ ...LIVE, auto_ocr_chat_config: c.saved });
    await openPanel(p, 'screen');
    await p.page.waitForSelector('.kv-settings-content dd[data-setup="language"]');
    const shown = await p.page.$$eval('.kv-settings-content dd[data-setup]', (els) => Object.fromEntries(els.map((e) => [e.dataset.setup, e.textContent])));
    assert.deepEqual(shown, c.words, c.name);
    const all = await textOf(p, '.kv-settings-content [data-field="chat-setup"]');
    assert.doesNotMatch(all, /[{}]|captureBackend|host-display|__kavrel|x11|gdi/, c.name);
    if (c.name.startsWith('an area')) await p.screenshot('settings-screen-setup');
    await p.close();
  }
});

// A running chat reader never meets the advice to select a region: once a run starts the panel
// reads the saved set-up again, and while none is saved it says the selected region is read.
test('the Screen panel drops the advice to select a region while a region is read', async () => {
  const cases = [
    { name: 'the run saved its set-up', saved: { config: { monitorIndex: 0, region: { x: 0, y: 0, width: 100, height: 100 }, intervalMs: 1000, targetLanguage: 'en', translate: true, output: 'app' }, monitor: 0 }, shown: /100 × 100 pixels/ },
    { name: 'nothing saved yet', saved: null, shown: /region you selected is being read/ },
  ];
  for (const c of cases) {
    let saved = null;
    const p = await settingsPage({ ...LIVE, auto_ocr_chat_config: () => saved });
    await openPanel(p, 'screen');
    const setUp = () => textOf(p, '.kv-settings-content [data-field="chat-setup"]');
    await waitUntil(async () => /No chat region saved yet/.test(await setUp()), { message: `${c.name}: the advice before a run` });
    saved = c.saved;
    await p.fire('auto-ocr-update', { version: 7, running: true });
    await waitUntil(async () => c.shown.test(await setUp()), { message: `${c.name}: the set-up while the region is read` });
    assert.doesNotMatch(await setUp(), /No chat region saved yet/, c.name);
    await p.close();
  }
});

// Signed out (a restart without a keychain): the Account page offers the same
// sign-in as onboarding, then shows who is signed in, and a sign-out brings the
// form back.
test('the Account page signs a signed-out player in and shows who is signed in', async () => {
  let user = null;
  const p = await settingsPage({
    ...LIVE,
    ...NO_KEYCHAIN,
    cloud_auth_status: () => user,
    cloud_login: (args) => {
      user = { userId: 'usr_1', email: args.email, isVerified: true };
      return { success: true, user, error: null };
    },
    cloud_logout: () => { user = null; return null; },
  });
  await openPanel(p, 'account');
  await p.page.waitForSelector('.kv-settings-content #kv-account-email');
  assert.match(await textOf(p, '.kv-settings-content'), /You are not signed in/);
  await p.page.waitForSelector('.kv-settings-content [data-keychain="unusable"]');
  assert.deepEqual(await p.page.$eval('#kv-account-remember', (el) => [el.checked, el.disabled]), [false, true]);
  // Nothing of a signed-in account is offered.
  assert.equal(await p.page.$('.kv-settings-content [data-action="sign-out"]'), null);
  assert.equal(p.calls('cloud_get_identities').length, 0);
  await p.screenshot('settings-account-signed-out');

  await p.page.click('.kv-settings-content [data-action="sign-in"]');
  await p.page.waitForSelector('.kv-account-error .kv-inline-error');
  assert.match(await textOf(p, '.kv-account-error'), /Enter your e-mail address and password/);
  await p.page.type('#kv-account-email', 'demo@kavrel.test');
  await p.page.type('#kv-account-password', 'kavrel-demo-2026');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('[data-account-email="demo@kavrel.test"]');
  assert.deepEqual(p.calls('cloud_login')[0].args, { email: 'demo@kavrel.test', password: 'kavrel-demo-2026', remember: false });
  assert.match(await textOf(p, '.kv-settings-content'), /Signed in asdemo@kavrel\.testVerified/);
  await p.page.waitForSelector('.kv-settings-content [data-action="sign-out"]');
  await waitUntil(() => p.page.$$eval('.kv-settings-content .kv-loading', (els) => els.length === 0), { message: 'identities loaded' });
  await p.screenshot('settings-account-signed-in');

  await p.page.click('.kv-settings-content [data-action="sign-out"]');
  await p.waitForCall('cloud_logout');
  await p.page.waitForSelector('.kv-settings-content #kv-account-email');
  // A sign-in finished in the browser is taken up the same way.
  user = { userId: 'usr_2', email: 'player@kavrel.test', isVerified: false };
  await p.fire('auth-success', user);
  await p.page.waitForSelector('[data-account-email="player@kavrel.test"]');
  assert.match(await textOf(p, '.kv-settings-content'), /Not verified/);
  await p.close();
});

// The service no longer accepts the session and refuses its renewal: the application signs the
// player out and says "session-expired" before the refused command answers. The Account page and
// the main page's banner say the session ended, the signed-in account is never shown beside the
// refusal, and a sign-in takes it all back.
test('a session the service ended is told on the Account page and the banner until the player signs in again', async () => {
  const demo = { userId: 'usr_1', email: 'demo@kavrel.test', isVerified: true };
  const refused = 'Token refresh failed: Server returned 401 Unauthorized: {"detail":"invalid refresh token"}';
  let user = demo;
  let forgotten = true;  // the service forgot the first session only
  let p = null;
  p = await settingsPage({
    ...LIVE,
    cloud_auth_status: () => user,
    cloud_get_identities: () => {
      if (!user) throw 'Not authenticated';
      if (!forgotten) return { identities: [{ provider: 'email' }] };
      forgotten = false;
      user = null;
      p.fire('session-expired', { reason: refused });
      throw refused;
    },
    cloud_login: (args) => {
      user = { ...demo, email: args.email };
      return { success: true, user, error: null };
    },
    cloud_logout: () => { user = null; return null; },
  });
  await openPanel(p, 'account');
  await p.page.waitForSelector('.kv-settings-content .kv-account-status[data-account="ended"]');
  await p.page.waitForSelector('.kv-settings-content #kv-account-email');
  const page = await textOf(p, '.kv-settings-content');
  assert.match(page, /Your Kavrel session has ended: the Kavrel service no longer accepts it\. Sign in again to translate\./);
  assert.doesNotMatch(page, /Signed in as|Verified|Could not be loaded|could not read/);
  assert.equal(await p.page.$('[data-account-email]'), null);
  await p.screenshot('settings-account-session-ended');

  await p.page.click('.nav-item[data-page="translate"]');
  await p.page.waitForSelector('.signin-banner[data-ended="true"]:not([hidden])');
  assert.equal(await textOf(p, '.signin-banner-text'), 'Your Kavrel session has ended. Sign in again to translate.');
  await p.screenshot('main-session-ended');

  await p.page.click('.signin-banner [data-action="sign-in"]');
  await p.page.waitForSelector('.kv-settings-content #kv-account-email');
  await p.page.type('#kv-account-email', 'demo@kavrel.test');
  await p.page.type('#kv-account-password', 'kavrel-demo-2026');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('[data-account-email="demo@kavrel.test"]');
  await p.page.click('.nav-item[data-page="translate"]');
  await p.page.waitForSelector('.signin-banner[hidden]');
  // Signed out by the player's own hand later on, the page says only that nobody is signed in.
  await p.page.click('.nav-item[data-page="settings"]');
  await openPanel(p, 'account');
  await p.page.click('.kv-settings-content [data-action="sign-out"]');
  await p.waitForCall('cloud_logout');
  await p.page.waitForSelector('.kv-settings-content .kv-account-status[data-account="signedOut"]');
  await p.page.click('.nav-item[data-page="translate"]');
  await p.page.waitForSelector('.signin-banner[data-ended="false"]:not([hidden])');
  assert.match(await textOf(p, '.signin-banner-text'), /You are not signed in/);
  await p.close();
});

// The Steam row reads the account's identities: a linked Steam identity shows
// as linked and can be unlinked from there.
test('the Account page names each sign-in method in words, tells a linked Steam identity and unlinks it', async () => {
  let identities = [{ provider: 'email' }, { provider: 'steam', trusted: true, display_name: 'Kavrel Player' }, { provider: 'Discord' }];
  const p = await settingsPage({
    ...LIVE,
    cloud_auth_status: () => ({ userId: 'usr_1', email: 'demo@kavrel.test', isVerified: true }),
    cloud_get_identities: () => ({ identities, has_trusted_channel: true }),
    steam_unlink_account: () => { identities = identities.filter((i) => i.provider !== 'steam'); return null; },
  });
  await openPanel(p, 'account');
  const steamRow = () => p.page.$$eval('.kv-settings-content .kv-row', (rows) =>
    (rows.find((r) => r.textContent.startsWith('Steam account')) || { textContent: '' }).textContent);
  await waitUntil(async () => /Linked.*Unlink Steam/.test(await steamRow()), { message: 'steam shown as linked' });
  // A method this version has no word for stays as the account names it.
  assert.deepEqual(await p.page.$$eval('.kv-settings-content .kv-list-item .badge', (els) => els.map((e) => e.textContent)),
    ['E-mail and password', 'Steam', 'Discord']);
  await p.screenshot('settings-account-methods');
  await p.page.$$eval('.kv-settings-content button', (buttons) => buttons.find((b) => b.textContent === 'Unlink Steam').click());
  await p.waitForCall('steam_unlink_account');
  await waitUntil(async () => /Not linked.*Link Steam/.test(await steamRow()), { message: 'steam shown as not linked' });
  await p.close();
});

test('a switch toggles wherever it is clicked: on its knob, whether on or off, and near its right edge', async () => {
  const p = await settingsPage({ ...LIVE, privacy_update_preferences: (args) => args });
  await openPanel(p, 'privacy');
  await p.page.waitForSelector('#kv-crash-reports');
  // Settled: the application has answered the last change.
  const state = (sel) => p.page.$eval(sel, (el) => (el.disabled ? null : el.checked));
  // The knob is 16 px wide with 2 px of track around it: its centre is 10 px from the left when off, 26 px when on.
  const knob = (on) => (on ? 26 : 10);
  for (const sel of ['#kv-crash-reports', '#kv-session-telemetry']) {
    for (const where of ['knob', 'right edge', 'knob']) {
      const before = await state(sel);
      const box = await p.page.$eval(sel, (el) => {
        const r = el.closest('.switch').getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      });
      const x = box.x + (where === 'knob' ? knob(before) : box.width - 2);
      await p.page.mouse.click(x, box.y + box.height / 2);
      await waitUntil(async () => (await state(sel)) === !before,
        { message: `${sel} (${before ? 'on' : 'off'}) toggles when clicked on its ${where}` });
    }
  }
  await p.close();
});

test('panels whose services are missing say so with the error text and offer no controls', async () => {
  const missing = {};
  for (const cmd of ['updater_get_channel', 'get_audio_devices', 'get_output_devices', 'get_audio_settings', 'cloud_get_identities', 'steam_auth_status',
    'auto_ocr_chat_config', 'voice_out_status', 'voice_out_readiness', 'voice_out_output_devices', 'rm_initialize', 'rm_get_all_states', 'rm_get_storage_usage',
    'privacy_get_preferences', 'consent_get_preferences']) missing[cmd] = failWith(unavailable(cmd));
  const p = await settingsPage(missing);
  const cases = [
    { panel: 'general', cmd: 'updater_get_channel', control: '#kv-update-channel' },
    { panel: 'audio', cmd: 'get_audio_devices', control: '#kv-mic-device' },
    { panel: 'screen', cmd: 'auto_ocr_chat_config', control: null },
    { panel: 'voiceOut', cmd: 'voice_out_status', control: '#kv-vo-enabled' },
    { panel: 'account', cmd: 'cloud_get_identities', control: null },
    { panel: 'models', cmd: 'rm_initialize', control: '[data-resource]' },
    { panel: 'privacy', cmd: 'privacy_get_preferences', control: '#kv-crash-reports' },
  ];
  for (const { panel, cmd, control } of cases) {
    await openPanel(p, panel);
    await waitUntil(() => p.page.$$eval('.kv-settings-content .kv-loading', (els) => els.length === 0), { message: `${panel} loaded` });
    const text = await textOf(p, '.kv-settings-content');
    assert.match(text, /Not available in this version of Kavrel/, panel);
    assert.ok(text.includes(unavailable(cmd)), `${panel} shows the error text`);
    if (control) assert.equal(await p.page.$(control), null, `${panel} offers no control`);
    if (panel === 'models' || panel === 'voiceOut') await p.screenshot(`settings-${panel}-unavailable`);
  }
  // The screen reader cannot be started without its set-up.
  await openPanel(p, 'screen');
  await p.page.waitForSelector('.kv-settings-content .kv-unavailable');
  assert.equal(await p.page.$eval('.kv-settings-content .btn-primary', (b) => b.disabled), true);
  await p.close();
});

// Inputs as the engine reads their names: one that records what the computer
// plays, our own voice-out cable, and a microphone.
const MONITOR_INPUTS = [
  { id: 'Headset Microphone', name: 'Headset Microphone', isDefault: false, kind: 'physical' },
  { id: 'Monitor of Game_Speakers', name: 'Monitor of Game_Speakers', isDefault: false, kind: 'monitor' },
  { id: 'Kavrel Virtual Audio Cable', name: 'Kavrel Virtual Audio Cable', isDefault: false, kind: 'kavrel-cable' },
];
const micChoices = (p, sel) => p.page.$$eval(`${sel} option`, (os) => os.map((o) => ({ value: o.value, label: o.textContent, disabled: o.disabled })));
const warningOf = (p, sel) => p.page.$eval(sel, (el) => {
  const w = el.parentElement.querySelector('.kv-device-warning');
  return w && !w.hidden && getComputedStyle(w).display !== 'none' ? w.textContent : null;
});

// Onboarding's device step and the audio panel: the same marks and the same warnings.
const MIC_PICKERS = [
  { where: 'onboarding', sel: '#kv-ob-mic-device', shot: 'onboarding-6-audio-monitor',
    open: async (answers) => { const p = await onboardingPage(answers); await walkTo(p, 'audio'); return p; } },
  { where: 'audio panel', sel: '#kv-mic-device', shot: 'settings-audio-monitor',
    open: async (answers) => { const p = await settingsPage({ ...LIVE, set_pipeline_mic_device: null, ...answers }); await openPanel(p, 'audio'); return p; } },
];

for (const { where, sel, shot, open } of MIC_PICKERS) {
  test(`${where}: inputs that record what the computer plays, and our own cable, are marked and explained at the choice`, async () => {
    const p = await open({ get_audio_devices: MONITOR_INPUTS });
    await p.page.waitForSelector(sel);
    const choices = await micChoices(p, sel);
    const byValue = Object.fromEntries(choices.map((c) => [c.value, c]));
    assert.equal(byValue['Headset Microphone'].label, 'Headset Microphone');
    assert.match(byValue['Monitor of Game_Speakers'].label, /records what this computer plays/);
    assert.equal(byValue['Monitor of Game_Speakers'].disabled, false);
    // The capture never records its own cable: it cannot be chosen.
    assert.match(byValue['Kavrel Virtual Audio Cable'].label, /Kavrel's own voice-out cable/);
    assert.equal(byValue['Kavrel Virtual Audio Cable'].disabled, true);
    assert.equal(await warningOf(p, sel), null);

    await p.page.select(sel, 'Monitor of Game_Speakers');
    await waitUntil(async () => (await warningOf(p, sel)) !== null, { message: 'the monitor warning shows' });
    assert.match(await warningOf(p, sel), /"Monitor of Game_Speakers" records what this computer plays, not your voice/);
    await p.screenshot(shot);
    await p.page.select(sel, 'Headset Microphone');
    await waitUntil(async () => (await warningOf(p, sel)) === null, { message: 'a microphone needs no warning' });
    await p.close();
  });
}

test('a system default input that records what the computer plays is named and refused at the choice', async () => {
  const inputs = [{ ...MONITOR_INPUTS[1], isDefault: true }, MONITOR_INPUTS[0]];
  for (const { sel, open } of MIC_PICKERS) {
    const p = await open({ get_audio_devices: inputs });
    await p.page.waitForSelector(sel);
    const [systemDefault] = await micChoices(p, sel);
    assert.equal(systemDefault.value, '');
    assert.match(systemDefault.label, /^System default \(Monitor of Game_Speakers: records what this computer plays\)$/);
    assert.match(await warningOf(p, sel) || '', /default input, "Monitor of Game_Speakers", records what this computer plays.*will not use it/);
    await p.page.select(sel, 'Headset Microphone');
    await waitUntil(async () => (await warningOf(p, sel)) === null, { message: 'the warning goes with the default' });
    await p.close();
  }
});

test('an interface language without texts shows the whole page in English, and only languages with texts are offered', async () => {
  // Saved from an earlier choice of German, or detected from the system.
  const cases = [
    { name: 'chosen German', storage: { 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, uiLanguage: 'de' }, version: 29 }) }, languages: null },
    { name: 'German system', storage: {}, languages: ['de-DE', 'de'] },
  ];
  for (const c of cases) {
    const p = await settingsPage({}, { storage: c.storage });
    if (c.languages) {
      // The system's languages as the browser reports them; the page detects on reload.
      await p.page.evaluateOnNewDocument((langs) => {
        Object.defineProperty(navigator, 'languages', { get: () => langs });
        Object.defineProperty(navigator, 'language', { get: () => langs[0] });
      }, c.languages);
      await p.page.reload();
      await waitUntil(async () => (await p.fire('tray-open-settings', null)) > 0, { message: 'settings reopened after the reload' });
      await p.page.waitForSelector('.kv-settings');
    }
    await openPanel(p, 'languages');
    await p.page.waitForSelector('#kv-lang-partner');
    const page = await p.page.evaluate(() => ({
      lang: document.documentElement.lang,
      names: [...document.querySelector('#kv-lang-partner').options].map((o) => o.textContent),
      title: document.querySelector('.kv-panel-title').textContent,
    }));
    assert.equal(page.lang, 'en', c.name);
    assert.equal(page.title, 'Languages', c.name);
    for (const name of ['English', 'German', 'Japanese']) assert.ok(page.names.includes(name), `${c.name}: ${name} among ${page.names.slice(0, 6)}`);
    await openPanel(p, 'general');
    await p.page.waitForSelector('#kv-ui-language');
    const offered = await p.page.$$eval('#kv-ui-language option', (els) => els.map((o) => o.value));
    assert.deepEqual(offered, ['auto', 'en'], c.name);
    const told = p.calls('updater_set_ui_language').map((call) => call.args.lang);
    assert.ok(told.length > 0 && told.every((l) => l === 'en'), `${c.name}: the updater hears ${told}`);
    await p.close();
  }
});

// Saving a word takes a while on a busy computer. The field is free for the next word at once,
// so two words typed one after the other are two entries, saved in order; a word that could not
// be added comes back into the empty field and its notice names it, and nothing typed since is
// overwritten.
test('vocabulary: words typed while one is saved are entries of their own, and a refused one is given back', async () => {
  const words = [];
  const gates = [];
  const p = await settingsPage({
    ...LIVE,
    hotword_get_user: () => words.map((w, i) => ({ id: `w${i}`, phrase: w.phrase, keep_untranslated: !!w.keepUntranslated, translation: w.translation || null })),
    hotword_add_user: (args) => new Promise((resolve, reject) => gates.push(() => {
      if (args.phrase === 'Zeltra') return reject(new Error('Storage error: the disk is full'));
      words.push(args);
      return resolve(null);
    })),
  });
  await openPanel(p, 'vocabulary');
  const field = '#kv-vocabulary-phrase';
  const value = () => p.page.$eval(field, (el) => el.value);
  await p.page.type(field, 'Mira');
  await p.page.keyboard.press('Enter');
  assert.equal(await value(), '', 'the field is free while the word is saved');
  await p.page.type(field, 'flank');
  await p.page.keyboard.press('Enter');
  await p.page.type('#kv-vocabulary-translation', 'Flanke');
  await p.page.type(field, 'Zeltra');
  await p.page.keyboard.press('Enter');
  const pendingShown = await p.page.$$eval('[data-pending]', (els) => els.map((e) => e.dataset.pending));
  assert.deepEqual(pendingShown, ['Mira', 'flank', 'Zeltra'], 'the words on their way are shown');
  await p.screenshot('settings-vocabulary-saving');

  // One save at a time, in the order typed.
  await p.waitForCall('hotword_add_user');
  assert.equal(p.calls('hotword_add_user').length, 1);
  gates.shift()();
  await p.waitForCall('hotword_add_user', { count: 2 });
  gates.shift()();
  await p.waitForCall('hotword_add_user', { count: 3 });
  await p.page.type(field, 'Ka');
  gates.shift()();
  await waitUntil(async () => /Zeltra.*was not added.*disk is full/.test(await textOf(p, '[data-field="vocabulary-error"]')), { message: 'the refusal names the word' });
  assert.equal(await value(), 'Ka', 'what was typed since stays');
  assert.deepEqual(p.calls('hotword_add_user').map((c) => c.args), [
    { phrase: 'Mira', keepUntranslated: false },
    { phrase: 'flank', keepUntranslated: false },
    { phrase: 'Zeltra', keepUntranslated: false, translation: 'Flanke' },
  ]);
  await waitUntil(async () => (await p.page.$$eval('.kv-vocabulary-list .kv-row-label', (els) => els.map((e) => e.textContent))).join() === 'Mira,flank',
    { message: 'two entries' });
  assert.equal(await p.page.$$eval('[data-pending]', (els) => els.length), 0);

  // Into the empty field, a refused word comes back whole.
  await p.page.$eval(field, (el) => { el.value = ''; });
  await p.page.type('#kv-vocabulary-translation', 'Zeltra Prime');
  await p.page.type(field, 'Zeltra');
  await p.page.keyboard.press('Enter');
  await p.waitForCall('hotword_add_user', { count: 4 });
  gates.shift()();
  await waitUntil(async () => (await value()) === 'Zeltra', { message: 'the refused word given back' });
  assert.equal(await p.page.$eval('#kv-vocabulary-translation', (el) => el.value), 'Zeltra Prime');
  await p.close();
});
