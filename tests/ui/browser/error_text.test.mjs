// What the player reads when a command fails, in headless Chromium: the
// application's error texts name codes and commands ("invalid_credentials:
// ...", "mt_error.not_configured", "...: the ... service is not available in
// this build"); every place that shows one shows a sentence, with the
// application's text only on its details line.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startUi, failWith, waitUntil } from './harness.mjs';
import { PAGE_ANSWERS } from './answers.mjs';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

const BASE = { ...PAGE_ANSWERS, telemetry_mark_rendered: null };

// An identifier of the application: a snake_case code or command, an
// "mt_error." code, the command table's "not available in this build".
const IDENTIFIER = /\b[a-z]+_[a-z_]+\b|mt_error|in this build/;
const DETAILS = '.kv-error-details, .toast-detail';

// The text of `sel` as the player reads it first: without its details lines.
const readText = (p, sel) => p.page.$eval(sel, (el, details) => {
  const copy = el.cloneNode(true);
  for (const d of copy.querySelectorAll(details)) d.remove();
  return copy.textContent;
}, DETAILS);
const detailsOf = (p, sel) => p.page.$$eval(`${sel} :is(${DETAILS})`, (els) => els.map((el) => el.textContent));

function assertSentence(shown, details, raw, sentence, where) {
  assert.match(shown, sentence, where);
  assert.doesNotMatch(shown, IDENTIFIER, `${where}: ${shown}`);
  assert.ok(details.some((d) => d.includes(raw)), `${where}: the details line keeps "${raw}" (${JSON.stringify(details)})`);
}

test('typed text refused by the cloud shows a sentence in its notice and the code on the details line', async () => {
  const raw = 'mt_error.not_configured';
  const p = await ui.newPage({ path: '/', answers: { ...BASE, has_completed_onboarding: true, translate_text: failWith(raw) } });
  await p.page.waitForSelector('.text-input');
  await p.page.type('.text-input', 'hallo');
  await p.page.click('.send-btn');
  await p.waitForCall('translate_text');
  await p.page.waitForSelector('.toast');
  assertSentence(await readText(p, '.toast'), await detailsOf(p, '.toast'), raw, /Sign in to translate/, 'typed text');
  await p.screenshot('error-text-typed-not-configured');
  await p.close();
});

test('the sign-in step: a missing capability service says nothing, refused credentials read as a sentence', async () => {
  const capabilities = 'cloud_auth_capabilities: the account and sign-in service is not available in this build';
  const refused = 'invalid_credentials: Invalid email or password';
  const p = await ui.newPage({
    path: '/',
    answers: {
      ...BASE,
      has_completed_onboarding: false,
      cloud_auth_capabilities: failWith(capabilities),
      cloud_login: { success: false, user: null, error: refused },
    },
  });
  await p.page.waitForSelector('.kv-ob-card[data-step="language"]');
  await p.page.waitForSelector('.kv-ob-card [data-action="next"]:not([disabled])');
  await p.page.click('.kv-ob-card [data-action="next"]');
  await p.page.waitForSelector('.kv-ob-card[data-step="signIn"]');
  await p.waitForCall('cloud_auth_capabilities');
  // A build that cannot list the sign-in methods still signs in by e-mail: the
  // step does not talk about it at all.
  await p.page.waitForSelector('input[name="email"]');
  await waitUntil(() => p.logs().some((l) => l.text.includes('cloud_auth_capabilities failed')), { message: 'the answer was taken' });
  assert.doesNotMatch(await readText(p, '.kv-ob-card'), IDENTIFIER);
  assert.equal(await p.page.$eval('.kv-ob-caps', (el) => el.textContent), '');

  await p.page.type('input[name="email"]', 'player@example.com');
  await p.page.type('input[name="password"]', 'wrong');
  await p.page.click('.kv-ob-card [data-action="next"]');
  await p.waitForCall('cloud_login');
  await p.page.waitForSelector('.kv-ob-error .kv-inline-error');
  // The details line keeps the account's words, not the application's internal code.
  const signInDetails = await detailsOf(p, '.kv-ob-error');
  assertSentence(await readText(p, '.kv-ob-error'), signInDetails, 'Invalid email or password', /e-mail address or the password is not right/, 'sign-in');
  assert.ok(signInDetails.every((d) => !d.includes('invalid_credentials')), JSON.stringify(signInDetails));
  await p.screenshot('error-text-sign-in');
  await p.close();
});

test('a settings panel whose service is missing says so in words, the command only on the details line', async () => {
  const raw = 'rm_get_storage_usage: the settings, consent and tools commands service is not available in this build';
  const p = await ui.newPage({
    path: '/',
    answers: { ...BASE, has_completed_onboarding: true, rm_initialize: true, rm_get_all_resources: [], rm_get_all_states: {}, rm_get_storage_usage: failWith(raw) },
  });
  await p.waitForListener('tray-open-settings');
  await p.fire('tray-open-settings', null);
  await p.page.waitForSelector('.kv-settings');
  await p.page.click('.kv-nav-item[data-panel="models"]');
  await p.page.waitForSelector('.kv-settings-content[data-panel="models"] .kv-unavailable');
  const sel = '.kv-settings-content[data-panel="models"]';
  assertSentence(await readText(p, sel), await detailsOf(p, sel), raw, /Not available in this version of Kavrel/, 'models panel');
  await p.screenshot('error-text-models-unavailable');
  await p.close();
});
