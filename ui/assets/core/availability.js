// What this build and this desktop can do, learnt once when the main window's
// page starts, so that a control that cannot work shows so before it is used.
// The sources: the platform's capability record ("get_platform_capabilities"),
// the sign-in methods the account service offers ("cloud_auth_capabilities"),
// what the updater can do ("updater_get_distribution") and one read command of each optional service, whose answer "...: the ...
// service is not available in this build" says that this build lacks it.
// Until the answers are in, and when an answer says nothing either way,
// everything counts as available: only a clear "no" disables a control.

import { createStore } from '../lib/store.js';
import { describeError } from './errors.js';

// Read commands of the optional services (none of them changes anything).
export const PROBES = Object.freeze({
  screen: 'auto_ocr_snapshot',
  voiceOut: 'voice_out_status',
});

// feature -> [reason key under "common:unavailable.", English sentence]
export const REASONS = Object.freeze({
  screenTranslation: ['screenTranslation', 'Screen translation is not available in this version of Kavrel.'],
  screenShortcut: ['screenShortcut', 'Screen translation shortcuts are not supported on this system.'],
  voiceOut: ['voiceOut', 'Voice out is not available in this version of Kavrel.'],
  googleSignIn: ['googleSignIn', 'Sign-in with Google is not offered at the moment.'],
  steamSignIn: ['steamSignIn', 'Sign-in with Steam is not offered at the moment.'],
  updateKey: ['updateKey', 'This version of Kavrel trusts no update-signing key, so it cannot check for updates.'],
  updatesElsewhere: ['updatesElsewhere', 'This copy of Kavrel is updated by the store it came from.'],
  desktopDevice: ['desktopDevice', 'Kavrel translates what the default output plays; another output cannot be chosen on this system.'],
  shareSamples: ['shareSamples', 'Samples cannot be shared on this desktop: it has no keychain to seal them with.'],
});

// The hotkey settings and the feature each needs.
export const HOTKEY_FEATURES = Object.freeze({
  screenshot: 'screenshot',
  toggleChatOcr: 'chatOcrShortcuts',
  selectOcrRegion: 'chatOcrShortcuts',
  toggleVoiceOut: 'voiceOut',
});

const yes = { available: true, reason: null };
const KEYCHAIN_RETRY_MS = 500;
const KEYCHAIN_RETRIES = 20;
// The record names the keychain but it has not answered yet.
const keychainPending = (platform) => !!platform && 'keychain' in platform && platform.keychain === null;
const no = (reason) => ({ available: false, reason });

// A probe's outcome: 'missing' only when the service is not in this build.
export function probeOutcome(result) {
  if (!result || result.ok) return 'present';
  return describeError(result.error).kind === 'notInThisBuild' ? 'missing' : 'unknown';
}

function authFlag(auth, name) {
  if (!auth || typeof auth !== 'object') return null;
  const v = auth[name];
  if (typeof v === 'boolean') return v;
  if (v && typeof v === 'object' && typeof v.enabled === 'boolean') return v.enabled;
  return null;
}

// The features from the answers: {platform, auth, updater, probes: {screen, voiceOut}},
// each answer possibly missing (not asked yet or failed).
export function availabilityFrom({ platform = null, auth = null, updater = null, probes = {} } = {}) {
  const screenMissing = probes.screen === 'missing';
  const platformSaysNoShortcuts = !!platform && platform.screenshotOcr === false;
  const features = {
    screenTranslation: screenMissing ? no('screenTranslation') : yes,
    screenshot: screenMissing ? no('screenTranslation') : yes,
    chatOcrShortcuts: screenMissing ? no('screenTranslation') : platformSaysNoShortcuts ? no('screenShortcut') : yes,
    voiceOut: probes.voiceOut === 'missing' ? no('voiceOut') : yes,
    googleSignIn: authFlag(auth, 'google') === false ? no('googleSignIn') : yes,
    steamSignIn: authFlag(auth, 'steam') === false ? no('steamSignIn') : yes,
    updateCheck: updater?.updaterEnabled === false ? no('updatesElsewhere') : updater?.updateKey === false ? no('updateKey') : yes,
    desktopDevice: platform?.desktopAudioDeviceChoice === false ? no('desktopDevice') : yes,
    shareSamples: platform?.keychain === false ? no('shareSamples') : yes,
  };
  return features;
}

// The sentence of a feature's reason, in the interface language.
export function reasonText(t, reason) {
  const [key, fallback] = REASONS[reason] || ['', ''];
  return key ? t(`common:unavailable.${key}`, { defaultValue: fallback }) : '';
}

// Asks once and keeps the answer: {ready, store, feature(name), hotkey(setting)}.
export function createAvailability(transport, { log } = {}) {
  const store = createStore(availabilityFrom());
  const ask = (cmd) => transport.invoke(cmd, {}).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  const answers = { platform: null, auth: null, updater: null, probes: {} };
  // Only a change reaches the subscribers (the record is asked again while the keychain is silent).
  const apply = () => {
    const next = availabilityFrom(answers);
    if (JSON.stringify(next) !== JSON.stringify(store.get())) store.set(next);
  };
  // The record carries the keychain's answer from the next question on: asked
  // again a few times until the keychain has answered.
  const platformAgain = (left) => setTimeout(() => ask('get_platform_capabilities').then((r) => {
    if (r.ok && r.value && typeof r.value === 'object') { answers.platform = r.value; apply(); }
    if (left > 1 && (!r.ok || keychainPending(answers.platform))) platformAgain(left - 1);
  }), KEYCHAIN_RETRY_MS);
  const steps = [
    ask('get_platform_capabilities').then((r) => {
      if (r.ok && r.value && typeof r.value === 'object') answers.platform = r.value;
      else if (!r.ok) log?.warn?.('[availability] get_platform_capabilities failed:', r.error);
      if (r.ok && keychainPending(answers.platform)) platformAgain(KEYCHAIN_RETRIES);
    }),
    ask('cloud_auth_capabilities').then((r) => {
      if (r.ok && r.value && typeof r.value === 'object') answers.auth = r.value;
    }),
    ask('updater_get_distribution').then((r) => {
      if (r.ok && r.value && typeof r.value === 'object') answers.updater = r.value;
    }),
    ...Object.entries(PROBES).map(([name, cmd]) => ask(cmd).then((r) => {
      answers.probes[name] = probeOutcome(r);
    })),
  ].map((p) => p.then(apply));
  const ready = Promise.all(steps).then(() => store.get());
  return {
    ready,
    store,
    feature: (name) => store.get()[name] || yes,
    hotkey: (setting) => (HOTKEY_FEATURES[setting] ? store.get()[HOTKEY_FEATURES[setting]] || yes : yes),
    subscribe: (fn) => store.subscribe(fn),
  };
}
