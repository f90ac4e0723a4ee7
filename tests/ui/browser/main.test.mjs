// The main window's page in headless Chromium: onboarding gate, start/stop,
// the conversation list, hostile texts, tray and hotkey events, close handling
// and hotkey registration warnings.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startUi, failWith, holdTimers, waitUntil } from './harness.mjs';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

const UNAVAILABLE = (cmd) => `${cmd}: the translation service is not available in this build`;

// The application's session state as "session-state-changed" carries it; `seq` grows with
// every snapshot of the run.
let sessionSeq = 0;
function sessionSnapshot(phase, reason = null) {
  sessionSeq += 1;
  const on = phase === 'running';
  return { phase, activeSources: { mic: on, desktop: on }, reason, seq: sessionSeq };
}

const MISSING_MODEL_TEXT =
  'No speech-recognition model is available (it may be corrupt or still downloading). Check your connection and try again.';
const MODEL_FOLDER = '/home/player/.local/share/kavrel/asr/sherpa-onnx-streaming-zipformer-en-2023-06-26';
// The same folder as the application gives it to be shown: the home folder written "~".
const MODEL_FOLDER_SHOWN = '~/.local/share/kavrel/asr/sherpa-onnx-streaming-zipformer-en-2023-06-26';

// The engine behind "start_translation", as the application passes its events on: the command only
// hands the start over; the session then prepares and runs ('runs'), fails as the engine fails
// without a recognition model ('no-model'), or keeps preparing ('prepares').
function engineStart(p, outcome = 'runs') {
  return () => {
    setTimeout(async () => {
      await p.fire('session-state-changed', sessionSnapshot('preparing', 'start'));
      await p.fire('translation-started', null);
      if (outcome === 'runs') {
        await p.fire('pipeline-init-status', { component: 'asr', status: 'ready', message: 'Models loaded' });
        await p.fire('session-state-changed', sessionSnapshot('running', 'ready'));
        await p.fire('pipeline-ready', null);
      } else if (outcome === 'no-model') {
        await p.fire('pipeline-init-status', { component: 'asr', status: 'loading', message: 'Loading models...' });
        await p.fire('pipeline-init-status', { component: 'asr', status: 'ready', message: 'Models loaded' });
        await p.fire('system-notification', {
          id: 'asr-model-missing',
          timestamp: Date.now(),
          notificationType: 'error',
          message: 'No speech-recognition model is installed for English.',
          detail: `Get it under Settings > Models and storage, or put its files in ${MODEL_FOLDER_SHOWN}.`,
          detailParams: {
            languageCodes: 'en',
            models: [{ language: 'en', model: 'streaming_zipformer_en_int8', name: 'Streaming Zipformer English (INT8, Fine-Tuned)', folder: MODEL_FOLDER, shownFolder: MODEL_FOLDER_SHOWN }],
          },
          autoDismiss: false,
        });
        await p.fire('pipeline-start-error', MISSING_MODEL_TEXT);
        await p.fire('session-state-changed', sessionSnapshot('idle', 'start_error'));
        await p.fire('translation-stopped', null);
      }
    }, 0);
    return null;
  };
}

// The overlay commands a start that shows the overlay sends, answered.
const OVERLAY_SHOWN = { overlay_auto_show_allowed: true, show_overlay: null, set_overlay_visible: null, position_overlay_preset: null };

// A main page past onboarding; `answers` override the defaults. A start answered with null is
// run by engineStart: the session runs once the engine says so.
async function mainPage(answers = {}, opts = {}) {
  const p = await ui.newPage({
    path: '/',
    answers: {
      has_completed_onboarding: true,
      get_session_readiness: { ready: true, loading: false, missing: [] },
      overlay_config_get: null,
      overlay_config_set: null,
      audio_mute_get: null,
      audio_mute_set: null,
      session_state_get: null,
      auto_ocr_snapshot: null,
      apply_hotkeys: [],
      tray_set_labels: null,
      tray_sync_state: null,
      updater_set_ui_language: null,
      telemetry_mark_rendered: null,
      set_conversation_mode: null,
      set_languages: null,
      ...answers,
    },
    ...opts,
  });
  if (answers.start_translation === null) p.answer('start_translation', engineStart(p));
  await p.page.waitForSelector('.main-app');
  await p.waitForListener('translation-result');
  return p;
}

const text = (p, sel) => p.page.$eval(sel, (el) => el.textContent);
const count = (p, sel) => p.page.$$eval(sel, (els) => els.length);
const storedSettings = (p) =>
  p.page.evaluate(() => JSON.parse(localStorage.getItem('kavrel-config') || 'null'));

function message(id, fields = {}) {
  return {
    message: {
      id,
      utteranceId: `u-${id}`,
      timestamp: Date.now(),
      originalText: `original ${id}`,
      originalLanguage: 'de',
      translatedText: `translated ${id}`,
      targetLanguage: 'en',
      isFinal: false,
      asrFinal: false,
      source: 'desktop',
      speaker: null,
      ...fields,
    },
  };
}

async function toastTexts(p) {
  return p.page.$$eval('.toast', (els) => els.map((el) => el.textContent));
}

test('onboarding gate: nothing while pending, the answer decides and overwrites the saved flag, a failure lets the saved flag decide', async () => {
  const saved = (done) => ({ 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: done }, version: 29 }) });
  const cases = [
    { name: 'answer true, saved false', answer: true, stored: false, main: true, flag: true },
    { name: 'answer false, saved true', answer: false, stored: true, main: false, flag: false },
    { name: 'failure, saved true', answer: failWith(UNAVAILABLE('has_completed_onboarding')), stored: true, main: true, flag: true },
    { name: 'failure, saved false', answer: failWith(UNAVAILABLE('has_completed_onboarding')), stored: false, main: false, flag: false },
  ];
  for (const c of cases) {
    const p = await ui.newPage({
      path: '/',
      storage: saved(c.stored),
      answers: { has_completed_onboarding: c.answer, get_session_readiness: { ready: false, loading: false, missing: [] }, apply_hotkeys: [] },
    });
    await p.page.waitForSelector(c.main ? '.main-app' : '.onboarding-host', { timeout: 60000 });
    assert.equal(await count(p, '.main-app'), c.main ? 1 : 0, c.name);
    const stored = await storedSettings(p);
    assert.equal(stored?.state?.onboardingCompleted ?? false, c.flag, c.name);
    if (typeof c.answer !== 'boolean') {
      assert.ok(p.logs().some((l) => l.text.includes('has_completed_onboarding failed')), c.name);
    }
    await p.close();
  }

  // Pending: nothing at all is rendered.
  const pending = await ui.newPage({ path: '/', answers: { has_completed_onboarding: () => new Promise(() => {}) } });
  await pending.waitForCall('has_completed_onboarding');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await pending.page.$eval('#app', (el) => el.childElementCount), 0);
  await pending.close();
});

test('start and stop translation with scripted answers; a failing start shows the error where the user acted', async () => {
  const p = await mainPage({ start_translation: null, stop_translation: null, overlay_auto_show_allowed: true, show_overlay: null, set_overlay_visible: null, position_overlay_preset: null });
  await p.page.click('.start-btn');
  await p.waitForCall('start_translation');
  await waitUntil(async () => (await text(p, '.start-btn')).includes('Stop'), { message: 'stop button' });
  assert.match(await text(p, '.titlebar-status'), /Translating/);
  await p.page.click('.start-btn');
  await p.waitForCall('stop_translation');
  await waitUntil(async () => (await text(p, '.start-btn')).includes('Start'), { message: 'start button' });
  await p.close();

  const f = await mainPage({ start_translation: failWith(UNAVAILABLE('start_translation')), overlay_auto_show_allowed: true });
  await f.page.click('.start-btn');
  await f.waitForCall('start_translation');
  await waitUntil(async () => (await toastTexts(f)).some((t) => t.includes(UNAVAILABLE('start_translation'))), { message: 'error toast' });
  assert.match((await toastTexts(f)).join(' '), /not available in this version of Kavrel/);
  assert.match(await text(f, '.start-btn'), /Start/);
  assert.equal(await f.page.$eval('.start-btn', (b) => b.disabled), false);
  // A failed start never shows the overlay.
  assert.equal(f.calls('show_overlay').length, 0);
  await f.close();
});

const MISSING_EN = [{ language: 'en', model: 'streaming_zipformer_en_int8', name: 'Streaming Zipformer English (INT8, Fine-Tuned)', folder: MODEL_FOLDER, shownFolder: MODEL_FOLDER_SHOWN }];

