import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeStorage } from './fake_storage.mjs';

const S = await import(new URL('../../../ui/assets/core/settings.js', import.meta.url));

test('settings defaults', () => {
  const d = S.defaultSettings();
  assert.equal(S.SETTINGS_KEY, 'kavrel-config');
  assert.equal(S.SETTINGS_VERSION, 29);
  assert.deepEqual(d.languages, {
    native: 'zh',
    micLanguage: 'zh',
    desktopLanguage: 'en',
    enabledLanguages: ['en', 'zh', 'ja', 'ko', 'vi'],
    gameLanguage: null,
    conversationMode: true,
    multiLanguageEnabled: false,
    recognitionLanguages: [],
  });
  assert.deepEqual(d.processing, { vadThreshold: 0.01, silenceThresholdMs: 1500, integrationMode: 'balanced' });
  assert.deepEqual(d.models, { asrModelId: 'sherpa/streaming_zipformer_en_int8', mtModelId: 'madlad400-int4-awq' });
  assert.deepEqual(d.cloud, { apiEndpoint: 'https://api.kavrel.app', cloudEnabled: true, rememberLogin: true });
  assert.deepEqual(d.audio, { micDeviceId: null, desktopDeviceId: null, micMuted: false, desktopMuted: false });
  assert.deepEqual(d.hotkeys, {
    toggle: 'Alt+T',
    cycleMode: 'Alt+M',
    increaseSize: 'Alt+Equal',
    decreaseSize: 'Alt+Minus',
    toggleOriginal: 'Alt+O',
    toggleLock: 'Alt+L',
    screenshot: 'Alt+X',
    toggleChatOcr: 'Alt+C',
    selectOcrRegion: 'Alt+B',
    toggleVoiceOut: 'Alt+V',
  });
  assert.equal(d.closeAction, 'ask');
  assert.equal(d.onboardingCompleted, false);
  assert.equal(d.uiLanguage, 'auto');
  assert.equal(d.audioAdvancedExpanded, false);
  assert.equal(d.sameLanguageWarningDismissed, null);
  assert.equal(d.legendSkinEnabled, true);
  assert.deepEqual(d.overlay, {
    mode: 'chatlog',
    position: 'bottom-center',
    appearance: {
      fontSize: 20,
      backgroundOpacity: 0.6,
      textColor: '#FFFFFF',
      textDisplayMode: 'both',
      showSpeaker: true,
      overlayWidthPct: 45,
      overlayHeightPreset: 'standard',
    },
    behavior: {
      maxMessages: 50,
      maxDisplayMessages: 8,
      messageDurationSecs: 20,
      fadeAnimation: true,
      clickThrough: false,
      positionLocked: false,
      autoShowOverlay: true,
    },
    gamebar: { prompt: true },
  });
  // Each call hands out a fresh object.
  d.overlay.appearance.fontSize = 99;
  assert.equal(S.defaultSettings().overlay.appearance.fontSize, 20);
});

test('normalising a received overlay configuration', () => {
  const def = S.defaultOverlayConfig();
  const cases = [
    ['fontSize as text', { appearance: { fontSize: '24' } }, (c) => c.appearance.fontSize, 20],
    ['unknown mode', { mode: 'ticker' }, (c) => c.mode, 'chatlog'],
    ['subtitle mode kept', { mode: 'subtitle' }, (c) => c.mode, 'subtitle'],
    ['non-text position', { position: 3 }, (c) => c.position, 'bottom-center'],
    ['custom position text kept', { position: 'top-right' }, (c) => c.position, 'top-right'],
    ['null value', { behavior: { maxMessages: null } }, (c) => c.behavior.maxMessages, 50],
    ['boolean as text', { behavior: { clickThrough: 'yes' } }, (c) => c.behavior.clickThrough, false],
    ['unknown key in a section stays', { appearance: { fontFamily: 'Inter' } }, (c) => c.appearance.fontFamily, 'Inter'],
    ['valid value stays', { appearance: { fontSize: 31 } }, (c) => c.appearance.fontSize, 31],
    ['section not an object', { gamebar: 'x' }, (c) => c.gamebar, def.gamebar],
    ['lastCustomPosition not an object', { lastCustomPosition: 'x' }, (c) => 'lastCustomPosition' in c, false],
    ['lastCustomPosition object', { lastCustomPosition: { x: 1 } }, (c) => c.lastCustomPosition, { x: 1 }],
    ['studio kept', { studio: { preset: 'a' } }, (c) => c.studio, { preset: 'a' }],
    ['nothing received', null, (c) => c, def],
  ];
  for (const [name, received, pick, want] of cases) {
    assert.deepEqual(pick(S.normalizeOverlayConfig(received)), want, name);
  }
});

