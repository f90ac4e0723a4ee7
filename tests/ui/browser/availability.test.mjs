// What cannot work shows so before it is used, in headless Chromium: the page
// learns at start what this build and desktop offer (the platform's capability
// record, the sign-in methods, the "not available in this build" answer of
// each optional service) and disables the controls that cannot work, with
// their reason, before anything is clicked.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startUi, failWith, waitUntil } from './harness.mjs';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

const missing = (cmd, service) => failWith(`${cmd}: the ${service} service is not available in this build`);
const PLATFORM = { os: 'linux', arch: 'x86_64', appleSilicon: false, macosMajorVersion: null, gamingMode: false, accurateMode: false, speakerDiarization: false, screenshotOcr: false, imageOcr: true, localMtGpu: false, offlineMt: false, desktopAudioNeedsScreenRecording: false };

const BASE = {
  has_completed_onboarding: true,
  overlay_config_get: null,
  overlay_config_set: null,
  overlay_lock_set: null,
  audio_mute_get: null,
  audio_mute_set: null,
  session_state_get: null,
  apply_hotkeys: [],
  tray_set_labels: null,
  tray_sync_state: null,
  updater_set_ui_language: null,
  get_session_readiness: { ready: true, loading: false, missing: [] },
  register_hotkey: null,
  unregister_hotkey: null,
  auto_ocr_chat_config: {},
  voice_out_readiness: { verdict: 'ready' },
  voice_out_output_devices: [],
};

// As this build answers: no screen reader, no voice out, no screenshot shortcuts.
const THIS_BUILD = {
  ...BASE,
  get_platform_capabilities: PLATFORM,
  auto_ocr_snapshot: missing('auto_ocr_snapshot', 'screen capture and ocr commands'),
  voice_out_status: missing('voice_out_status', 'voice out'),
};

// A build that has them all, on a desktop whose platform offers the shortcuts.
const FULL = {
  ...BASE,
  get_platform_capabilities: { ...PLATFORM, screenshotOcr: true },
  auto_ocr_snapshot: { version: 1, running: false },
  voice_out_status: { enabled: false, device: null, voices: [] },
};

async function settingsPage(answers) {
  const p = await ui.newPage({ path: '/', answers });
  await p.waitForListener('tray-open-settings');
  await p.fire('tray-open-settings', null);
  await p.page.waitForSelector('.kv-settings');
  return p;
}

async function openPanel(p, id) {
  await p.page.click(`.kv-nav-item[data-panel="${id}"]`);
  await p.page.waitForSelector(`.kv-settings-content[data-panel="${id}"]`);
}

// Each hotkey row: {setting: {disabled, hint}}.
const hotkeyRows = (p) => p.page.$$eval('[data-hotkey-row]', (rows) => Object.fromEntries(rows.map((r) => [
  r.dataset.hotkeyRow,
  { disabled: r.querySelector('.kv-hotkey-field').disabled, hint: r.querySelector('.kv-row-hint').textContent },
])));