// A model whose files were removed from the data folder while Kavrel ran: the card says so and
// that a start fetches it again, and names the model the catalogue serves, with no folder (and no
// home folder) on screen.
test('a model removed from the data folder is named with the cause and the way back', async () => {
  const folder = '/home/player/.local/share/kavrel/models/asr/whisper-tiny';
  // One model serves both languages: the card names it once.
  const removed = ['en', 'de'].map((language) => ({ language, model: 'asr/whisper-tiny', name: 'Speech recognition, every language (Whisper tiny)', folder,
    shownFolder: '~/.local/share/kavrel/models/asr/whisper-tiny', available: true, removed: true }));
  const p = await mainPage({
    get_session_readiness: { ready: false, loading: false, missing: removed },
    rm_get_all_states: {},
    rm_get_storage_usage: { total_bytes: 0, resource_count: 0, partial_bytes: 0, by_category: {} },
  });
  await waitUntil(async () => (await count(p, '.models-missing')) === 1, { message: 'the card' });
  const card = await text(p, '.models-missing');
  assert.match(card, /The speech-recognition model for English, German was removed from Kavrel's data folder\./);
  assert.match(card, /Kavrel downloads it again when you start/);
  assert.equal(await count(p, '.models-missing .start-failure-models li'), 1);
  assert.equal(await text(p, '.models-missing .start-failure-model'), 'Speech recognition, every language (Whisper tiny)');
  assert.equal(await count(p, '.models-missing .start-failure-folder'), 0);
  assert.doesNotMatch(card, /\/home\/|\.local\/share/);
  assert.doesNotMatch(card, /No speech-recognition model is installed/);
  await p.screenshot('main-model-removed');
  await p.close();
});

// What the tray menu shows before any session: a fresh start has loaded no model yet (models load
// when a session starts), so the tray offers Start as the main window does; only models really
// loading, or missing, keep it at "Loading models...".
test('the tray offers Start at launch unless models are loading or missing', async () => {
  const cases = [
    // The header says what the page's status line says: nothing loads while the page says models
    // load when you start, and a missing model is no loading one.
    { name: 'nothing loaded yet', readiness: { ready: false, loading: false, missing: [] }, ready: true, header: 'Kavrel - Idle' },
    { name: 'a recognizer loaded', readiness: { ready: true, loading: false, missing: [] }, ready: true, header: 'Kavrel - Ready' },
    { name: 'the preload is loading', readiness: { ready: false, loading: true, missing: [] }, ready: false, header: 'Kavrel - Loading models...' },
    { name: 'models missing', readiness: { ready: false, loading: false, missing: MISSING_EN }, ready: false, header: 'Kavrel - No speech model' },
  ];
  for (const c of cases) {
    const p = await mainPage({ get_session_readiness: c.readiness });
    await p.waitForCall('get_session_readiness');
    const last = () => { const all = p.calls('tray_sync_state'); return all.length ? all[all.length - 1].args.payload : null; };
    await waitUntil(() => { const l = last(); return l && l.pipelineReady === c.ready && l.statusPrimary === c.header; },
      { message: `${c.name}: ${JSON.stringify(last())}` });
    await p.close();
  }
});

test('a start the engine gives up for want of a recognition model says which model, where it is read from and how to get it; the overlay stays closed', async () => {
  const p = await mainPage({
    ...OVERLAY_SHOWN,
    get_session_readiness: { ready: false, loading: false, missing: MISSING_EN },
    rm_get_all_states: {},
    rm_get_storage_usage: { total_bytes: 0, resource_count: 0, partial_bytes: 0, by_category: {} },
  });
  p.answer('start_translation', engineStart(p, 'no-model'));
  // Before any start the page already says what the engine lacks and where to get it, never "Ready".
  await waitUntil(async () => (await text(p, '.readiness')) === 'No speech model for English', { message: 'missing readiness' });
  assert.equal(await count(p, '.readiness.is-loading'), 0);
  const idle = await text(p, '.models-missing');
  assert.match(idle, /Not ready to translate yet/);
  assert.match(idle, /No speech-recognition model is installed for English\./);
  assert.equal(await text(p, '.models-missing .start-failure-folder'), MODEL_FOLDER_SHOWN);
  assert.doesNotMatch(idle, /\/home\//);
  assert.equal(await count(p, '.models-missing .open-models'), 1);
  assert.equal(await count(p, '.models-missing .dismiss-failure'), 0, 'the page\'s own card stays while the model is missing');
  await p.screenshot('main-model-missing');

  await p.page.click('.start-btn');
  await p.waitForCall('start_translation');
  await p.page.waitForSelector('.start-failure');
  assert.equal(await count(p, '.models-missing'), 0, 'the failed start\'s card takes its place');
  // Why, what is missing, where it is read from and what to do.
  const card = await text(p, '.start-failure');
  assert.match(card, /Translation could not start/);
  assert.match(card, /No speech-recognition model is installed for English\./);
  assert.match(card, /Models and storage/);
  assert.equal(await text(p, '.start-failure-folder'), MODEL_FOLDER_SHOWN);
  assert.doesNotMatch(card, /\/home\//);
  assert.equal(await text(p, '.readiness'), 'Could not start');
  assert.match(await text(p, '.status-pill'), /Idle/);
  assert.match(await text(p, '.titlebar-status'), /Idle/);
  assert.match(await text(p, '.start-btn'), /Start translation/);
  assert.equal(await p.page.$eval('.start-btn', (b) => b.disabled), false);
  // The card is the one message: no notice beside it (a notice would have come with the card),
  // and the engine's own notice is not shown as it came.
  assert.deepEqual(await toastTexts(p), []);
  // The overlay stays closed.
  await new Promise((r) => setTimeout(r, 150));
  assert.equal(p.calls('show_overlay').length, 0);
  assert.equal(p.calls('set_overlay_visible').filter((c) => c.args.visible).length, 0);
  await p.screenshot('main-start-failed');

  // The way to the model: the models panel.
  await p.page.click('.start-failure .open-models');
  await p.page.waitForSelector('.kv-nav-item[data-panel="models"][aria-current="page"]');
  await p.page.click('.nav-item[data-page="translate"]');
  await p.page.waitForSelector('.start-failure');
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

// The launch's preload holds the engine's pipeline for a while; the page asks the engine again at each
// of its steps' ends and shows what it answers: loading, then ready only with a loaded recognizer.
test('at launch the page follows the engine: loading while the preload runs, then ready, on disk or the missing model', async () => {
  const cases = [
    { what: 'a model loaded', after: { ready: true, loading: false, missing: [] }, shown: 'Ready', card: 0 },
    { what: 'a model on disk, not loaded', after: { ready: false, loading: false, missing: [] }, shown: 'Models load when you start', card: 0 },
    { what: 'no model on disk', after: { ready: false, loading: false, missing: MISSING_EN }, shown: 'No speech model for English', card: 1 },
    { what: 'no model exists', after: { ready: false, loading: false, missing: [{ language: 'ko', model: null, name: null, folder: null }] }, shown: 'No speech model for Korean', card: 1 },
    // The launch's sync fetches the model by itself: it is on its way, not missing.
    { what: 'the model on its way', after: { ready: false, loading: false, missing: [{ ...MISSING_EN[0], model: 'asr/whisper-tiny', downloading: true, progress: 0.4 }] }, shown: 'Downloading the speech model… 40%', card: 0 },
  ];
  for (const c of cases) {
    const p = await mainPage({ get_session_readiness: { ready: false, loading: true, missing: [] } });
    await waitUntil(async () => (await text(p, '.readiness')) === 'Loading models…', { message: `${c.what}: loading` });
    p.answer('get_session_readiness', c.after);
    // The engine's own "ready" row of its preload is no answer by itself: the page asks.
    await p.fire('pipeline-init-status', { component: 'asr', status: c.after.ready ? 'ready' : 'warning', message: 'ASR' });
    await waitUntil(async () => (await text(p, '.readiness')) === c.shown, { message: `${c.what}: ${c.shown}` });
    assert.equal(await count(p, '.models-missing'), c.card, c.what);
    if (c.what === 'no model exists') {
      assert.match(await text(p, '.models-missing'), /no speech-recognition model for Korean yet/);
      assert.equal(await count(p, '.models-missing .open-languages'), 1);
    }
    assert.deepEqual(p.consoleErrors(), []);
    await p.close();
  }
});

// A lane's tile says what its capture does: not listening without a session; listening while it
// records; the cause when the engine says it records nothing, until it says the lane records again;
// not listening once the session stopped. The status names the lanes not heard.
test('a lane tile says why its capture records nothing and listens again once it records', async () => {
  const p = await mainPage({ ...OVERLAY_SHOWN, start_translation: null, stop_translation: null, session_state_get: sessionSnapshot('idle') });
  p.answer('start_translation', engineStart(p, 'runs'));
  const tile = (lane) => text(p, `.toggle-tile[data-mute=${lane === 'mic' ? 'micMuted' : 'desktopMuted'}] .tile-state`);
  assert.equal(await tile('mic'), 'Not listening');
  assert.equal(await tile('desktop'), 'Not listening');
  await p.page.click('.start-btn');
  await waitUntil(async () => (await text(p, '.status-pill')).includes('Translating'), { message: 'running' });
  assert.equal(await tile('mic'), 'Listening');
  // (A lane that records nothing while the other records: the session translates that one.)
  const cases = [
    { lane: 'mic', reason: 'no_sound_server', words: 'No sound server', status: 'Not heard: no sound server', pill: /Translating/ },
    { lane: 'desktop', reason: 'no_sound_server', words: 'No sound server', status: 'Not heard: no sound server', pill: /Translating/ },
    { lane: 'mic', reason: 'no_microphone', words: 'No microphone', status: 'Not heard: Microphone', pill: /Translating/ },
    { lane: 'mic', reason: 'access_denied', words: 'No microphone access', status: 'Not heard: Microphone', pill: /Translating/ },
    { lane: 'mic', reason: 'self_loop', words: 'Kavrel\'s own mic chosen', status: 'Not heard: Microphone', pill: /Translating/ },
    { lane: 'desktop', reason: 'error', words: 'Not recording', status: 'Not heard: Desktop audio', pill: /Translating/ },
    { lane: 'desktop', reason: 'cannot_hear', words: 'Cannot hear', status: 'Not heard: Desktop audio', pill: /Cannot hear/ },
  ];
  for (const c of cases) {
    const other = c.lane === 'mic' ? 'desktop' : 'mic';
    await p.fire('audio-stream-unavailable', { stream: c.lane, reason: c.reason, message: 'the engine\'s words', suggested: null });
    await waitUntil(async () => (await tile(c.lane)) === c.words, { message: `${c.lane} ${c.reason}: ${await tile(c.lane)}` });
    assert.equal(await tile(other), 'Listening', `${c.lane} ${c.reason}: the other lane`);
    assert.equal(await text(p, '.readiness'), c.status, `${c.lane} ${c.reason}`);
    assert.match(await text(p, '.status-pill'), c.pill, `${c.lane} ${c.reason}`);
    if (c.reason === 'no_sound_server' && c.lane === 'desktop') await p.screenshot('main-lane-no-sound-server');
    await p.fire('audio-stream-restored', { stream: c.lane, device: null, wasDown: true, fallback: false });
    await waitUntil(async () => (await tile(c.lane)) === 'Listening', { message: `${c.lane} ${c.reason}: restored` });
  }
  assert.match(await text(p, '.status-pill'), /Translating/);
  // Neither lane records (the sound server gone): the session hears nothing, and says so.
  for (const stream of ['mic', 'desktop'])
    await p.fire('audio-stream-unavailable', { stream, reason: 'no_sound_server', message: 'gone', suggested: null });
  await waitUntil(async () => (await tile('mic')) === 'No sound server' && (await tile('desktop')) === 'No sound server', { message: 'gone' });
  assert.match(await text(p, '.status-pill'), /Cannot hear/);
  // Then the stop: no lane listens, and no cause of the session before stays.
  await p.page.click('.start-btn.is-running');
  await p.fire('session-state-changed', sessionSnapshot('idle', 'stopped'));
  await waitUntil(async () => (await tile('mic')) === 'Not listening' && (await tile('desktop')) === 'Not listening', { message: 'stopped' });
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

// One lane's language has no speech model while the other's does: the engine can recognise, yet the
// page never says plain "Ready". It names the lane that is not heard, before and during the session,
// and the way out it offers exists: the models panel for a model that can be got, another language
// for one the catalogue has none for.
test('a lane whose language has no model says so on that lane, before and after the start; the way out exists', async () => {
  const JA_FOLDER = '/home/player/.local/share/kavrel/content/speech/legacy/ja';
  const lanes = (mic, desktop) => ({
    mic: { language: 'en', model: mic, recognizer: mic },
    desktop: { language: 'ja', model: desktop, recognizer: desktop },
  });
  const cases = [
    { what: 'no Japanese model in the catalogue', available: false, button: '.open-languages', words: /no speech-recognition model for Japanese yet/ },
    { what: 'a Japanese model to download', available: true, button: '.open-models', words: /No speech-recognition model is installed for Japanese\./ },
  ];
  for (const c of cases) {
    const missing = [{ language: 'ja', model: 'zipformer_ja_int8', name: 'ReazonSpeech Japanese (INT8)', folder: JA_FOLDER,
      shownFolder: '~/.local/share/kavrel/content/speech/legacy/ja', available: c.available }];
    const readiness = { ready: true, loading: false, missing, lanes: lanes(true, false) };
    const p = await mainPage({ ...OVERLAY_SHOWN, get_session_readiness: readiness, rm_get_all_states: {},
      rm_get_storage_usage: { total_bytes: 0, resource_count: 0, partial_bytes: 0, by_category: {} } });
    p.answer('start_translation', engineStart(p, 'runs'));
    await waitUntil(async () => (await text(p, '.readiness')) === 'No speech model for Japanese', { message: `${c.what}: readiness` });
    const paintsTheLane = async (when, running) => {
      const card = await text(p, '.models-missing');
      assert.match(card, /Game audio is not translated/, when);
      assert.match(card, c.words, when);
      assert.equal(await count(p, `.models-missing ${c.button}`), 1, when);
      assert.equal(await count(p, '.models-missing .start-failure-folder'), c.available ? 1 : 0, when);
      assert.match(await text(p, '.toggle-tile[data-mute=desktopMuted]'), /No speech model/, when);
      // The microphone's lane listens once a session records it, and says that it does not before.
      assert.equal(await text(p, '.toggle-tile[data-mute=micMuted] .tile-state'), running ? 'Listening' : 'Not listening', when);
    };
    await paintsTheLane(`${c.what}, before the start`, false);
    await p.page.click('.start-btn');
    await p.waitForCall('show_overlay');
    await waitUntil(async () => (await text(p, '.status-pill')).includes('Translating'), { message: 'running' });
    await waitUntil(async () => (await text(p, '.readiness')) === 'No speech model for Japanese', { message: `${c.what}: running readiness` });
    await paintsTheLane(`${c.what}, while translating`, true);
    if (!c.available) await p.screenshot('main-lane-without-model');
    // The way out leads to a panel that exists.
    await p.page.click(`.models-missing ${c.button}`);
    await p.page.waitForSelector(`.kv-nav-item[data-panel="${c.available ? 'models' : 'languages'}"][aria-current="page"]`);
    assert.deepEqual(p.consoleErrors(), []);
    await p.close();
  }
});

// The engine may finish loading with no event after it (a start ends its own work after "running"):
// while it answers "loading" the page asks again by itself.
test('a "loading" answer is asked again until the engine is done, with no event in between', async () => {
  const p = await mainPage({ get_session_readiness: { ready: false, loading: true, missing: [] } });
  await waitUntil(async () => (await text(p, '.readiness')) === 'Loading models…', { message: 'loading' });
  p.answer('get_session_readiness', { ready: true, loading: false, missing: [] });
  await waitUntil(async () => (await text(p, '.readiness')) === 'Ready', { message: 'ready without an event' });
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

test('while the engine prepares a start the page says so and the start can be given up; the overlay waits for a running session', async () => {
  const p = await mainPage({ ...OVERLAY_SHOWN, get_session_readiness: { ready: false, loading: false, missing: [] }, stop_translation: null });
  p.answer('start_translation', engineStart(p, 'prepares'));
  await p.page.click('.start-btn');
  await waitUntil(async () => (await text(p, '.start-btn')).includes('Cancel start'), { message: 'cancel button' });
  // The button's own text says what a click does: no tooltip that could outlast its phase.
  const tooltip = () => p.page.$eval('.start-btn', (b) => b.getAttribute('title') || '');
  assert.equal(await tooltip(), '', 'no tooltip while the start can be given up');
  assert.match(await text(p, '.status-pill'), /Starting/);
  assert.equal(await text(p, '.readiness'), 'Loading models…');
  assert.equal(p.calls('show_overlay').length, 0, 'no overlay before the session runs');
  await p.page.click('.start-btn');
  await p.waitForCall('stop_translation');
  await waitUntil(async () => (await text(p, '.start-btn')).includes('Start translation'), { message: 'start button' });
  assert.equal(await count(p, '.start-failure'), 0, 'a start given up is not a failure');
  assert.equal(p.calls('show_overlay').length, 0);

  // The next start runs: only now does the overlay show.
  p.answer('start_translation', engineStart(p, 'runs'));
  await p.page.click('.start-btn');
  await p.waitForCall('show_overlay');
  assert.match(await text(p, '.start-btn'), /Stop/);
  assert.equal(await tooltip(), '', 'no tooltip over Stop');
  assert.equal(await text(p, '.readiness'), 'Ready');
  await p.close();
});

// A busy computer: before the start the engine asks whether speech may be recognised in the cloud,
// and goes on without waiting for the answer. The page shows the question with why it is asked; it
// stays while the session runs, and the answer the player gives then is sent.
test('a start that asks about cloud recognition runs without the answer and sends it when it comes', async () => {
  const cases = [
    { choice: 'local', args: { choice: 'local', copyVersion: 3 } },
    { choice: 'cloud', args: { choice: 'cloud', copyVersion: 3 } },
    { choice: 'later', args: { choice: null } },
  ];
  for (const c of cases) {
    const p = await mainPage({ ...OVERLAY_SHOWN, get_session_readiness: { ready: false, loading: false, missing: [] }, privacy_update_preferences: {} });
    p.answer('start_translation', () => {
      setTimeout(async () => {
        await p.fire('session-state-changed', sessionSnapshot('preparing', 'start'));
        await p.fire('asr-cloud-audio-offer', { reason: 'busy_cpu', beforeStart: true });
        await p.fire('session-state-changed', sessionSnapshot('running', 'ready'));
        await p.fire('pipeline-ready', null);
      }, 0);
      return null;
    });
    p.answer('privacy_set_cloud_audio', () => ({ available: true, choice: c.args.choice, active: false, offerPending: false }));
    await p.page.click('.start-btn');
    await p.waitForCall('show_overlay');
    await waitUntil(async () => (await text(p, '.readiness')) === 'Ready', { message: `${c.choice}: ready` });
    assert.match(await text(p, '.status-pill'), /Translating/);
    assert.match(await text(p, '.cloud-audio-offer'), /processor is busy/, c.choice);
    assert.deepEqual((await p.waitForCall('privacy_update_preferences')).args, { cloudAudioOffered: true });
    if (c.choice === 'local') await p.screenshot('main-cloud-audio-offer');
    await p.page.click(`.cloud-audio-offer [data-choice="${c.choice}"]`);
    assert.deepEqual((await p.waitForCall('privacy_set_cloud_audio')).args, c.args, c.choice);
    await waitUntil(async () => (await count(p, '.cloud-audio-offer')) === 0, { message: `${c.choice}: card gone` });
    assert.match(await text(p, '.status-pill'), /Translating/);
    assert.deepEqual(p.consoleErrors(), []);
    await p.close();
  }
});

test('the conversation-mode switch as shown is what the application is given before any start', async () => {
  const saved = (languages) => ({ 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, languages }, version: 29 }) });
  const cases = [
    { name: 'first start: the default, shown on', storage: {}, enabled: true },
    { name: 'switched on', storage: saved({ native: 'ja', micLanguage: 'en', desktopLanguage: 'en', conversationMode: true }), enabled: true },
    { name: 'switched off', storage: saved({ native: 'ja', micLanguage: 'en', desktopLanguage: 'en', conversationMode: false }), enabled: false },
  ];
  for (const c of cases) {
    // The application answers slowly: a start clicked at once still comes after the switch.
    let release;
    const held = new Promise((r) => { release = r; });
    const p = await mainPage({ start_translation: null, overlay_auto_show_allowed: true, set_conversation_mode: () => held }, { storage: c.storage });
    await p.page.click('.start-btn');
    const sent = await p.waitForCall('set_conversation_mode');
    assert.deepEqual(sent.args, { enabled: c.enabled }, c.name);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(p.calls('start_translation').length, 0, `${c.name}: the start waits for the switch`);
    // The languages go after it: each hands the engine the application's whole settings.
    assert.equal(p.calls('set_languages').length, 0, `${c.name}: the languages wait for the switch`);
    release(null);
    await p.waitForCall('set_languages');
    await p.waitForCall('start_translation');
    assert.equal(p.calls('set_conversation_mode').length, 1, c.name);
    // The settings show the same switch.
    await p.page.click('.nav-item[data-page="settings"]');
    await p.page.waitForSelector('.kv-nav-item[data-panel="languages"]');
    await p.page.click('.kv-nav-item[data-panel="languages"]');
    const shown = await p.page.waitForSelector('#kv-conversation-mode').then(() =>
      p.page.$eval('#kv-conversation-mode', (el) => (el.matches('input') ? el.checked : el.querySelector('input').checked)));
    assert.equal(shown, c.enabled, c.name);
    await p.close();
  }
});

test('the languages as shown are what the application is given before any start', async () => {
  const saved = (languages) => ({ 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, languages }, version: 29 }) });
  const cases = [
    { name: 'first start: the defaults', storage: {}, sent: { native: 'zh', micLang: 'zh', desktopLang: 'en' } },
    { name: 'chosen before a restart', storage: saved({ native: 'ja', micLanguage: 'en', desktopLanguage: 'en' }), sent: { native: 'ja', micLang: 'en', desktopLang: 'en' } },
  ];
  for (const c of cases) {
    // The application answers slowly: a start clicked at once still comes after the languages.
    let release;
    const held = new Promise((r) => { release = r; });
    const p = await mainPage({ start_translation: null, overlay_auto_show_allowed: true, set_languages: () => held }, { storage: c.storage });
    await p.page.click('.start-btn');
    const sent = await p.waitForCall('set_languages');
    assert.deepEqual(sent.args, c.sent, c.name);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(p.calls('start_translation').length, 0, `${c.name}: the start waits for the languages`);
    release(null);
    await p.waitForCall('start_translation');
    assert.equal(p.calls('set_languages').length, 1, c.name);
    // The translation page shows the same languages.
    assert.equal(await p.page.$eval('#own-language', (s) => s.value), c.sent.native, c.name);
    assert.equal(await p.page.$eval('#partner-language', (s) => s.value), c.sent.desktopLang, c.name);
    await p.close();
  }
});

test('a start clicked while a language change is on its way comes after it', async () => {
  // The first sync is answered at once; the partner language the player then picks is held.
  let release;
  const held = new Promise((r) => { release = r; });
  let sets = 0;
  const p = await mainPage({ start_translation: null, overlay_auto_show_allowed: true, set_languages: () => (++sets === 1 ? null : held) });
  await p.waitForCall('set_languages');
  await p.page.select('#partner-language', 'de');
  await waitUntil(async () => p.calls('set_languages').length === 2, { message: 'the change was sent' });
  await p.page.click('.start-btn');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(p.calls('start_translation').length, 0, 'the start waits for the change');
  release(null);
  await p.waitForCall('start_translation');
  assert.equal(p.calls('set_languages').at(-1).args.desktopLang, 'de');
  await p.close();
});

test('the conversation follows results, updates, finalising, clearing and retractions', async () => {
  const p = await mainPage();
  const ids = () => p.page.$$eval('.history-entry', (els) => els.map((el) => el.dataset.id));
  const status = (id) => p.page.$eval(`.history-entry[data-id="${id}"]`, (el) => el.dataset.status);

  await p.fire('translation-result', message('a'));
  await p.fire('translation-result', message('b', { source: 'microphone' }));
  await p.fire('translation-result', message('c', { isFinal: true }));
  await waitUntil(async () => (await ids()).length === 3, { message: 'three entries' });
  assert.equal(await status('a'), 'streaming');
  assert.equal(await count(p, '.history-entry[data-id="a"] .live-pill'), 1);
  assert.equal(await count(p, '.history-entry[data-id="c"] .live-pill'), 0);

  // An update with an empty translation keeps the earlier one.
  await p.fire('translation-result', message('a', { originalText: 'original a2', translatedText: '' }));
  await waitUntil(async () => (await text(p, '.history-entry[data-id="a"]')).includes('original a2'));
  assert.match(await text(p, '.history-entry[data-id="a"] .translated'), /translated a/);

  // The final result of an utterance is reported as rendered.
  const mark = await p.waitForCall('telemetry_mark_rendered');
  assert.deepEqual(mark.args, { utteranceId: 'u-c' });

  // An upgrade of an entry that is not there adds nothing.
  await p.fire('translation-result', message('z', { processingMode: 'cloud+upgrade' }));

  await p.fire('finalize-current-messages', null);
  await waitUntil(async () => (await status('a')) === 'complete');
  assert.equal(await status('b'), 'complete');

  await p.fire('translation-result', message('d'));
  await p.fire('translation-result', message('e', { asrFinal: true }));
  await p.fire('clear-non-final-messages', { reason: 'restart' });
  await waitUntil(async () => !(await ids()).includes('d'));
  assert.ok((await ids()).includes('e'), 'asrFinal entries survive a clear');

  await p.fire('translation-result', message('f-seg-1', { utteranceId: 'other' }));
  await p.fire('translation-result', message('g', { utteranceId: 'f' }));
  await p.fire('retract-messages', { message_id: 'f' });
  await p.fire('retract-messages', { message_id: 'b' });
  await waitUntil(async () => (await ids()).join(',') === 'a,c,e');
  assert.deepEqual(await ids(), ['a', 'c', 'e']);
  await p.close();
});

test('a final no model here translates shows what was said and says it is not translated', async () => {
  // Their language on "auto": a line heard in the game is in the language detected, if any.
  const storage = { 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, languages: { native: 'ja', micLanguage: 'en', desktopLanguage: 'auto' } }, version: 29 }) };
  const p = await mainPage({}, { storage });
  const entry = (id) => p.page.$eval(`.history-entry[data-id="${id}"]`, (el) => ({
    translated: el.querySelector('.translated').textContent,
    placeholder: el.querySelector('.translated').classList.contains('placeholder'),
    note: el.querySelector('.untranslated-note')?.textContent ?? null,
  }));
  const said = 'Wait for my signal before you jump down';
  await p.fire('translation-result', message('j', { originalText: said, originalLanguage: 'en', targetLanguage: 'ja', translatedText: '' }));
  await waitUntil(async () => (await count(p, '.history-entry[data-id="j"]')) === 1);
  // While it streams it waits for a translation like any other line.
  assert.equal((await entry('j')).note, null);
  await p.fire('translation-result', message('j', {
    originalText: said, originalLanguage: 'en', targetLanguage: 'ja', translatedText: '', isFinal: true, processingMode: 'unsupported_pair',
  }));
  await waitUntil(async () => (await entry('j')).note !== null, { message: 'the untranslated note' });
  // What was said stands where a translation would, as no translation; the note names both languages.
  assert.deepEqual(await entry('j'), {
    translated: said, placeholder: true, note: 'Kavrel cannot translate English into Japanese on this computer yet',
  });
  // Not detected: the line's language is not known.
  await p.fire('translation-result', message('u', {
    originalText: said, originalLanguage: 'auto', targetLanguage: 'ja', translatedText: '', isFinal: true, processingMode: 'unsupported_pair',
  }));
  await waitUntil(async () => (await count(p, '.history-entry[data-id="u"] .untranslated-note')) === 1, { message: 'the second note' });
  assert.equal((await entry('u')).note, 'Kavrel cannot translate this line into Japanese on this computer yet');
  // A final that failed for another reason keeps the plain placeholder and says nothing of the sort.
  await p.fire('translation-result', message('k', { originalText: said, originalLanguage: 'en', targetLanguage: 'de', translatedText: '', isFinal: true }));
  await waitUntil(async () => (await count(p, '.history-entry[data-id="k"]')) === 1);
  assert.deepEqual(await entry('k'), { translated: said, placeholder: true, note: null });
  const page = await text(p, '.history-list');
  assert.doesNotMatch(page, /\(refined\)|WAIT FOR MY SIGNAL/);
  await p.screenshot('main-untranslated');
  await p.close();
});

