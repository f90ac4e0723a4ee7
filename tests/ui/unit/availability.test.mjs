import { test } from 'node:test';
import assert from 'node:assert/strict';

const A = await import(new URL('../../../ui/assets/core/availability.js', import.meta.url));

const NOT_IN_BUILD = { ok: false, error: 'voice_out_status: the voice out service is not available in this build' };

test('a probe says "missing" only for a service this build lacks', () => {
  assert.equal(A.probeOutcome({ ok: true, value: null }), 'present');
  assert.equal(A.probeOutcome(NOT_IN_BUILD), 'missing');
  assert.equal(A.probeOutcome({ ok: false, error: 'Network error: timed out' }), 'unknown');
  assert.equal(A.probeOutcome({ ok: false, error: 'Command voice_out_status not found' }), 'unknown');
});

test('only a clear "no" makes a feature unavailable, with its reason', () => {
  const off = (f) => Object.entries(f).filter(([, v]) => !v.available).map(([k, v]) => `${k}:${v.reason}`).sort();
  const cases = [
    [{}, []],
    [{ platform: { screenshotOcr: true }, auth: { google: true, steam: true }, probes: { screen: 'present', voiceOut: 'unknown' } }, []],
    [{ platform: { screenshotOcr: false } }, ['chatOcrShortcuts:screenShortcut']],
    [{ probes: { screen: 'missing' } }, ['chatOcrShortcuts:screenTranslation', 'screenTranslation:screenTranslation', 'screenshot:screenTranslation']],
    [{ probes: { voiceOut: 'missing' } }, ['voiceOut:voiceOut']],
    [{ auth: { google: false, steam: { enabled: false } } }, ['googleSignIn:googleSignIn', 'steamSignIn:steamSignIn']],
    [{ auth: { google: 'yes' } }, []],
    [{ updater: { updaterEnabled: true, updateKey: false } }, ['updateCheck:updateKey']],
    [{ updater: { updaterEnabled: false, updateKey: true } }, ['updateCheck:updatesElsewhere']],
    [{ updater: { updaterEnabled: true, updateKey: null } }, []],
    [{ platform: { desktopAudioDeviceChoice: false, keychain: false } }, ['desktopDevice:desktopDevice', 'shareSamples:shareSamples']],
    [{ platform: { desktopAudioDeviceChoice: true, keychain: null } }, []],
  ];
  for (const [answers, expected] of cases) assert.deepEqual(off(A.availabilityFrom(answers)), expected, JSON.stringify(answers));
});

test('the record asks once and hotkeys map to their feature', async () => {
  const asked = [];
  const transport = {
    invoke(cmd) {
      asked.push(cmd);
      if (cmd === 'get_platform_capabilities') return Promise.resolve({ screenshotOcr: false });
      if (cmd === 'voice_out_status') return Promise.reject(NOT_IN_BUILD.error);
      return Promise.resolve(null);
    },
  };
  const a = A.createAvailability(transport);
  assert.equal(a.feature('voiceOut').available, true, 'available until the answers are in');
  await a.ready;
  assert.deepEqual(asked.sort(), ['auto_ocr_snapshot', 'cloud_auth_capabilities', 'get_platform_capabilities', 'updater_get_distribution', 'voice_out_status']);
  assert.equal(a.hotkey('toggleVoiceOut').reason, 'voiceOut');
  assert.equal(a.hotkey('selectOcrRegion').reason, 'screenShortcut');
  assert.equal(a.hotkey('screenshot').available, true);
  assert.equal(a.hotkey('toggle').available, true);
});
