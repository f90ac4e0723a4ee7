// What a failed command means to the player. Commands reject with the
// application's error text ("invalid_credentials: Invalid email or password",
// "mt_error.not_configured", "rm_get_storage_usage: the ... service is not
// available in this build"); those texts name codes and commands and stay for
// the log and a details line. The page shows a sentence of the interface
// language instead: one entry per kind of error, and a general sentence for
// every text it does not know.

import { errorText } from './transport.js';

// kind -> [locale key under "common:errors.", English sentence]
export const ERROR_SENTENCES = Object.freeze({
  unknown: ['unknown', 'Something went wrong. Please try again.'],
  notInThisBuild: ['notInThisBuild', 'This is not available in this version of Kavrel.'],
  browserSource: ['browserSource', 'This is not available in a browser source.'],
  mtModelsNotAllowed: ['mtModelsNotAllowed', 'Translation models cannot be downloaded in this version of Kavrel. Use cloud translation instead.'],
  overlayNotSaved: ['overlayNotSaved', 'Your overlay settings could not be saved. The change applies until Kavrel closes.'],
  // A language the engine refuses for the player or the other players (the codes it takes stay in the log).
  unsupportedLanguage: ['unsupportedLanguage', 'Kavrel cannot work with this language yet. Choose another one.'],
  // Cloud translation ("mt_error." and a word)
  'mt.offline': ['mt.offline', 'You are offline, so cloud translation is paused. Check your internet connection.'],
  'mt.not_configured': ['mt.notConfigured', 'Cloud translation needs your Kavrel account. Sign in to translate.'],
  'mt.network_error': ['mt.networkError', 'Kavrel could not reach the translation service. Check your internet connection.'],
  'mt.quota_exceeded': ['mt.quotaExceeded', 'Your translation allowance is used up for now.'],
  'mt.translation_failed': ['mt.translationFailed', 'The translation service could not translate this. Please try again.'],
  'mt.timeout': ['mt.timeout', 'The translation service took too long to answer. Please try again.'],
  'mt.rate_limited': ['mt.rateLimited', 'Too many translations at once. Wait a moment and try again.'],
  'mt.service_unavailable': ['mt.serviceUnavailable', 'The translation service is not available right now. Please try again later.'],
  'mt.not_authenticated': ['mt.notAuthenticated', 'Your sign-in has expired. Sign in again to keep translating.'],
  'mt.repeated_itself': ['mt.repeatedItself', 'The translation repeated itself, so Kavrel shows the line untranslated.'],
  // Account and sign-in
  invalidCredentials: ['invalidCredentials', 'The e-mail address or the password is not right.'],
  accountInactive: ['accountInactive', 'This account is not active.'],
  rateLimited: ['rateLimited', 'Too many attempts. Wait a moment and try again.'],
  rateLimitedFor: ['rateLimitedFor', 'Too many attempts. Try again in {{seconds}} seconds.'],
  serviceUnavailable: ['serviceUnavailable', 'The Kavrel service is not available right now. Please try again later.'],
  upgradeRequired: ['upgradeRequired', 'This version of Kavrel is no longer supported. Update Kavrel to sign in.'],
  notSignedIn: ['notSignedIn', 'You are not signed in. Sign in to your Kavrel account to continue.'],
  sessionExpired: ['sessionExpired', 'Your sign-in has expired. Please sign in again.'],
  // The service refused the session and its renewal: the player is signed out.
  sessionEnded: ['sessionEnded', 'Your Kavrel session has ended. Sign in again to translate.'],
  network: ['network', 'Kavrel could not reach its service. Check your internet connection.'],
  invalidResponse: ['invalidResponse', 'The Kavrel service sent an answer Kavrel could not read. Please try again later.'],
  keychain: ['keychain', 'Your desktop’s keychain could not keep your sign-in.'],
  // The browser sign-in's answers ("auth-error")
  signInLinkInvalid: ['signInLinkInvalid', 'This sign-in was not started here or was already used. Start the sign-in again.'],
  accountNotFound: ['accountNotFound', 'No Kavrel account belongs to this sign-in.'],
  signInIncomplete: ['signInIncomplete', 'The sign-in in your browser did not finish. Please start it again.'],
  // Downloads of models and runtimes (the resource manager's errors)
  notOffered: ['notOffered', 'This download is not offered at the moment. Please try again later.'],
  downloadStalled: ['downloadStalled', 'The download stalled. Check your internet connection and try again.'],
  downloadFailed: ['downloadFailed', 'The download failed. Check your internet connection and try again.'],
  // The download service did not answer, or answered that it cannot serve now.
  downloadUnreachable: ['downloadUnreachable', 'Kavrel could not reach its download service. Check your internet connection and try again.'],
  downloadServiceDown: ['downloadServiceDown', 'The Kavrel download service is not available right now. Please try again later.'],
  // The engine's address check refused where the download would come from: no connection was the cause.
  downloadRefused: ['downloadRefused', 'Kavrel refused this download: its address is not one this version of Kavrel trusts.'],
  downloadCancelled: ['downloadCancelled', 'The download was cancelled.'],
  modelIncomplete: ['modelIncomplete', 'A downloaded model is incomplete. Download it again under Settings → Models and storage.'],
  modelDamaged: ['modelDamaged', 'A model file is damaged. Download it again under Settings → Models and storage.'],
  noCatalogue: ['noCatalogue', 'Kavrel could not get its list of downloads yet. Check your internet connection and try again.'],
  diskFull: ['diskFull', 'There is not enough free disk space for this download.'],
  storage: ['storage', 'Kavrel could not use its data folder. Check that the disk has room and that the folder can be written.'],
  // What a start's audio capture met: no sound server to record from, no microphone to record.
  soundServer: ['soundServer', 'Kavrel cannot reach the sound server, so it cannot hear the game or your microphone. Check that PulseAudio or PipeWire is running (logging out and back in starts it again), then start translation again.'],
  noMicrophone: ['noMicrophone', 'Kavrel found no microphone to listen to. Connect one or choose it under Settings › Audio, then start translation again.'],
  microphoneAccess: ['microphoneAccess', 'Kavrel may not use the microphone. Allow microphone access in your system settings, then start translation again.'],
});

