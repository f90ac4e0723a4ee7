// Voice out: speaks your translated words into a virtual microphone so other
// players hear them in their language. Status, readiness, on/off, output
// device, voice and a test phrase.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, select, toggle, button, busy, run, load, loadingLine, unavailableLine, badge, unavailableNote, featureState, markUnavailable } from './kit.js';
import { describeError } from '../../../core/errors.js';
import { setupFailure } from '../../../core/voice_out_setup.js';
import { AUTH_SUCCESS, SESSION_EXPIRED, VOICE_OUT_LEARNING, VOICE_OUT_NO_CABLE, VOICE_OUT_SETUP } from '../../../core/events.js';
import { RESOURCE_EVENTS } from '../../../core/resources.js';

export const TEACHING_KEY = 'kavrel.voiceOut.teachingSeen';

// The languages that only this computer's voice speaks (the cloud voice does not).
const LOCAL_ONLY = ['en', 'zh', 'ja', 'ko'];
const baseLanguage = (tag) => String(tag || '').trim().toLowerCase().split(/[-_]/)[0];
const codesOf = (list) => (Array.isArray(list) ? list.filter((c) => typeof c === 'string' && c) : []);

// "German, Spanish and French": the languages' names in the interface language.
function languageNames(ctx, t, codes) {
  let names;
  try {
    const shown = new Intl.DisplayNames([ctx.i18n?.language?.() || 'en'], { type: 'language' });
    names = codes.map((c) => shown.of(c) || c);
  } catch {
    names = codes.slice();
  }
  if (names.length <= 1) return names.join('');
  const and = t('settings:voiceOut.and', { defaultValue: 'and' });
  return `${names.slice(0, -1).join(', ')} ${and} ${names[names.length - 1]}`;
}

function storageOf(ctx) {
  try { return ctx.win?.localStorage || null; } catch { return null; }
}

// The readiness answer says whether this computer can run the voice itself
// (it needs a graphics processor with room for it). It is not the state of
// voice out: the cloud voice speaks most languages whatever the verdict.
function readiness(value) {
  if (typeof value === 'string') return { verdict: value, reason: null };
  if (value && typeof value === 'object') {
    return { verdict: String(value.verdict || value.status || value.state || ''), reason: typeof value.reason === 'string' ? value.reason : null };
  }
  return { verdict: '', reason: null };
}

// What this computer's voice still lacks besides a graphics processor: the
// speech runtime and the voices that the set-up downloads.
function missingSize(t, status) {
  const mb = Math.round(Number(status.missing_bytes) / 1e6);
  return Number.isFinite(mb) && mb > 0 ? t('settings:voiceOut.missingSize', { mb, defaultValue: ' ({{mb}} MB)' }) : '';
}

function missingText(t, status) {
  const size = missingSize(t, status);
  const words = {
    runtime: t('settings:voiceOut.missingRuntime', { defaultValue: 'The speech runtime is not installed yet' }),
    models: t('settings:voiceOut.missingModels', { defaultValue: 'The voices are not installed yet' }),
    both: t('settings:voiceOut.missingBoth', { defaultValue: 'The speech runtime and the voices are not installed yet' }),
  }[status.missing];
  return words ? `${words}${size}.` : null;
}

// The computer's own voice: its verdict in words, why when it cannot run and
// what it still lacks.
function localVoiceRow(ctx, t, ready, status) {
  const label = t('settings:voiceOut.localVoice', { defaultValue: "This computer's voice" });
  // An installed voice that runs on the processor speaks whatever the graphics processor's verdict.
  const local = codesOf(status.local_languages);
  if (local.length) {
    const shown = badge(t('settings:voiceOut.ready', { defaultValue: 'Ready' }), 'ok');
    shown.dataset.localVoice = 'ready';
    return row(label, shown, t('settings:voiceOut.localSpeaks', { languages: languageNames(ctx, t, local), defaultValue: 'Speaks {{languages}} on this computer.' }));
  }
  // The voice that runs on the processor is only waiting for its download.
  if (status.missing_voice === 'cpu') {
    const shown = badge(t('settings:voiceOut.localNotInstalled', { defaultValue: 'Not installed yet' }), 'warn');
    shown.dataset.localVoice = 'not_installed';
    return row(label, shown, t('settings:voiceOut.localCpuMissing', { size: missingSize(t, status), defaultValue: "This computer's voice runs on its processor and is not installed yet{{size}}." }));
  }
  if (!ready.ok) return row(label, unavailableLine(t, ready.error));
  const { verdict, reason } = readiness(ready.value);
  const words = {
    ready: [t('settings:voiceOut.ready', { defaultValue: 'Ready' }), 'ok'],
    tight: [t('settings:voiceOut.localTight', { defaultValue: 'Limited' }), 'warn'],
    unsupported: [t('settings:voiceOut.localUnsupported', { defaultValue: 'Not on this computer' }), 'warn'],
  }[verdict] || [verdict || '—', 'warn'];
  const why = {
    no_gpu_codec: t('settings:voiceOut.reasonNoGpu', { defaultValue: 'This computer has no graphics processor that can run the voice.' }),
    unknown_vram: t('settings:voiceOut.reasonUnknownVram', { defaultValue: 'The free graphics memory could not be read.' }),
    low_vram: t('settings:voiceOut.reasonLowVram', { defaultValue: 'There is too little free graphics memory for the voice.' }),
  }[reason] || null;
  const shown = badge(words[0], words[1]);
  shown.dataset.localVoice = verdict;
  const hint = [why, missingText(t, status)].filter(Boolean).join(' ') || null;
  return row(label, shown, hint);
}