test('each line names the language it was heard in, never "auto", and a line in the language it would be translated into stands once; a later picker change relabels none', async () => {
  const storage = { 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, languages: { native: 'de', micLanguage: 'en', desktopLanguage: 'ja' } }, version: 29 }) };
  const p = await mainPage({}, { storage });
  const entry = (id) => p.page.$eval(`.history-entry[data-id="${id}"]`, (el) => ({
    langs: el.querySelector('.langs')?.textContent ?? '',
    texts: [...el.querySelectorAll('.translated, .original')].map((x) => x.textContent),
    placeholder: !!el.querySelector('.placeholder'),
  }));
  const lines = [
    // Not detected: the language its lane is set to.
    ['mic', { source: 'microphone', originalLanguage: 'auto', targetLanguage: 'de', isFinal: true }, { langs: 'English → German', texts: ['translated mic', 'original mic'], placeholder: false }],
    ['desk', { source: 'desktop', originalLanguage: '', targetLanguage: 'de', isFinal: true }, { langs: 'Japanese → German', texts: ['translated desk', 'original desk'], placeholder: false }],
    // Detected: that language.
    ['heard', { source: 'desktop', originalLanguage: 'ko', targetLanguage: 'de', isFinal: true }, { langs: 'Korean → German', texts: ['translated heard', 'original heard'], placeholder: false }],
    // Already in the player's language: once, as it was said, with its one language.
    ['own', { source: 'desktop', originalLanguage: 'de', targetLanguage: 'de', originalText: 'Hallo zusammen', translatedText: 'Hallo zusammen', isFinal: true }, { langs: 'German', texts: ['Hallo zusammen'], placeholder: false }],
    // Only the lane's setting names the target language, and the engine translated it: its translation stands.
    ['lane-only', { source: 'microphone', originalLanguage: '', targetLanguage: 'en', isFinal: true }, { langs: 'English → English', texts: ['translated lane-only', 'original lane-only'], placeholder: false }],
  ];
  for (const [id, fields] of lines) await p.fire('translation-result', message(id, fields));
  await waitUntil(async () => (await count(p, '.history-entry')) === lines.length, { message: 'every line' });
  for (const [id, , want] of lines) assert.deepEqual(await entry(id), want, id);
  assert.doesNotMatch(await text(p, '.history-list'), /AUTO/);
  // Their language becomes Korean: the lines heard before keep the languages they were heard with.
  await p.page.select('#partner-language', 'ko');
  await waitUntil(async () => (await storedSettings(p))?.state?.languages?.desktopLanguage === 'ko', { message: 'the change stored' });
  await p.fire('translation-result', message('after', { source: 'desktop', originalLanguage: '', targetLanguage: 'de', isFinal: true }));
  await waitUntil(async () => (await count(p, '.history-entry[data-id="after"]')) === 1, { message: 'the line after the change' });
  assert.equal((await entry('after')).langs, 'Korean → German');
  for (const [id, , want] of lines) assert.deepEqual(await entry(id), want, `${id} after the change`);
  await p.close();
});

test('hostile texts are shown as text: no element is created and no script runs', async () => {
  const p = await mainPage();
  const long = 'x'.repeat(10000);
  const hostile = [
    { id: 'h1', originalText: '<img src=x onerror="window.__pwned=1">', translatedText: '<script>window.__pwned=2</script>' },
    { id: 'h2', originalText: long, translatedText: `<b>${long}</b>` },
    { id: 'h3', originalText: 'مرحبا كيف حالك؟', translatedText: 'Hello 👋🏽 how are you? 🎮', speaker: '<i onmouseover=alert(1)>Player</i>' },
  ];
  for (const h of hostile) await p.fire('translation-result', message(h.id, { ...h, isFinal: true }));
  await waitUntil(async () => (await count(p, '.history-entry')) === 3);
  const result = await p.page.evaluate(() => {
    const list = document.querySelector('.history-list');
    return {
      pwned: window.__pwned ?? null,
      injected: list.querySelectorAll('img, script, b, i').length,
      h1: document.querySelector('.history-entry[data-id="h1"]').textContent,
      h2: document.querySelector('.history-entry[data-id="h2"] .translated').textContent.length,
      h3: document.querySelector('.history-entry[data-id="h3"]').textContent,
    };
  });
  assert.equal(result.pwned, null);
  assert.equal(result.injected, 0);
  assert.ok(result.h1.includes('<script>window.__pwned=2</script>'));
  assert.ok(result.h1.includes('<img src=x onerror="window.__pwned=1">'));
  assert.equal(result.h2, 10007);
  assert.ok(result.h3.includes('مرحبا كيف حالك؟') && result.h3.includes('👋🏽') && result.h3.includes('<i onmouseover=alert(1)>Player</i>'));
  // The long line stays inside the window.
  const width = await p.page.$eval('.history-entry[data-id="h2"]', (el) => el.getBoundingClientRect().right);
  assert.ok(width <= 1100, `entry overflows: ${width}`);
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

test('tray start while running and tray stop while idle do nothing', async () => {
  const p = await mainPage({
    start_translation: null,
    stop_translation: null,
    overlay_auto_show_allowed: true,
    position_overlay_preset: null,
    show_overlay: null,
    hide_overlay: null,
    set_overlay_visible: null,
  });
  await p.fire('tray-stop-translation', null);
  await p.fire('tray-start-translation', null);
  await p.waitForCall('start_translation');
  await waitUntil(async () => (await text(p, '.start-btn')).includes('Stop'));
  // Auto show: placed at its preset and shown.
  await p.waitForCall('show_overlay');
  assert.deepEqual(p.calls('position_overlay_preset')[0].args, { position: 'bottom-center', monitorIndex: 0 });
  await p.fire('tray-start-translation', null);
  await new Promise((r) => setTimeout(r, 150));
  assert.equal(p.calls('start_translation').length, 1);
  assert.equal(p.calls('stop_translation').length, 0);

  await p.fire('tray-stop-translation', null);
  await p.waitForCall('stop_translation');
  const hide = await p.waitForCall('hide_overlay');
  assert.deepEqual(hide.args, { reason: 'tray-stop' });
  await p.close();
});

test('tray start in a full-screen game hides the overlay and arms its restore', async () => {
  const p = await mainPage({
    start_translation: null,
    overlay_auto_show_allowed: false,
    hide_overlay: null,
    set_overlay_visible: null,
    overlay_restore_pending: false,
    position_overlay_preset: null,
    arm_overlay_restore: null,
  });
  await p.fire('tray-start-translation', null);
  await p.waitForCall('arm_overlay_restore');
  assert.deepEqual(p.calls('hide_overlay')[0].args, { reason: 'fullscreen-start' });
  assert.deepEqual(p.calls('set_overlay_visible')[0].args, { visible: false });
  assert.equal(p.calls('show_overlay').length, 0);
  await p.close();
});

test('hotkey font size steps by 2 and stays within 12..48', async () => {
  const cases = [
    { from: 47, event: 'hotkey-increase-size', to: 48 },
    { from: 48, event: 'hotkey-increase-size', to: 48 },
    { from: 13, event: 'hotkey-decrease-size', to: 12 },
    { from: 12, event: 'hotkey-decrease-size', to: 12 },
    { from: 20, event: 'hotkey-increase-size', to: 22 },
  ];
  const p = await mainPage();
  const fontSize = async () => (await storedSettings(p))?.state?.overlay?.appearance?.fontSize;
  for (const c of cases) {
    // The application's copy sets the starting size.
    await p.fire('overlay-config-changed', { mode: 'chatlog', position: 'bottom-center', appearance: { fontSize: c.from } });
    await waitUntil(async () => (await fontSize()) === c.from, { message: `start at ${c.from}` });
    const sent = p.calls('overlay_config_set').length;
    await p.fire(c.event, null);
    await waitUntil(async () => (await fontSize()) === c.to, { message: `font ${c.from} -> ${c.to}` });
    if (c.from !== c.to) {
      const call = await p.waitForCall('overlay_config_set', { count: sent + 1 });
      assert.equal(call.args.config.appearance.fontSize, c.to);
    } else {
      // At the bound nothing moves, now or a moment later.
      await new Promise((r) => setTimeout(r, 150));
      assert.equal(await fontSize(), c.to);
      assert.ok(p.calls('overlay_config_set').slice(sent).every((x) => x.args.config.appearance.fontSize === c.to));
    }
  }
  await p.close();
});

test('close handling applies each close action; window close requests are confirmed first', async () => {
  const withAction = (closeAction) => ({
    'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, closeAction }, version: 29 }),
  });

  // minimize: the close button hides the main window.
  let p = await mainPage({}, { storage: withAction('minimize') });
  await p.page.click('.window-control.close');
  await waitUntil(() => p.window('main').visible === false, { message: 'main hidden' });
  await p.close();

  // quit: "quit_app"; when it fails the process exits with code 0.
  p = await mainPage({ quit_app: failWith(UNAVAILABLE('quit_app')), 'plugin:process|exit': null }, { storage: withAction('quit') });
  await p.fire('window-close-requested', { label: 'main', id: 7 });
  const handled = await p.waitForCall('window_close_handled');
  assert.deepEqual(handled.args, { id: 7 });
  await p.waitForCall('quit_app');
  const exit = await p.waitForCall('plugin:process|exit');
  assert.deepEqual(exit.args, { code: 0 });
  assert.ok(p.logs().some((l) => l.text.includes('[updater] quit_app failed, falling back to process exit')));
  const order = p.calls().map((c) => c.cmd).filter((c) => ['window_close_handled', 'quit_app'].includes(c));
  assert.deepEqual(order, ['window_close_handled', 'quit_app']);
  await p.close();

  // ask: the request first shows the main window, then the dialog; the answer can be remembered.
  p = await mainPage({ window_close_handled: null }, { storage: withAction('ask') });
  await p.page.evaluate(() => {});
  await p.fire('window-close-requested', { label: 'main', id: 9 });
  await p.page.waitForSelector('.close-dialog-body');
  assert.equal(p.window('main').visible, true);
  assert.ok(p.calls('plugin:window|show').length >= 1);
  await p.page.click('.dialog .dialog-checkbox');
  await p.page.click('.dialog [data-action="minimize"]');
  await waitUntil(() => p.window('main').visible === false, { message: 'main hidden after the answer' });
  assert.equal((await storedSettings(p)).state.closeAction, 'minimize');

  // A request for another window is not this page's business.
  const before = p.calls('window_close_handled').length;
  await p.fire('window-close-requested', { label: 'overlay', id: 10 });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(p.calls('window_close_handled').length, before);
  await p.close();
});

// The tray's quit while a session runs (the application asks only then): the dialog says that a
// session is running, not the close button's question, and remembers nothing.
test('quit from the tray during a session says a session is running; keeping it hides the window, quitting quits', async () => {
  const storage = { 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, closeAction: 'ask' }, version: 29 }) };
  const p = await mainPage({ tray_sync_state: { trayShown: true }, quit_app: null }, { storage });
  await p.waitForListener('tray-quit-requested');
  await p.fire('tray-quit-requested', null);
  await p.page.waitForSelector('.quit-while-running');
  assert.equal(await text(p, '.dialog .quit-while-running'), 'Kavrel is translating right now. Quitting stops the session.');
  const dialog = await text(p, '.dialog');
  assert.doesNotMatch(dialog, /Keep running in tray|Remember my choice/);
  assert.equal(await count(p, '.dialog .dialog-checkbox'), 0);
  assert.equal((await text(p, '.dialog [data-action="minimize"]')).trim(), 'Keep translating');
  await p.screenshot('quit-while-running');
  await p.page.click('.dialog [data-action="minimize"]');
  await waitUntil(() => p.window('main').visible === false, { message: 'main hidden' });
  assert.equal(p.calls('quit_app').length, 0);
  assert.equal((await storedSettings(p)).state.closeAction, 'ask', 'nothing remembered');

  await p.fire('tray-quit-requested', null);
  await waitUntil(() => p.window('main').visible === true, { message: 'main shown again' });
  await p.page.waitForSelector('.quit-while-running');
  await p.page.click('.dialog [data-action="quit"]');
  await p.waitForCall('quit_app');
  await p.close();
});