test('lock rule: either flag locks; locking sets both', () => {
  const base = S.defaultOverlayConfig();
  const cases = [
    [false, false, false],
    [true, false, true],
    [false, true, true],
    [true, true, true],
  ];
  for (const [positionLocked, clickThrough, locked] of cases) {
    const cfg = { ...base, behavior: { ...base.behavior, positionLocked, clickThrough } };
    assert.equal(S.isOverlayLocked(cfg), locked, `${positionLocked}/${clickThrough}`);
  }
  const half = { ...base, behavior: { ...base.behavior, clickThrough: true } };
  assert.deepEqual(
    [S.withOverlayLocked(half, false).behavior.positionLocked, S.withOverlayLocked(half, false).behavior.clickThrough],
    [false, false],
  );
  assert.deepEqual(
    [S.withOverlayLocked(base, true).behavior.positionLocked, S.withOverlayLocked(base, true).behavior.clickThrough],
    [true, true],
  );
});

test('presets replace only their listed values', () => {
  const start = S.withOverlayLocked(
    {
      ...S.defaultOverlayConfig(),
      position: 'bottom-right',
      appearance: { ...S.defaultOverlayConfig().appearance, fontSize: 26, backgroundOpacity: 0.2, textColor: '#00FF00' },
      behavior: { ...S.defaultOverlayConfig().behavior, messageDurationSecs: 7 },
      mode: 'subtitle',
    },
    true,
  );
  const pick = (c) => ({
    mode: c.mode,
    position: c.position,
    fontSize: c.appearance.fontSize,
    opacity: c.appearance.backgroundOpacity,
    display: c.appearance.textDisplayMode,
    speaker: c.appearance.showSpeaker,
    color: c.appearance.textColor,
    max: c.behavior.maxMessages,
    shown: c.behavior.maxDisplayMessages,
    secs: c.behavior.messageDurationSecs,
    locked: S.isOverlayLocked(c),
  });
  const cases = [
    ['gaming', { mode: 'chatlog', position: 'top-left', fontSize: 14, opacity: 0.5, display: 'translation', speaker: true, color: '#00FF00', max: 50, shown: 6, secs: 7, locked: false }],
    ['streaming', { mode: 'chatlog', position: 'bottom-right', fontSize: 20, opacity: 0.2, display: 'both', speaker: true, color: '#00FF00', max: 50, shown: 5, secs: 7, locked: true }],
    ['accessibility', { mode: 'subtitle', position: 'bottom-right', fontSize: 32, opacity: 0.9, display: 'both', speaker: true, color: '#00FF00', max: 50, shown: 3, secs: 20, locked: true }],
    ['unknown', pick(start)],
  ];
  for (const [preset, want] of cases) assert.deepEqual(pick(S.applyPreset(start, preset)), want, preset);
});

test('settings store: overlay always unlocked on load; sign-in state and studio never stored', () => {
  const stored = S.defaultSettings();
  stored.overlay = S.withOverlayLocked({ ...stored.overlay, studio: { x: 1 } }, true);
  stored.closeAction = 'quit';
  const storage = fakeStorage({ 'kavrel-config': JSON.stringify({ state: stored, version: 29 }) });
  const store = S.createSettingsStore(storage);
  assert.equal(S.isOverlayLocked(store.get().overlay), false);
  assert.equal(store.get().closeAction, 'quit');
  assert.deepEqual(store.get().overlay.studio, { x: 1 });
  // The unlock is stored too, so the next start also begins unlocked.
  assert.equal(S.isOverlayLocked(storage.json('kavrel-config').state.overlay), false);

  store.update((s) => ({ ...s, cloudState: { token: 'secret' }, overlay: S.withOverlayLocked(s.overlay, true) }));
  const saved = storage.json('kavrel-config');
  assert.equal(saved.version, 29);
  assert.equal('cloudState' in saved.state, false);
  assert.equal('studio' in saved.state.overlay, false);
  assert.equal(S.isOverlayLocked(saved.state.overlay), true);
  // Restart: locked again in storage, unlocked in the page.
  assert.equal(S.isOverlayLocked(S.createSettingsStore(storage).get().overlay), false);
});

