// The models and storage panel and the first start that downloads its model,
// in headless Chromium: the catalogue joined with the install states, a
// download followed through the engine's events to Installed, cancel, verify,
// clean-up, the errors shown where the player acted, the note of which model
// hears which language read from the engine's table of model families, and the
// translation page's progress while a start waits for its model.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startUi, failWith, waitUntil } from './harness.mjs';
import { SETTINGS_ANSWERS, RESOURCE_ANSWERS, RESOURCE_INFOS } from './answers.mjs';
import { languageName } from '../../../ui/assets/core/languages.js';
import { formatBytes } from '../../../ui/assets/core/resources.js';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

const PLAYER = { userId: 'usr_1', email: 'player@example.com', isVerified: true };
const BASE = { ...SETTINGS_ANSWERS, cloud_auth_status: PLAYER, ...RESOURCE_ANSWERS };

async function modelsPanel(answers = {}, size = {}) {
  const p = await ui.newPage({ path: '/', ...size, answers: { ...BASE, ...answers } });
  await p.waitForListener('tray-open-settings');
  await p.fire('tray-open-settings', null);
  await p.page.waitForSelector('.kv-settings');
  await p.page.click('.kv-nav-item[data-panel="models"]');
  await p.page.waitForSelector('.kv-settings-content[data-panel="models"]');
  await p.waitFor(() => document.querySelectorAll('.kv-settings-content .kv-loading').length === 0);
  return p;
}

const row = (id) => `[data-resource="${id}"]`;
const rowText = (p, id) => p.page.$eval(row(id), (el) => el.textContent);
const rowState = (p, id) => p.page.$eval(row(id), (el) => el.dataset.state);
const actions = (p, id) => p.page.$$eval(`${row(id)} [data-action]`, (els) => els.map((b) => b.dataset.action));
const noticeText = (p) => p.page.evaluate(() => [...document.querySelectorAll('.toast, .notice, [role=alert], [role=status]')].map((n) => n.textContent).join(' | '));

test('the panel lists the catalogue with sizes and states, and follows a download to Installed', async () => {
  const ids = [];
  const p = await modelsPanel({
    rm_queue_download: (args) => { ids.push(args.resourceId); return true; },
  });
  // Every listed resource, named, with its size; the downloading one with its figures.
  const shown = await p.page.$$eval('[data-resource]', (els) => els.map((el) => el.dataset.resource));
  assert.deepEqual(shown.sort(), RESOURCE_INFOS.map((i) => i.id).sort());
  assert.match(await rowText(p, 'asr/zipformer_en'), /English speech recognition.*Speech Recognition · 68\.4 MB · version 3.*Installed/);
  assert.match(await rowText(p, 'asr/zipformer_ja'), /42% · 40\.6 MB of 96\.6 MB · 1\.2 MB\/s/);
  assert.equal(await rowState(p, 'ocr/chat_det'), 'unknown');
  assert.match(await rowText(p, 'ocr/chat_det'), /Not downloaded/);
  assert.match(await rowText(p, 'hotword/valorant'), /Checksum mismatch for hotword\/valorant/);
  assert.deepEqual(await actions(p, 'asr/zipformer_en'), ['verify']);
  assert.deepEqual(await actions(p, 'asr/zipformer_ja'), ['cancel']);
  assert.deepEqual(await actions(p, 'hotword/valorant'), ['retry']);
  // The disk space: the total, what unfinished downloads hold, the measured categories with bytes.
  const usage = await p.page.$eval('.kv-usage-slot', (el) => el.textContent);
  assert.match(usage, /109 MB/);
  assert.match(usage, /3 resources · 40\.6 MB in unfinished downloads/);
  assert.match(usage, /Speech recognition68\.4 MB/);
  assert.doesNotMatch(usage, /Game vocabulary|Runtimes/);

  // Download: queued at once, then the engine's events carry it on.
  await p.page.click(`${row('ocr/chat_det')} [data-action="download"]`);
  await p.waitForCall('rm_queue_download');
  assert.deepEqual(ids, ['ocr/chat_det']);
  await p.waitFor(() => document.querySelector('[data-resource="ocr/chat_det"]').dataset.state === 'pending');
  await p.fire('resource:state-changed', { resource_id: 'ocr/chat_det', old_state: { state: 'pending' },
    new_state: { state: 'downloading', progress: 0, speed_bps: 0, downloaded_bytes: 0, total_bytes: 4823449 } });
  await p.fire('resource:download-progress', { resource_id: 'ocr/chat_det', progress: 0.61, speed_bps: 524288, eta_seconds: 4 });
  await p.waitFor(() => /61%/.test(document.querySelector('[data-resource="ocr/chat_det"]').textContent));
  assert.match(await rowText(p, 'ocr/chat_det'), /61% · 2\.9 MB of 4\.8 MB · 524 KB\/s · about 4 seconds left/);
  assert.equal(await p.page.$eval(`${row('ocr/chat_det')} [role=progressbar]`, (el) => el.getAttribute('aria-valuenow')), '61');
  assert.deepEqual(await actions(p, 'ocr/chat_det'), ['cancel']);
  await p.screenshot('settings-models-downloading');

  const usageReads = p.calls('rm_get_storage_usage').length;
  await p.fire('resource:verification-progress', { resource_id: 'ocr/chat_det', progress: 0.5 });
  await p.waitFor(() => document.querySelector('[data-resource="ocr/chat_det"]').dataset.state === 'verifying');
  await p.fire('resource:state-changed', { resource_id: 'ocr/chat_det', old_state: { state: 'verifying', progress: 1 },
    new_state: { state: 'ready', verified_at: '2026-12-19T18:30:00Z' } });
  await p.waitFor(() => document.querySelector('[data-resource="ocr/chat_det"]').dataset.state === 'ready');
  assert.match(await rowText(p, 'ocr/chat_det'), /Installed/);
  assert.equal(await p.page.$(`${row('ocr/chat_det')} [role=progressbar]`), null);
  // The disk space is read again once the download has ended.
  await p.waitForCall('rm_get_storage_usage', { count: usageReads + 1 });
  await p.screenshot('settings-models-installed');
  assert.deepEqual(p.consoleErrors().filter((e) => /Content Security Policy|uncaught/i.test(e)), []);
  await p.close();
});

