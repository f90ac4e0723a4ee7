// Audio: the microphone and desktop-audio devices of the translation pipeline,
// mute, and the device test with the live input level meter.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, select, toggle, button, busy, run, load, loadingLine, unavailableLine, featureState, markUnavailable, onFeatureChange } from './kit.js';
import { AUDIO_DEVICES_CHANGED, AUDIO_LEVEL } from '../../../core/events.js';
import { micOptions, micWarningLine } from './mic_devices.js';

const DEFAULT = '';

function deviceOptions(t, devices) {
  const list = Array.isArray(devices) ? devices : [];
  return [
    { value: DEFAULT, label: t('settings:audio.systemDefault', { defaultValue: 'System default' }) },
    ...list.filter((d) => d && d.id !== undefined && d.id !== null).map((d) => ({
      value: String(d.id),
      label: d.isDefault ? `${d.name || d.id} (${t('settings:audio.defaultTag', { defaultValue: 'default' })})` : String(d.name || d.id),
    })),
  ];
}

export function mountAudioPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;
  const offs = [];

  const audio = () => ctx.settings.get().audio || {};
  const saveAudio = (patch) => ctx.settings.update((s) => ({ ...s, audio: { ...(s.audio || {}), ...patch } }));

  // Pipeline devices.
  const micSlot = h('div', { class: 'kv-slot' }, loadingLine(t));
  const deskSlot = h('div', { class: 'kv-slot' }, loadingLine(t));
  const deskHintText = t('settings:audio.desktopHint', { defaultValue: 'The output whose sound (game, voice chat) is translated for you.' });
  const deskHint = h('span', null, deskHintText);

  const deviceSelect = (slot, listCommand, setCommand, key, id) => {
    const fill = async () => {
      replaceChildren(slot, loadingLine(t));
      const res = await load(ctx, listCommand);
      if (!alive) return;
      if (!res.ok) { replaceChildren(slot, unavailableLine(t, res.error)); return; }
      const saved = audio()[key];
      const mic = key === 'micDeviceId';
      // The microphone list marks the inputs the capture refuses or warns of, and says why at the choice.
      const options = mic ? micOptions(t, res.value, saved || DEFAULT) : deviceOptions(t, res.value);
      const warning = mic ? micWarningLine(t, res.value) : null;
      const el = select(options, options.some((o) => o.value === saved) ? saved : DEFAULT, async (value) => {
        const deviceId = value === DEFAULT ? null : value;
        if (warning) warning.show(value);
        el.disabled = true;
        const r = await run(ctx, setCommand, { deviceId });
        el.disabled = false;
        if (!r.ok) { el.value = audio()[key] || DEFAULT; if (warning) warning.show(el.value); return; }
        saveAudio({ [key]: deviceId });
      }, { id });
      if (warning) warning.show(el.value);
      // A desktop-audio choice the capture would not follow is shown, not offered.
      const fixed = mic ? null : featureState(ctx, 'desktopDevice');
      if (fixed && !fixed.available) {
        markUnavailable(el, fixed.reason);
        el.value = DEFAULT;
      }
      if (!mic) deskHint.textContent = fixed && !fixed.available ? fixed.reason : deskHintText;
      replaceChildren(slot, el, warning);
    };
    fill();
    return fill;
  };
  const refillMic = deviceSelect(micSlot, 'get_audio_devices', 'set_pipeline_mic_device', 'micDeviceId', 'kv-mic-device');
  const refillDesk = deviceSelect(deskSlot, 'get_output_devices', 'set_pipeline_desktop_device', 'desktopDeviceId', 'kv-desktop-device');
  offs.push(ctx.transport.on(AUDIO_DEVICES_CHANGED, () => { refillMic(); refillDesk(); }));
  offs.push(onFeatureChange(ctx, 'desktopDevice', refillDesk));

  // Mute, through the shared mute state.
  const mute = ctx.shared?.mute?.get?.() || {};
  const micMute = toggle(!!mute.micMuted, (checked) => ctx.shared.setMute({ micMuted: checked }), { id: 'kv-mic-muted' });
  const deskMute = toggle(!!mute.desktopMuted, (checked) => ctx.shared.setMute({ desktopMuted: checked }), { id: 'kv-desktop-muted' });
  if (ctx.shared?.mute?.subscribe) {
    offs.push(ctx.shared.mute.subscribe((m) => {
      micMute.input.checked = !!m?.micMuted;
      deskMute.input.checked = !!m?.desktopMuted;
    }));
  }

  // Device test: the test devices and the level meter.
  const testSlot = h('div', { class: 'kv-slot' }, loadingLine(t));
  const meterFill = h('div', { class: 'kv-meter-fill' });
  const meterPeak = h('div', { class: 'kv-meter-peak' });
  const meter = h('div', { class: 'kv-meter', attrs: { role: 'meter', 'aria-valuemin': '0', 'aria-valuemax': '1', 'aria-valuenow': '0', 'aria-label': t('settings:audio.level', { defaultValue: 'Input level' }) } }, meterFill, meterPeak);
  let monitoring = false;
  const monitorBtn = button(t('settings:audio.startMonitor', { defaultValue: 'Test microphone' }), () => busy(monitorBtn, async () => {
    const res = await run(ctx, monitoring ? 'stop_level_monitor' : 'start_level_monitor', {});
    if (!res.ok) return;
    monitoring = !monitoring;
    renderMonitor();
  }));
  const renderMonitor = () => {
    monitorBtn.textContent = monitoring
      ? t('settings:audio.stopMonitor', { defaultValue: 'Stop test' })
      : t('settings:audio.startMonitor', { defaultValue: 'Test microphone' });
    meter.classList.toggle('kv-meter-on', monitoring);
    if (!monitoring) setLevel(0, 0, false);
  };
  const setLevel = (level, peak, clipping) => {
    const l = Math.max(0, Math.min(1, Number(level) || 0));
    const p = Math.max(0, Math.min(1, Number(peak) || 0));
    meterFill.style.width = `${(l * 100).toFixed(1)}%`;
    meterPeak.style.left = `${(p * 100).toFixed(1)}%`;
    meter.classList.toggle('kv-meter-clip', !!clipping);
    meter.setAttribute('aria-valuenow', l.toFixed(2));
  };
  offs.push(ctx.transport.on(AUDIO_LEVEL, (p) => {
    if (!monitoring || !p) return;
    setLevel(p.level, p.peak, p.clipping);
  }));

  (async () => {
    const [settingsRes, inputs, outputs] = await Promise.all([
      load(ctx, 'get_audio_settings'), load(ctx, 'get_audio_devices'), load(ctx, 'get_output_devices')]);
    if (!alive) return;
    if (!settingsRes.ok) { replaceChildren(testSlot, unavailableLine(t, settingsRes.error)); return; }
    const cur = settingsRes.value || {};
    const inSel = inputs.ok
      ? select(micOptions(t, inputs.value, cur.inputDeviceId ?? DEFAULT), cur.inputDeviceId ?? DEFAULT, async (value) => {
        const r = await run(ctx, 'set_settings_input_device', { deviceId: value === DEFAULT ? null : value });
        if (!r.ok) inSel.value = cur.inputDeviceId ?? DEFAULT; else cur.inputDeviceId = value === DEFAULT ? null : value;
      }, { id: 'kv-test-input' })
      : unavailableLine(t, inputs.error);
    const outSel = outputs.ok
      ? select(deviceOptions(t, outputs.value), cur.outputDeviceId ?? DEFAULT, async (value) => {
        const r = await run(ctx, 'set_settings_output_device', { deviceId: value === DEFAULT ? null : value });
        if (!r.ok) outSel.value = cur.outputDeviceId ?? DEFAULT; else cur.outputDeviceId = value === DEFAULT ? null : value;
      }, { id: 'kv-test-output' })
      : unavailableLine(t, outputs.error);
    replaceChildren(testSlot,
      row(t('settings:audio.testInput', { defaultValue: 'Test input' }), inSel, null, { id: 'kv-test-input' }),
      row(t('settings:audio.testOutput', { defaultValue: 'Test output' }), outSel, null, { id: 'kv-test-output' }),
      row(t('settings:audio.level', { defaultValue: 'Input level' }), h('div', { class: 'kv-inline kv-grow' }, meter, monitorBtn),
        t('settings:audio.levelHint', { defaultValue: 'Speak to see the level move. Red means the input is too loud.' })));
  })();

  root.appendChild(panel(
    t('settings:audio.title', { defaultValue: 'Audio' }),
    t('settings:audio.description', { defaultValue: 'Where Kavrel listens: your microphone and the game or voice-chat audio.' }),
    section(t('settings:audio.devicesSection', { defaultValue: 'Translation devices' }),
      row(t('settings:audio.mic', { defaultValue: 'Microphone' }), micSlot,
        t('settings:audio.micHint', { defaultValue: 'What you say is translated for the other players.' }), { id: 'kv-mic-device' }),
      row(t('settings:audio.desktop', { defaultValue: 'Desktop audio' }), deskSlot, deskHint, { id: 'kv-desktop-device' })),
    section(t('settings:audio.muteSection', { defaultValue: 'Mute' }),
      row(t('settings:audio.micMuted', { defaultValue: 'Mute microphone translation' }), micMute, null, { id: 'kv-mic-muted' }),
      row(t('settings:audio.desktopMuted', { defaultValue: 'Mute desktop audio translation' }), deskMute, null, { id: 'kv-desktop-muted' })),
    section(t('settings:audio.testSection', { defaultValue: 'Device test' }), testSlot)));

  return () => {
    alive = false;
    for (const off of offs) { try { off?.(); } catch { /* already gone */ } }
    if (monitoring) run(ctx, 'stop_level_monitor', {}, { quiet: true });
  };
}