test('this build: screen translation, its shortcuts and voice out show as unavailable before any click', async () => {
  const p = await settingsPage(THIS_BUILD);
  await openPanel(p, 'screen');
  await p.waitForCall('auto_ocr_chat_config');
  await waitUntil(() => p.page.$$eval('.kv-settings-content .kv-actions .btn', (bs) => bs.length === 2 && bs.every((b) => b.disabled)),
    { message: 'both screen-translation buttons disabled before a click' });
  await waitUntil(() => p.page.$('.kv-nav-item[data-panel="screen"][data-unavailable]'), { message: 'screen panel marked in the list' });
  assert.match(await p.page.$eval('.kv-nav-item[data-panel="voiceOut"][data-unavailable]', (el) => el.title), /Voice out is not available/);
  assert.equal(await p.page.$('.kv-nav-item[data-panel="audio"][data-unavailable]'), null);

  await openPanel(p, 'screen');
  await p.page.waitForSelector('.kv-settings-content .kv-callout-unavailable');
  const screen = await p.page.$eval('.kv-settings-content', (el) => ({
    note: el.querySelector('.kv-callout-unavailable').textContent,
    buttons: [...el.querySelectorAll('.kv-actions .btn')].map((b) => ({ disabled: b.disabled, title: b.title })),
  }));
  assert.match(screen.note, /Screen translation is not available in this version of Kavrel/);
  // No advice to select a region with a button that cannot work.
  assert.equal(await p.page.$eval('.kv-settings-content', (el) => el.innerText.includes('Select the region where your game')), false);
  assert.equal(screen.buttons.length, 2);
  for (const b of screen.buttons) {
    assert.equal(b.disabled, true);
    assert.match(b.title, /not available/);
  }
  await p.screenshot('availability-screen-panel');
  await p.page.click('.kv-settings-content .kv-actions .btn');
  assert.equal(p.calls('auto_ocr_start').length, 0);

  await openPanel(p, 'hotkeys');
  const rows = await hotkeyRows(p);
  for (const setting of ['screenshot', 'toggleChatOcr', 'selectOcrRegion']) {
    assert.equal(rows[setting].disabled, true, setting);
    assert.match(rows[setting].hint, /Screen translation is not available/, setting);
  }
  assert.equal(rows.toggleVoiceOut.disabled, true);
  assert.match(rows.toggleVoiceOut.hint, /Voice out is not available/);
  for (const setting of ['toggle', 'cycleMode', 'toggleLock']) assert.deepEqual(rows[setting], { disabled: false, hint: '' }, setting);
  await p.screenshot('availability-hotkeys-panel');

  await openPanel(p, 'voiceOut');
  await p.page.waitForSelector('.kv-settings-content .kv-callout-unavailable');
  assert.match(await p.page.$eval('.kv-settings-content .kv-callout-unavailable', (el) => el.textContent), /Voice out is not available in this version of Kavrel/);
  assert.equal(await p.page.$('#kv-vo-enabled'), null);
  await p.screenshot('availability-voice-out-panel');

  // The shortcut itself says why instead of trying.
  const asked = p.calls('voice_out_status').length;
  await p.fire('hotkey-toggle-voice-out', null);
  await waitUntil(async () => (await p.page.$$eval('.toast', (els) => els.map((e) => e.textContent))).some((x) => /Voice out is not available/.test(x)), { message: 'reason toast' });
  assert.equal(p.calls('voice_out_status').length, asked, 'the shortcut asks nothing');
  assert.equal(p.calls('voice_out_set_enabled').length, 0);
  await p.close();
});

test('what the build and desktop offer stays usable; a platform without the shortcuts marks only those two', async () => {
  const full = await settingsPage(FULL);
  await openPanel(full, 'screen');
  await full.page.waitForFunction(() => document.querySelectorAll('.kv-settings-content .kv-actions .btn:not([disabled])').length === 2);
  assert.equal(await full.page.$('.kv-nav-item[data-unavailable]'), null);
  await openPanel(full, 'hotkeys');
  const all = await hotkeyRows(full);
  for (const [setting, row] of Object.entries(all)) assert.deepEqual(row, { disabled: false, hint: '' }, setting);
  await full.close();

  const p = await settingsPage({ ...FULL, get_platform_capabilities: PLATFORM });
  await openPanel(p, 'hotkeys');
  await waitUntil(async () => (await hotkeyRows(p)).toggleChatOcr.disabled, { message: 'chat shortcut marked' });
  const rows = await hotkeyRows(p);
  for (const setting of ['toggleChatOcr', 'selectOcrRegion']) {
    assert.equal(rows[setting].disabled, true, setting);
    assert.match(rows[setting].hint, /not supported on this system/, setting);
  }
  assert.deepEqual(rows.screenshot, { disabled: false, hint: '' });
  assert.deepEqual(rows.toggleVoiceOut, { disabled: false, hint: '' });
  await p.close();
});

test('a sign-in method the account service does not offer is disabled on the sign-in step, with its reason', async () => {
  const p = await ui.newPage({
    path: '/',
    answers: { ...THIS_BUILD, has_completed_onboarding: false, cloud_auth_capabilities: { email: true, google: false, steam: true } },
  });
  await p.page.waitForSelector('.kv-ob-card[data-step="language"]');
  await p.page.waitForSelector('.kv-ob-card [data-action="next"]:not([disabled])');
  await p.page.click('.kv-ob-card [data-action="next"]');
  await p.page.waitForSelector('[data-provider="google"]');
  await waitUntil(() => p.page.$eval('[data-provider="google"]', (b) => b.disabled), { message: 'Google button disabled before a click' });
  assert.match(await p.page.$eval('[data-provider="google"]', (b) => b.title), /Google is not offered/);
  assert.match(await p.page.$eval('.kv-ob-card', (el) => el.innerText), /Sign-in with Google is not offered at the moment/);
  assert.equal(await p.page.$eval('[data-provider="steam"]', (b) => b.disabled), false);
  await p.screenshot('availability-sign-in-providers');
  await p.close();
});