// Every row's box, and the box of each button of the rows other than `except`, rounded to a tenth of a pixel.
const boxes = (p, except) => p.page.evaluate((except) => {
  const box = (el) => { const r = el.getBoundingClientRect(); return [r.top, r.left, r.width, r.height].map((v) => Math.round(v * 10) / 10).join(); };
  return Object.fromEntries([...document.querySelectorAll('[data-resource]')].flatMap((row) => [[row.dataset.resource, box(row)],
    ...(row.dataset.resource === except ? [] : [...row.querySelectorAll('[data-action]')].map((b) => [`${row.dataset.resource} ${b.dataset.action}`, box(b)]))]));
}, except);

// The catalogue as make run's lists it (the Whisper models, whose rows say what memory they take)
// beside the page tests' own: rows whose words wrap at the application's window size.
function wideCatalogue(families) {
  const whisper = families.find((f) => f.id === 'whisper').models.map((m) => ({
    id: m.resource, display_name: m.display, category: 'Speech Recognition', size: `${m.size_mb} MB`, version: '1',
    state: { state: 'unknown' }, required: false, update_available: false }));
  const all = [...RESOURCE_INFOS, ...whisper];
  return { rm_get_all_resources: all,
    rm_get_all_states: Object.fromEntries(all.filter((i) => i.state.state !== 'unknown').map((i) => [i.id, i.state])) };
}

