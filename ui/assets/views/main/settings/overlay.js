// Overlay: mode, position, appearance and behaviour of the overlay window, the
// three presets and the position lock. Every change goes through the shared
// overlay state, which sends it to the application. While this panel is shown
// in a visible main window the overlay shows two sample lines.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, select, toggle, range, segmented, button, run } from './kit.js';
import { applyPreset, isOverlayLocked, OVERLAY_PRESET_PLACES } from '../../../core/settings.js';
import { STUDIO_OVERLAY_PREVIEW } from '../../../core/events.js';
import { streamingSection } from './streaming.js';

export const POSITIONS = ['top-left', 'top-center', 'top-right', 'middle-left', 'center', 'middle-right', 'bottom-left', 'bottom-center', 'bottom-right'];
export const PREVIEW_EVENT = STUDIO_OVERLAY_PREVIEW;

// The two sample lines in the players' languages: a teammate's line in the
// partner's language shown in the player's own, and the player's own line shown
// in the partner's. Each sentence is written in its language (not the interface
// language): the overlay shows game languages.
const SAMPLE_SENTENCES = Object.freeze({
  en: ['Two enemies behind the wall on the left!', 'Got it, I will flank from the right.'],
  de: ['Zwei Gegner hinter der Mauer links!', 'Verstanden, ich flankiere von rechts.'],
  es: ['¡Dos enemigos detrás del muro a la izquierda!', 'Entendido, flanqueo por la derecha.'],
  fr: ['Deux ennemis derrière le mur à gauche !', 'Compris, je contourne par la droite.'],
  pt: ['Dois inimigos atrás do muro à esquerda!', 'Entendido, vou flanquear pela direita.'],
  it: ['Due nemici dietro il muro a sinistra!', 'Ricevuto, li aggiro da destra.'],
  ru: ['Два врага за стеной слева!', 'Понял, захожу справа.'],
  ja: ['左の壁の後ろに敵が二人！', '了解、右から回り込む。'],
  ko: ['왼쪽 벽 뒤에 적 두 명!', '알겠어, 오른쪽으로 돌아갈게.'],
  zh: ['左边墙后有两个敌人！', '收到，我从右边包抄。'],
  'zh-Hant': ['左邊牆後有兩個敵人！', '收到，我從右邊包抄。'],
});

function sampleLanguage(code) {
  if (typeof code !== 'string' || code === '') return null;
  if (Object.hasOwn(SAMPLE_SENTENCES, code)) return code;
  const base = code.toLowerCase().split(/[-_]/)[0];
  return Object.hasOwn(SAMPLE_SENTENCES, base) ? base : null;
}

// previewLines(t, { own, partner }): `own` the player's language, `partner` the
// language the others speak; a language without sample sentences reads as
// English, and a partner language the same as the player's as another one.
export function previewLines(t, { own, partner } = {}) {
  const mine = sampleLanguage(own) || 'en';
  let theirs = sampleLanguage(partner);
  if (!theirs || theirs === mine) theirs = mine === 'en' ? 'es' : 'en';
  return [
    {
      speaker: t('settings:overlay.sample.speaker1', { defaultValue: 'Teammate' }),
      source: 'desktop',
      primary: SAMPLE_SENTENCES[mine][0],
      secondary: SAMPLE_SENTENCES[theirs][0],
    },
    {
      speaker: t('settings:overlay.sample.speaker2', { defaultValue: 'You' }),
      source: 'microphone',
      primary: SAMPLE_SENTENCES[theirs][1],
      secondary: SAMPLE_SENTENCES[mine][1],
    },
  ];
}

// The player's languages as the settings hold them.
function playerLanguages(ctx) {
  const l = (ctx.settings?.get?.() || {}).languages || {};
  return { own: l.native || l.micLanguage, partner: l.desktopLanguage };
}