// Kinds whose cure is signing in: pages may offer the way to the sign-in.
const SIGN_IN_KINDS = new Set(['mt.not_configured', 'mt.not_authenticated', 'notSignedIn', 'sessionExpired', 'sessionEnded']);

const NOT_IN_BUILD = /^([a-z][a-z0-9_.]*): the (?:.+ )?service is not available in this build$/;
const MT_CODE = /\bmt_error\.([a-z_]+)\b/;
const MT_WORDS = new Set(Object.keys(ERROR_SENTENCES).filter((k) => k.startsWith('mt.')).map((k) => k.slice(3)));
const LEADING_CODE = /^([a-z][a-z0-9]*(?:_[a-z0-9]+)+): /;

// Codes that lead an account error's text ("code: message").
const ACCOUNT_CODES = {
  invalid_credentials: 'invalidCredentials',
  account_inactive: 'accountInactive',
  service_unavailable: 'serviceUnavailable',
  upgrade_required: 'upgradeRequired',
  not_signed_in: 'notSignedIn',
};

// Reasons of a failed browser sign-in that are the whole text.
const WHOLE_CODES = {
  invalid_state: 'signInLinkInvalid',
  account_not_found: 'accountNotFound',
  missing_tokens: 'signInIncomplete',
  missing_access_token: 'signInIncomplete',
  invalid_callback_url: 'signInIncomplete',
  app_state_missing: 'signInIncomplete',
};

