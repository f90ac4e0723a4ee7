import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const E = await import(new URL('../../../ui/assets/core/errors.js', import.meta.url));
const common = JSON.parse(fs.readFileSync(new URL('../../../ui/assets/locales/en/common.json', import.meta.url), 'utf8'));

// t() as the page's: the English table, then the default value.
function t(key, vars = {}) {
  const [, path] = key.split(':');
  let node = common;
  for (const part of path.split('.')) node = node && typeof node === 'object' ? node[part] : undefined;
  const text = typeof node === 'string' ? node : vars.defaultValue ?? path;
  return text.replace(/\{\{\s*([\w.]+)\s*\}\}/g, (w, n) => (vars[n] === undefined ? w : String(vars[n])));
}

// Every identifier the application sends must stay out of the sentence.
const IDENTIFIER = /[a-z]+_[a-z_]+|mt_error|in this build/;

test('the texts the application rejects with become sentences, the code kept for the details line', () => {
  const cases = [
    // [error as the command rejects, kind, code, sentence (part), sign-in helps, details line's text
    // when it is not the whole error: a sign-in error's internal code stays off the line]
    ['cloud_auth_capabilities: the account and sign-in service is not available in this build', 'notInThisBuild', 'cloud_auth_capabilities', /not available in this version of Kavrel/, false],
    ['rm_get_storage_usage: the settings, consent and tools commands service is not available in this build', 'notInThisBuild', 'rm_get_storage_usage', /not available in this version/, false],
    ['invalid_credentials: Invalid email or password', 'invalidCredentials', 'invalid_credentials', /e-mail address or the password is not right/, false, 'Invalid email or password'],
    ['mt_error.not_configured', 'mt.not_configured', 'mt_error.not_configured', /Sign in to translate/, true],
    ['mt_error.offline', 'mt.offline', 'mt_error.offline', /offline/, false],
    ['mt_error.not_authenticated', 'mt.not_authenticated', 'mt_error.not_authenticated', /Sign in again/, true],
    ['rate_limited: Too many requests, retry after 30 s', 'rateLimitedFor', 'rate_limited', /Try again in 30 seconds/, false, 'Too many requests, retry after 30 s'],
    ['rate_limited: Too many requests', 'rateLimited', 'rate_limited', /Wait a moment/, false, 'Too many requests'],
    ['service_unavailable: Server returned 503', 'serviceUnavailable', 'service_unavailable', /not available right now/, false, 'Server returned 503'],
    ['upgrade_required: This version of Kavrel is no longer supported. Update Kavrel to sign in', 'upgradeRequired', 'upgrade_required', /Update Kavrel/, false, 'This version of Kavrel is no longer supported. Update Kavrel to sign in'],
    ['account_inactive: Your account is inactive', 'accountInactive', 'account_inactive', /not active/, false, 'Your account is inactive'],
    ['Network error: Could not connect to server', 'network', null, /internet connection/, false],
    ['Credential storage error: Keyring error: the keychain has no default collection', 'keychain', null, /keychain/, false],
    ['Token expired', 'sessionExpired', null, /sign in again/, true],
    // The service refused the session and its renewal: signed out, never an unreadable answer.
    ['Token refresh failed: Server returned 401 Unauthorized: {"detail":"invalid refresh token"}', 'sessionEnded', null, /session has ended\. Sign in again to translate/, true],
    ['Token refresh failed: the service refused the renewed sign-in (401 Unauthorized)', 'sessionEnded', null, /session has ended/, true],
    ['Not authenticated', 'notSignedIn', null, /not signed in/, true],
    ['Authentication required. Please log in to start translation.', 'notSignedIn', null, /not signed in/, true],
    ['MT model downloads are not available in this build. Please use cloud translation.', 'mtModelsNotAllowed', null, /cloud translation instead/, false],
    ['not available in a browser source', 'browserSource', null, /browser source/, false],
    ['Overlay settings not saved: Not a directory', 'overlayNotSaved', null, /overlay settings could not be saved\. The change applies until Kavrel closes/, false],
    // The browser sign-in's reasons ("auth-error").
    ['invalid_state', 'signInLinkInvalid', 'invalid_state', /Start the sign-in again/, false, ''],
    ['account_not_found', 'accountNotFound', 'account_not_found', /No Kavrel account/, false, ''],
    ['missing_tokens', 'signInIncomplete', 'missing_tokens', /did not finish/, false, ''],
    ['adopt_failed:invalid_credentials: Invalid email or password', 'invalidCredentials', 'invalid_credentials', /password is not right/, false, 'Invalid email or password'],
    ['adopt_failed:token rejected', 'unknown', 'adopt_failed', /Something went wrong/, false, 'token rejected'],
    // The engine's refusal of a language: a sentence, and no list of codes on a details line.
    [`Unsupported desktop language: 'si'. Supported: ["zh", "en", "ja"]`, 'unsupportedLanguage', null, /Choose another one/, false, ''],
    [`Unsupported native language: 'xx'. Supported: ["en", "zh", "zh-Hant"]`, 'unsupportedLanguage', null, /Choose another one/, false, ''],
    // Texts it does not know: the general sentence.
    ['email_taken: The address is in use', 'unknown', 'email_taken', /Something went wrong/, false],
    ['Command frobnicate not found', 'unknown', null, /Something went wrong/, false],
    ['invalid args `id` for command `window_close_handled`: missing field `id`', 'unknown', null, /Something went wrong/, false],
  ];
  for (const [raw, kind, code, sentence, signIn, shown = raw] of cases) {
    const d = E.describeError(raw);
    assert.equal(d.kind, kind, raw);
    assert.equal(d.code, code, raw);
    assert.equal(d.raw, raw);
    assert.equal(d.signIn, signIn, raw);
    const { message, detail } = E.errorNoticeText(t, raw);
    assert.match(message, sentence, raw);
    assert.doesNotMatch(message, IDENTIFIER, raw);
    assert.equal(detail, shown ? `Details: ${shown}` : '', raw);
    if (signIn === false && shown !== raw) assert.doesNotMatch(detail, IDENTIFIER, raw);
  }
});

test('an error object is read by its text or its ui_token; nothing gives no details line', () => {
  assert.equal(E.describeError(new Error('invalid_credentials: Invalid email or password')).kind, 'invalidCredentials');
  assert.equal(E.describeError({ message: 'translation-model downloads are not allowed by this host', detail: { ui_token: 'mt_not_allowed' } }).kind, 'mtModelsNotAllowed');
  assert.equal(E.describeError({ message: 'mt_error.timeout', detail: { ui_token: 'timeout' } }).kind, 'mt.timeout');
  assert.equal(E.describeError({ message: 'mt_error.repeated_itself', detail: { ui_token: 'repeated_itself' } }).kind, 'mt.repeated_itself');
  for (const nothing of [undefined, null, '']) {
    const { message, detail } = E.errorNoticeText(t, nothing);
    assert.match(message, /Something went wrong/);
    assert.equal(detail, '');
  }
});

test('every kind has its English sentence in the interface texts', () => {
  for (const [kind, [key, fallback]] of Object.entries(E.ERROR_SENTENCES)) {
    assert.equal(t(`common:errors.${key}`), fallback, kind);
  }
});
