// The overlay window in headless Chromium: lines follow the result events,
// outside text stays text, the list is capped, old lines expire, the toolbar
// and the drag rules talk to the application as they should.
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

function overlayConfig({ mode = 'chatlog', appearance = {}, behavior = {} } = {}) {
  return {
    mode,
    position: 'bottom-center',
    appearance: {
      fontSize: 20, backgroundOpacity: 0.6, textColor: '#FFFFFF', textDisplayMode: 'both', showSpeaker: true,
      overlayWidthPct: 45, overlayHeightPreset: 'standard', ...appearance,
    },
    behavior: {
      maxMessages: 50, maxDisplayMessages: 8, messageDurationSecs: 20, fadeAnimation: false, clickThrough: false,
      positionLocked: false, autoShowOverlay: true, ...behavior,
    },
    gamebar: { prompt: true },
  };
}

const OVERLAY_ANSWERS = {
  overlay_config_set: null,
  overlay_lock_set: null,
  audio_mute_get: { micMuted: false, desktopMuted: false },
  session_state_get: null,
  auto_ocr_snapshot: null,
  updater_set_ui_language: null,
  hide_overlay: null,
  set_overlay_visible: null,
};

// options: the page's storage and group (harness newPage).
async function openOverlay(config = overlayConfig(), answers = {}, options = {}) {
  const p = await ui.newPage({
    ...options,
    path: '/overlay',
    answers: { overlay_config_get: config, ...OVERLAY_ANSWERS, ...answers },
  });
  await p.page.waitForSelector('.ov-frame');
  await p.waitForListener('translation-result');
  return p;
}

function result(id, fields = {}) {
  return {
    message: {
      id, utteranceId: fields.utteranceId ?? id, timestamp: fields.timestamp ?? Date.now(), originalText: 'hola',
      originalLanguage: 'es', translatedText: 'hello', targetLanguage: 'en', isFinal: true, asrFinal: true,
      source: 'desktop', speaker: '', confidence: 0.9, ...fields,
    },
  };
}

const lines = (p) =>
  p.page.$$eval('.ov-line', (els) =>
    els.map((el) => ({
      id: el.dataset.id,
      primary: el.querySelector('.ov-primary').textContent,
      secondary: el.querySelector('.ov-secondary').hidden ? null : el.querySelector('.ov-secondary').textContent,
      interim: el.classList.contains('is-interim'),
    })),
  );

// Each line by id: what it shows and whether it says it is not translated.
const linesWithState = (p) =>
  p.page.$$eval('.ov-line', (els) =>
    Object.fromEntries(els.map((el) => [el.dataset.id, {
      primary: el.querySelector('.ov-primary').textContent,
      secondary: el.querySelector('.ov-secondary').hidden ? null : el.querySelector('.ov-secondary').textContent,
      untranslated: el.classList.contains('is-untranslated'),
    }])),
  );