// Whether the desktop shows the tray decides what "keep running" does: behind the tray icon the main
// window is hidden; without a tray it is minimised, so that the window list still brings it back.
test('without a tray, keeping Kavrel running minimises the main window and every choice says so', async () => {
  const withAction = (closeAction) => ({
    'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, closeAction }, version: 29 }),
  });
  const cases = [
    { trayShown: false, hidden: false, minimized: true, dialog: /minimised/, button: 'Keep running, minimised', option: 'Keep running, minimised (this desktop shows no tray)' },
    { trayShown: true, hidden: true, minimized: false, dialog: /in the tray/, button: 'Keep running in tray', option: 'Keep running in the tray' },
  ];
  for (const c of cases) {
    const name = `trayShown ${c.trayShown}`;
    let p = await mainPage({ tray_sync_state: { trayShown: c.trayShown }, window_close_handled: null }, { storage: withAction('minimize') });
    await p.waitForCall('tray_sync_state');
    await p.fire('window-close-requested', { label: 'main', id: 3 });
    await waitUntil(() => p.window('main').minimized === c.minimized && p.window('main').visible === !c.hidden, { message: `${name}: main window` });
    await p.close();

    p = await mainPage({ tray_sync_state: { trayShown: c.trayShown }, window_close_handled: null }, { storage: withAction('ask') });
    await p.waitForCall('tray_sync_state');
    await p.page.click('.window-control.close');
    await p.page.waitForSelector('.close-dialog-body');
    assert.match(await text(p, '.close-dialog-body'), c.dialog, name);
    assert.equal((await text(p, '.dialog [data-action="minimize"]')).trim(), c.button, name);
    if (!c.trayShown) await p.screenshot('close-dialog-no-tray');
    await p.page.click('.dialog [data-action="minimize"]');
    await waitUntil(() => p.window('main').minimized === c.minimized && p.window('main').visible === !c.hidden, { message: `${name}: after the answer` });
    await p.close();

    p = await mainPage({ tray_sync_state: { trayShown: c.trayShown } }, { storage: withAction('ask') });
    await p.waitForCall('tray_sync_state');
    await p.waitForListener('tray-open-settings');
    await p.fire('tray-open-settings', null);
    await p.page.waitForSelector('#kv-close-action');
    assert.equal(await p.page.$eval('#kv-close-action option[value="minimize"]', (o) => o.textContent), c.option, name);
    await p.close();
  }
});

test('hotkeys are registered at start; bindings that fail are logged and warned about once per kind', async () => {
  const p = await mainPage({
    apply_hotkeys: (args) =>
      args.bindings
        .filter((b) => b.action === 'toggle' || b.action === 'screenshot' || b.action === 'toggle-lock')
        .map((b) => ({ ...b, conflict: b.action !== 'screenshot', error: b.action === 'screenshot' ? 'denied' : 'taken' })),
  });
  const call = await p.waitForCall('apply_hotkeys');
  assert.equal(call.args.bindings.length, 10);
  assert.deepEqual(call.args.bindings[0], { action: 'toggle', hotkey: 'Alt+T' });
  // One notice at a time: read the first, dismiss it, read the next.
  const seen = [];
  for (let i = 0; i < 2; i += 1) {
    await waitUntil(async () => (await toastTexts(p)).length > 0, { message: `warning ${i + 1}` });
    seen.push((await toastTexts(p))[0]);
    await p.page.click('.toast-dismiss');
    await waitUntil(async () => !(await toastTexts(p)).includes(seen[i]), { message: 'dismissed' });
  }
  const conflict = seen.find((t) => t.includes('Already used'));
  const other = seen.find((t) => t.includes('Could not be registered'));
  assert.ok(conflict && conflict.includes('Alt+T, Alt+L') && !conflict.includes('Alt+X'), conflict);
  assert.ok(other && other.includes('Alt+X') && !other.includes('Alt+T'), other);
  assert.ok(seen.every((t) => t.includes('Shortcut not available')));
  assert.ok(p.logs().some((l) => l.text.includes('[Hotkeys] toggle (Alt+T) not registered: taken')));
  await p.close();
});

test('screenshots: idle, a mixed conversation, a notice', async () => {
  const p = await mainPage({ get_session_readiness: { ready: false, loading: false, missing: [] }, start_translation: failWith(UNAVAILABLE('start_translation')), overlay_auto_show_allowed: true });
  await p.screenshot('main-idle');

  const lines = [
    ['m1', { source: 'desktop', speaker: 'Raven', originalText: 'Wer hat den Schlüssel für das Tor?', translatedText: 'Who has the key to the gate?', isFinal: true }],
    ['m2', { source: 'microphone', originalText: 'I have it, meet me at the bridge', translatedText: 'Ich habe ihn, wir treffen uns an der Brücke', originalLanguage: 'en', targetLanguage: 'de', isFinal: true }],
    ['m3', { source: 'desktop', speaker: 'Mika', originalText: 'Achtung, links kommen zwei Gegner', translatedText: 'Careful, two enemies coming from the left', isFinal: true }],
    ['m4', { source: 'desktop', speaker: 'Raven', originalText: 'Ich brauche noch Munition und', translatedText: 'I still need ammo and', isFinal: false }],
  ];
  for (const [id, f] of lines) await p.fire('translation-result', message(id, f));
  await p.fire('pipeline-init-status', { component: 'pipeline-asr', status: 'ready', message: 'ready' });
  await waitUntil(async () => (await count(p, '.history-entry')) === 4);
  await p.screenshot('main-history');

  await p.page.click('.start-btn');
  await waitUntil(async () => (await toastTexts(p)).length > 0, { message: 'notice' });
  await p.screenshot('main-notice');
  await p.close();
});

// The toast on show: its message and detail texts.
const shownToast = (p) =>
  p.page.$eval('.toast', (el) => ({
    type: el.dataset.type,
    message: el.querySelector('.toast-message').textContent,
    detail: el.querySelector('.toast-detail')?.textContent ?? null,
  }));

test("the engine's notices are shown in words, the application's own as they came", async () => {
  const p = await mainPage();
  // The language-mismatch prompt as the engine sends it for a screen run.
  await p.fire('system-notification', {
    id: 'lang-mismatch-suspected', timestamp: Date.now(), notificationType: 'warning', message: 'language_mismatch_suspected',
    detail: 'language_mismatch_overlay_detail', autoDismiss: true, dismissAfterMs: 12000,
    mismatch: { kind: 'already_target', desktopLanguage: 'ja', nativeLanguage: 'en', detectedLanguage: 'en', rule: 's1', source: 'screen', observed: 8, sameLanguage: 6 },
  });
  await p.page.waitForSelector('.toast-warning');
  const prompt = await shownToast(p);
  assert.equal(prompt.message, 'Their language may be set wrong');
  assert.match(prompt.detail, /another language than the one set for the other players\. Change it under Settings › Languages › Their language\./);
  // Taken once the toast has popped in.
  await p.waitFor(() => document.querySelector('.toast').getAnimations().every((a) => a.playState === 'finished'));
  await p.screenshot('main-notice-language-mismatch');
  await p.page.click('.toast-dismiss');
  await waitUntil(async () => (await toastTexts(p)).length === 0, { message: 'dismissed' });

  // One with values: the device name is put into the words.
  await p.fire('system-notification', {
    id: 'desktop-audio-elsewhere', timestamp: Date.now(), notificationType: 'warning', message: 'desktop_audio_elsewhere',
    detail: 'desktop_audio_elsewhere_detail', detailParams: { device: 'Headset <USB>' }, autoDismiss: true, dismissAfterMs: 15000,
  });
  await waitUntil(async () => (await toastTexts(p)).some((x) => x.includes('Kavrel hears no game sound')), { message: 'audio notice' });
  assert.equal((await shownToast(p)).detail, 'The sound plays on “Headset <USB>”. Choose it under Settings › Audio › Desktop audio.');
  await p.page.click('.toast-dismiss');
  await waitUntil(async () => (await toastTexts(p)).length === 0, { message: 'dismissed' });

  // The application's own notice carries sentences: shown as they came.
  const kept = { message: 'Your settings file could not be read, so Kavrel started with its default settings.', detail: 'The old file was kept as config.json.corrupt-20270102T044936Z' };
  await p.fire('system-notification', { id: 'config-kept', timestamp: Date.now(), notificationType: 'warning', ...kept, autoDismiss: false });
  await waitUntil(async () => (await toastTexts(p)).some((x) => x.includes('settings file')), { message: 'own notice' });
  assert.deepEqual(await shownToast(p), { type: 'warning', ...kept });
  assert.equal(await count(p, '.toast b, .toast script'), 0);
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

test('navigation: the settings open from the side bar, the tray and a screen-translation set-up request', async () => {
  const p = await mainPage();
  await p.page.click('.nav-item[data-page="settings"]');
  await p.page.waitForSelector('.kv-settings');
  assert.equal(await p.page.$eval('.nav-item[data-page="settings"]', (b) => b.getAttribute('aria-current')), 'page');
  await p.page.click('.nav-item[data-page="translate"]');
  await p.page.waitForSelector('.translation-page');

  await p.fire('screen-translation-setup-requested', null);
  await p.page.waitForSelector('.kv-nav-item[data-panel="screen"][aria-current="page"]');
  await p.page.click('.nav-item[data-page="translate"]');
  await p.fire('tray-open-settings', null);
  await p.page.waitForSelector('.kv-settings');
  await p.close();
});

test('the rating prompt: asked after a long enough session, the report carries the session', async () => {
  const diagnostics = {
    os_name: 'linux', os_version: '12', arch: 'x86_64', run_id: 4,
    asr: { asr_calls: 10, asr_avg_latency_ms: 120, asr_model_id: 'sherpa/zipformer', asr_mode: 'local', vad_engine: 'silero' },
    voice_out: null, lang_mismatch: { desktop_mt_finals: 2 }, ocr: null,
    capture: { signal_s_desktop: 30 }, asr_drops: { no_speech_finals_mic: 1 }, gamebar: { fullscreen_s: 0 },
  };
  const p = await mainPage({
    start_translation: null, stop_translation: null, overlay_auto_show_allowed: true, submit_quality_feedback: 7,
    get_session_diagnostics: diagnostics,
    consent_get_preferences: { allowDataCollection: false },
    get_gaming_mode_ui_status: { enabled: true, currentGameId: 'game-1', manualOverride: false },
    get_active_audio_devices: { micDevice: null, desktopDevice: 'speakers', defaultOutput: 'speakers', micKind: 'usb' },
    telemetry_get_session_timelines: [{ utterance_id: 'u-s2-0', stream_id: 1, t0_ms: 5, events: [{ t: 0, k: 'speech_start' }] }],
  });
  let n = 0;
  const session = async ({ minutes, finals }) => {
    n += 1;
    await p.fire('tray-start-translation', null);
    await waitUntil(async () => (await text(p, '.start-btn')).includes('Stop'));
    // The page's clock moves on by the session's length.
    await p.page.evaluate((ms) => {
      const real = Date.now.bind(Date);
      const skew = (window.__skew = (window.__skew || 0) + ms);
      Date.now = () => real() + skew;
    }, minutes * 60000);
    for (let i = 0; i < finals; i += 1)
      await p.fire('translation-result', message(`s${n}-${i}`, { isFinal: true, processingMode: i === 0 ? 'local' : 'cloud', confidence: 0.5 }));
    await p.page.click('.start-btn');
    await waitUntil(async () => (await text(p, '.start-btn')).includes('Start'));
    // The run's counters, then (2 s later) the session's end.
    await p.waitForCall('get_session_diagnostics', { count: 2 * n });
  };
  const prompts = () => count(p, '.feedback-prompt');

  // Too few translations: no prompt.
  await session({ minutes: 2, finals: 4 });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await prompts(), 0);

  // "fine": the reasons and the comment first, then the report and the thank-you note.
  await session({ minutes: 2, finals: 5 });
  await p.page.waitForSelector('.feedback-prompt [data-rating="fine"]');
  await p.page.click('.feedback-prompt [data-rating="fine"]');
  await p.page.waitForSelector('.feedback-prompt [data-tag="latency_high"]');
  assert.equal(await count(p, '.feedback-prompt [data-tag="ocr_misread"]'), 0, 'no screen tags for a speech session');
  assert.equal(await p.page.$eval('.feedback-comment', (el) => el.maxLength), 2048);
  await p.page.click('.feedback-prompt [data-tag="latency_high"]');
  await p.page.type('.feedback-comment', '  slow tonight  ');
  await p.page.click('.feedback-prompt [data-action="send"]');
  const sent = (await p.waitForCall('submit_quality_feedback')).args.payload;
  await p.page.waitForSelector('.feedback-thanks');
  assert.deepEqual(Object.keys(sent), [
    'session_id', 'rating', 'reason_tags', 'comment', 'events', 'source_lang', 'target_lang', 'app_id', 'mt_route',
    'asr_model_id', 'asr_mode', 'vad_engine', 'gaming_mode_active', 'metrics', 'client_version', 'os_name', 'os_version', 'arch',
  ]);
  assert.match(sent.session_id, /^[0-9a-f-]{36}$/);
  assert.equal(sent.rating, 'fine');
  assert.deepEqual(sent.reason_tags, ['latency_high']);
  assert.equal(sent.comment, 'slow tonight');
  assert.equal(sent.events.length, 5);
  assert.deepEqual(sent.events.map((e) => e.message_id), ['s2-0', 's2-1', 's2-2', 's2-3', 's2-4']);
  assert.deepEqual(sent.events[0].timeline, [{ t: 0, k: 'speech_start' }]);
  assert.equal(sent.events[1].timeline, undefined);
  assert.equal(sent.events[0].in_len, 'original s2-0'.length);
  assert.ok(sent.events.every((e) => !('source_text' in e) && !('translated_text' in e)), 'no texts without consent');
  assert.deepEqual([sent.source_lang, sent.target_lang, sent.app_id, sent.mt_route], ['de', 'en', 'game-1', 'cloud']);
  assert.deepEqual([sent.asr_model_id, sent.asr_mode, sent.vad_engine, sent.gaming_mode_active], ['sherpa/zipformer', 'local', 'silero', true]);
  assert.deepEqual([sent.os_name, sent.os_version, sent.arch], ['linux', '12', 'x86_64']);
  const m = sent.metrics;
  assert.equal(m.translations_completed, 5);
  assert.equal(m.cloud_translations, 4);
  assert.equal(m.local_translations, 1);
  assert.equal(m.pipeline_runs, 2, 'the run that ended and the session end');
  assert.equal(m.capture_signal_s_desktop, 60);
  assert.equal(m.asr_calls, 20);
  assert.equal(m.asr_avg_latency_ms, 120);
  assert.equal(m.desktop_mt_finals, 2);
  assert.equal(m.audio_mic_kind, 'usb');
  assert.equal(m.audio_mic_is_default, true);
  assert.deepEqual(m.input_modality, ['voice']);
  assert.ok(m.session_duration_ms >= 120000);
  // The thank-you note goes after a moment and the answer is recorded then.
  await waitUntil(async () => (await prompts()) === 0, { message: 'the thank-you note closes' });
  const stored = await p.page.evaluate(() => JSON.parse(localStorage.getItem('kavrel-session-feedback')));
  assert.equal(stored.state.consecutiveSatisfied, 0);
  assert.ok(Number.isFinite(stored.state.lastShownAt));

  // Not again within a day.
  await session({ minutes: 2, finals: 6 });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await prompts(), 0);

  // A day later, "satisfied" sends at once with neither reasons nor comment; a failed send is only logged.
  p.fail('submit_quality_feedback', 'Network error: offline');
  await p.page.evaluate(() => {
    const real = Date.now;
    Date.now = () => real() + 86400000;
  });
  await session({ minutes: 2, finals: 5 });
  await p.page.waitForSelector('.feedback-prompt [data-rating="satisfied"]');
  await p.page.click('.feedback-prompt [data-rating="satisfied"]');
  const satisfied = (await p.waitForCall('submit_quality_feedback', { count: 2 })).args.payload;
  assert.deepEqual([satisfied.rating, satisfied.reason_tags, satisfied.comment], ['satisfied', [], null]);
  await waitUntil(() => p.logs().some((l) => l.text.includes('[feedback] submit failed')), { message: 'the failure logged' });
  await waitUntil(async () => (await prompts()) === 0);
  assert.equal(await count(p, '.toast'), 0, 'no notice for a failed send');
  const after = await p.page.evaluate(() => JSON.parse(localStorage.getItem('kavrel-session-feedback')));
  assert.equal(after.state.consecutiveSatisfied, 1);
  await p.close();
});