export function mountOverlayPanel(root, ctx) {
  const t = ctx.t;
  const shared = ctx.shared;
  const doc = ctx.doc || root.ownerDocument;
  const offs = [];
  let previewOn = null;

  const cfg = () => shared.overlay.get();
  const change = (fn) => {
    const cur = cfg();
    const next = fn(structuredClone(cur));
    shared.setOverlayConfig(next);
  };
  const setAppearance = (key, value) => change((c) => { c.appearance = { ...c.appearance, [key]: value }; return c; });
  const setBehavior = (key, value) => change((c) => { c.behavior = { ...c.behavior, [key]: value }; return c; });

  // Preview on the overlay window.
  const sendPreview = (on) => {
    if (previewOn === on) return;
    previewOn = on;
    const payload = on ? { on: true, lines: previewLines(t, playerLanguages(ctx)) } : { on: false, lines: [] };
    try {
      Promise.resolve(ctx.transport.emitTo('overlay', PREVIEW_EVENT, payload))
        .catch((err) => ctx.log?.warn?.('[overlay-preview] send failed:', err));
    } catch (err) {
      ctx.log?.warn?.('[overlay-preview] send failed:', err);
    }
  };
  const onVisibility = () => sendPreview(doc.visibilityState !== 'hidden');
  doc.addEventListener('visibilitychange', onVisibility);
  offs.push(() => doc.removeEventListener('visibilitychange', onVisibility));

  // Controls, refreshed from the shared state.
  const c0 = cfg();
  const modeCtl = segmented([
    { value: 'chatlog', label: t('settings:overlay.mode.chatlog', { defaultValue: 'Chat log' }) },
    { value: 'subtitle', label: t('settings:overlay.mode.subtitle', { defaultValue: 'Subtitles' }) },
  ], c0.mode, (v) => change((c) => ({ ...c, mode: v })), { label: t('settings:overlay.mode.label', { defaultValue: 'Mode' }) });

  const positionSel = select(POSITIONS.map((p) => ({ value: p, label: t(`settings:overlay.position.${p}`, { defaultValue: p }) })),
    c0.position, async (value) => {
      change((c) => { const n = { ...c, position: value }; delete n.lastCustomPosition; return n; });
      await run(ctx, 'position_overlay_preset', { position: value });
    }, { id: 'kv-overlay-position' });

  const fontCtl = range(c0.appearance.fontSize, { min: 12, max: 48, step: 1, format: (v) => `${v}px`, onInput: (v) => setAppearance('fontSize', v), id: 'kv-overlay-font' });
  const opacityCtl = range(c0.appearance.backgroundOpacity, { min: 0, max: 1, step: 0.05, format: (v) => `${Math.round(v * 100)}%`, onInput: (v) => setAppearance('backgroundOpacity', v), id: 'kv-overlay-opacity' });
  const widthCtl = range(c0.appearance.overlayWidthPct, { min: 20, max: 100, step: 1, format: (v) => `${v}%`, onInput: (v) => setAppearance('overlayWidthPct', v), id: 'kv-overlay-width' });
  const colorCtl = h('input', { type: 'color', class: 'kv-color', id: 'kv-overlay-color', value: String(c0.appearance.textColor || '#FFFFFF').toLowerCase(),
    on: { input: () => setAppearance('textColor', colorCtl.value.toUpperCase()) } });
  const displaySel = select([
    { value: 'both', label: t('settings:overlay.display.both', { defaultValue: 'Translation and original' }) },
    { value: 'translation', label: t('settings:overlay.display.translation', { defaultValue: 'Translation only' }) },
    { value: 'transcription', label: t('settings:overlay.display.transcription', { defaultValue: 'Original only' }) },
  ], c0.appearance.textDisplayMode, (v) => setAppearance('textDisplayMode', v), { id: 'kv-overlay-display' });
  const speakerCtl = toggle(c0.appearance.showSpeaker, (v) => setAppearance('showSpeaker', v), { id: 'kv-overlay-speaker' });
  const heightCtl = segmented([
    { value: 'standard', label: t('settings:overlay.height.standard', { defaultValue: 'Standard' }) },
    { value: 'half', label: t('settings:overlay.height.half', { defaultValue: 'Half screen' }) },
    { value: 'full', label: t('settings:overlay.height.full', { defaultValue: 'Full height' }) },
  ], c0.appearance.overlayHeightPreset, (v) => setAppearance('overlayHeightPreset', v), { label: t('settings:overlay.height.label', { defaultValue: 'Height' }) });

  const linesCtl = range(c0.behavior.maxDisplayMessages, { min: 1, max: 20, step: 1, onInput: (v) => setBehavior('maxDisplayMessages', v), id: 'kv-overlay-lines' });
  const durationCtl = range(c0.behavior.messageDurationSecs, { min: 5, max: 120, step: 5, format: (v) => `${v} s`, onInput: (v) => setBehavior('messageDurationSecs', v), id: 'kv-overlay-duration' });
  const fadeCtl = toggle(c0.behavior.fadeAnimation, (v) => setBehavior('fadeAnimation', v), { id: 'kv-overlay-fade' });
  const autoShowCtl = toggle(c0.behavior.autoShowOverlay, (v) => setBehavior('autoShowOverlay', v), { id: 'kv-overlay-autoshow' });
  const lockCtl = toggle(isOverlayLocked(c0), (v) => shared.setOverlayLocked(v), { id: 'kv-overlay-lock' });

  // A small picture of the overlay with the current appearance.
  const preview = h('div', { class: 'kv-overlay-preview', attrs: { 'aria-hidden': 'true' } });
  const renderPreview = (c) => {
    const a = c.appearance;
    const lines = previewLines(t, playerLanguages(ctx));
    const box = h('div', {
      class: ['kv-op-box', `kv-op-${c.position}`, c.mode === 'subtitle' && 'kv-op-subtitle'],
      style: { width: `${Math.max(20, Math.min(100, a.overlayWidthPct))}%`, background: `rgba(10, 12, 18, ${a.backgroundOpacity})`, color: a.textColor, fontSize: `${Math.max(9, Math.round(a.fontSize * 0.6))}px` },
    }, (c.mode === 'subtitle' ? lines.slice(0, 1) : lines).map((l) => h('div', { class: 'kv-op-line' },
      a.showSpeaker ? h('span', { class: 'kv-op-speaker' }, `${l.speaker}: `) : null,
      a.textDisplayMode !== 'transcription' ? h('span', null, l.primary) : null,
      a.textDisplayMode === 'both' ? h('div', { class: 'kv-op-secondary' }, l.secondary) : null,
      a.textDisplayMode === 'transcription' ? h('span', null, l.secondary) : null)));
    replaceChildren(preview, h('div', { class: 'kv-op-screen' }, box));
  };

  const sync = (c) => {
    if (!c) return;
    modeCtl.setValue(c.mode);
    positionSel.value = c.position;
    fontCtl.input.value = String(c.appearance.fontSize); fontCtl.lastChild.textContent = `${c.appearance.fontSize}px`;
    opacityCtl.input.value = String(c.appearance.backgroundOpacity); opacityCtl.lastChild.textContent = `${Math.round(c.appearance.backgroundOpacity * 100)}%`;
    widthCtl.input.value = String(c.appearance.overlayWidthPct); widthCtl.lastChild.textContent = `${c.appearance.overlayWidthPct}%`;
    colorCtl.value = String(c.appearance.textColor || '#FFFFFF').toLowerCase();
    displaySel.value = c.appearance.textDisplayMode;
    speakerCtl.input.checked = !!c.appearance.showSpeaker;
    heightCtl.setValue(c.appearance.overlayHeightPreset);
    linesCtl.input.value = String(c.behavior.maxDisplayMessages); linesCtl.lastChild.textContent = String(c.behavior.maxDisplayMessages);
    durationCtl.input.value = String(c.behavior.messageDurationSecs); durationCtl.lastChild.textContent = `${c.behavior.messageDurationSecs} s`;
    fadeCtl.input.checked = !!c.behavior.fadeAnimation;
    autoShowCtl.input.checked = !!c.behavior.autoShowOverlay;
    lockCtl.input.checked = isOverlayLocked(c);
    renderPreview(c);
  };
  offs.push(shared.overlay.subscribe(sync));

  // A preset with a place of its own puts the overlay there, as choosing that position does: the
  // place the overlay was dragged to is forgotten, so that it shows there next time too.
  const presetCard = (id, title, text) => button(
    h('span', { class: 'kv-preset' }, h('strong', null, title), h('span', null, text)),
    async () => {
      const next = applyPreset(cfg(), id);
      const place = OVERLAY_PRESET_PLACES[id];
      if (place) delete next.lastCustomPosition;
      shared.setOverlayConfig(next);
      if (place) await run(ctx, 'position_overlay_preset', { position: place });
    },
  );
  const presets = h('div', { class: 'kv-preset-grid' },
    presetCard('gaming', t('settings:overlay.preset.gaming', { defaultValue: 'Gaming' }), t('settings:overlay.preset.gamingHint', { defaultValue: 'Compact chat log in the top-left corner.' })),
    presetCard('streaming', t('settings:overlay.preset.streaming', { defaultValue: 'Streaming' }), t('settings:overlay.preset.streamingHint', { defaultValue: 'Readable chat log for your viewers.' })),
    presetCard('accessibility', t('settings:overlay.preset.accessibility', { defaultValue: 'Accessibility' }), t('settings:overlay.preset.accessibilityHint', { defaultValue: 'Large, high-contrast subtitles.' })));
  for (const [i, id] of ['gaming', 'streaming', 'accessibility'].entries()) presets.children[i].dataset.preset = id;

  renderPreview(c0);
  const streaming = streamingSection(ctx);
  offs.push(() => streaming.dispose());
  root.appendChild(panel(
    t('settings:overlay.title', { defaultValue: 'Overlay' }),
    t('settings:overlay.description', { defaultValue: 'How translations appear over your game. The overlay shows sample lines while you are here.' }),
    h('div', { class: 'kv-overlay-top' },
      preview,
      section(t('settings:overlay.presetSection', { defaultValue: 'Presets' }), presets)),
    section(t('settings:overlay.layoutSection', { defaultValue: 'Layout' }),
      row(t('settings:overlay.mode.label', { defaultValue: 'Mode' }), modeCtl),
      row(t('settings:overlay.position.label', { defaultValue: 'Position' }), positionSel, null, { id: 'kv-overlay-position' }),
      row(t('settings:overlay.width', { defaultValue: 'Width' }), widthCtl, null, { id: 'kv-overlay-width' }),
      row(t('settings:overlay.height.label', { defaultValue: 'Height' }), heightCtl),
      row(t('settings:overlay.lock', { defaultValue: 'Lock position' }), lockCtl,
        t('settings:overlay.lockHint', { defaultValue: 'A locked overlay lets clicks through to the game.' }), { id: 'kv-overlay-lock' })),
    section(t('settings:overlay.appearanceSection', { defaultValue: 'Text' }),
      row(t('settings:overlay.fontSize', { defaultValue: 'Font size' }), fontCtl, null, { id: 'kv-overlay-font' }),
      row(t('settings:overlay.textColor', { defaultValue: 'Text colour' }), colorCtl, null, { id: 'kv-overlay-color' }),
      row(t('settings:overlay.opacity', { defaultValue: 'Background opacity' }), opacityCtl, null, { id: 'kv-overlay-opacity' }),
      row(t('settings:overlay.display.label', { defaultValue: 'Show' }), displaySel, null, { id: 'kv-overlay-display' }),
      row(t('settings:overlay.speaker', { defaultValue: 'Show speaker' }), speakerCtl, null, { id: 'kv-overlay-speaker' })),
    section(t('settings:overlay.behaviorSection', { defaultValue: 'Behaviour' }),
      row(t('settings:overlay.lines', { defaultValue: 'Lines on screen' }), linesCtl, null, { id: 'kv-overlay-lines' }),
      row(t('settings:overlay.duration', { defaultValue: 'Keep lines for' }), durationCtl, null, { id: 'kv-overlay-duration' }),
      row(t('settings:overlay.fade', { defaultValue: 'Fade lines out' }), fadeCtl, null, { id: 'kv-overlay-fade' }),
      row(t('settings:overlay.autoShow', { defaultValue: 'Show when translation starts' }), autoShowCtl, null, { id: 'kv-overlay-autoshow' })),
    streaming.el));

  sendPreview(doc.visibilityState !== 'hidden');

  return () => {
    sendPreview(false);
    for (const off of offs) { try { off?.(); } catch { /* already gone */ } }
  };
}