// Voice out itself: on or off; while on, which voice speaks which languages (this
// computer's from what is installed, the cloud voice's for a signed-in player),
// or that nothing can speak yet; and a set-up that failed, in words.
function voiceOutRow(ctx, t, status, verdict, setup, signedOut) {
  const on = !!status.enabled;
  const shown = badge(on ? t('settings:voiceOut.on', { defaultValue: 'On' }) : t('settings:voiceOut.off', { defaultValue: 'Off' }), on ? 'ok' : 'neutral');
  shown.dataset.voiceOut = on ? 'on' : 'off';
  if (!on) return row(t('settings:voiceOut.state', { defaultValue: 'Voice out' }), shown, null);
  const local = codesOf(status.local_languages);
  const localRuns = local.length > 0 || verdict === 'ready';
  const cloud = signedOut ? [] : codesOf(status.cloud_languages).filter((c) => !local.includes(c));
  const parts = [];
  if (local.length) parts.push(t('settings:voiceOut.speakingLocal', { languages: languageNames(ctx, t, local), defaultValue: "Speaking {{languages}} with this computer's voice." }));
  if (cloud.length) {
    parts.push(t('settings:voiceOut.speakingCloud', { languages: languageNames(ctx, t, cloud), defaultValue: 'Speaking through the cloud voice: {{languages}}.' }));
    if (!localRuns) {
      const needLocal = LOCAL_ONLY.filter((c) => !cloud.includes(c));
      if (needLocal.length) parts.push(t('settings:voiceOut.needLocal', { languages: languageNames(ctx, t, needLocal), defaultValue: "{{languages}} need this computer's voice." }));
    }
  }
  shown.dataset.speaks = parts.length ? 'yes' : 'none';
  if (!parts.length && !localRuns) parts.push(t('settings:voiceOut.nothingSpeaks', { defaultValue: "Nothing can speak yet: this computer's voice is not installed, and the cloud voice speaks only for a signed-in player." }));
  const failed = setupFailure(t, setup);
  const hint = h('span', null, parts.join(' '));
  if (failed) {
    const retry = button(t('settings:voiceOut.retrySetup', { defaultValue: 'Try again' }), () => busy(retry, async () => {
      await run(ctx, 'voice_out_retry_setup', {});
    }));
    hint.append(' ', h('span', { class: 'kv-warn', dataset: { setupFailed: 'true' } }, failed), ' ', retry);
  }
  return row(t('settings:voiceOut.state', { defaultValue: 'Voice out' }), shown, hint);
}

// The devices the application reports and the one shown as chosen: { options, value }. With
// no choice voice out speaks into Kavrel's own cable (the device of kind "kavrel"), so that one
// shows; a choice the list lacks, or no choice and no cable, shows as a placeholder that cannot
// be picked.
function deviceChoices(t, list, current) {
  const options = list.map((d) => (typeof d === 'string' ? { value: d, label: d } : { value: String(d.id ?? d.name), label: String(d.name ?? d.id) }));
  const chosen = current === null || current === undefined || current === '' ? '' : String(current);
  const cable = list.findIndex((d) => d && typeof d === 'object' && d.kind === 'kavrel');
  const value = !chosen && cable >= 0 ? options[cable].value : chosen;
  if (!options.some((o) => o.value === value)) {
    options.unshift({ value, label: value || t('settings:voiceOut.noDevice', { defaultValue: 'Not chosen' }), disabled: true });
  }
  return { options, value };
}