// Controls whose work cannot happen on this build or desktop: the update check of a build that
// trusts no update-signing key, the desktop-audio device that the capture does not follow (it
// records the default output) and sharing samples without a keychain to seal them. Each is
// disabled with its reason before a click; the tray's check says why and asks nothing. The
// keychain answers only after the first capability record, as the application's does.
test('the update check, the desktop-audio choice and sharing samples are disabled with their reasons where they cannot work', async () => {
  const panelAnswers = {
    updater_get_channel: 'stable',
    'plugin:app|version': '0.9.3',
    get_audio_devices: [{ id: 'mic-usb', name: 'USB Microphone', isDefault: true }],
    get_output_devices: [{ id: 'out-game', name: 'Game Speakers', isDefault: true }, { id: 'out-hdmi', name: 'HDMI Output', isDefault: false }],
    get_audio_settings: { inputDeviceId: null, outputDeviceId: null, inputVolume: 1, outputVolume: 1 },
    privacy_get_preferences: { crashReportingEnabled: true, sessionTelemetryEnabled: false },
    consent_get_preferences: { allowDataCollection: false, tosUpdateRequired: false, privacyUpdateRequired: false },
    updater_check_now: null,
    set_pipeline_desktop_device: null,
  };
  const cases = [
    { name: 'no key, no keychain, fixed capture', disabled: true,
      platform: [{ ...PLATFORM, desktopAudioDeviceChoice: false, keychain: null }, { ...PLATFORM, desktopAudioDeviceChoice: false, keychain: false, keychainError: 'the keychain has no default collection' }],
      updater: { distribution: 'standalone', updaterEnabled: true, updateKey: false } },
    { name: 'all of them work', disabled: false,
      platform: [{ ...PLATFORM, desktopAudioDeviceChoice: true, keychain: true }],
      updater: { distribution: 'standalone', updaterEnabled: true, updateKey: true } },
  ];
  for (const c of cases) {
    let asked = 0;
    const p = await settingsPage({ ...FULL, ...panelAnswers, get_platform_capabilities: () => c.platform[Math.min(asked++, c.platform.length - 1)], updater_get_distribution: c.updater });
    // Until the keychain has answered (the second record), the panels may be drawn again.
    await waitUntil(() => asked >= c.platform.length, { message: `${c.name}: the keychain's answer` });
    await openPanel(p, 'general');
    await p.page.waitForFunction(() => [...document.querySelectorAll('.kv-settings-content button')].some((b) => b.textContent === 'Check for updates'));
    await waitUntil(async () => (await p.page.evaluate(() => [...document.querySelectorAll('.kv-settings-content button')].find((b) => b.textContent === 'Check for updates').disabled)) === c.disabled, { message: `${c.name}: update check` });
    const general = await p.page.$eval('.kv-settings-content', (el) => el.innerText);
    if (c.disabled) {
      assert.match(general, /trusts no update-signing key, so it cannot check for updates/, c.name);
      await p.screenshot('availability-update-check');
    } else {
      assert.doesNotMatch(general, /cannot check for updates/, c.name);
    }

    await openPanel(p, 'audio');
    await p.page.waitForSelector('select#kv-desktop-device, #kv-desktop-device select');
    const desk = await p.page.$('select#kv-desktop-device') ? 'select#kv-desktop-device' : '#kv-desktop-device select';
    await waitUntil(async () => (await p.page.$eval(desk, (el) => el.disabled)) === c.disabled, { message: `${c.name}: desktop device` });
    const audio = await p.page.$eval('.kv-settings-content', (el) => el.innerText);
    if (c.disabled) {
      assert.match(audio, /translates what the default output plays; another output cannot be chosen/, c.name);
      assert.match(await p.page.$eval(desk, (el) => el.title), /default output/, c.name);
      await p.screenshot('availability-desktop-device');
    }
    assert.equal(await p.page.$eval('select#kv-mic-device, #kv-mic-device select', (el) => el.disabled), false, c.name);

    await openPanel(p, 'privacy');
    await p.page.waitForSelector('#kv-data-collection');
    await waitUntil(async () => (await p.page.$eval('#kv-data-collection', (el) => el.disabled)) === c.disabled, { message: `${c.name}: sharing samples` });
    const privacy = await p.page.$eval('.kv-settings-content', (el) => el.innerText);
    if (c.disabled) {
      assert.match(privacy, /Samples cannot be shared on this desktop: it has no keychain to seal them with/, c.name);
      await p.screenshot('availability-share-samples');
    }

    // The tray's check: it asks the updater only where a check can work, and otherwise says why.
    await p.fire('tray-check-for-updates', null);
    if (c.disabled) {
      await waitUntil(async () => (await p.page.$$eval('.toast', (els) => els.map((e) => e.textContent))).some((x) => /cannot check for updates/.test(x)), { message: 'reason toast' });
      assert.equal(p.calls('updater_check_now').length, 0, c.name);
    } else {
      await p.waitForCall('updater_check_now');
    }
    await p.close();
  }
});