// The resource manager's errors, also behind the id of what was being fetched
// ("runtime/x: Resource runtime/x not found in manifest"), and the reasons its
// errors carry as "ui_token".
const RESOURCE_PHRASES = [
  [/\bResource \S+ not found in manifest\b|\bResource not found: /, 'notOffered'],
  [/\bTimeout waiting for resource \S+/, 'downloadStalled'],
  // What a request to the download service met, also inside a failed download's text: no
  // connection, no answer in time, a failing service.
  [/\bNetwork is offline\b|\bConnection error: /, 'downloadUnreachable'],
  [/\bRequest timed out after \d+ seconds\b|(?:^|: )Timeout: /, 'downloadUnreachable'],
  [/\bServer error: 5\d\d\b|(?:^|: )HTTP 5\d\d: /, 'downloadServiceDown'],
  [/\bResource \S+ download failed: |\bDownload failed for |\bDownload URL expired for |\bFailed to refresh URL for /, 'downloadFailed'],
  [/\bDownload cancelled: /, 'downloadCancelled'],
  [/\bResource \S+ reported installed but /, 'modelIncomplete'],
  [/\bFile corrupted: |\bChecksum mismatch for /, 'modelDamaged'],
  [/\bManifest not available\b|\bResourceManager not initialized\b|\bFailed to parse manifest: |\bIncompatible manifest version: /, 'noCatalogue'],
  [/\bInsufficient disk space: |(?:^|: )Disk full: /, 'diskFull'],
  [/\bServer error: \d+/, 'downloadFailed'],

  [/\b(?:IO|Storage) error: /, 'storage'],
];
// The engine's refusal of a download address, also inside a failed acquisition's text (whose
// reason word is the general "download_failed"), and of a redirect that would take the download
// to an address it does not trust.
const REFUSED_ADDRESS = /\bResolved download URL is not an allowed https Kavrel endpoint\b|\bredirect leaves (?:https|the allowed host set)\b/;
const RESOURCE_TOKENS = { not_published: 'notOffered', timeout: 'downloadStalled', download_failed: 'downloadFailed', incomplete: 'modelIncomplete' };

// What the audio capture met, anywhere in a start's text ("Audio error: Audio device layer error:
// cannot reach the sound server: Connection refused").
const AUDIO_PHRASES = [
  [/\bcannot reach the sound server\b/, 'soundServer'],
  [/\bmonitors system output audio\b|\bNo microphone is available\b/, 'noMicrophone'],
  [/\bMicrophone access denied\b/, 'microphoneAccess'],
];

// Texts of the application that begin with a fixed phrase.
const PHRASES = [
  [/^Network error: /, 'network'],
  [/^Invalid response: /, 'invalidResponse'],
  [/^Credential storage error: /, 'keychain'],
  [/^Token expired$/, 'sessionExpired'],
  [/^Token refresh failed: /, 'sessionEnded'],
  [/^Not authenticated$/, 'notSignedIn'],
  [/^not signed in: /, 'notSignedIn'],
  [/^Authentication required\b/, 'notSignedIn'],
  [/^MT model downloads are not available in this build\./, 'mtModelsNotAllowed'],
  [/^Overlay settings not saved: /, 'overlayNotSaved'],
];

// The engine's refusal of a language, which goes on with the list of the codes it takes.
const UNSUPPORTED_LANGUAGE = /^Unsupported (?:native|desktop) language: '/;

function uiTokenOf(error) {
  const detail = error && typeof error === 'object' ? error.detail : null;
  return detail && typeof detail === 'object' && typeof detail.ui_token === 'string' ? detail.ui_token : null;
}