test('settings store: two windows changing different settings within a second both survive', () => {
  const storage = fakeStorage();
  const main = S.createSettingsStore(storage);
  const overlay = S.createSettingsStore(storage);
  main.update((s) => ({ ...s, closeAction: 'minimize' }));
  overlay.update((s) => ({ ...s, overlay: { ...s.overlay, mode: 'subtitle' } }));
  main.update((s) => ({ ...s, uiLanguage: 'de' }));
  const saved = storage.json('kavrel-config').state;
  assert.equal(saved.closeAction, 'minimize');
  assert.equal(saved.overlay.mode, 'subtitle');
  assert.equal(saved.uiLanguage, 'de');
});

test('settings store: an older stored version is migrated and completed from the defaults', () => {
  const storage = fakeStorage({
    'kavrel-config': JSON.stringify({
      state: {
        languages: { native: 'ja' },
        hotkeys: { toggle: 'Ctrl+T', cycleMode: 5 },
        overlay: { mode: 'banner', appearance: { fontSize: 30 } },
        closeAction: 'explode',
        uiLanguage: 'fr',
        cloudState: { token: 'old' },
      },
      version: 12,
    }),
  });
  const s = S.createSettingsStore(storage).get();
  assert.equal(s.languages.native, 'ja');
  assert.equal(s.languages.desktopLanguage, 'en');
  assert.equal(s.hotkeys.toggle, 'Ctrl+T');
  assert.equal(s.hotkeys.cycleMode, 'Alt+M');
  assert.equal(s.overlay.mode, 'chatlog');
  assert.equal(s.overlay.appearance.fontSize, 30);
  assert.equal(s.closeAction, 'ask');
  assert.equal(s.uiLanguage, 'fr');
  assert.equal(s.cloudState, undefined);
  assert.equal(s.legendSkinEnabled, true);
  assert.equal(storage.json('kavrel-config').version, 29);
});

test('translation panel store defaults and persisted shape', () => {
  const storage = fakeStorage({
    'kavrel-translation-panel': JSON.stringify({ state: { config: { maxHistoryItems: 20, autoScroll: 'x' } }, version: 1 }),
  });
  const store = S.createTranslationPanelStore(storage);
  // Typed text goes from the player's language into theirs unless the player turned it round.
  assert.deepEqual(store.get(), {
    config: { showOriginal: true, maxHistoryItems: 20, autoScroll: true, voiceInputEnabled: true, autoDetectLanguage: true },
    translateToPartner: true,
  });
  store.update((s) => ({ ...s, translateToPartner: false }));
  assert.equal(storage.json('kavrel-translation-panel').state.translateToPartner, false);
  assert.equal(storage.json('kavrel-translation-panel').version, 1);
});

test('the typed direction stored before version 1 is dropped, the direction chosen since is kept', () => {
  const cases = [
    // Version 0 stored the old default with every save: it is not a choice.
    { stored: { config: { maxHistoryItems: 20 }, translateToPartner: false }, version: 0, toPartner: true, history: 20 },
    { stored: { config: { maxHistoryItems: 20 }, translateToPartner: true }, version: 0, toPartner: true, history: 20 },
    { stored: { config: { maxHistoryItems: 30 }, translateToPartner: false }, version: 1, toPartner: false, history: 30 },
    { stored: 'not an object', version: 0, toPartner: true, history: 50 },
  ];
  for (const c of cases) {
    const storage = fakeStorage({ 'kavrel-translation-panel': JSON.stringify({ state: c.stored, version: c.version }) });
    const panel = S.createTranslationPanelStore(storage).get();
    const what = JSON.stringify(c);
    assert.equal(panel.translateToPartner, c.toPartner, what);
    assert.equal(panel.config.maxHistoryItems, c.history, what);
    assert.equal(storage.json('kavrel-translation-panel').version, 1, what);
  }
});