test('a line is updated in place, finalised, then retracted with its segments', async () => {
  const p = await openOverlay();
  await p.fire('translation-result', result('u1', { originalText: 'hol', translatedText: '', isFinal: false, asrFinal: false }));
  await p.fire('translation-result', result('u1-seg-1', { utteranceId: 'x', originalText: 'segment', translatedText: 'segment' }));
  await p.fire('translation-result', result('other', { originalText: 'adiós', translatedText: 'bye' }));
  let shown = await lines(p);
  assert.deepEqual(shown.map((l) => l.id), ['u1', 'u1-seg-1', 'other']);
  assert.equal(shown[0].primary, 'hol');
  assert.equal(shown[0].interim, true);

  // Tag the node: an update must reuse it, not rebuild it.
  await p.page.$eval('.ov-line[data-id="u1"]', (el) => { el.__kept = true; });
  await p.fire('translation-result', result('u1', { originalText: 'hola amigo', translatedText: 'hello friend' }));
  assert.equal(await p.page.$eval('.ov-line[data-id="u1"]', (el) => el.__kept === true), true);
  shown = await lines(p);
  assert.deepEqual(shown[0], { id: 'u1', primary: 'hello friend', secondary: 'hola amigo', interim: false });

  // An empty translation in a later update keeps the earlier one.
  await p.fire('translation-result', result('u1', { originalText: 'hola amigo!', translatedText: '' }));
  assert.equal((await lines(p))[0].primary, 'hello friend');

  await p.fire('retract-messages', { message_id: 'u1' });
  assert.deepEqual((await lines(p)).map((l) => l.id), ['other']);
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

test('a line no model here translates shows what was said and says it is not translated', async () => {
  const p = await openOverlay();
  const said = 'Wait for my signal before you jump down';
  await p.fire('translation-result', result('j', {
    originalText: said, originalLanguage: 'en', targetLanguage: 'ja', translatedText: '', processingMode: 'unsupported_pair',
  }));
  await p.fire('translation-result', result('d', { originalText: 'hello', originalLanguage: 'en', targetLanguage: 'de', translatedText: 'hallo' }));
  await waitUntil(async () => (await lines(p)).length === 2);
  const [untranslated, translated] = await lines(p);
  assert.deepEqual(untranslated, {
    id: 'j', primary: said, secondary: 'Kavrel cannot translate English into Japanese on this computer yet', interim: false,
  });
  assert.equal(await p.page.$eval('.ov-line[data-id="j"]', (el) => el.classList.contains('is-untranslated')), true);
  assert.deepEqual(translated, { id: 'd', primary: 'hallo', secondary: 'hello', interim: false });
  await p.screenshot('overlay-untranslated');
  assert.deepEqual(p.consoleErrors(), []);
  await p.close();
});

// The settings every window keeps in the shared local storage, with the lanes' languages.
const withLanguages = (languages) => ({ 'kavrel-config': JSON.stringify({ state: { onboardingCompleted: true, languages }, version: 29 }) });

test("a line in the language it goes into stands once, as the main window shows it, by the lanes' languages", async () => {
  const p = await openOverlay(overlayConfig(), {}, { storage: withLanguages({ native: 'ja', micLanguage: 'en', desktopLanguage: 'en' }) });
  const said = 'I will defend the base until you come back';
  const untranslated = { translatedText: '', processingMode: 'unsupported_pair' };
  const cases = [
    // The player's English into the others' English, asked for without a detection: once, no note.
    ['mine', { source: 'microphone', originalText: said, originalLanguage: '', targetLanguage: 'en', ...untranslated },
      { primary: said, secondary: null, untranslated: false }],
    // Detected in the language it goes into: the same.
    ['detected', { source: 'desktop', originalText: 'gg', originalLanguage: 'en', targetLanguage: 'en', ...untranslated },
      { primary: 'gg', secondary: null, untranslated: false }],
    // Into another language with no model for it: still said to be not translated.
    ['theirs', { source: 'desktop', originalText: 'push mid', originalLanguage: '', targetLanguage: 'ja', ...untranslated },
      { primary: 'push mid', secondary: 'Kavrel cannot translate English into Japanese on this computer yet', untranslated: true }],
    // Only the lane's setting names the target language and the engine did translate: the translation stands.
    ['translated', { source: 'microphone', originalText: 'on my way', originalLanguage: '', targetLanguage: 'en', translatedText: 'coming' },
      { primary: 'coming', secondary: 'on my way', untranslated: false }],
  ];
  for (const [id, fields] of cases) await p.fire('translation-result', result(id, fields));
  await waitUntil(async () => (await lines(p)).length === cases.length, { message: 'every line' });
  const shown = await linesWithState(p);
  for (const [id, , want] of cases) assert.deepEqual(shown[id], want, id);
  await p.screenshot('overlay-same-language');
  await p.close();
});

test("a change of the lanes' languages made in another window leaves the lines shown as they were; the next line follows it", async () => {
  const group = 'lanes';
  const storage = withLanguages({ native: 'ja', micLanguage: 'de', desktopLanguage: 'en' });
  const p = await openOverlay(overlayConfig(), {}, { storage, group });
  const said = 'I will defend the base until you come back';
  const mine = (id) => result(id, {
    source: 'microphone', originalText: said, originalLanguage: '', targetLanguage: 'en', translatedText: '', processingMode: 'unsupported_pair',
  });
  const untranslated = { primary: said, secondary: 'Kavrel cannot translate German into English on this computer yet', untranslated: true };
  await p.fire('translation-result', mine('before'));
  // Told German: a German line into English, which no model here does.
  await waitUntil(async () => (await linesWithState(p)).before?.untranslated === true, { message: 'the note' });
  assert.deepEqual((await linesWithState(p)).before, untranslated);
  // The player says they speak English, in the main window; this window hears of it by the storage event.
  await p.page.evaluate(() => {
    window.__languagesChanged = new Promise((resolve) => window.addEventListener('storage', resolve, { once: true }));
  });
  const other = await ui.newPage({ path: '/overlay', group, answers: { ...OVERLAY_ANSWERS } });
  await other.page.evaluate(() => {
    const stored = JSON.parse(localStorage.getItem('kavrel-config'));
    stored.state.languages = { ...stored.state.languages, micLanguage: 'en' };
    localStorage.setItem('kavrel-config', JSON.stringify(stored));
  });
  await p.page.evaluate(() => window.__languagesChanged);
  // An update of the line heard before keeps the language it was heard with; a new line is English into English.
  await p.fire('translation-result', mine('before'));
  await p.fire('translation-result', mine('after'));
  await waitUntil(async () => (await linesWithState(p)).after, { message: 'the line after the change' });
  const shown = await linesWithState(p);
  assert.deepEqual(shown.before, untranslated);
  assert.deepEqual(shown.after, { primary: said, secondary: null, untranslated: false });
  await other.close();
  await p.close();
});

test('finalize and clear-non-final act on the pending lines only', async () => {
  const p = await openOverlay();
  await p.fire('translation-result', result('a', { isFinal: false, asrFinal: false }));
  await p.fire('translation-result', result('b', { isFinal: false, asrFinal: true }));
  await p.fire('translation-result', result('c'));
  await p.fire('clear-non-final-messages', { reason: 'restart' });
  assert.deepEqual((await lines(p)).map((l) => l.id), ['b', 'c']);
  await p.fire('finalize-current-messages', null);
  assert.deepEqual((await lines(p)).map((l) => l.interim), [false, false]);
  await p.close();
});

test('the text display mode and the speaker decide what a line shows', async () => {
  const cases = [
    { mode: 'translation', primary: 'hello', secondary: null },
    { mode: 'transcription', primary: 'hola', secondary: null },
    { mode: 'both', primary: 'hello', secondary: 'hola' },
  ];
  for (const c of cases) {
    const p = await openOverlay(overlayConfig({ appearance: { textDisplayMode: c.mode, showSpeaker: false } }));
    await p.fire('translation-result', result('m', { speaker: 'Ana' }));
    const [line] = await lines(p);
    assert.equal(line.primary, c.primary, c.mode);
    assert.equal(line.secondary, c.secondary, c.mode);
    assert.equal(await p.page.$eval('.ov-speaker', (el) => el.hidden), true, 'speaker hidden when showSpeaker is off');
    await p.close();
  }
});

test('outside text stays text: no element, no script, no layout break', async () => {
  const long = 'W'.repeat(10000);
  const hostile = [
    '<img src=x onerror="window.__owned=1">',
    '<script>window.__owned=2</script>',
    '"><svg onload="window.__owned=3">',
    long,
    'مرحبا بالعالم',
    '🎮🔥👾 gg',
  ];
  const p = await openOverlay();
  for (const [i, text] of hostile.entries()) {
    await p.fire('translation-result', result(`h${i}`, { originalText: text, translatedText: text, speaker: text.slice(0, 40) }));
  }
  await p.fire('system-notification', {
    id: 'n', timestamp: Date.now(), notificationType: 'warning', message: '<b onmouseover=alert(1)>x</b>', detail: '<i>y</i>',
    autoDismiss: false,
  });
  await waitUntil(() => p.page.$eval('body', (b) => b.textContent.includes('<b onmouseover')), { message: 'the notification' });
  const shown = await lines(p);
  assert.deepEqual(shown.map((l) => l.primary), hostile);
  const found = await p.page.evaluate(() => ({
    owned: window.__owned ?? null,
    elements: document.querySelectorAll('.ov-frame img, .ov-frame script, .ov-frame svg[onload], .ov-frame b, .ov-frame i').length,
    overflow: document.documentElement.scrollWidth <= window.innerWidth,
  }));
  assert.deepEqual(found, { owned: null, elements: 0, overflow: true });
  await p.close();
});

test('the list keeps maxMessages entries and shows at most maxDisplayMessages', async () => {
  const cases = [
    { behavior: { maxMessages: 3, maxDisplayMessages: 8 }, mode: 'chatlog', shown: ['m4', 'm5', 'm6'] },
    { behavior: { maxMessages: 50, maxDisplayMessages: 2 }, mode: 'chatlog', shown: ['m5', 'm6'] },
    { behavior: { maxMessages: 50, maxDisplayMessages: 8 }, mode: 'subtitle', shown: ['m5', 'm6'] },
  ];
  for (const c of cases) {
    const p = await openOverlay(overlayConfig({ mode: c.mode, behavior: c.behavior }));
    for (let i = 1; i <= 6; i++) await p.fire('translation-result', result(`m${i}`));
    assert.deepEqual((await lines(p)).map((l) => l.id), c.shown, JSON.stringify(c));
    if (c.behavior.maxMessages === 3) {
      // Dropped entries are gone, not hidden: a retraction of a shown one leaves two.
      await p.fire('retract-messages', { message_id: 'm6' });
      assert.deepEqual((await lines(p)).map((l) => l.id), ['m4', 'm5']);
    }
    await p.close();
  }
});

test('expired lines go at the next sweep, fresh ones stay', async () => {
  // A final line older than the lines' duration goes, as does a pending one past the pending
  // lines' limit (30 s); a pending one older than the duration but well inside that limit stays
  // (15 s of margin: a sweep held up on a busy machine must not reach it).
  const p = await openOverlay(overlayConfig({ behavior: { messageDurationSecs: 10 } }));
  const now = Date.now();
  await p.fire('translation-result', result('old', { timestamp: now - 15000 }));
  await p.fire('translation-result', result('stuck', { timestamp: now - 31000, isFinal: false, asrFinal: false }));
  await p.fire('translation-result', result('open', { timestamp: now - 15000, isFinal: false, asrFinal: false }));
  await p.fire('translation-result', result('new', { timestamp: now }));
  await waitUntil(async () => (await lines(p)).length === 2, { message: 'the sweep' });
  assert.deepEqual((await lines(p)).map((l) => l.id), ['open', 'new']);
  await p.close();
});

test('a left press outside the buttons drags the window unless the overlay is locked', async () => {
  const cases = [
    { name: 'unlocked', behavior: {}, drags: true },
    { name: 'position locked', behavior: { positionLocked: true }, drags: false },
    { name: 'click-through', behavior: { clickThrough: true }, drags: false },
  ];
  for (const c of cases) {
    const p = await openOverlay(overlayConfig({ behavior: c.behavior }));
    await p.fire('translation-result', result('d'));
    const box = await (await p.page.$('.ov-stage')).boundingBox();
    await p.page.mouse.move(box.x + box.width / 2, box.y + box.height - 20);
    await p.page.mouse.down();
    await p.page.mouse.up();
    // A press on a toolbar button never drags.
    await p.page.click('.ov-tool-close', { delay: 1 }).catch(() => {});
    await new Promise((r) => setTimeout(r, 150));
    const drags = p.calls('plugin:window|start_dragging');
    assert.equal(drags.length, c.drags ? 1 : 0, c.name);
    if (c.drags) assert.deepEqual(drags[0].args, { label: 'overlay' });
    await p.close();
  }
});

test('the lock button sends overlay_lock_set at once and the toolbar follows the new state', async () => {
  const p = await openOverlay();
  await p.page.mouse.move(320, 180);
  await p.page.waitForSelector('.ov-frame.is-hover');
  await p.page.click('.ov-tool[aria-pressed]');
  const call = await p.waitForCall('overlay_lock_set');
  assert.deepEqual(call.args, { locked: true });
  await waitUntil(() => p.page.$eval('.ov-frame', (el) => el.classList.contains('is-locked')), { message: 'locked look' });
  await p.close();
});

test('the close button saves the bounds, hides the overlay and tells the other windows', async () => {
  const p = await openOverlay();
  await p.page.mouse.move(320, 180);
  await p.page.waitForSelector('.ov-frame.is-hover');
  await p.page.click('.ov-tool-close');
  await p.waitForCall('set_overlay_visible');
  await waitUntil(() => p.calls('plugin:event|emit').some((c) => c.args.event === 'overlay-closed-by-toolbar'), {
    message: 'the closed event',
  });
  assert.deepEqual(p.calls('hide_overlay').map((c) => c.args), [{ reason: 'toolbar-close' }]);
  assert.deepEqual(p.calls('set_overlay_visible').map((c) => c.args), [{ visible: false }]);
  const saved = await p.waitForCall('overlay_config_set');
  assert.deepEqual(saved.args.config.lastCustomPosition, { x: 100, y: 80, width: 640, height: 360 });
  assert.equal('studio' in saved.args.config, false);
  // Order: hide before the visibility flag, the event last.
  const order = p.calls().map((c) => c.args?.event || c.cmd).filter((n) => ['hide_overlay', 'set_overlay_visible', 'overlay-closed-by-toolbar'].includes(n));
  assert.deepEqual(order, ['hide_overlay', 'set_overlay_visible', 'overlay-closed-by-toolbar']);
  await p.close();
});

test('a close request for the overlay is confirmed and closes it as the toolbar does; one for another window is not', async () => {
  const p = await openOverlay(overlayConfig(), { window_close_handled: null });
  await p.waitForListener('window-close-requested');
  await p.fire('window-close-requested', { label: 'main', id: 6 });
  await p.fire('window-close-requested', { label: 'overlay', id: 7 });
  await p.waitForCall('set_overlay_visible');
  assert.deepEqual(p.calls('window_close_handled').map((c) => c.args), [{ id: 7 }]);
  assert.deepEqual(p.calls('hide_overlay').map((c) => c.args), [{ reason: 'toolbar-close' }]);
  await p.close();
});

test('a failing close shows the error and does not claim the overlay closed', async () => {
  const p = await openOverlay(overlayConfig(), { hide_overlay: undefined });
  p.fail('hide_overlay', 'hide_overlay: the overlay service is not available in this build');
  await p.page.mouse.move(320, 180);
  await p.page.waitForSelector('.ov-frame.is-hover');
  await p.page.click('.ov-tool-close');
  await waitUntil(() => p.page.$eval('body', (b) => b.textContent.includes('the overlay service is not available')), {
    message: 'the error notice',
  });
  assert.equal(p.calls('set_overlay_visible').length, 0);
  assert.equal(p.calls('plugin:event|emit').some((c) => c.args.event === 'overlay-closed-by-toolbar'), false);
  await p.close();
});

test('moving the visible window saves its bounds once it settles', async () => {
  const p = await openOverlay();
  await new Promise((r) => setTimeout(r, 400)); // the first reading is the baseline
  await p.page.evaluate(() => window.__KAVREL_IPC__.invoke('plugin:window|set_position', { label: 'overlay', x: 300, y: 220 }));
  const call = await waitUntil(
    () => p.calls('overlay_config_set').find((c) => c.args.config.lastCustomPosition?.x === 300),
    { message: 'the saved position' },
  );
  assert.deepEqual(call.args.config.lastCustomPosition, { x: 300, y: 220, width: 640, height: 360 });
  await p.close();
});

test('the appearance editor preview replaces the lines until it is switched off', async () => {
  const p = await openOverlay();
  await p.fire('translation-result', result('real'));
  await p.fire('studio-overlay-preview', {
    on: true,
    lines: [
      { speaker: 'Teammate', source: 'desktop', primary: 'Push mid now', secondary: 'Pusht jetzt mitte' },
      { speaker: 'You', source: 'microphone', primary: 'On my way', secondary: 'Bin unterwegs' },
    ],
  });
  assert.deepEqual((await lines(p)).map((l) => l.primary), ['Push mid now', 'On my way']);
  await p.fire('studio-overlay-preview', { on: false, lines: [] });
  assert.deepEqual((await lines(p)).map((l) => l.id), ['real']);
  await p.close();
});

test('screen-translation batches of an app-output session become lines and leave with it', async () => {
  const p = await openOverlay();
  await p.waitForListener('auto-ocr-update');
  const snap = (version, running, batches) => ({
    version, sessionId: 's1', running, phase: 'running', config: { output: 'app' }, resultVersion: 1, batches,
    translationAttempts: 0,
  });
  const batch = (id, ocrText, translatedText, translationStatus = 'ok') => ({
    id, timestamp: Date.now(), result: { ocrText, translatedText, translationStatus, detectedLanguage: 'ko', targetLanguage: 'en' },
  });
  await p.fire('auto-ocr-update', snap(1, true, [batch(1, '안녕', 'Hi'), batch(2, '가자', '', 'quota_exceeded')]));
  await waitUntil(async () => (await lines(p)).length === 2, { message: 'the screen lines' });
  assert.deepEqual((await lines(p)).map((l) => l.id), ['auto-ocr:s1:1', 'auto-ocr:s1:2']);
  assert.equal(await p.page.$eval('.ov-line[data-id="auto-ocr:s1:2"] .ov-note', (el) => el.textContent), 'Quota reached');
  await p.fire('auto-ocr-update', snap(2, true, [batch(1, '안녕', 'Hi', 'withdrawn'), batch(2, '가자', 'Let\'s go')]));
  await waitUntil(async () => (await lines(p)).length === 1, { message: 'the withdrawal' });
  await p.fire('auto-ocr-update', snap(3, false, []));
  await waitUntil(async () => (await lines(p)).length === 0, { message: 'the session end' });
  await p.close();
});

test("the engine's notices are shown in words in the overlay", async () => {
  const p = await openOverlay();
  const cases = [
    [{ id: 'ocr-slow-read', notificationType: 'info', message: 'ocr_slow_read', detail: 'ocr_slow_read_overlay_detail', dismissAfterMs: 12000 },
      'Reading the screen is slow', 'Select a smaller area around the chat so that it is read faster.'],
    [{ id: 'lang-mismatch-suspected', notificationType: 'warning', message: 'language_mismatch_suspected', detail: 'language_mismatch_overlay_detail', dismissAfterMs: 12000 },
      'Their language may be set wrong', /^The chat or speech seems to be in another language/],
    // A key no text is known for is shown as it came.
    [{ id: 'later', notificationType: 'info', message: 'some_future_notice', detail: null }, 'some_future_notice', null],
  ];
  for (const [n, message, detail] of cases) {
    await p.fire('system-notification', { timestamp: Date.now(), autoDismiss: true, ...n });
    await p.page.waitForSelector(`.toast[data-id="${n.id}"]`);
    const shown = await p.page.$eval('.toast', (el) => ({
      message: el.querySelector('.toast-message').textContent,
      detail: el.querySelector('.toast-detail')?.textContent ?? null,
    }));
    assert.equal(shown.message, message, n.id);
    if (detail instanceof RegExp) assert.match(shown.detail, detail, n.id);
    else assert.equal(shown.detail, detail, n.id);
    if (n.id === 'ocr-slow-read') {
      await p.waitFor(() => document.querySelector('.toast').getAnimations().every((a) => a.playState === 'finished'));
      await p.screenshot('overlay-notice-slow-read');
    }
    await p.page.click('.toast-dismiss');
    await p.waitFor((id) => !document.querySelector(`.toast[data-id="${id}"]`), {}, n.id);
  }
  await p.close();
});

test('screenshots: chat log and subtitles with a notification over a game-like backdrop', async () => {
  const backdrop =
    'html.overlay-window, body.overlay-window { background: linear-gradient(180deg, #6f8fb0 0%, #b9c9d3 38%, #58704a 39%, #2f3f26 70%, #1a2415 100%) !important; }';
  for (const mode of ['chatlog', 'subtitle']) {
    const p = await openOverlay(overlayConfig({ mode, behavior: { fadeAnimation: false } }));
    await p.page.addStyleTag({ content: backdrop });
    const now = Date.now();
    await p.fire('translation-result', result('s1', { speaker: 'Kestrel', originalText: '¿Alguien tiene munición?', translatedText: 'Anyone got ammo?', timestamp: now }));
    await p.fire('translation-result', result('s2', { speaker: 'Mira', originalText: 'Враг слева, у ящиков', translatedText: 'Enemy on the left, by the crates', timestamp: now }));
    await p.fire('translation-result', result('s3', { speaker: 'You', source: 'microphone', originalText: 'On my way, cover me', translatedText: 'En camino, cúbreme', timestamp: now }));
    await p.fire('translation-result', result('s4', { speaker: 'Kestrel', originalText: 'vamos por el punto B', translatedText: '', isFinal: false, asrFinal: false, timestamp: now }));
    await p.fire('system-notification', {
      id: 'locked', timestamp: now, notificationType: 'info', message: 'Overlay locked', detail: 'Press Alt+L to unlock',
      autoDismiss: false,
    });
    await p.page.mouse.move(320, 200);
    await p.page.waitForSelector('.ov-frame.is-hover');
    await new Promise((r) => setTimeout(r, 300));
    await p.screenshot(`overlay-${mode}`);
    await p.close();
  }
});

test('in game mode the overlay names the game being played, and leaves game mode when it stops', async () => {
  const p = await openOverlay();
  await p.waitForListener('gaming-overlay-active');
  const tag = () => p.page.$eval('[data-field="overlay-game"]', (el) => ({ text: el.textContent, shown: getComputedStyle(el).display !== 'none' }));
  assert.deepEqual(await tag(), { text: '', shown: false });
  await p.fire('game-detection-event', { type: 'game_started', game_id: 'tekken8', display_name: 'TEKKEN 8', process_name: 'tekken8.exe', pid: 42 });
  await p.fire('gaming-overlay-active', true);
  await p.fire('translation-result', result('m1'));
  await waitUntil(async () => (await tag()).shown, { message: 'the game tag shows' });
  assert.equal((await tag()).text, 'TEKKEN 8');
  await p.screenshot('overlay-gaming');
  await p.fire('game-detection-event', { type: 'game_stopped', game_id: 'tekken8', display_name: 'TEKKEN 8', duration_secs: 5 });
  await p.fire('gaming-overlay-active', false);
  await waitUntil(async () => !(await tag()).shown, { message: 'the game tag goes' });
  await p.close();
});
