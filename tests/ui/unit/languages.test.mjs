// The speech language a new player starts with, from the system's preferred languages.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { systemSpeechLanguage } from '../../../ui/assets/core/languages.js';

test('the system language decides the own language of a new player; nothing usable means English', () => {
  const cases = [
    [['de-DE', 'en-US'], 'de'],
    [['en-US'], 'en'],
    // What the web view reports for the C and POSIX locales, and what a bare locale may give.
    [['C'], 'en'],
    [['POSIX'], 'en'],
    [[], 'en'],
    ['fr_FR', 'fr'],
    [['zh-CN'], 'zh'],
    [['zh-TW'], 'zh-Hant'],
    [['zh-Hant-HK'], 'zh-Hant'],
    [['zh-Hans-HK'], 'zh'],
    [['pt-BR'], 'pt'],
    // An unknown first choice gives way to the next known one.
    [['xx-YY', 'ja-JP'], 'ja'],
    [[null, '', 'ko'], 'ko'],
  ];
  for (const [preferred, own] of cases) assert.equal(systemSpeechLanguage(preferred), own, JSON.stringify(preferred));
});