// The rating question comes 2 s after a stop, while the player may already reach for Start again:
// it stands in a corner, takes no focus, and the click on Start starts (the question is then given
// up, the player having moved on).
test('the rating question takes no click meant for Start and goes when the next session starts', async () => {
  const p = await mainPage({
    start_translation: null, stop_translation: null, overlay_auto_show_allowed: true, submit_quality_feedback: 7,
    get_session_diagnostics: { run_id: 1, asr: {}, ocr: null }, consent_get_preferences: { allowDataCollection: false },
  });
  await p.fire('tray-start-translation', null);
  await waitUntil(async () => (await text(p, '.start-btn')).includes('Stop'));
  await p.page.evaluate(() => {
    const real = Date.now.bind(Date);
    Date.now = () => real() + 3 * 60000;
  });
  for (let i = 0; i < 6; i += 1) await p.fire('translation-result', message(`r-${i}`, { isFinal: true, processingMode: 'cloud' }));
  await p.page.click('.start-btn');
  await waitUntil(async () => (await text(p, '.start-btn')).includes('Start'));
  await p.page.waitForSelector('.feedback-prompt [data-rating="satisfied"]');
  assert.equal(await p.page.evaluate(() => !!document.activeElement?.closest('.feedback-prompt')), false, 'the question takes no focus');
  await p.waitFor(() => document.querySelector('.feedback-dialog').getAnimations().every((a) => a.playState === 'finished'));
  await p.screenshot('main-rating-question');

  // A real click at the button's place: whatever stands on top there gets it.
  await p.page.click('.start-btn');
  await p.waitForCall('start_translation', { count: 2 });
  await waitUntil(async () => (await text(p, '.start-btn')).includes('Stop'), { message: 'the second session runs' });
  await waitUntil(async () => (await count(p, '.feedback-prompt')) === 0, { message: 'the question is given up' });
  assert.equal(p.calls('submit_quality_feedback').length, 0);
  await p.close();
});

test('overlay hotkeys: mode and text display cycle, locking raises the notice for every window', async () => {
  const p = await mainPage({ overlay_lock_set: null });
  const overlay = async () => (await storedSettings(p))?.state?.overlay;
  const steps = [
    { event: 'hotkey-cycle-mode', check: (o) => o.mode === 'subtitle' },
    { event: 'hotkey-cycle-mode', check: (o) => o.mode === 'chatlog' },
    { event: 'hotkey-toggle-original', check: (o) => o.appearance.textDisplayMode === 'translation' },
    { event: 'hotkey-toggle-original', check: (o) => o.appearance.textDisplayMode === 'transcription' },
    { event: 'hotkey-toggle-original', check: (o) => o.appearance.textDisplayMode === 'both' },
  ];
  for (const s of steps) {
    await p.fire(s.event, null);
    await waitUntil(async () => s.check(await overlay()), { message: s.event });
  }

  await p.fire('hotkey-toggle-lock', null);
  const lock = await p.waitForCall('overlay_lock_set');
  assert.deepEqual(lock.args, { locked: true });
  const emit = await waitUntil(() => p.calls('plugin:event|emit').find((c) => c.args.event === 'system-notification'));
  assert.equal(emit.args.payload.notificationType, 'info');
  assert.equal(emit.args.payload.dismissAfterMs, 3000);
  assert.match(emit.args.payload.detail, /Alt\+L/);
  await waitUntil(async () => (await toastTexts(p)).some((t) => t.includes('Overlay locked')), { message: 'lock notice' });
  // Unlocking raises nothing.
  await p.fire('hotkey-toggle-lock', null);
  await p.waitForCall('overlay_lock_set', { count: 2 });
  assert.deepEqual(p.calls('overlay_lock_set')[1].args, { locked: false });
  assert.equal(p.calls('plugin:event|emit').filter((c) => c.args.event === 'system-notification').length, 1);
  await p.close();
});

test('the chat-reader hotkey starts with the saved set-up\'s configuration, or opens its settings without one', async () => {
  const config = { monitorIndex: 1, region: { x: 10, y: 20, width: 300, height: 200 }, intervalMs: 1500, targetLanguage: 'en', translate: true };
  const p = await mainPage({
    auto_ocr_chat_config: { config, monitor: { index: 1, name: 'Display 2', bounds: { x: 1920, y: 0, width: 1280, height: 1024 }, scaleFactor: 1 } },
    auto_ocr_start: { running: true },
  });
  await p.fire('hotkey-toggle-chat-ocr', null);
  const start = await p.waitForCall('auto_ocr_start');
  assert.deepEqual(start.args, { config, suppressOverlay: false, continueRun: false });
  await p.close();
  const none = await mainPage({ auto_ocr_chat_config: null, auto_ocr_start: { running: true } });
  await none.fire('hotkey-toggle-chat-ocr', null);
  // Nothing saved: the settings page opens instead of a start.
  await none.waitFor(() => !!document.querySelector('.kv-settings-content'));
  assert.equal(none.calls('auto_ocr_start').length, 0, 'nothing saved: no start');
  await none.close();
});

test('tray: partner language, mutes and the about notice', async () => {
  const p = await mainPage({ set_languages: null, 'plugin:app|version': '1.4.2' });
  await p.fire('tray-set-partner-language', 'ja');
  // The first call hands the application the languages as shown, when the view mounts.
  const call = await p.waitForCall('set_languages', { count: 2 });
  assert.deepEqual(call.args, { native: 'zh', micLang: 'zh', desktopLang: 'ja' });
  await waitUntil(async () => (await p.page.$eval('#partner-language', (s) => s.value)) === 'ja', { message: 'picker follows' });

  // A refused change leaves the picker and the settings as they were.
  p.fail('set_languages', UNAVAILABLE('set_languages'));
  await p.page.select('#own-language', 'ko');
  await waitUntil(async () => (await toastTexts(p)).some((t) => t.includes(UNAVAILABLE('set_languages'))), { message: 'error' });
  assert.equal(await p.page.$eval('#own-language', (s) => s.value), 'zh');
  assert.equal((await storedSettings(p)).state.languages.native, 'zh');

  await p.fire('tray-toggle-mic-mute', null);
  const mute = await p.waitForCall('audio_mute_set', { count: 2 });
  assert.deepEqual(mute.args.config, { micMuted: true, desktopMuted: false });
  await waitUntil(async () => (await text(p, '[data-mute="micMuted"]')).includes('Muted'));

  await p.page.click('.toast-dismiss');
  await p.fire('tray-show-about', null);
  await waitUntil(async () => (await toastTexts(p)).some((t) => t.includes('About Kavrel') && t.includes('Version 1.4.2')), { message: 'about' });
  await p.close();
});

test('tray overlay items: a saved position on a display is used, reset goes back to the preset, hide saves the position', async () => {
  const p = await mainPage({
    set_overlay_position: null,
    set_overlay_size: null,
    position_overlay_preset: null,
    show_overlay: null,
    hide_overlay: null,
    set_overlay_visible: null,
    'plugin:window|available_monitors': [{ name: 'A', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 }],
    'plugin:window|outer_position': { x: 300, y: 200 },
    'plugin:window|outer_size': { width: 640, height: 360 },
  });
  const saved = async () => (await storedSettings(p))?.state?.overlay?.lastCustomPosition;

  await p.fire('tray-hide-overlay', null);
  const hide = await p.waitForCall('hide_overlay');
  assert.deepEqual(hide.args, { reason: 'tray-hide' });
  await waitUntil(async () => (await saved())?.x === 300, { message: 'position saved' });
  assert.deepEqual(await saved(), { x: 300, y: 200, width: 640, height: 360 });

  await p.fire('tray-show-overlay', null);
  await p.waitForCall('show_overlay');
  assert.deepEqual(p.calls('set_overlay_position')[0].args, { x: 300, y: 200 });
  assert.deepEqual(p.calls('set_overlay_size')[0].args, { width: 640, height: 360 });
  assert.equal(p.calls('position_overlay_preset').length, 0);

  await p.fire('tray-reset-overlay', null);
  await p.waitForCall('show_overlay', { count: 2 });
  assert.equal(p.calls('position_overlay_preset').length, 1);
  assert.equal(await saved(), undefined);
  // A local change waiting for its send slot wins over an incoming one: let the reset go out first.
  await waitUntil(() => {
    const sets = p.calls('overlay_config_set');
    return sets.length > 0 && !('lastCustomPosition' in sets.at(-1).args.config);
  }, { message: 'the reset sent' });

  // A saved position off every display falls back to the preset.
  await p.fire('overlay-config-changed', { mode: 'chatlog', position: 'top-left', lastCustomPosition: { x: 5000, y: 5000 } });
  await waitUntil(async () => (await saved())?.x === 5000, { message: 'the far position adopted' });
  await p.fire('tray-show-overlay', null);
  await p.waitForCall('show_overlay', { count: 3 });
  assert.deepEqual(p.calls('position_overlay_preset')[1].args, { position: 'top-left', monitorIndex: 0 });
  assert.equal(p.calls('set_overlay_position').length, 1);
  await p.close();
});

// Without this computer's voice the cloud voice speaks for a signed-in player: the shortcut turns
// voice out on and says so; signed out, nothing could speak, and it says why instead.
test('voice-out hotkey: turns on with this computer\'s voice or the cloud voice, turns off when on, tells the result', async () => {
  const player = { userId: 'usr_1', email: 'player@example.com' };
  const cases = [
    { user: player, status: { enabled: false }, readiness: { verdict: 'unsupported', reason: 'no_gpu_codec' }, set: true, notice: 'the cloud voice speaks German' },
    { user: player, status: { enabled: false }, readiness: { verdict: 'tight', reason: 'low_vram' }, set: true, notice: 'the cloud voice speaks German' },
    { user: null, status: { enabled: false }, readiness: { verdict: 'unsupported', reason: 'no_gpu_codec' }, set: null, notice: 'needs you signed in' },
    { user: null, status: { enabled: false }, readiness: { verdict: 'ready' }, set: true, notice: 'Voice out is on' },
    { user: player, status: { enabled: true }, readiness: { verdict: 'ready' }, set: false, notice: 'Voice out is off' },
    { user: player, status: failWith(UNAVAILABLE('voice_out_status')), readiness: null, set: null, notice: 'could not be switched' },
  ];
  let user = player;
  const p = await mainPage({ voice_out_set_enabled: null, cloud_auth_status: () => user });
  for (const c of cases) {
    if (c.user !== user) {
      const asked = p.calls('cloud_auth_status').length;
      user = c.user;
      await p.fire(user ? 'auth-success' : 'session-expired', user ? { user } : {});
      await p.waitForCall('cloud_auth_status', { count: asked + 1 });
    }
    p.answer('voice_out_status', c.status);
    p.answer('voice_out_readiness', c.readiness);
    const before = p.calls('voice_out_set_enabled').length;
    const emitted = p.calls('plugin:event|emit').length;
    await p.fire('hotkey-toggle-voice-out', null);
    const n = await waitUntil(() => p.calls('plugin:event|emit').slice(emitted).find((x) => x.args.event === 'system-notification'), { message: c.notice });
    assert.ok(n.args.payload.message.includes(c.notice), `${n.args.payload.message} / ${c.notice}`);
    assert.equal(n.args.payload.dismissAfterMs, 3000);
    const sets = p.calls('voice_out_set_enabled').slice(before);
    assert.deepEqual(sets.map((x) => x.args.enabled), c.set === null ? [] : [c.set]);
  }
  await p.close();
});

