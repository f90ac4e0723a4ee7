// The words a notice is shown with: the engine's text keys in English, the
// application's and the pages' own texts as they came.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const T = await import(new URL('../../../ui/assets/components/toasts.js', import.meta.url));
const I = await import(new URL('../../../ui/assets/core/i18n.js', import.meta.url));

// The page's own i18n over the English files this build ships.
async function englishT() {
  const i18n = I.createI18n({
    load: async (lang, ns) =>
      JSON.parse(fs.readFileSync(new URL(`../../../ui/assets/locales/${lang}/${ns}.json`, import.meta.url), 'utf8')),
    log: { warn() {}, error() {} },
  });
  await i18n.setLanguage('en');
  return i18n.t;
}
const t = await englishT();

// Every "system-notification" the engine sends, with the text keys and the detail values it
// carries (engine/ sources): message key, detail key, payload extras.
const ENGINE_NOTICES = [
  ['language_mismatch_suspected', 'language_mismatch_overlay_detail', { mismatch: { kind: 'already_target', source: 'screen' } }],
  ['ocr_slow_read', 'ocr_slow_read_overlay_detail', {}],
  ['same_language_skipped', 'same_language_skipped_detail', {}],
  ['asr_only', 'asr_only_detail', {}],
  ['asr_only', 'mt_rate_limited_detail', {}],
  ['asr_only', 'mt_unavailable_detail', {}],
  ['translation_restored', null, {}],
  ['pipeline_audio_error', 'pipeline_error_detail', {}],
  ['pipeline_processing_error', 'pipeline_error_detail', {}],
  ['desktop_audio_elsewhere', 'desktop_audio_elsewhere_detail', { detailParams: { device: 'Headset' } }],
  ['mic_voice_elsewhere', 'mic_voice_elsewhere_detail', { detailParams: { device: 'Webcam', alternative: 'USB Mic' } }],
  ['asr_lane_ready', null, {}],
  ['cloud_asr_reconnecting', 'cloud_asr_reconnecting_detail', {}],
  ['cloud_asr_local_fallback', 'cloud_asr_local_fallback_detail', {}],
  ['cloud_asr_restored', null, {}],
];
// The lane-waiting notice names its detail "details".
for (const details of ['asr_lane_waiting_decoder', 'asr_lane_waiting_cloud', 'asr_lane_waiting_off']) {
  ENGINE_NOTICES.push(['asr_lane_waiting', undefined, { details, detailParams: { languageCodes: 'ja,ko', progress: '40' } }]);
}

test('every text key the engine sends is shown in English words, filled and without markup', () => {
  for (const [message, detail, extra] of ENGINE_NOTICES) {
    const n = { id: 'x', notificationType: 'warning', message, detail, ...extra };
    const shown = T.noticeTexts(n, t);
    const detailKey = detail === undefined ? extra.details : detail;
    const name = `${message} / ${detailKey}`;
    for (const [key, text] of [[message, shown.message], [detailKey, shown.detail]]) {
      if (key === null) {
        assert.equal(text, null, name);
        continue;
      }
      assert.notEqual(text, key, `${name}: ${key} has no English text`);
      assert.match(text, /^[A-Z“]/, `${name}: ${text}`);
      assert.doesNotMatch(text, /\{\{|\}\}|[<>]|_/, `${name}: ${text}`);
    }
  }
});

test('the values of a notice are named in its words', () => {
  const cases = [
    [{ message: 'desktop_audio_elsewhere', detail: 'desktop_audio_elsewhere_detail', detailParams: { device: 'Speakers (HDMI)' } }, /“Speakers \(HDMI\)”.*Settings › Audio › Desktop audio/],
    [{ message: 'mic_voice_elsewhere', detail: 'mic_voice_elsewhere_detail', detailParams: { device: 'Webcam', alternative: 'USB Mic' } }, /“Webcam” hears nothing, but “USB Mic”/],
    [{ message: 'asr_lane_waiting', details: 'asr_lane_waiting_decoder', detailParams: { languageCodes: 'ja,ko', progress: '40' } }, /\(40%\)/],
    [{ message: 'language_mismatch_suspected', detail: 'language_mismatch_overlay_detail' }, /another language than the one set.*Settings › Languages › Their language/],
  ];
  for (const [n, detail] of cases) assert.match(T.noticeTexts(n, t).detail, detail, n.message);
  const lanes = T.noticeTexts(cases[2][0], t).message;
  assert.equal(lanes, 'Speech recognition for Japanese, Korean is not ready yet');
  // A device name is put in as it is: braces in it are not filled a second time, markup stays text.
  const odd = T.noticeTexts({ message: 'x', detail: 'desktop_audio_elsewhere_detail', detailParams: { device: '<b>{{alternative}}</b>', alternative: 'no' } }, t);
  assert.match(odd.detail, /“<b>\{\{alternative\}\}<\/b>”/);
});

test('texts that are not known keys are shown as they came', () => {
  const cases = [
    // The application's own notice (settings file kept aside) and a page's.
    ['Your settings file could not be read, so Kavrel started with its default settings.', 'The old file was kept as config.json.corrupt-20270102T044936Z'],
    ['Overlay locked', 'Press {{key}} to unlock it.'],
    // Key-like words that are no text of the toasts: unchanged, never looked up elsewhere.
    ['future_engine_notice', 'future_engine_notice_detail'],
    ['notification', 'dismiss'],
    ['<b onmouseover=alert(1)>x</b>', '<i>y</i>'],
    ['', ''],
  ];
  for (const [message, detail] of cases) {
    assert.deepEqual(T.noticeTexts({ message, detail, detailParams: { key: 'Alt+L' } }, t), { message, detail: detail || null }, message);
  }
  assert.deepEqual(T.noticeTexts({ message: 42, detail: null }, t), { message: '42', detail: null });
  assert.deepEqual(T.noticeTexts({}, t), { message: '', detail: null });
  // With a detail of its own, "details" is not shown.
  assert.equal(T.noticeTexts({ message: 'asr_lane_waiting', detail: 'Plain', details: 'asr_lane_waiting_off' }, t).detail, 'Plain');
});

test('without texts (no i18n yet) a key is shown as it came', () => {
  const bare = (k, v) => (v && v.defaultValue) || k;
  assert.deepEqual(T.noticeTexts({ message: 'ocr_slow_read', detail: 'ocr_slow_read_overlay_detail' }, bare), {
    message: 'ocr_slow_read',
    detail: 'ocr_slow_read_overlay_detail',
  });
});
