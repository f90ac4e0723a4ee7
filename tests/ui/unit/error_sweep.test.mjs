// Every text the pages show for a failed command or a failed start, over a table of the errors the
// engine and the application return: the player reads a sentence that says what failed and what
// to do, never a resource id, a list of language codes, an internal reason or a library's message.
// The application's text may stay only on the details line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const E = await import(new URL('../../../ui/assets/core/errors.js', import.meta.url));
const { startFailureText } = await import(new URL('../../../ui/assets/views/main/session.js', import.meta.url));
const { setupFailure } = await import(new URL('../../../ui/assets/core/voice_out_setup.js', import.meta.url));

const locale = (ns) => JSON.parse(fs.readFileSync(new URL(`../../../ui/assets/locales/en/${ns}.json`, import.meta.url), 'utf8'));
const tables = { common: locale('common'), translation: locale('translation'), settings: locale('settings') };

// t() as the page's: the English tables, then the default value.
function t(key, vars = {}) {
  const [ns, path] = key.includes(':') ? key.split(':') : ['common', key];
  let node = tables[ns];
  for (const part of path.split('.')) node = node && typeof node === 'object' ? node[part] : undefined;
  const text = typeof node === 'string' ? node : vars.defaultValue ?? path;
  return text.replace(/\{\{\s*([\w.]+)\s*\}\}/g, (w, n) => (vars[n] === undefined ? w : String(vars[n])));
}