// Signed out by the service while a session runs: the status under the pill says that no line is
// translated until the player signs in, never that all is ready, and turns back once they have.
test('a running session signed out says that lines wait for the sign-in', async () => {
  const player = { userId: 'usr_1', email: 'player@example.com' };
  let user = player;
  const p = await mainPage({ start_translation: null, stop_translation: null, overlay_auto_show_allowed: true, cloud_auth_status: () => user });
  await p.page.click('.start-btn');
  await p.waitForCall('start_translation');
  await waitUntil(async () => (await text(p, '.status-pill')).includes('Translating'), { message: 'running' });
  const before = await text(p, '.readiness');
  let asked = p.calls('cloud_auth_status').length;
  user = null;
  await p.fire('session-expired', {});
  await p.waitForCall('cloud_auth_status', { count: asked + 1 });
  await waitUntil(async () => (await text(p, '.readiness')) === 'Lines are not translated until you sign in', { message: 'the status while signed out' });
  assert.match(await text(p, '.status-pill'), /Translating/);
  await p.screenshot('main-running-signed-out');
  asked = p.calls('cloud_auth_status').length;
  user = player;
  await p.fire('auth-success', { user });
  await p.waitForCall('cloud_auth_status', { count: asked + 1 });
  await waitUntil(async () => (await text(p, '.readiness')) === before, { message: 'the status once signed in again' });
  await p.close();
});

// A start refused for want of a recognition model: its card stands while the model is missing and
// goes once the models panel installed it, with no start.
test('a start card of a missing model goes once the model is installed', async () => {
  const p = await mainPage({
    ...OVERLAY_SHOWN,
    get_session_readiness: { ready: false, loading: false, missing: MISSING_EN },
    rm_get_all_states: {},
    rm_get_storage_usage: { total_bytes: 0, resource_count: 0, partial_bytes: 0, by_category: {} },
  });
  p.answer('start_translation', engineStart(p, 'no-model'));
  await p.page.click('.start-btn');
  await p.waitForCall('start_translation');
  await p.page.waitForSelector('.start-failure');
  // Another model's news, with this one still missing: the card stays.
  const asked = p.calls('get_session_readiness').length;
  await p.fire('resource:state-changed', { resource_id: 'asr/whisper-base', state: { state: 'ready' } });
  await p.waitForCall('get_session_readiness', { count: asked + 1 });
  assert.equal(await count(p, '.start-failure'), 1);
  // Installed: the engine lacks nothing.
  p.answer('get_session_readiness', { ready: false, loading: false, missing: [] });
  await p.fire('resource:state-changed', { resource_id: 'asr/streaming_zipformer_en_int8', state: { state: 'ready' } });
  await waitUntil(async () => (await count(p, '.start-failure')) === 0, { message: 'the card goes' });
  assert.equal(p.calls('start_translation').length, 1, 'no start');
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

// A start refused because the sound server could not be reached: its card stands while the
// sound server stays gone, and goes once it answers again, with no start.
test('a start card of an unreachable sound server goes once the sound server is back', async () => {
  const SOUND_SERVER = 'Audio error: Audio device layer error: cannot reach the sound server: Connection refused';
  let serverUp = false;
  let p = null;
  p = await mainPage({
    start_translation: () => {
      setTimeout(async () => {
        await p.fire('session-state-changed', sessionSnapshot('preparing', 'start'));
        await p.fire('pipeline-start-error', SOUND_SERVER);
        await p.fire('session-state-changed', sessionSnapshot('idle', 'start_error'));
      }, 0);
      return null;
    },
    get_audio_devices: () => {
      if (!serverUp) throw SOUND_SERVER;
      return [];
    },
  });
  await p.page.click('.start-btn');
  await p.waitForCall('start_translation');
  await p.page.waitForSelector('.start-failure');
  assert.match(await text(p, '.start-failure'), /cannot reach the sound server/);
  // Asked while it is gone, the card stays.
  const asked = p.calls('get_audio_devices').length;
  await p.waitForCall('get_audio_devices', { count: asked + 1 });
  assert.equal(await count(p, '.start-failure'), 1);
  await p.screenshot('main-sound-server-gone');
  serverUp = true;
  await waitUntil(async () => (await count(p, '.start-failure')) === 0, { message: 'the card goes' });
  assert.equal(p.calls('start_translation').length, 1, 'no start');
  await p.close();
});

test('a hotword reload restarts a running translation around the reload', async () => {
  const p = await mainPage({ start_translation: null, stop_translation: null, reload_hotwords_after_dictionary_change: null, overlay_auto_show_allowed: true });
  await p.fire('tray-reload-hotwords', null);
  await p.waitForCall('reload_hotwords_after_dictionary_change');
  assert.equal(p.calls('stop_translation').length + p.calls('start_translation').length, 0, 'idle: reload only');

  await p.page.click('.start-btn');
  await waitUntil(async () => (await text(p, '.start-btn')).includes('Stop'));
  await p.fire('tray-reload-hotwords', null);
  await p.waitForCall('start_translation', { count: 2 });
  const order = p.calls().map((c) => c.cmd).filter((c) => /^(start_translation|stop_translation|reload_hotwords)/.test(c));
  assert.deepEqual(order, ['reload_hotwords_after_dictionary_change', 'start_translation', 'stop_translation', 'reload_hotwords_after_dictionary_change', 'start_translation']);
  await p.close();
});

// Signed out (a restart without a keychain), the page says so and every
// refusal for want of a sign-in leads to the Account page's sign-in.
test('signed out, the banner and each refusal that needs a sign-in open the Account page', async () => {
  let user = null;
  const p = await mainPage({
    cloud_auth_status: () => user,
    get_platform_capabilities: { os: 'linux', keychain: false, keychainError: 'the keychain has no default collection' },
    start_translation: failWith('Authentication required. Please log in to start translation.'),
    translate_text: failWith('mt_error.not_configured'),
    overlay_auto_show_allowed: true,
  });
  await p.page.waitForSelector('.signin-banner:not([hidden])');
  assert.match(await text(p, '.signin-banner'), /You are not signed in/);
  await p.screenshot('main-signed-out');
  const toAccount = async (how) => {
    await p.page.waitForSelector('.kv-settings-content[data-panel="account"] #kv-account-email');
    await p.page.click('.nav-item[data-page="translate"]');
    await p.page.waitForSelector('.translation-page');
    assert.ok(true, how);
  };
  await p.page.click('.signin-banner [data-action="sign-in"]');
  await toAccount('banner');

  await p.page.click('.start-btn');
  // The refusal stands above the pickers until the sign-in, with the way to it: its one message,
  // in the banner's place, with no notice saying it again.
  await p.page.waitForSelector('.start-failure[data-reason="sign_in"] [data-action="sign-in"]');
  assert.match(await text(p, '.start-failure'), /You are not signed in\. Translation needs your Kavrel account\..*Sign in on the Account page/s);
  await p.page.waitForSelector('.signin-banner[hidden]');
  await new Promise((r) => setTimeout(r, 150));
  assert.equal(await count(p, '.toast'), 0, JSON.stringify(await toastTexts(p)));
  await p.screenshot('main-start-needs-sign-in');
  await p.page.click('.start-failure [data-action="sign-in"]');
  await toAccount('start refusal');

  await p.page.type('.text-input', 'gg');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('.toast .toast-action');
  assert.match(await text(p, '.toast'), /mt_error\.not_configured/);
  await p.page.click('.toast .toast-action');
  await toAccount('typed text refusal');

  // Signed in (here: in the browser) after the card's way to the Account page, the banner and the
  // card go, and a refusal is an ordinary failure.
  await p.page.click('.start-btn');
  await p.page.waitForSelector('.start-failure[data-reason="sign_in"]');
  assert.equal(await count(p, '.start-failure[data-reason="sign_in"]'), 1);
  await p.page.click('.start-failure [data-action="sign-in"]');
  await p.page.waitForSelector('.kv-settings-content[data-panel="account"] #kv-account-email');
  user = { userId: 'usr_1', email: 'player@example.com', isVerified: true };
  await p.fire('auth-success', user);
  await p.page.waitForSelector('.kv-settings-content[data-panel="account"]:not(:has(#kv-account-email))');
  await p.page.click('.nav-item[data-page="translate"]');
  await p.page.waitForSelector('.signin-banner[hidden]');
  assert.equal(await count(p, '.start-failure'), 0, 'the sign-in card went with the sign-in');
  // (At once: the notice would also end by itself after its display time.)
  assert.equal(await count(p, '.toast .toast-action'), 0, 'the notice offering the sign-in went with it');
  assert.ok(!(await toastTexts(p)).some((t) => /not signed in/.test(t)), JSON.stringify(await toastTexts(p)));
  await p.screenshot('main-signed-in-after-the-card');
  p.fail('start_translation', UNAVAILABLE('start_translation'));
  await p.page.click('.start-btn');
  await waitUntil(async () => (await toastTexts(p)).some((t) => t.includes(UNAVAILABLE('start_translation'))), { message: 'error toast' });
  assert.equal(await count(p, '.toast .toast-action'), 0);
  await p.close();
});

test('the text box translates from my language into theirs, the direction button swaps it; a failed line stays in the conversation and says why', async () => {
  const p = await mainPage({ translate_text: (args) => ({ translatedText: `[${args.targetLang}] ${args.text}`, detectedLanguage: args.sourceLang, actualTargetLanguage: args.targetLang, latencyMs: 3 }) },
    { storage: { 'kavrel-config': JSON.stringify({ state: { languages: { native: 'de', micLanguage: 'de', desktopLanguage: 'en' } }, version: 29 }) } });
  // By default typed text is what the player writes to the others: from mine (German) into theirs (English).
  await p.page.waitForFunction(() => document.querySelector('.direction-btn')?.textContent.includes('German → English'));
  await p.page.type('.text-input', 'gg <b>wp</b>');
  await p.page.keyboard.press('Enter');
  const call = await p.waitForCall('translate_text');
  assert.deepEqual(call.args, { text: 'gg <b>wp</b>', sourceLang: 'de', targetLang: 'en' });
  await p.page.waitForSelector('.history-entry.from-text');
  assert.match(await text(p, '.history-entry.from-text .translated'), /^\[en\] gg <b>wp<\/b>$/);
  assert.equal(await p.page.$eval('.text-input', (el) => el.value), '');
  await p.screenshot('main-typed-into-theirs');
  await p.page.click('.direction-btn');
  await p.page.waitForFunction(() => document.querySelector('.direction-btn')?.textContent.includes('English → German'));
  await p.page.type('.text-input', 'nice');
  await p.page.keyboard.press('Enter');
  assert.deepEqual((await p.waitForCall('translate_text', { count: 2 })).args, { text: 'nice', sourceLang: 'en', targetLang: 'de' });
  await waitUntil(async () => (await count(p, '.history-entry')) === 2, { message: 'second entry' });

  // A failed translation: the line stays as typed, saying that its translation failed; the notice
  // says why, and the box is free for the next line.
  p.fail('translate_text', UNAVAILABLE('translate_text'));
  await p.page.type('.text-input', 'again');
  await p.page.click('.send-btn');
  await waitUntil(async () => (await toastTexts(p)).some((t) => t.includes(UNAVAILABLE('translate_text'))), { message: 'error' });
  assert.equal(await p.page.$eval('.text-input', (el) => el.value), '');
  await waitUntil(async () => (await count(p, '.history-entry[data-status="complete"]')) === 3, { message: 'failed entry' });
  assert.equal(await text(p, '.history-entry:last-child .translated'), 'again');
  assert.equal(await text(p, '.history-entry:last-child .untranslated-note'), 'Not translated: the translation failed on this line');

  // A pair no model translates: the text stays in the conversation and says it is not translated.
  p.fail('translate_text', 'Local MT error: Inference error: Unsupported language: en -> de');
  await p.page.type('.text-input', 'once more');
  await p.page.keyboard.press('Enter');
  await waitUntil(async () => (await count(p, '.history-entry[data-status="complete"]')) === 4, { message: 'untranslated entry' });
  assert.equal(await text(p, '.history-entry:last-child .translated'), 'once more');
  assert.equal(await text(p, '.history-entry:last-child .untranslated-note'), 'Kavrel cannot translate English into German on this computer yet');
  assert.equal(await p.page.$eval('.text-input', (el) => el.value), '');
  await p.close();
});

test('screenshot hotkey: the area chosen on the frozen screenshot is read once and its text translated into the conversation', async () => {
  const p = await mainPage({
    ocr_preload: true,
    ocr_snapshot_select: { selection_id: 'shot-1', monitor_index: 0, bounds: { x: 0, y: 0, width: 1280, height: 1024 } },
    auto_ocr_area_text: { available: true, lineCount: 3, lines: ['Raven: wer hat den Schlüssel?', '  ', 'Mika: <b>ich</b>'] },
    translate_text: (args) => ({ translatedText: `[${args.targetLang}] ${args.text}`, detectedLanguage: 'de', actualTargetLanguage: args.targetLang, latencyMs: 3 }),
  }, { storage: { 'kavrel-config': JSON.stringify({ state: { languages: { native: 'en', micLanguage: 'en', desktopLanguage: 'de' } }, version: 29 }) } });
  await p.fire('hotkey-screenshot', null);
  await p.waitForCall('ocr_snapshot_select');
  assert.deepEqual(p.calls().map((c) => c.cmd).filter((c) => /^ocr_/.test(c)), ['ocr_preload', 'ocr_snapshot_select']);

  // An area chosen for the automatic screen translation is not read here; the screenshot's area is, once.
  const area = { x: 40, y: 600, width: 800, height: 300 };
  await p.fire('auto-ocr-region-selected', { selectionId: 'region-1', monitorIndex: 0, region: area, purpose: 'region' });
  await p.fire('auto-ocr-region-selected', { selectionId: 'shot-1', monitorIndex: 0, region: area, purpose: 'snapshot' });
  const call = await p.waitForCall('translate_text');
  assert.deepEqual(call.args, { text: 'Raven: wer hat den Schlüssel?\nMika: <b>ich</b>', sourceLang: 'de', targetLang: 'en' });
  assert.equal(p.calls('auto_ocr_area_text').length, 1);
  await p.page.waitForSelector('.history-entry.from-ocr');
  assert.match(await text(p, '.history-entry.from-ocr .translated'), /^\[en\] Raven: wer hat den Schlüssel\?\nMika: <b>ich<\/b>$/);
  await p.screenshot('main-screenshot-area-read');

  // An area without text says so and adds nothing.
  p.answer('auto_ocr_area_text', { available: false, lineCount: 0, lines: [] });
  await p.fire('auto-ocr-region-selected', { selectionId: 'shot-2', monitorIndex: 0, region: area, purpose: 'snapshot' });
  await waitUntil(async () => (await toastTexts(p)).some((t) => t.includes('No text was found in the selected area.')), { message: 'no text notice' });
  assert.equal(p.calls('translate_text').length, 1);
  assert.equal(await count(p, '.history-entry'), 1);
  await p.close();
});

test('the chat-reader hotkey stops a running screen translation instead of starting another', async () => {
  const config = { monitorIndex: 0, intervalMs: 1500, targetLanguage: 'en', translate: true, output: 'app' };
  const monitor = { index: 0, name: 'Virtual-1', bounds: { x: 0, y: 0, width: 1280, height: 1024 }, scaleFactor: 1 };
  const p = await mainPage({ auto_ocr_chat_config: { config, monitor }, auto_ocr_start: { version: 2, running: true }, auto_ocr_stop: { version: 3, running: false } });
  await p.fire('auto-ocr-update', { version: 5, running: true, phase: 'watching' });
  await p.fire('hotkey-toggle-chat-ocr', null);
  await p.waitForCall('auto_ocr_stop');
  assert.equal(p.calls('auto_ocr_start').length, 0);
  await p.fire('auto-ocr-update', { version: 6, running: false, phase: 'idle' });
  await p.fire('hotkey-toggle-chat-ocr', null);
  await p.waitForCall('auto_ocr_start');
  await p.close();
});

test('voice out and the screen reader: the title bar says what they do; what the player must know of comes as a notice', async () => {
  const p = await mainPage();
  const activity = () => p.page.$eval('.titlebar-activity', (el) => ({ kind: el.dataset.activity, hidden: el.hidden, text: el.textContent }));
  const steps = [
    ['voice-out-synthesizing', { text: 'gg', lang: 'en' }, 'synthesizing', /Preparing speech/],
    ['voice-out-speaking', { text: 'Hold the bridge', lang: 'en', durationMs: 900, delayMs: 0 }, 'speaking', /Speaking: Hold the bridge/],
    // A new request's preparation does not hide what is being spoken.
    ['voice-out-synthesizing', { text: 'next', lang: 'en' }, 'speaking', /Hold the bridge/],
    ['voice-out-stopped', {}, 'idle', /^$/],
    ['voice-out-learning', { ready: false, progress: 0.4, phase: 'listening', active: true }, 'learning', /Learning your voice… 40%/],
    ['ocr-status', { requestId: 'r1', phase: 'recognizing' }, 'learning', /Learning/],
    ['voice-out-learning', { ready: true, progress: 1, phase: 'ready', active: false }, 'reading', /Reading the screen/],
    ['ocr-status', { requestId: 'r1', phase: 'translating' }, 'reading', /Translating the screen text/],
    ['ocr-status', { requestId: 'r1', phase: 'done' }, 'idle', /^$/],
  ];
  for (const [event, payload, kind, words] of steps) {
    await p.fire(event, payload);
    await waitUntil(async () => (await activity()).kind === kind, { message: `${event} -> ${kind}` });
    const a = await activity();
    assert.equal(a.hidden, kind === 'idle', event);
    assert.match(a.text, words, event);
  }
  await waitUntil(async () => (await toastTexts(p)).some((x) => x.includes('Your voice is learned')), { message: 'learned notice' });
  await p.page.click('.toast .toast-dismiss');

  const notices = [
    ['voice-out-no-cable', {}, /no virtual microphone/],
    ['voice-out-degraded', { reason: 'gpu_exhausted' }, /lighter voice/],
    ['voice-out-language-unavailable', { lang: 'ja' }, /cannot speak Japanese/],
    ['voice-out-voice-language', { lang: 'ko' }, /Korean is spoken with a preset voice/],
    ['voice-out-voice-fallback', { reason: 'unstable_voiceprint', relearning: true }, /learned again/],
    // The engine's text names the resource and the catalogue; the notice says which step failed,
    // why, and where to try again.
    ['voice-out-setup', {
      phase: 'failed', overall: null, seq: 3,
      steps: [{ id: 'runtime', state: 'failed', detail: 'not_published' }, { id: 'models', state: 'pending' }],
      error: 'runtime/llama-vulkan-tts: Resource runtime/llama-vulkan-tts not found in manifest',
    }, /^Voice out could not be set up: the speech runtime could not be downloaded \(it is not offered for download\)\.Try again in Settings → Voice out\.$/],
    ['auto-ocr-stopped', { sessionId: 's1', reason: 'display_changed' }, /the display changed/],
    ['auto-ocr-stopped', { sessionId: 's2', reason: 'quota' }, /quota is used up/],
  ];
  // Each notice is read and dismissed, as the player would, so the next one shows without waiting
  // out the time the last stays up.
  for (const [i, [event, payload, words]] of notices.entries()) {
    await p.fire(event, payload);
    await waitUntil(async () => (await toastTexts(p)).some((x) => words.test(x)), { message: `${event}: ${words}` });
    if (i === notices.length - 1) break;
    await p.page.click('.toast .toast-dismiss');
    await waitUntil(async () => !(await toastTexts(p)).some((x) => words.test(x)), { message: `${event} dismissed` });
  }
  await p.screenshot('main-activity-notices');
  // Ended by the player, or a set-up that stays failed: nothing more to say.
  const before = (await toastTexts(p)).length;
  await p.fire('voice-out-setup', { phase: 'failed', steps: [], overall: null, error: 'the sink could not be made', seq: 4 });
  await p.fire('auto-ocr-stopped', { sessionId: 's3', reason: 'stopped' });
  await p.fire('voice-out-speaking', { text: 'marker', lang: 'en', durationMs: 1, delayMs: 0 });
  await waitUntil(async () => (await activity()).kind === 'speaking');
  assert.equal((await toastTexts(p)).length, before);
  await p.close();
});

test('the screen-translation hint: once the player is signed in, once ever, only while screen translation is not set up', async () => {
  const player = { userId: 'usr_1', email: 'player@example.com', isVerified: true };
  const hint = async (p) => (await toastTexts(p)).some((x) => x.includes("translate the game's text chat"));
  const cases = [
    ['not set up: shown, and its action opens the settings', { auto_ocr_chat_config: null }, {}, true],
    ['a saved set-up', { auto_ocr_chat_config: { config: { output: 'app' }, monitor: 0 } }, {}, false],
    ['checked before', { auto_ocr_chat_config: null }, { 'kavrel.screenTranslationNudge.v1': '1700000000000' }, false],
  ];
  for (const [name, answers, storage, shown] of cases) {
    const p = await mainPage({ cloud_auth_status: player, ...answers }, { storage });
    await p.waitForCall('cloud_auth_status');
    await waitUntil(() => p.page.evaluate(() => localStorage.getItem('kavrel.screenTranslationNudge.v1') !== null), { message: name });
    if (shown) {
      await waitUntil(() => hint(p), { message: name });
      const mark = await p.page.evaluate(() => localStorage.getItem('kavrel.screenTranslationNudge.v1'));
      assert.match(mark, /^\d{13}$/, 'the time of the first check');
      await p.screenshot('main-screen-translation-hint');
      await p.page.click('.toast .toast-action');
      await p.page.waitForSelector('.kv-nav-item[data-panel="screen"][aria-current="page"]');
    } else {
      if (answers.auto_ocr_chat_config) await p.waitForCall('auto_ocr_chat_config');
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await hint(p), false, name);
      if (storage['kavrel.screenTranslationNudge.v1'])
        assert.equal(await p.page.evaluate(() => localStorage.getItem('kavrel.screenTranslationNudge.v1')), '1700000000000');
    }
    await p.close();
  }
  // Signed out: no check, no mark.
  const out = await mainPage({ cloud_auth_status: null, auto_ocr_chat_config: null });
  await out.waitForCall('cloud_auth_status');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await out.page.evaluate(() => localStorage.getItem('kavrel.screenTranslationNudge.v1')), null);
  await out.close();
});