export function mountVoiceOutPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;

  // The explanation is shown once; the key marks it as seen.
  let teaching = null;
  const store = storageOf(ctx);
  let seen = true;
  try { seen = !store || store.getItem(TEACHING_KEY) === '1'; } catch { seen = true; }
  if (!seen) {
    teaching = h('div', { class: 'kv-callout' },
      h('strong', null, t('settings:voiceOut.teachingTitle', { defaultValue: 'How voice out works' })),
      h('p', null, t('settings:voiceOut.teachingBody', { defaultValue: 'Kavrel speaks the translation of what you say into a virtual microphone. Pick that virtual microphone as your input in the game or voice chat, and the other players hear you in their language.' })));
  }

  const statusSlot = h('div', { class: 'kv-slot' }, loadingLine(t));
  const controlsSlot = h('div', { class: 'kv-slot' }, loadingLine(t));

  const renderAll = async () => {
    // Whether the player is signed in, asked afresh: the cloud voice speaks only for a signed-in player.
    const account = ctx.account?.refresh ? ctx.account.refresh().catch(() => null) : Promise.resolve(null);
    const [status, ready, devices, who, setupState] = await Promise.all([
      load(ctx, 'voice_out_status'), load(ctx, 'voice_out_readiness'), load(ctx, 'voice_out_output_devices'), account,
      load(ctx, 'voice_out_setup_status')]);
    if (!alive) return;
    if (!status.ok) {
      replaceChildren(statusSlot, unavailableLine(t, status.error));
      // A build without voice out says so in place of the controls, and the
      // explanation of how to use it waits for a build that has it.
      const missing = describeError(status.error).kind === 'notInThisBuild' || !featureState(ctx, 'voiceOut').available;
      if (missing) teaching?.remove();
      replaceChildren(controlsSlot, missing
        ? unavailableNote(featureState(ctx, 'voiceOut').reason || t('common:unavailable.voiceOut', { defaultValue: 'Voice out is not available in this version of Kavrel.' }))
        : h('div', { class: 'kv-empty' }, t('settings:voiceOut.controlsUnavailable', { defaultValue: 'The controls appear once voice out can report its state.' })));
      return;
    }
    if (teaching) { try { store.setItem(TEACHING_KEY, '1'); } catch { /* storage unusable: shown again next time */ } }
    const s = status.value && typeof status.value === 'object' ? status.value : {};
    const verdict = ready.ok ? readiness(ready.value).verdict : '';
    const signedOut = who?.status === 'signedOut';
    replaceChildren(statusSlot, voiceOutRow(ctx, t, s, verdict, setupState.ok ? setupState.value : null, signedOut),
      localVoiceRow(ctx, t, ready, s));

    // Where this computer's voice cannot run, the cloud voice still speaks most
    // languages: voice out can be switched on, unless nothing could speak at
    // all (signed out, the cloud voice refuses the connection).
    const localReady = verdict === 'ready' || codesOf(s.local_languages).length > 0;
    const blocked = !s.enabled && !localReady && signedOut
      ? t('settings:voiceOut.signInForCloud', { defaultValue: "Sign in to speak through the cloud voice: this computer's voice cannot run here." })
      : null;
    const enabled = toggle(!!s.enabled, async (checked, input) => {
      input.disabled = true;
      const r = await run(ctx, 'voice_out_set_enabled', { enabled: checked });
      input.disabled = false;
      if (!r.ok) input.checked = !checked;
      else refresh();
    }, { id: 'kv-vo-enabled' });
    if (blocked) markUnavailable(enabled.input, blocked);
    const enabledHint = blocked || (!s.enabled && !localReady
      ? t('settings:voiceOut.cloudVoiceOff', { defaultValue: "While this computer's voice cannot run here, voice out speaks German, Spanish, French, Italian, Portuguese and Russian through the cloud voice. English, Chinese, Japanese and Korean need this computer's voice." })
      : null);

    const deviceList = devices.ok && Array.isArray(devices.value) ? devices.value : [];
    const shownDevice = deviceChoices(t, deviceList, s.device);
    const deviceCtl = devices.ok
      ? select(shownDevice.options, shownDevice.value, async (value, el) => {
        const r = await run(ctx, 'voice_out_set_device', { device: value });
        if (!r.ok) el.value = shownDevice.value;
        else { s.device = value; shownDevice.value = value; }
      }, { id: 'kv-vo-device' })
      : unavailableLine(t, devices.error);

    const voices = Array.isArray(s.voices) ? s.voices : [];
    const voiceCtl = voices.length
      ? select(voices.map((v) => (typeof v === 'string' ? { value: v, label: v } : { value: String(v.id), label: String(v.name ?? v.id) })),
        String(s.voice ?? ''), async (value, el) => {
          const r = await run(ctx, 'voice_out_set_voice', { voice: value });
          if (!r.ok) el.value = String(s.voice ?? ''); else s.voice = value;
        }, { id: 'kv-vo-voice' })
      : h('span', { class: 'kv-muted' }, s.voice ? String(s.voice) : t('settings:voiceOut.noVoices', { defaultValue: 'No voices reported' }));

    // Hearing yourself (the sidetone), on the output device of the audio settings.
    const monitorCtl = toggle(!!s.monitor_enabled, async (checked, input) => {
      input.disabled = true;
      const r = await run(ctx, 'voice_out_set_monitor', { enabled: checked, device: null });
      input.disabled = false;
      if (!r.ok) input.checked = !checked;
    }, { id: 'kv-vo-monitor' });
    const passthroughCtl = toggle(!!s.passthrough, async (checked, input) => {
      input.disabled = true;
      const r = await run(ctx, 'voice_out_set_passthrough', { enabled: checked });
      input.disabled = false;
      if (!r.ok) input.checked = !checked;
    }, { id: 'kv-vo-passthrough' });

    // The phrase is in the interface language, so it is spoken in it: it plays
    // only while voice out is on, and a language that only this computer's
    // voice speaks needs that voice.
    const lang = ctx.i18n?.language?.() || 'en';
    const testBtn = button(t('settings:voiceOut.test', { defaultValue: 'Play test phrase' }), () => busy(testBtn, async () => {
      await run(ctx, 'voice_out_speak_test', { text: t('settings:voiceOut.testPhrase', { defaultValue: 'Hello! This is how the other players hear me.' }), lang });
    }));
    const testBlocked = !s.enabled
      ? t('settings:voiceOut.testNeedsOn', { defaultValue: 'Switch voice out on to hear the test phrase.' })
      : !codesOf(s.local_languages).includes(baseLanguage(lang)) && LOCAL_ONLY.includes(baseLanguage(lang))
        ? t('settings:voiceOut.testNeedsLocal', { defaultValue: "The test phrase is in the interface language, which only this computer's voice speaks." })
        : null;
    if (testBlocked) markUnavailable(testBtn, testBlocked);

    replaceChildren(controlsSlot,
      row(t('settings:voiceOut.enabled', { defaultValue: 'Speak my translations' }), enabled, enabledHint, { id: 'kv-vo-enabled' }),
      row(t('settings:voiceOut.device', { defaultValue: 'Output device' }), deviceCtl, null, { id: 'kv-vo-device' }),
      row(t('settings:voiceOut.voice', { defaultValue: 'Voice' }), voiceCtl, null, { id: 'kv-vo-voice' }),
      row(t('settings:voiceOut.monitor', { defaultValue: 'Hear my translated voice' }), monitorCtl,
        t('settings:voiceOut.monitorHint', { defaultValue: 'Played on your output device (Audio settings).' }), { id: 'kv-vo-monitor' }),
      row(t('settings:voiceOut.passthrough', { defaultValue: 'Pass my microphone through between translations' }), passthroughCtl,
        t('settings:voiceOut.passthroughHint', { defaultValue: 'Other players hear your own voice while no translation is being spoken.' }), { id: 'kv-vo-passthrough' }),
      h('div', { class: 'kv-actions' }, testBtn),
      testBlocked ? h('div', { class: 'kv-row-hint', dataset: { testBlocked: 'true' } }, testBlocked) : null);
  };
  renderAll();
  // The set-up's progress, a voice learned and a lost cable change what the panel shows: it reads
  // the state again, once per burst of events (the learning's progress alone does not).
  let again = null;
  const refresh = () => {
    if (again !== null || !alive) return;
    again = setTimeout(() => { again = null; if (alive) renderAll(); }, 250);
  };
  const offs = [
    ctx.transport.on(VOICE_OUT_SETUP, refresh),
    ctx.transport.on(VOICE_OUT_NO_CABLE, refresh),
    ctx.transport.on(VOICE_OUT_LEARNING, (p) => { if (p && p.ready === true) refresh(); }),
  ];
  // Signing in or out decides whether the cloud voice can speak.
  offs.push(ctx.transport.on(AUTH_SUCCESS, refresh), ctx.transport.on(SESSION_EXPIRED, refresh));
  // A voice or the speech runtime installed or gone outside the set-up (the models panel, a
  // download again after the data folder went) changes what this computer's voice can do.
  offs.push(ctx.transport.on(RESOURCE_EVENTS.stateChanged, (p) => {
    const id = p && typeof p.resource_id === 'string' ? p.resource_id : '';
    if (id.startsWith('tts/') || id.startsWith('runtime/')) refresh();
  }));

  root.appendChild(panel(
    t('settings:voiceOut.title', { defaultValue: 'Voice out' }),
    t('settings:voiceOut.description', { defaultValue: 'Let other players hear your words in their language.' }),
    teaching,
    section(t('settings:voiceOut.statusSection', { defaultValue: 'Status' }), statusSlot),
    section(t('settings:voiceOut.controlsSection', { defaultValue: 'Settings' }), controlsSlot)));

  return () => {
    alive = false;
    if (again !== null) clearTimeout(again);
    offs.forEach((off) => off());
  };
}