// What must never stand in the sentence.
const RAW = [
  ['a resource id', /\b[a-z0-9-]+\/[\w.-]+/],
  ['an internal reason or code', /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b|\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b/],
  ['a list of language codes', /\b[a-z]{2}(?:,[a-z]{2})+\b|\[\s*"/],
  ['a library message', /No such file or directory|manifest|Resource |recoverable=|errno|ORT|std::|Unsupported \w+ language/],
];

function assertSentence(sentence, raw, where) {
  assert.ok(typeof sentence === 'string' && /^[A-Z].*[.!?]$/.test(sentence), `${where}: not a sentence: ${JSON.stringify(sentence)}`);
  for (const [what, re] of RAW) assert.doesNotMatch(sentence, re, `${where}: shows ${what}: ${sentence}`);
  assert.ok(!sentence.includes(raw), `${where}: the text as it came`);
}

// The errors commands reject with and the failed starts report, and the sentence each reads as.
const ERRORS = [
  // The resource manager's (rm_* commands, the session's and voice out's downloads).
  ['Resource asr/whisper-tiny not found in manifest', /not offered at the moment/],
  ['runtime/llama-vulkan-tts: Resource runtime/llama-vulkan-tts not found in manifest', /not offered at the moment/],
  ['Resource not found: asr/whisper-tiny', /not offered at the moment/],
  ['Timeout waiting for resource asr/whisper-tiny (120s without progress, state downloading)', /download stalled/],
  ['Resource tts/piper-en download failed: Network error: connection refused (recoverable=true)', /download failed/],
  ['Download failed for ocr/chat_det: HTTP 503', /download failed/],
  ['Download URL expired for asr/whisper-tiny', /download failed/],
  // A download address the engine does not trust: refused, and not for want of a connection.
  ['Download failed for asr/whisper-base: Resolved download URL is not an allowed https Kavrel endpoint', /^Kavrel refused this download: its address is not one this version of Kavrel trusts\.$/],
  ['Resource asr/whisper-base download failed: Download failed for asr/whisper-base: Resolved download URL is not an allowed https Kavrel endpoint (recoverable=false)', /^Kavrel refused this download: its address/],
  ['Download failed for asr/whisper-base: https://dl.kavrel.test/m.bin: redirect leaves the allowed host set', /^Kavrel refused this download: its address/],
  ['Download failed for asr/whisper-base: https://dl.kavrel.test/m.bin: redirect leaves https', /^Kavrel refused this download: its address/],
  ['Download cancelled: asr/zipformer_ja', /download was cancelled/],
  ['Resource asr/whisper-tiny reported installed but /home/p/.local/share/kavrel/content/speech/whisper does not hold what its loader needs', /incomplete\. Download it again/],
  ['Checksum mismatch for asr/zipformer_en: expected ab12, got cd34', /damaged\. Download it again/],
  ['File corrupted: /home/p/.local/share/kavrel/content/screen/text/det.onnx', /damaged\. Download it again/],
  ['Manifest not available', /list of downloads/],
  ['ResourceManager not initialized', /list of downloads/],
  ['Failed to parse manifest: unexpected end of input at line 1', /list of downloads/],
  ['Insufficient disk space: need 145000000 bytes, have 1000', /not enough free disk space/],
  ['IO error: No such file or directory', /data folder/],
  ['Storage error: Permission denied', /data folder/],
  ['Network error: Could not resolve host', /internet connection/],
  // A download with the service gone: the request's own failure, said in words.
  ['Network is offline', /could not reach its download service\. Check your internet connection/],
  ['segmenters/sat-3l-sm: Network is offline', /could not reach its download service/],
  ['Request timed out after 30 seconds', /could not reach its download service/],
  ['Server error: 502 - Bad Gateway', /download service is not available right now/],
  ['Server error: 404 - not found', /download failed/],
  ["Connection error: HTTP request failed: error sending request for url (http://127.0.0.1:37043/downloads/sat-3l-sm-stand-in.zip): Couldn't connect to server", /could not reach its download service/],
  ['Maximum retries exceeded for segmenters/sat-3l-sm: Timeout: HTTP request failed: operation timed out', /could not reach its download service/],
  ['Download failed for ocr/chat_det: HTTP 503: Service Unavailable', /download service is not available right now/],
  ['Disk full: /home/p/.local/share/kavrel/content/x.part', /not enough free disk space/],
  // Languages the engine refuses.
  [`Unsupported desktop language: 'si'. Supported: ["zh", "en", "ja"]`, /Choose another one/],
  // Starts that fail: the engine's gate codes and the pipeline's own texts.
  ['QWEN_LOCAL_DECODER_REQUIRED', /Something went wrong/],
  ['ASR_HARDWARE_TOO_LOW_NETWORK', /Something went wrong/],
  ['Timeout waiting for audio capture', /Something went wrong/],
  ['already running', /Something went wrong/],
  ['the translation pipeline is not installed in this engine', /Something went wrong/],
  ['Pipeline not available', /Something went wrong/],
  ['Failed to load model: Load model from /x/encoder.onnx failed:Protobuf parsing failed.', /Something went wrong/],
  // What a start's audio capture met: the cause and what to do, never the general sentence.
  ['Audio error: Audio device layer error: cannot reach the sound server: Connection refused', /^Kavrel cannot reach the sound server, so it cannot hear .*PulseAudio or PipeWire is running.*start translation again\.$/],
  ["Audio error: Default input device 'game.monitor' monitors system output audio (e.g. Stereo Mix), not a microphone. Microphone capture was disabled to avoid duplicating desktop audio into the mic stream.", /^Kavrel found no microphone to listen to\. .*Settings › Audio/],
  ['Audio error: Microphone access denied by the operating system (0x80070005). Enable microphone access in your system privacy settings.', /^Kavrel may not use the microphone\./],
  // The application's own.
  ['persist failed: No such file or directory', /Something went wrong/],
  ['mt_error.quota_exceeded', /allowance is used up/],
  ['session_start: the session and translation service is not available in this build', /not available in this version/],
];

test('a failed command reads as a sentence, the application\'s text only on the details line', () => {
  for (const [raw, words] of ERRORS) {
    const { message, detail } = E.errorNoticeText(t, raw);
    assertSentence(message, raw, raw);
    assert.match(message, words, raw);
    // The details keep the text for a bug report, except a language refusal's list of codes.
    if (!/^Unsupported/.test(raw)) assert.ok(detail.includes(raw), `${raw}: details ${detail}`);
  }
  // A resource error's reason as the engine gives it on the error object.
  for (const [token, words] of [['not_published', /not offered/], ['timeout', /stalled/], ['download_failed', /download failed/], ['incomplete', /incomplete/]]) {
    const raw = `Resource asr/x: ${token}`;
    const message = E.errorSentence(t, { message: raw, detail: { ui_token: token } });
    assertSentence(message, raw, token);
    assert.match(message, words, token);
  }
  // The refusal keeps its own sentence behind the general reason word of a failed acquisition.
  const refused = 'Resource asr/x download failed: Download failed for asr/x: Resolved download URL is not an allowed https Kavrel endpoint (recoverable=false)';
  const sentence = E.errorSentence(t, { message: refused, detail: { ui_token: 'download_failed' } });
  assert.match(sentence, /refused this download/);
  assert.doesNotMatch(sentence, /internet connection/);
});

test('a failed start says its own sentence or the page\'s, never the engine\'s code or message', () => {
  const own = 'No speech-recognition model is available (it may be corrupt or still downloading). Check your connection and try again.';
  assert.deepEqual(startFailureText({ text: own }, t, 'en'), { summary: own, detail: '' });
  for (const [raw] of ERRORS) {
    const { summary, detail } = startFailureText({ text: raw }, t, 'en');
    assertSentence(summary, raw, `start: ${raw}`);
    assert.ok(detail.includes(raw) || /^Unsupported/.test(raw), `start: ${raw}: details ${detail}`);
  }
});

test('a failed voice-out set-up names the step and why, whatever the engine said', () => {
  const raw = 'runtime/llama-vulkan-tts: Resource runtime/llama-vulkan-tts not found in manifest';
  const steps = [
    ['runtime', 'not_published', /speech runtime could not be downloaded \(it is not offered for download\)/],
    ['models', 'timeout', /voice could not be downloaded \(the download stalled\)/],
    ['models', 'incomplete', /voice could not be downloaded \(the download was incomplete\)/],
    ['driver', 'failed', /virtual microphone could not be installed/],
    ['engine', 'engine_failed', /voice did not start \(it failed to load\)/],
    // The engine step waits for the voice to start, never for a download.
    ['engine', 'timeout', /voice did not start \(it was not ready after two minutes\)/],
    ['runtime', 'some_new_reason', /speech runtime could not be downloaded\.$/],
  ];
  for (const [id, detail, words] of steps) {
    const sentence = setupFailure(t, { phase: 'failed', error: raw, steps: [{ id, state: 'failed', detail }] });
    assertSentence(sentence, raw, `${id}/${detail}`);
    assert.match(sentence, words, `${id}/${detail}`);
  }
});