// The main page's pickers change the player's language and the other players'; the language the
// player speaks into the microphone stays as onboarding chose it, whichever picker changes, and the
// other players' picker offers only the languages the engine hears.
test('the main page\'s language pickers leave the language spoken as chosen and offer only what the engine hears', async () => {
  const storage = { 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, languages: { native: 'ja', micLanguage: 'en', desktopLanguage: 'en' } }, version: 29 }) };
  const p = await mainPage({}, { storage });
  await p.waitForCall('set_languages');
  const options = (sel) => p.page.$$eval(`${sel} option`, (els) => els.map((o) => o.value));
  // Sinhala is a language to translate into, but no speech model hears it.
  assert.ok((await options('#own-language')).includes('si'));
  assert.ok(!(await options('#partner-language')).includes('si'));
  assert.ok((await options('#partner-language')).includes('de'));
  const steps = [
    ['their language', () => p.page.select('#partner-language', 'de'), { native: 'ja', micLang: 'en', desktopLang: 'de' }],
    ['your language', () => p.page.select('#own-language', 'fr'), { native: 'fr', micLang: 'en', desktopLang: 'de' }],
    ['the swap', () => p.page.click('.lang-card .btn-icon'), { native: 'de', micLang: 'en', desktopLang: 'fr' }],
  ];
  for (const [i, [what, act, sent]] of steps.entries()) {
    await act();
    await waitUntil(() => p.calls('set_languages').length === i + 2, { message: `${what}: sent` });
    assert.deepEqual(p.calls('set_languages').at(-1).args, sent, what);
    await waitUntil(async () => (await storedSettings(p))?.state?.languages?.desktopLanguage === sent.desktopLang, { message: `${what}: stored` });
    assert.equal((await storedSettings(p)).state.languages.micLanguage, 'en', what);
  }
  await p.close();
});

// The application's answer to "translation_pairs" from a table of statuses by "source>target".
function pairsAnswer(statuses) {
  return (args) => ({ pairs: args.pairs.map(({ source, target }) => ({ source, target, status: statuses[`${source}>${target}`] ?? 'none' })) });
}
const pairsNote = (p) => p.page.$eval('[data-field="translation-pairs"]', (el) => ({
  hidden: el.hidden || getComputedStyle(el).display === 'none',
  lines: [...el.querySelectorAll('.pairs-note-line')].map((li) => [li.textContent, li.classList.contains('is-untranslated')]),
}));

test('before a start the pickers say how each pair will be translated, asked again at each change', async () => {
  const storage = { 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, languages: { native: 'de', micLanguage: 'es', desktopLanguage: 'ja', conversationMode: true } }, version: 29 }) };
  const statuses = { 'ja>de': 'none', 'es>ja': 'through_english', 'en>de': 'on_device', 'es>en': 'on_device' };
  const p = await mainPage({ translation_pairs: pairsAnswer(statuses) }, { storage });
  // The game from their language into mine, the microphone from what I speak into theirs.
  const first = await p.waitForCall('translation_pairs');
  assert.deepEqual(first.args, { pairs: [{ source: 'ja', target: 'de' }, { source: 'es', target: 'ja' }] });
  await waitUntil(async () => (await pairsNote(p)).lines.length === 2, { message: 'the note' });
  assert.deepEqual(await pairsNote(p), { hidden: false, lines: [
    ['Japanese → German: not translated on this computer yet', true],
    ['Spanish → Japanese: translated through English on this computer', false],
  ] });
  await p.screenshot('main-translation-pairs');

  await p.page.select('#partner-language', 'en');
  const second = await p.waitForCall('translation_pairs', { count: 2 });
  assert.deepEqual(second.args, { pairs: [{ source: 'en', target: 'de' }, { source: 'es', target: 'en' }] });
  await waitUntil(async () => (await pairsNote(p)).lines[0]?.[0].startsWith('English'), { message: 'the note of the new pairs' });
  assert.deepEqual((await pairsNote(p)).lines, [
    ['English → German: translated on this computer', false],
    ['Spanish → English: translated on this computer', false],
  ]);
  // A translation model installed meanwhile: the note asks again; another resource changes nothing.
  await p.fire('resource:state-changed', { resource_id: 'asr/whisper-tiny', state: { status: 'ready' } });
  await p.fire('resource:state-changed', { resource_id: 'mt/t5-into-english', state: { status: 'ready' } });
  const third = await p.waitForCall('translation_pairs', { count: 3 });
  assert.deepEqual(third.args, second.args);
  assert.equal(p.calls('translation_pairs').length, 3);
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

// While the cloud service does not answer, this computer translates the lines of a pair it has a
// model for: the pickers' note says so from the first such line (spoken or typed) until the service
// translates one of the pair again. A typed line with no answer says within seconds why it waits.
test('while the service does not answer, the note says this computer translates the pair, and a typed line says why it waits', async () => {
  const storage = { 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, languages: { native: 'en', micLanguage: 'en', desktopLanguage: 'de', conversationMode: true } }, version: 29 }) };
  let answerLate;
  const replies = [
    () => new Promise((resolve) => { answerLate = resolve; }),
    () => ({ translatedText: 'The enemy is on the bridge', processingMode: 'nmt', detectedLanguage: 'de', actualTargetLanguage: 'en' }),
  ];
  const p = await mainPage({ translation_pairs: pairsAnswer({ 'de>en': 'service', 'en>de': 'service' }), translate_text: () => replies.shift()() }, { storage });
  const line = async (pair) => (await pairsNote(p)).lines.find(([t]) => t.startsWith(pair))?.[0];
  await waitUntil(async () => (await line('German → English')) === 'German → English: translated by the Kavrel cloud service', { message: 'the note' });

  // A line of the game translated here because the service timed out.
  await p.fire('translation-result', message('g1', { isFinal: true, asrFinal: true, translatedText: 'We win the game today', processingMode: 'local', fallbackReason: 'timeout' }));
  await waitUntil(async () => (await line('German → English')) === 'German → English: the Kavrel cloud service is not answering: translated on this computer',
    { message: 'the note while the service does not answer' });
  assert.equal(await line('English → German'), 'English → German: translated by the Kavrel cloud service');
  await p.screenshot('main-service-not-answering');

  // A typed line (from German) whose answer does not come: within seconds it says so, and the
  // answer that comes after all fills it in.
  await p.page.click('.direction-btn');
  await p.page.waitForFunction(() => document.querySelector('.direction-btn')?.textContent.includes('German → English'));
  // Its wait is the typed lines' 3.5 s, and the note comes when it has passed.
  const deadline = await holdTimers(p, 3500);
  await p.page.type('.text-input', 'Wir gewinnen');
  await p.page.keyboard.press('Enter');
  await p.waitForCall('translate_text');
  assert.equal(await deadline.count(), 1, 'the line waits 3.5 s');
  assert.equal(await count(p, '.history-entry.from-text .untranslated-note'), 0, 'no note before the wait is over');
  await deadline.fire();
  await p.page.waitForSelector('.history-entry.from-text .untranslated-note');
  assert.equal(await text(p, '.history-entry.from-text .untranslated-note'), 'Not translated: the translation took too long');
  assert.deepEqual(await toastTexts(p), [], 'no notice for a line that is only late');
  await p.screenshot('main-typed-line-too-long');
  answerLate({ translatedText: 'We win', processingMode: 'local', fallbackReason: 'circuit_open' });
  await waitUntil(async () => (await text(p, '.history-entry.from-text .translated')) === 'We win', { message: 'the late answer' });
  assert.equal(await count(p, '.history-entry.from-text .untranslated-note'), 0);

  // The service translates a typed line of the pair again: the note goes back.
  await p.page.type('.text-input', 'Der Gegner ist auf der Brücke');
  await p.page.keyboard.press('Enter');
  await waitUntil(async () => (await line('German → English')) === 'German → English: translated by the Kavrel cloud service', { message: 'the note once the service answers' });
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