// What an error is: {kind, code, raw, detail, vars, signIn}. `raw` is the text
// as the application gave it (for the log); `detail` the text of the details
// line, which for a sign-in error leaves out the internal code the sentence
// already stands for (empty when the code is all there is); `code` the code or
// command it names, when it names one.
export function describeError(error) {
  const raw = error === undefined || error === null ? '' : errorText(error).trim();
  const out = (kind, code = null, vars = null, detail = raw) => ({ kind, code, raw, detail, vars, signIn: SIGN_IN_KINDS.has(kind) });

  const token = uiTokenOf(error);
  if (token === 'mt_not_allowed') return out('mtModelsNotAllowed', token);
  if (REFUSED_ADDRESS.test(raw)) return out('downloadRefused');
  // A download's reason ("timeout" is also a cloud translation's word: the text tells them apart).
  if (token && Object.hasOwn(RESOURCE_TOKENS, token) && /\b(?:resource|download)/i.test(raw)) return out(RESOURCE_TOKENS[token], token);
  if (token && MT_WORDS.has(token)) return out(`mt.${token}`, `mt_error.${token}`);

  if (Object.hasOwn(WHOLE_CODES, raw)) return out(WHOLE_CODES[raw], raw, null, '');
  // A browser sign-in whose tokens the account refused carries the account's error.
  if (raw.startsWith('adopt_failed:')) {
    const inner = describeError(raw.slice('adopt_failed:'.length));
    return { ...inner, code: inner.code || 'adopt_failed', raw };
  }
  let m = NOT_IN_BUILD.exec(raw);
  if (m) return out('notInThisBuild', m[1]);
  if (/not available in a browser source/.test(raw)) return out('browserSource');
  for (const [re, kind] of AUDIO_PHRASES) if (re.test(raw)) return out(kind);
  for (const [re, kind] of RESOURCE_PHRASES) if (re.test(raw)) return out(kind);
  m = MT_CODE.exec(raw);
  if (m && MT_WORDS.has(m[1])) return out(`mt.${m[1]}`, `mt_error.${m[1]}`);
  for (const [re, kind] of PHRASES) if (re.test(raw)) return out(kind);
  if (UNSUPPORTED_LANGUAGE.test(raw)) return out('unsupportedLanguage', null, null, '');
  m = LEADING_CODE.exec(raw);
  if (m) {
    const code = m[1];
    const message = raw.slice(m[0].length).trim();
    if (code === 'rate_limited') {
      const secs = /retry after (\d+) s\b/.exec(raw);
      return secs ? out('rateLimitedFor', code, { seconds: Number(secs[1]) }, message) : out('rateLimited', code, null, message);
    }
    if (ACCOUNT_CODES[code]) return out(ACCOUNT_CODES[code], code, null, message);
    return out('unknown', code);
  }
  return out('unknown');
}

// What marks a text as the application's own rather than a sentence for
// people: a snake_case reason or code, a resource id or path ("asr/x"), a list
// of codes ("de,ja", ["zh", "en"]).
const RAW_MARKS = [
  /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b/,
  /\b[a-z0-9-]+\/[\w.\/-]+/,
  /\[\s*"/,
  /\b[a-z]{2,3}(?:-[A-Za-z]{2,4})?(?:,[a-z]{2,3}(?:-[A-Za-z]{2,4})?)+\b/,
];

// Whether a text from the engine reads as a sentence for people, to be shown
// as it is: it begins with a capital, ends as a sentence does and carries no
// mark of the application's own texts.
export function readsAsSentence(text) {
  const s = String(text ?? '').trim();
  return /^[A-Z]/.test(s) && /[.!?]$/.test(s) && !RAW_MARKS.some((re) => re.test(s));
}

// The sentence for people, in the interface language.
export function errorSentence(t, error) {
  const d = error && typeof error === 'object' && 'kind' in error && 'raw' in error ? error : describeError(error);
  const [key, fallback] = ERROR_SENTENCES[d.kind] || ERROR_SENTENCES.unknown;
  return t(`common:errors.${key}`, { ...(d.vars || {}), defaultValue: fallback });
}

// The details line: the application's own text, for a bug report.
export function errorDetails(t, error) {
  const d = error && typeof error === 'object' && 'kind' in error && 'raw' in error ? error : describeError(error);
  const text = d.detail ?? d.raw;
  if (!text) return '';
  return t('common:errors.details', { text, defaultValue: 'Details: {{text}}' });
}

// Message and detail of an error notice ("system-notification" shape).
export function errorNoticeText(t, error) {
  const d = describeError(error);
  return { message: errorSentence(t, d), detail: errorDetails(t, d), kind: d.kind, signIn: d.signIn };
}
