// The settings panels laid out in the main window as the application opens it
// (700 x 840) and maximised on a 1920 x 1080 desktop: every panel is opened
// with the application's values and checked for boxes that collide, text that
// is cut off and shortcut rows that wrap (the checker: tests/ui/layout_faults.js).
// A screenshot of each screenful of each panel at each size is written to
// ui-screenshots/layout-<size>-<panel>[-<n>].png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startUi, waitUntil } from './harness.mjs';
import { SETTINGS_ANSWERS } from './answers.mjs';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

const WINDOW_SIZES = [
  { name: 'default', width: 700, height: 840 },
  { name: 'maximised', width: 1920, height: 1080 },
];

const PANELS = ['general', 'languages', 'audio', 'overlay', 'hotkeys', 'screen', 'voiceOut', 'account', 'models', 'privacy', 'about'];

// The application's answers, with the longest names a desktop really has.
const ANSWERS = {
  ...SETTINGS_ANSWERS,
  overlay_preview: null,
  updater_get_channel: 'stable',
  'plugin:app|version': '0.19.2',
  get_audio_devices: [
    { id: 'alsa_input.usb-Generic_USB_Audio-00.analog-stereo', name: 'USB Audio Device Analog Stereo (Generic Headset)', isDefault: false },
    { id: 'mic-built-in', name: 'Built-in Audio Analog Stereo', isDefault: true },
  ],
  get_output_devices: [{ id: 'alsa_output.pci-0000_00_1f.3.hdmi-stereo', name: 'Built-in Audio Digital Stereo (HDMI 2) Output', isDefault: true }],
  get_audio_settings: { inputDeviceId: null, outputDeviceId: null, inputVolume: 1, outputVolume: 1 },
  start_level_monitor: null,
  stop_level_monitor: null,
  cloud_get_identities: { email: 'player.with.a.long.name@example.com', identities: [{ provider: 'email', email: 'player.with.a.long.name@example.com' }, { provider: 'google', email: 'player.with.a.long.name@gmail.example' }] },
  cloud_auth_capabilities: { email: true, google: true, steam: true },
  // Signed in here; the application test under Xvfb sees the signed-out page.
  cloud_auth_status: { userId: 'usr_1', email: 'player.with.a.long.name@example.com', isVerified: true },
  steam_auth_status: { linked: false },
  auto_ocr_chat_config: {},
  voice_out_status: { enabled: false, device: null, voice: 'nova', voices: ['nova', 'ember'] },
  voice_out_readiness: 'ready',
  voice_out_output_devices: [{ id: 'vcable', name: 'Kavrel Virtual Microphone' }],
  rm_get_all_states: {
    'asr/zipformer_en': { state: 'ready', verified_at: '2026-12-01T10:00:00Z' },
    'mt/madlad400_int4': { state: 'downloading', progress: 0.42, speed_bps: 1200000, downloaded_bytes: 420000000, total_bytes: 1000000000 },
    'ocr/chat_det': { state: 'available' },
    'hotword/valorant': { state: 'error', message: 'checksum mismatch', recoverable: true },
  },
  rm_get_storage_usage: { total_bytes: 2400000000, by_category: { asr: 900000000, mt: 1400000000, hotword: 100000000 }, resource_count: 4, partial_bytes: 420000000 },
  rm_queue_download: true,
  privacy_get_preferences: { crashReportingEnabled: true, sessionTelemetryEnabled: false, localSpeechDecoderInstalled: false, cloudAudio: null, cloudAudioOffered: false, localSpeechDecoderModel: null },
  consent_get_preferences: { allowDataCollection: false, tosUpdateRequired: false, privacyUpdateRequired: false },
};

// The checker, shared with the application test under Xvfb.
const LAYOUT_FAULTS = fs.readFileSync(new URL('../layout_faults.js', import.meta.url), 'utf8');
const layoutFaults = `${LAYOUT_FAULTS}\nlayoutFaults();`;

async function settingsAt(size) {
  const p = await ui.newPage({ path: '/', width: size.width, height: size.height, answers: ANSWERS });
  await p.waitForListener('tray-open-settings');
  await p.fire('tray-open-settings', null);
  await p.page.waitForSelector('.kv-settings');
  return p;
}

async function openPanel(p, id) {
  await p.page.click(`.kv-nav-item[data-panel="${id}"]`);
  await p.page.waitForSelector(`.kv-settings-content[data-panel="${id}"]`);
  await waitUntil(() => p.page.$$eval('.kv-settings-content .kv-loading', (els) => els.length === 0), { message: `${id} loaded` });
  await settle(p);
}

// Fonts and late layout settle before the boxes are read.
async function settle(p) {
  await p.page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
}

for (const size of WINDOW_SIZES) {
  test(`no settings panel overlaps, cuts off text or wraps a shortcut row at ${size.width} x ${size.height} (${size.name})`, async () => {
    const p = await settingsAt(size);
    const found = {};
    for (const id of PANELS) {
      await openPanel(p, id);
      const faults = await p.page.evaluate(layoutFaults);
      if (id === 'overlay') {
        // The preview with each preset, and with the largest text in the narrowest box.
        for (const preset of ['gaming', 'streaming', 'accessibility']) {
          await p.page.click(`[data-preset="${preset}"]`);
          await settle(p);
          faults.push(...(await p.page.evaluate(layoutFaults)).map((f) => `${preset}: ${f}`));
        }
        await p.page.evaluate(() => {
          for (const [sel, value] of [['#kv-overlay-font', 48], ['#kv-overlay-width', 20]]) {
            const input = document.querySelector(sel);
            input.value = String(value);
            input.dispatchEvent(new Event('input', { bubbles: true }));
          }
        });
        await p.page.waitForFunction(() => document.querySelector('.kv-op-box')?.style.width === '20%');
        await settle(p);
        faults.push(...(await p.page.evaluate(layoutFaults)).map((f) => `48px in 20%: ${f}`));
        await p.screenshot(`layout-${size.name}-overlay-largest-text`);
        await p.page.click('[data-preset="streaming"]');
        await settle(p);
      }
      if (faults.length) found[id] = faults;
      // One screenshot per screenful of the panel.
      const pages = await p.page.$eval('.kv-settings-content', (el) => Math.ceil(el.scrollHeight / el.clientHeight));
      for (let n = 0; n < pages; n += 1) {
        await p.page.$eval('.kv-settings-content', (el, n) => { el.scrollTop = n * el.clientHeight; }, n);
        await p.screenshot(`layout-${size.name}-${id}${n ? `-${n + 1}` : ''}`);
      }
    }
    assert.deepEqual(found, {});
    await p.close();
  });
}