test('an application that cannot say how the pairs are translated shows no note and no error', async () => {
  for (const answers of [{}, { translation_pairs: failWith('translation_pairs: the engine is not running') }]) {
    const p = await mainPage(answers);
    await p.waitForCall('translation_pairs');
    await p.page.select('#partner-language', 'fr');
    await p.waitForCall('translation_pairs', { count: 2 });
    // Both refusals taken: the page notes them in its log, and nowhere else.
    await waitUntil(() => p.logs().filter((l) => l.text.includes('[pairs] translation_pairs not answered')).length === 2,
      { message: 'both refusals taken' });
    assert.deepEqual(await pairsNote(p), { hidden: true, lines: [] });
    assert.deepEqual(await toastTexts(p), []);
    assert.equal(await count(p, '.notice, [role="alert"]'), 0);
    assert.deepEqual(p.consoleErrors(), []);
    await p.close();
  }
});

// A running session says "Translating" only while a lane can be heard: both lanes without a model
// after a language change is no green "Translating". A failed start's card goes once the languages
// change, since it spoke of the languages before.
test('the session status follows its lanes, and a failed start\'s card goes with the languages it spoke of', async () => {
  const lane = (language, model) => ({ language, model, recognizer: model });
  let lanes = { mic: lane('en', true), desktop: lane('en', true) };
  const p = await mainPage({ ...OVERLAY_SHOWN, start_translation: null, get_session_readiness: () => ({ ready: true, loading: false, missing: [], lanes }) });
  await p.page.click('.start-btn');
  await waitUntil(async () => (await text(p, '.status-pill')) === 'Translating', { message: 'running' });
  const shown = async () => ({
    pill: await text(p, '.status-pill'), title: await text(p, '.titlebar-status'),
    green: await count(p, '.status-pill.phase-running, .titlebar-status.phase-running'),
  });
  const cases = [
    ['both lanes lost their model', 'si', { mic: lane('en', false), desktop: lane('si', false) }, 'No speech model', 0],
    // The data folder went: no model on the disk, both lanes hearing through the ones they loaded.
    ['both lanes on the models in memory', 'ko', { mic: { ...lane('en', false), recognizer: true }, desktop: { ...lane('ko', false), recognizer: true } }, 'Translating', 2],
    ['one lane heard again', 'ja', { mic: lane('en', false), desktop: lane('ja', true) }, 'Translating', 2],
  ];
  for (const [what, partner, next, words, green] of cases) {
    lanes = next;
    await p.page.evaluate((code) => {
      const s = document.getElementById('partner-language');
      if (![...s.options].some((o) => o.value === code)) s.add(new Option(code, code));
      s.value = code;
      s.dispatchEvent(new Event('change'));
    }, partner);
    await waitUntil(async () => (await shown()).pill === words, { message: `${what}: ${JSON.stringify(await shown())}` });
    assert.deepEqual(await shown(), { pill: words, title: words, green }, what);
  }
  await p.close();

  const f = await mainPage({ ...OVERLAY_SHOWN, rm_get_all_states: {} });
  f.answer('start_translation', engineStart(f, 'no-model'));
  await f.page.click('.start-btn');
  await f.page.waitForSelector('.start-failure');
  await f.page.select('#partner-language', 'de');
  await waitUntil(async () => (await count(f, '.start-failure')) === 0, { message: 'the failed start\'s card goes' });
  await f.close();
});

// The conversation follows its newest line, also after a card above it took some of its height;
// a player who scrolled up to read is left where they are.
test('the conversation scrolls to its newest line after the page above it changed', async () => {
  let readiness = { ready: true, loading: false, missing: [] };
  const p = await mainPage({ get_session_readiness: () => readiness }, { height: 600 });
  const scroll = () => p.page.$eval('.history-scroll', (el) => ({ top: el.scrollTop, end: el.scrollHeight - el.clientHeight }));
  const newestInView = () => p.page.$eval('.history-scroll', (el) => {
    const last = el.querySelector('.history-entry:last-child').getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return last.bottom <= box.bottom + 1 && last.top >= box.top - 1;
  });
  let n = 0;
  const say = async () => { n += 1; await p.fire('translation-result', message(`m${n}`, { isFinal: true })); };
  for (let i = 0; i < 12; i += 1) await say();
  await waitUntil(async () => (await count(p, '.history-entry')) === 12 && (await newestInView()), { message: 'the first lines followed' });

  // A card appears above the conversation (the languages lack their model), then a new line comes.
  // The list's own last scroll is handled only once the card has made it shorter, as a busy
  // window may handle it.
  await p.page.evaluate(() => {
    const scroller = document.querySelector('.history-scroll');
    const seen = new MutationObserver(() => {
      if (!document.querySelector('.models-missing')) return;
      seen.disconnect();
      scroller.dispatchEvent(new Event('scroll'));
    });
    seen.observe(document.querySelector('.translation-page'), { childList: true, subtree: true });
  });
  readiness = { ready: false, loading: false, missing: MISSING_EN };
  await p.fire('pipeline-init-status', { component: 'asr', status: 'ready', message: 'Models loaded' });
  await p.page.waitForSelector('.models-missing');
  await say();
  await waitUntil(async () => (await count(p, '.history-entry')) === 13 && (await newestInView()), { message: `newest line in view: ${JSON.stringify(await scroll())}` });

  // Scrolled up to read, the player stays there while lines come, with a cue that lines came.
  const cue = () => p.page.$eval('.history-new-lines', (el) => !el.hidden && getComputedStyle(el).display !== 'none');
  assert.equal(await cue(), false);
  await p.page.$eval('.history-scroll', (el) => { el.scrollTop = 0; el.dispatchEvent(new Event('scroll')); });
  await say();
  await waitUntil(async () => (await count(p, '.history-entry')) === 14, { message: 'the line came' });
  assert.equal((await scroll()).top, 0);
  await waitUntil(cue, { message: 'the new lines cue' });
  assert.equal(await text(p, '.history-new-lines'), 'New lines');
  await p.screenshot('main-conversation-new-lines');
  // The cue takes the player to the newest line, and the conversation follows again.
  await p.page.click('.history-new-lines');
  await waitUntil(async () => (await newestInView()) && !(await cue()), { message: `back at the newest line: ${JSON.stringify(await scroll())}` });
  await say();
  await waitUntil(async () => (await count(p, '.history-entry')) === 15 && (await newestInView()), { message: 'following again' });
  await p.close();
});

// The conversation follows its newest line in the application's window while the note under the
// pickers grows (the cloud service stops answering for a pair, and the note says so on two lines).
test('the conversation follows new lines while the pickers\' note grows above it', async () => {
  const storage = { 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, languages: { native: 'en', micLanguage: 'en', desktopLanguage: 'de', conversationMode: true } }, version: 29 }) };
  const p = await mainPage({ translation_pairs: pairsAnswer({ 'de>en': 'service', 'en>de': 'service' }) }, { storage, width: 700, height: 840 });
  await p.waitForCall('translation_pairs');
  const noteHeight = () => p.page.$eval('[data-field="translation-pairs"]', (el) => el.getBoundingClientRect().height);
  // In view: inside the conversation's scrolled part and inside the window.
  const newestInView = () => p.page.evaluate(() => {
    const last = document.querySelector('.history-entry:last-child').getBoundingClientRect();
    const box = document.querySelector('.history-scroll').getBoundingClientRect();
    return last.bottom <= Math.min(box.bottom, window.innerHeight) + 1 && last.top >= box.top - 1;
  });
  let n = 0;
  const say = async (fields) => { n += 1; await p.fire('translation-result', message(`m${n}`, { isFinal: true, ...fields })); };
  for (let i = 0; i < 12; i += 1) await say({ processingMode: 'cloud' });
  await waitUntil(async () => (await count(p, '.history-entry')) === 12 && (await newestInView()), { message: 'the first lines followed' });
  const before = await noteHeight();
  for (let i = 0; i < 3; i += 1) {
    await say({ processingMode: 'local', fallbackReason: 'timeout' });
    await waitUntil(async () => (await count(p, '.history-entry')) === 13 + i && (await newestInView()), { message: `line ${13 + i} in view` });
  }
  assert.ok((await noteHeight()) > before, 'the note grew');
  assert.equal(await p.page.$eval('.history-new-lines', (el) => el.hidden), true);
  await p.screenshot('main-conversation-after-the-note-grew');
  await p.close();
});

// While the engine knows the cloud service not to answer, the page says so in one wording: the
// status line says it, no "Ready" stands beside the pill, and a line that waits for the service
// says that it is translated once it answers; all of it turns back when the engine says it answers.
test('a session whose cloud service does not answer says so until it answers again', async () => {
  const p = await mainPage({ ...OVERLAY_SHOWN, start_translation: null, stop_translation: null, session_state_get: sessionSnapshot('idle') },
    { width: 700, height: 840 });
  p.answer('start_translation', () => {
    setTimeout(async () => {
      await p.fire('session-state-changed', sessionSnapshot('preparing', 'start'));
      await p.fire('translation-started', null);
      await p.fire('session-state-changed', sessionSnapshot('running', 'ready'));
      await p.fire('pipeline-ready', null);
    }, 0);
    return null;
  });
  const status = () => p.page.evaluate(() => {
    const el = document.querySelector('.status-stack .start-note');
    const card = document.querySelector('.history-entry[data-id="w1"] .untranslated-note');
    const r = document.querySelector('.readiness');
    return { note: el && !el.hidden ? el.textContent : null, readiness: r.hidden ? null : r.textContent,
      card: card ? card.textContent : null };
  });
  await p.page.click('.start-btn');
  await waitUntil(async () => (await status()).readiness === 'Ready', { message: `running: ${JSON.stringify(await status())}` });
  await p.fire('mt-service-health', { answering: false });
  await p.fire('translation-result', message('w1', { isFinal: true, asrFinal: true, translatedText: '', translationError: 'waiting_for_service' }));
  const waiting = {
    note: 'The Kavrel cloud service is not answering',
    readiness: null,
    card: 'The Kavrel cloud service is not answering: translated once it answers',
  };
  await waitUntil(async () => JSON.stringify(await status()) === JSON.stringify(waiting), { message: `waiting: ${JSON.stringify(await status())}` });
  await p.screenshot('main-service-not-answering');
  // The service answers again and the line is filled in under its id.
  await p.fire('mt-service-health', { answering: true });
  await p.fire('translation-result', message('w1', { isFinal: true, asrFinal: true, processingMode: 'cloud' }));
  const back = { note: null, readiness: 'Ready', card: null };
  await waitUntil(async () => JSON.stringify(await status()) === JSON.stringify(back), { message: `back: ${JSON.stringify(await status())}` });
  assert.equal(await text(p, '.history-entry[data-id="w1"] .translated'), 'translated w1');
  await p.close();
});

// A start whose check found the cloud service not answering: the engine's row of how the session
// translates then stays under the status where the player looks, once the session runs, until the
// service translates a line again or the session stops.
test('the start\'s words of a cloud service not answering stay in the status line while they hold', async () => {
  // The application's session state at mount, as it answers it: idle.
  // In the application's window size, where the header has the least room.
  const p = await mainPage({ ...OVERLAY_SHOWN, start_translation: null, stop_translation: null, session_state_get: sessionSnapshot('idle') },
    { width: 700, height: 840 });
  p.answer('start_translation', () => {
    setTimeout(async () => {
      await p.fire('session-state-changed', sessionSnapshot('preparing', 'start'));
      await p.fire('translation-started', null);
      await p.fire('pipeline-init-status', { component: 'cloud', status: 'checking', message: 'Checking cloud connection...' });
      await p.fire('pipeline-init-status', { component: 'cloud', status: 'unavailable', message: 'Cloud unavailable, using local' });
      await p.fire('pipeline-init-status', { component: 'asr', status: 'loading', message: 'Loading models...' });
      await p.fire('pipeline-init-status', { component: 'mt', status: 'loading', message: 'Preparing...' });
      await p.fire('pipeline-init-status', { component: 'mt', status: 'ready', message: 'Cloud unavailable: translating on this computer' });
      await p.fire('pipeline-init-status', { component: 'asr', status: 'ready', message: 'Models loaded' });
      await p.fire('session-state-changed', sessionSnapshot('running', 'ready'));
      await p.fire('pipeline-ready', null);
    }, 0);
    return null;
  });
  const note = () => p.page.evaluate(() => {
    const el = document.querySelector('.status-stack .start-note');
    if (!el || el.hidden) return null;
    const r = el.getBoundingClientRect();
    const onScreen = r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
    return { text: el.textContent, onScreen };
  });
  // The launch's preload reports its own steps: no start, no words kept.
  await p.fire('pipeline-init-status', { component: 'mt', status: 'warning', message: 'Cloud unavailable: no translator on this computer' });
  assert.equal(await note(), null);
  await p.page.click('.start-btn');
  await waitUntil(async () => (await p.page.$eval('.status-pill', (el) => el.textContent)) === 'Translating', { message: 'running' });
  await waitUntil(async () => (await note())?.text === 'Cloud unavailable: translating on this computer', { message: `the note: ${JSON.stringify(await note())}` });
  assert.equal((await note()).onScreen, true);
  assert.equal(await text(p, '.readiness'), 'Ready');
  // Nothing pushed out of the window sideways (the Stop button stays whole).
  assert.deepEqual(await p.page.evaluate(() => {
    const main = document.querySelector('.main-content');
    const stop = document.querySelector('.start-btn').getBoundingClientRect();
    return { overflow: main.scrollWidth > main.clientWidth, stopInside: stop.right <= window.innerWidth };
  }), { overflow: false, stopInside: true });
  await p.screenshot('main-start-cloud-unavailable');
  // A line this computer translated keeps it; one the service translated ends it.
  await p.fire('translation-result', message('local1', { isFinal: true, processingMode: 'local', fallbackReason: 'timeout' }));
  await waitUntil(async () => (await count(p, '.history-entry')) === 1, { message: 'the first line' });
  assert.equal((await note())?.text, 'Cloud unavailable: translating on this computer');
  await p.fire('translation-result', message('cloud1', { isFinal: true, processingMode: 'cloud' }));
  await waitUntil(async () => (await note()) === null, { message: 'the note went with the service answering' });

  // The next start's words go with its stop.
  await p.page.click('.start-btn.is-running');
  await p.fire('session-state-changed', sessionSnapshot('idle', 'stopped'));
  await p.fire('translation-stopped', null);
  await waitUntil(async () => !(await p.page.$eval('.start-btn', (el) => el.classList.contains('is-running'))), { message: 'stopped' });
  await p.page.click('.start-btn');
  await waitUntil(async () => (await note())?.text === 'Cloud unavailable: translating on this computer', { message: 'the second start' });
  await p.page.click('.start-btn.is-running');
  await p.fire('session-state-changed', sessionSnapshot('idle', 'stopped'));
  await waitUntil(async () => (await note()) === null, { message: 'the note went with the stop' });
  await p.close();
});