test('no row moves by a pixel at any step of a download, as the engine tells them, at two window sizes; Verifying says what it does', async () => {
  const { families } = JSON.parse(fs.readFileSync(new URL('../../../engine/models/model_families.json', import.meta.url), 'utf8'));
  // As the application opens its window and as the page tests see it.
  for (const size of [{ width: 700, height: 840 }, {}]) {
    const name = size.width ?? 'default';
    // The disk space read again once a download ends: a kind of model appears there with it.
    let usage = RESOURCE_ANSWERS.rm_get_storage_usage;
    const p = await modelsPanel({ ...wideCatalogue(families), rm_get_storage_usage: () => usage }, size);
    await p.page.evaluate(() => document.fonts.ready);
    // One download that ends installed, one that fails on the way; every step as the engine sends it.
    for (const [id, end] of [['asr/whisper-base', 'installed'], ['asr/whisper-small', 'failed']]) {
      await p.page.$eval(row(id), (el) => el.scrollIntoView({ block: 'center' }));
      const first = await boxes(p, id);
      const check = async (when) => {
        assert.deepEqual(await boxes(p, id), first, `${name}, ${id}: ${when}`);
      };
      await p.page.click(`${row(id)} [data-action="download"]`);
      await p.waitFor((id) => document.querySelector(`[data-resource="${id}"]`).dataset.state === 'pending', {}, id);
      await check('queued');
      await p.fire('resource:state-changed', { resource_id: id, old_state: { state: 'pending' },
        new_state: { state: 'downloading', progress: 0, speed_bps: 0, downloaded_bytes: 0, total_bytes: 290000000 } });
      await p.waitFor((id) => document.querySelector(`[data-resource="${id}"]`).dataset.state === 'downloading', {}, id);
      await check('downloading');
      await p.fire('resource:download-progress', { resource_id: id, progress: 0.61, speed_bps: 5242880, eta_seconds: 250 });
      await p.waitFor((id) => /61%/.test(document.querySelector(`[data-resource="${id}"]`).textContent), {}, id);
      await check('under way');
      if (end === 'installed') {
        await p.fire('resource:state-changed', { resource_id: id, old_state: { state: 'downloading', progress: 1 },
          new_state: { state: 'verifying', progress: 0 } });
        await p.waitFor((id) => document.querySelector(`[data-resource="${id}"]`).dataset.state === 'verifying', {}, id);
        await check('verifying');
        // What it does, in its own words and with a bar that moves; never a figure of nothing done.
        const verifying = await p.page.$eval(row(id), (el) => ({ text: el.textContent,
          moving: [...el.querySelectorAll('.kv-progress-fill')].some((f) => f.getAnimations().some((a) => a.playState === 'running')),
          value: el.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow') }));
        assert.doesNotMatch(verifying.text, /\b0\s?%/, verifying.text);
        assert.match(verifying.text, /Checking the downloaded files/);
        assert.equal(verifying.moving, true, 'the bar moves');
        assert.equal(verifying.value, null);
        await p.screenshot(`settings-models-verifying-${name}`);
        await p.fire('resource:verification-progress', { resource_id: id, progress: 0.5 });
        await p.waitFor((id) => document.querySelector(`[data-resource="${id}"] [role=progressbar]`)?.getAttribute('aria-valuenow') === '50', {}, id);
        await check('verifying, half-way');
        usage = { ...usage, by_category: { ...usage.by_category, runtime: 290000000 } };
        await p.fire('resource:state-changed', { resource_id: id, old_state: { state: 'verifying', progress: 0.5 },
          new_state: { state: 'ready', verified_at: '2026-12-19T18:30:00Z' } });
        await p.waitFor((id) => document.querySelector(`[data-resource="${id}"]`).dataset.state === 'ready', {}, id);
        assert.equal(await p.page.$(`${row(id)} [role=progressbar]`), null);
        await check('installed');
        await p.waitFor(() => /Runtimes/.test(document.querySelector('.kv-usage-slot').textContent));
        await check('installed, the disk space read again');
      } else {
        await p.fire('resource:state-changed', { resource_id: id, old_state: { state: 'downloading', progress: 0.61 },
          new_state: { state: 'error', message: `Download failed for ${id}: HTTP 503`, recoverable: true } });
        await p.waitFor((id) => document.querySelector(`[data-resource="${id}"]`).dataset.state === 'error', {}, id);
        // The cause is on the row, the whole of it on the pointer's hover where the line is too short for it.
        const failed = await p.page.$eval(`${row(id)} .kv-resource-error`, (el) => [el.textContent, el.title]);
        assert.match(failed[0], /The download failed\. Check your internet connection and try again\. Details: Download failed for asr\/whisper-small: HTTP 503/);
        assert.equal(failed[1], failed[0]);
        assert.deepEqual(await actions(p, id), ['retry']);
        await check('failed');
        await p.screenshot(`settings-models-failed-${name}`);
      }
    }
    await p.close();
  }
});

test('cancel, verify, check for updates and clean-up each call their command and say what happened', async () => {
  let states = { ...RESOURCE_ANSWERS.rm_get_all_states, 'mt/old': { state: 'ready', verified_at: '2026-01-01T00:00:00Z' } };
  const p = await modelsPanel({
    rm_get_all_states: () => states,
    rm_cleanup_unused: () => { const { 'mt/old': gone, ...rest } = states; states = rest; return ['mt/old']; },
    rm_sync_manifest: { has_changes: true, added_count: 2, updated_count: 1, removed_count: 0 },
  });
  // A state the catalogue no longer lists is shown by its id until it is cleaned up.
  assert.match(await rowText(p, 'mt/old'), /mt\/old/);

  await p.page.click(`${row('asr/zipformer_ja')} [data-action="cancel"]`);
  assert.deepEqual((await p.waitForCall('rm_cancel_download')).args, { resourceId: 'asr/zipformer_ja' });
  await p.fire('resource:state-changed', { resource_id: 'asr/zipformer_ja', old_state: { state: 'downloading', progress: 0.5, speed_bps: 1, downloaded_bytes: 1, total_bytes: 2 },
    new_state: { state: 'error', message: 'Download cancelled: asr/zipformer_ja', recoverable: true } });
  // The engine ends a cancelled download in an error state: shown as cancelled, offered again, no error line.
  await p.waitFor(() => document.querySelector('[data-resource="asr/zipformer_ja"] [data-action="download"]') !== null);
  assert.equal(await rowState(p, 'asr/zipformer_ja'), 'cancelled');
  assert.match(await rowText(p, 'asr/zipformer_ja'), /Cancelled/);
  assert.equal(await p.page.$('[data-resource="asr/zipformer_ja"] .kv-resource-error'), null);

  await p.page.click(`${row('asr/zipformer_en')} [data-action="verify"]`);
  assert.deepEqual((await p.waitForCall('rm_verify_resource')).args, { resourceId: 'asr/zipformer_en' });
  await waitUntil(async () => /English speech recognition is intact/.test(await noticeText(p)), { message: 'the verified notice' });

  const listReads = p.calls('rm_get_all_resources').length;
  await p.page.click('[data-action="sync"]');
  await p.waitForCall('rm_sync_manifest');
  await waitUntil(async () => /Catalogue updated: 2 new, 1 updated, 0 removed/.test(await noticeText(p)), { message: 'the sync notice' });
  await p.waitForCall('rm_get_all_resources', { count: listReads + 1 });

  await p.page.click('[data-action="cleanup"]');
  await p.waitForCall('rm_cleanup_unused');
  await waitUntil(async () => /Removed 1 entry that is no longer listed/.test(await noticeText(p)), { message: 'the clean-up notice' });
  await p.waitFor(() => document.querySelector('[data-resource="mt/old"]') === null);
  assert.notEqual(await p.page.$(row('asr/zipformer_en')), null);
  await p.close();
});

test('refusals and failures are shown where the player acted, with the application\'s text', async () => {
  const MT = 'MT model downloads are not available in this build. Please use cloud translation.';
  const p = await modelsPanel({
    rm_queue_download: failWith(MT),
    rm_verify_resource: failWith('Checksum mismatch for asr/zipformer_en'),
    rm_get_state: { state: 'error', message: 'Checksum mismatch for asr/zipformer_en', recoverable: false },
  });
  await p.page.click(`${row('hotword/valorant')} [data-action="retry"]`);
  await p.waitForCall('rm_queue_download');
  await waitUntil(async () => (await noticeText(p)).includes(MT), { message: 'the refusal notice' });
  // The refused download stays as it was.
  assert.equal(await rowState(p, 'hotword/valorant'), 'error');

  // A failed check: the notice, and the row re-read from the engine shows the failure.
  await p.page.click(`${row('asr/zipformer_en')} [data-action="verify"]`);
  assert.deepEqual((await p.waitForCall('rm_get_state')).args, { resourceId: 'asr/zipformer_en' });
  await p.waitFor(() => document.querySelector('[data-resource="asr/zipformer_en"]').dataset.state === 'error');
  // The row says what is wrong and what to do; the engine's text stays on its details line.
  assert.match(await rowText(p, 'asr/zipformer_en'), /A model file is damaged\. Download it again under Settings → Models and storage\. Details: Checksum mismatch for asr\/zipformer_en/);
  assert.deepEqual(await actions(p, 'asr/zipformer_en'), ['retry']);

  // A download that fails on the way: its message on the row.
  await p.fire('resource:error', { resource_id: 'ocr/chat_det', message: 'Download failed for ocr/chat_det: HTTP 503', recoverable: true });
  await p.waitFor(() => /HTTP 503/.test(document.querySelector('[data-resource="ocr/chat_det"]').textContent));
  assert.match(await rowText(p, 'ocr/chat_det'), /The download failed\. Check your internet connection and try again\. Details: Download failed for ocr\/chat_det: HTTP 503/);
  await p.screenshot('settings-models-errors');
  await p.close();
});

test('a check the engine answers with false is not reported as intact; the row is read again', async () => {
  const p = await modelsPanel({
    rm_verify_resource: false,
    rm_get_state: { state: 'error', message: 'Checksum mismatch for asr/zipformer_en', recoverable: false },
  });
  await p.page.click(`${row('asr/zipformer_en')} [data-action="verify"]`);
  assert.deepEqual((await p.waitForCall('rm_get_state')).args, { resourceId: 'asr/zipformer_en' });
  await p.waitFor(() => document.querySelector('[data-resource="asr/zipformer_en"]').dataset.state === 'error');
  assert.doesNotMatch(await noticeText(p), /is intact/);
  await p.close();
});

test('a first opening with no catalogue fetches it once and lists what it brought; a manager that cannot start says why', async () => {
  let synced = false;
  const p = await modelsPanel({
    rm_get_all_resources: () => (synced ? RESOURCE_INFOS.slice(0, 2).map((i) => ({ ...i, state: { state: 'unknown' } })) : []),
    rm_get_all_states: () => ({}),
    rm_sync_manifest: () => { synced = true; return { has_changes: true, added_count: 2, updated_count: 0, removed_count: 0 }; },
  });
  await p.page.waitForSelector(row('asr/zipformer_ja'));
  assert.equal(p.calls('rm_sync_manifest').length, 1);
  assert.match(await rowText(p, 'asr/zipformer_ja'), /Not downloaded/);
  await p.close();

  const refused = await modelsPanel({ rm_initialize: failWith('Failed to get app data dir: no home folder') });
  const text = await refused.page.$eval('.kv-settings-content', (el) => el.textContent);
  assert.match(text, /Failed to get app data dir: no home folder/);
  assert.equal(await refused.page.$('[data-resource]'), null);
  assert.equal(refused.calls('rm_get_all_states').length, 0);
  await refused.close();
});

test('the note says which model hears which language as the table of model families has it, naming only what the catalogue lists', async () => {
  const { families } = JSON.parse(fs.readFileSync(new URL('../../../engine/models/model_families.json', import.meta.url), 'utf8'));
  const whisper = families.find((f) => f.id === 'whisper');
  const own = families.filter((f) => f.task === 'recognition' && f.downloads?.length);
  assert.ok(own.length >= 2, 'the table has families of one-language models');
  // A catalogue of the given resource ids, none installed.
  const catalogue = (ids) => ({
    rm_get_all_resources: ids.map((id) => ({ id, display_name: id, category: 'Speech Recognition', size: '1 MB', version: '1',
      state: { state: 'unknown' }, required: false, update_available: false })),
    rm_get_all_states: {},
  });
  const noteOf = async (ids) => {
    const p = await modelsPanel(catalogue(ids));
    await p.page.waitForSelector(row(ids[0]));
    return { p, note: await p.page.$eval('.kv-models-languages', (el) => el.textContent) };
  };
  const sizes = whisper.models.map((m) => m.name);
  const whisperSentence = new RegExp(`^The multilingual Whisper models \\(${sizes.slice(0, -1).join(', ')},? and ${sizes.at(-1)}\\) `
    + `hear speech in ${whisper.languages.length} languages\\.`);

  // Every one-language model listed: each family, named with exactly the languages it has a model for.
  const every = await noteOf([...whisper.models.map((m) => m.resource), ...own.flatMap((f) => f.downloads.map((d) => d.resource))]);
  assert.match(every.note, whisperSentence);
  const models = every.note.match(/ used for it instead where you have it: (.+)\. Whisper hears every other language\.$/);
  assert.ok(models, every.note);
  const said = models[1].split('; ').map((model) => model.split(' for '));
  assert.deepEqual(said.map(([family]) => family), own.map((f) => f.name), every.note);
  for (const [family, languages] of said) {
    const names = languages.split(/, (?:and )?| and /);
    assert.deepEqual(names, own.find((f) => f.name === family).downloads.map((d) => languageName(d.language)), family);
  }
  await every.p.close();

  // A catalogue of Whisper alone (as make run's): no model of one language is promised.
  const whisperOnly = await noteOf(whisper.models.map((m) => m.resource));
  assert.match(whisperOnly.note, whisperSentence);
  assert.doesNotMatch(whisperOnly.note, /instead where you have it|Zipformer|Fast Conformer/);
  await whisperOnly.p.close();

  // One model of one language listed: that one alone.
  const first = own[0].downloads[0];
  const one = await noteOf([whisper.models[0].resource, first.resource]);
  assert.match(one.note, new RegExp(`used for it instead where you have it: ${own[0].name} for ${languageName(first.language)}\\. `));
  await one.p.page.$eval('.kv-models-section', (el) => el.scrollIntoView());
  await one.p.screenshot('settings-models-languages');
  await one.p.close();
});

test('the panel names the screen-text models and the size of each file where the catalogue lists them', async () => {
  const catalogue = (ids) => ({
    rm_get_all_resources: ids.map((id) => ({ id, display_name: id, category: 'Runtimes', size: '29 MB', version: '6.0.0',
      state: { state: 'unknown' }, required: false, update_available: false })),
    rm_get_all_states: {},
  });
  const listed = await modelsPanel(catalogue(['runtime/paddleocr-v6-small', 'asr/whisper-tiny']));
  await listed.page.waitForSelector(row('runtime/paddleocr-v6-small'));
  const note = await listed.page.$eval('.kv-models-screen-text', (el) => (el.hidden ? '' : el.textContent));
  assert.equal(note, 'Screen chat is read on this computer by PaddleOCR PP-OCRv6 small: a text detector (9.9 MB) and a '
    + 'recogniser (21.2 MB) that read Latin letters with their accents, Chinese and Japanese.');
  await listed.page.$eval('.kv-models-section', (el) => el.scrollIntoView());
  await listed.screenshot('settings-models-screen-text');
  await listed.close();
  // Not listed: nothing is said of it.
  const without = await modelsPanel(catalogue(['asr/whisper-tiny']));
  await without.page.waitForSelector(row('asr/whisper-tiny'));
  assert.equal(await without.page.$eval('.kv-models-screen-text', (el) => el.hidden), true);
  await without.close();
});

test('each Whisper model shows the memory it takes, and what a second lane adds, beside its download size once the table gives them; the panel says what Stop keeps', async () => {
  const { families } = JSON.parse(fs.readFileSync(new URL('../../../engine/models/model_families.json', import.meta.url), 'utf8'));
  const whisper = families.find((f) => f.id === 'whisper').models;
  const infos = whisper.map((m, i) => ({
    id: m.resource, display_name: m.display, category: 'Speech Recognition', size: `${m.size_mb} MB`, version: '1',
    state: { state: i === 0 ? 'ready' : 'unknown' }, required: false, update_available: false }));
  const all = [...RESOURCE_INFOS, ...infos];
  const p = await modelsPanel({ rm_get_all_resources: all,
    rm_get_all_states: Object.fromEntries(all.filter((i) => i.state.state !== 'unknown').map((i) => [i.id, i.state])) });
  for (const m of whisper) {
    const meta = await p.page.$eval(`${row(m.resource)} .kv-resource-meta`, (el) => el.textContent);
    assert.match(meta, new RegExp(`${m.size_mb} MB`), m.name);
    if (m.resident_mb) {
      assert.ok(meta.includes(`${formatBytes(m.resident_mb * 1e6)} of memory while in use`), `${m.name}: ${meta}`);
      if (m.second_lane_mb) {
        assert.ok(meta.includes(`, ${formatBytes(m.second_lane_mb * 1e6)} more while both lanes hear through it`), `${m.name}: ${meta}`);
      }
    } else {
      assert.doesNotMatch(meta, /memory/, `${m.name} is not measured yet: ${meta}`);
    }
  }
  // The other models say nothing of memory: the table measures the Whisper models alone.
  assert.doesNotMatch(await rowText(p, 'asr/zipformer_en'), /memory/);
  assert.equal(await p.page.$eval('.kv-models-memory', (el) => el.textContent),
    'Stop keeps the loaded models in memory, so the next start needs no wait for them; quitting Kavrel gives their memory back.');
  await p.close();
});

test('a start that downloads its model first shows how far the download has come', async () => {
  const p = await ui.newPage({ path: '/', answers: { ...BASE, get_session_readiness: { ready: false, loading: false, missing: [] }, start_translation: null, set_conversation_mode: null } });
  await p.page.waitForSelector('.start-btn');
  // The main window starts the resource manager and the start-up sync once.
  await p.waitForCall('sync_resources_on_startup');
  await p.waitForCall('rm_initialize');
  await p.page.click('.start-btn');
  await p.waitForCall('start_translation');
  await p.fire('session-state-changed', { phase: 'preparing', seq: 1 });
  await p.fire('pipeline-init-status', { component: 'asr-download', status: 'downloading', message: 'Downloading ASR model for ja...' });
  // The recognizer already downloading (the start-up sync may have queued it) shows where it stands
  // at once, from the resource states, before it reports again.
  await p.waitFor(() => /Downloading the speech model… 42%$/.test(document.querySelector('.readiness').textContent));
  assert.ok(p.calls('rm_get_all_states').length >= 1);
  // Downloads of other kinds running meanwhile are not the start's.
  await p.fire('resource:download-progress', { resource_id: 'vad', progress: 0.9, speed_bps: 1000, eta_seconds: 1 });
  await p.fire('resource:state-changed', { resource_id: 'vad', new_state: { state: 'ready', verified_at: '2026-12-19T18:30:00Z' } });
  await p.fire('resource:download-progress', { resource_id: 'asr/zipformer_ja', progress: 0.37, speed_bps: 1000, eta_seconds: 30 });
  await p.waitFor(() => /37%/.test(document.querySelector('.readiness').textContent));
  // Once the start's model is known, another recognizer's download is not taken for it either.
  await p.fire('resource:download-progress', { resource_id: 'asr/zipformer_en-fp16', progress: 0.9, speed_bps: 1000, eta_seconds: 1 });
  await p.fire('resource:download-progress', { resource_id: 'asr/zipformer_ja', progress: 0.64, speed_bps: 1000, eta_seconds: 10 });
  await p.waitFor(() => /64%/.test(document.querySelector('.readiness').textContent));
  assert.equal(await p.page.$eval('.start-download', (el) => [el.hidden, el.getAttribute('aria-valuenow')].join()), 'false,64');
  await p.screenshot('translation-start-downloading');
  await p.fire('pipeline-init-status', { component: 'asr-download', status: 'ready', message: 'ASR model for ja ready' });
  await p.waitFor(() => document.querySelector('.start-download').hidden);
  await p.fire('session-state-changed', { phase: 'running', seq: 2 });
  await p.waitFor(() => document.querySelector('.start-btn').classList.contains('is-running'));
  assert.doesNotMatch(await p.page.$eval('.readiness', (el) => el.textContent), /Downloading/);
  await p.close();
});

test('the main window fetches what the catalogue marks as needed once the start-up sync is done', async () => {
  const order = [];
  const p = await ui.newPage({
    path: '/',
    answers: {
      ...BASE,
      sync_resources_on_startup: () => { order.push('sync'); return null; },
      rm_get_all_resources: () => {
        order.push('list');
        return [...RESOURCE_INFOS, { ...RESOURCE_INFOS[2], id: 'vad', display_name: 'Voice activity', required: true }];
      },
      rm_queue_download: (args) => { order.push(`queue ${args.resourceId}`); return true; },
    },
  });
  await p.waitForCall('rm_queue_download');
  // Only the needed one that is neither installed nor on its way (the others are ready or downloading).
  await waitUntil(() => order.length >= 3, { message: 'the start-up fetches' });
  assert.deepEqual(order, ['sync', 'list', 'queue vad']);
  await p.close();
});
