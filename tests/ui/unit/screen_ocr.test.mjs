import { test } from 'node:test';
import assert from 'node:assert/strict';

const S = await import(new URL('../../../ui/assets/core/screen_ocr.js', import.meta.url));

test('the start configuration of the saved chat OCR settings', () => {
  const config = { monitorIndex: 0, intervalMs: 1500, targetLanguage: 'en', translate: true };
  const monitor = { index: 0, name: 'Virtual-1', bounds: { x: 0, y: 0, width: 1280, height: 1024 }, scaleFactor: 1 };
  const cases = [
    ['the record', { config, monitor }, config],
    ['the two values as an array', [config, monitor], config],
    ['nothing saved', null, null],
    ['a record without its configuration', { monitor }, null],
    ['a configuration that is not an object', { config: 'screen', monitor }, null],
    ['a configuration that is a list', { config: [1], monitor }, null],
    ['the configuration alone is not the record', config, null],
  ];
  for (const [name, saved, want] of cases) assert.deepEqual(S.savedStartConfig(saved), want, name);
});
