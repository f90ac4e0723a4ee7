// The settings panels laid out in the main window as the application opens it
// (700 x 840) and maximised on a 1920 x 1080 desktop: every panel is opened
// with the application's values and checked for boxes that collide.
//
// What counts as a fault, per panel:
//   - two pieces of the panel overlap: a label, hint or other text, or a
//     control, whose box meets another's without one holding the other
//     (each box cut to the scroll areas around it);
//   - text cut off by a box that hides its overflow, or running past its
//     own box, or the panel scrolling sideways;
//   - a shortcut row whose name, field or hint takes more than one line.
// A screenshot of each panel at each size is written to ui-screenshots/.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startUi, waitUntil } from './harness.mjs';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

export const WINDOW_SIZES = [
  { name: 'default', width: 700, height: 840 },
  { name: 'maximised', width: 1920, height: 1080 },
];

const PANELS = ['general', 'languages', 'audio', 'overlay', 'hotkeys', 'screen', 'voiceOut', 'account', 'models', 'privacy', 'about'];

// The application's answers, with the longest names a desktop really has.
const ANSWERS = {
  overlay_config_get: null,
  overlay_config_set: null,
  overlay_lock_set: null,
  audio_mute_get: null,
  audio_mute_set: null,
  session_state_get: null,
  auto_ocr_snapshot: null,
  apply_hotkeys: [],
  tray_set_labels: null,
  tray_sync_state: null,
  updater_set_ui_language: null,
  is_pipeline_ready: true,
  has_completed_onboarding: true,
  register_hotkey: null,
  unregister_hotkey: null,
  set_languages: null,
  set_enabled_languages: null,
  position_overlay_preset: null,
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

// Runs in the page: the faults of the open panel, as readable lines.
function layoutFaults() {
  const content = document.querySelector('.kv-settings-content');
  const faults = [];
  const name = (el) => {
    const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    const text = (el.innerText || el.value || el.getAttribute('aria-label') || '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${cls} "${text}"`;
  };
  const visible = (el) => {
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const clips = (el) => {
    const style = getComputedStyle(el);
    return ['hidden', 'clip', 'auto', 'scroll'].includes(style.overflowX) || ['hidden', 'clip', 'auto', 'scroll'].includes(style.overflowY);
  };
  const scrolls = (el) => {
    const style = getComputedStyle(el);
    return ['auto', 'scroll'].includes(style.overflowX) || ['auto', 'scroll'].includes(style.overflowY);
  };
  const cut = (a, b) => {
    const left = Math.max(a.left, b.left), top = Math.max(a.top, b.top);
    const right = Math.min(a.right, b.right), bottom = Math.min(a.bottom, b.bottom);
    return right > left && bottom > top ? { left, top, right, bottom } : null;
  };
  // The part of el's box that can be seen: cut to every box around it that clips.
  const shown = (el) => {
    const inline = getComputedStyle(el).display === 'inline';
    const own = inline ? [...el.getClientRects()] : [el.getBoundingClientRect()];
    return own.map((r) => {
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let up = el.parentElement; up && box; up = up.parentElement) {
        if (up !== content && !content.contains(up)) break;
        if (clips(up)) {
          const u = up.getBoundingClientRect();
          box = cut(box, { left: u.left + up.clientLeft, top: u.top + up.clientTop, right: u.left + up.clientLeft + up.clientWidth, bottom: u.top + up.clientTop + up.clientHeight });
        }
      }
      return box;
    }).filter(Boolean);
  };
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
  const CONTROLS = 'input, select, textarea, button, .kv-hotkey-field, .switch, .kv-meter, .kv-progress';
  const all = [...content.querySelectorAll('*')].filter((el) => visible(el) && !el.closest('select, svg') || el.matches('select'));
  // Pieces: controls (a control inside another control counts as part of it) and elements with text of their own.
  const pieces = all.filter((el) => {
    if (el.matches(CONTROLS)) return !el.parentElement.closest(CONTROLS);
    return ownText(el) && !el.closest(CONTROLS);
  });
  // An inline piece that runs over several lines is one box per line.
  const boxes = pieces.flatMap((el) => shown(el).map((box) => ({ el, box })));
  const tolerance = 0.5;
  for (let i = 0; i < boxes.length; i += 1) {
    for (let j = i + 1; j < boxes.length; j += 1) {
      const a = boxes[i], b = boxes[j];
      if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const both = cut(a.box, b.box);
      if (both && both.right - both.left > tolerance && both.bottom - both.top > tolerance) {
        const line = `overlap: ${name(a.el)} and ${name(b.el)}`;
        if (!faults.includes(line)) faults.push(line);
      }
    }
  }
  // Text that does not fit: cut off by a box that hides its overflow, or out of its own box.
  for (const el of all) {
    if (!ownText(el) || el.matches('select, option')) continue;
    const range = document.createRange();
    range.selectNodeContents(el);
    const text = range.getBoundingClientRect();
    if (text.width === 0 || text.height === 0) continue;
    const own = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (style.textOverflow === 'ellipsis' && el.scrollWidth <= el.clientWidth + 1) continue;
    if (text.left < own.left - 1 || text.right > own.right + 1 || text.bottom > own.bottom + 1 || text.top < own.top - 1) {
      faults.push(`text out of its box: ${name(el)}`);
      continue;
    }
    for (let up = el; up && up !== content; up = up.parentElement) {
      if (!clips(up) || scrolls(up)) continue;
      const r = up.getBoundingClientRect();
      if (text.left < r.left - 1 || text.right > r.right + 1 || text.bottom > r.bottom + 1 || text.top < r.top - 1) {
        faults.push(`text cut off: ${name(el)} inside ${name(up)}`);
        break;
      }
    }
  }
  if (content.scrollWidth > content.clientWidth + 1) faults.push(`the panel scrolls sideways (${content.scrollWidth} > ${content.clientWidth})`);
  for (const el of all) {
    if (el !== content && scrolls(el) && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'hidden') {
      faults.push(`scrolls sideways: ${name(el)}`);
    }
  }
  // Shortcut rows: name, field and hint each on one line, the field beside the name.
  const lineOf = (el) => parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.4;
  for (const row of content.querySelectorAll('.kv-hotkey-row')) {
    for (const el of row.querySelectorAll('.kv-row-label, .kv-row-hint, .kv-hotkey-field')) {
      if (!visible(el)) continue;
      const range = document.createRange();
      range.selectNodeContents(el);
      // Lines: runs of text boxes that share some height.
      let lines = 0;
      let bottom = -Infinity;
      for (const r of [...range.getClientRects()].filter((b) => b.width > 0).sort((a, b) => a.top - b.top)) {
        if (r.top >= bottom - 1) lines += 1;
        bottom = Math.max(bottom, r.bottom);
      }
      if (lines > 1 || el.getBoundingClientRect().height > 2 * lineOf(el)) faults.push(`shortcut row wraps: ${name(el)}`);
    }
    const label = row.querySelector('.kv-row-label')?.getBoundingClientRect();
    const field = row.querySelector('.kv-hotkey-field')?.getBoundingClientRect();
    if (label && field && (field.top >= label.bottom || field.bottom <= label.top)) faults.push(`shortcut field under its name: ${name(row)}`);
  }
  return faults;
}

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
