// The result window of a screen-region translation: the translated text (or
// the recognised text when there is none) from the screen-translation
// snapshot, a copy button and a stop button.
import { h, svg, writeClipboard } from '../lib/dom.js';
import { useStylesheet } from './overlay/styles.js';
import { errorNoticeText } from '../core/errors.js';

export const COPIED_MS = 1500;

function str(v) {
  return typeof v === 'string' ? v : '';
}

// The texts a snapshot shows: its latest result, else its newest batch.
export function snapshotTexts(snap) {
  if (!snap || typeof snap !== 'object') return { translated: '', recognised: '' };
  let result = snap.result && typeof snap.result === 'object' ? snap.result : null;
  if (!result && Array.isArray(snap.batches) && snap.batches.length) {
    const last = snap.batches[snap.batches.length - 1];
    result = last && typeof last.result === 'object' ? last.result : null;
  }
  return { translated: str(result?.translatedText).trim(), recognised: str(result?.ocrText).trim() };
}

function versionOf(snap) {
  const v = Number(snap?.version);
  return Number.isFinite(v) ? v : -Infinity;
}

function icon(paths) {
  return svg('svg', { attrs: { viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '2',
    'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' } },
  ...paths.map((d) => svg('path', { attrs: { d } })));
}

export function mount(root, ctx) {
  const { doc, win, t, transport, shared } = ctx;
  useStylesheet(doc, '/assets/css/ocr_result.css');

  const status = h('span', { class: 'or-status' });
  const translatedEl = h('div', { class: 'or-translated', attrs: { 'aria-live': 'polite' } });
  const recognisedLabel = h('div', { class: 'or-label' }, t('overlay:ocrResult.original'));
  const recognisedEl = h('div', { class: 'or-recognised' });
  const recognisedBox = h('div', { class: 'or-original', hidden: true }, recognisedLabel, recognisedEl);
  const empty = h('div', { class: 'or-empty' }, h('span', { class: 'or-spinner', attrs: { 'aria-hidden': 'true' } }),
    h('span', { class: 'or-empty-text' }, t('overlay:ocrResult.waiting')));
  const errorEl = h('div', { class: 'or-error', attrs: { role: 'alert' }, hidden: true });

  const copyLabel = h('span', {}, t('overlay:ocrResult.copy'));
  const copyBtn = h('button', { class: 'btn btn-sm or-copy', type: 'button', disabled: true, on: { click: () => copy() } },
    icon(['M9 9h10v10H9z', 'M5 15V5h10']), copyLabel);
  const stopLabel = h('span', {}, t('overlay:ocrResult.stop'));
  const stopBtn = h('button', { class: 'btn btn-sm btn-danger or-stop', type: 'button', on: { click: () => stop() } },
    icon(['M7 7h10v10H7z']), stopLabel);

  const frame = h('div', { class: 'or-frame' },
    h('header', { class: 'or-head' }, h('span', { class: 'or-title' }, t('overlay:ocrResult.title')), status),
    h('section', { class: 'or-body' }, empty, translatedEl, recognisedBox),
    errorEl,
    h('footer', { class: 'or-foot' }, copyBtn, stopBtn));
  root.appendChild(frame);

  let fromStop = null; // the snapshot "auto_ocr_stop" returned, shown until a newer one arrives
  let copiedTimer = null;
  let stopping = false;

  function current() {
    const held = shared?.ocr?.get() ?? null;
    if (fromStop && versionOf(held) <= versionOf(fromStop)) return fromStop;
    return held;
  }

  function render() {
    const snap = current();
    const { translated, recognised } = snapshotTexts(snap);
    const main = translated || recognised;
    translatedEl.textContent = main;
    translatedEl.hidden = !main;
    const showOriginal = !!translated && !!recognised && recognised !== translated;
    recognisedEl.textContent = showOriginal ? recognised : '';
    recognisedBox.hidden = !showOriginal;
    const running = !!snap?.running;
    empty.hidden = !!main;
    empty.classList.toggle('is-idle', !running);
    empty.lastChild.textContent = t(running || !snap ? 'overlay:ocrResult.waiting' : 'overlay:ocrResult.stopped');
    if (copiedTimer == null) copyBtn.disabled = !main;
    status.textContent = t(running ? 'overlay:ocrResult.running' : 'overlay:ocrResult.idle');
    status.classList.toggle('is-running', running);
    status.hidden = !snap;
    stopBtn.disabled = stopping || (snap != null && !running);
    const error = str(snap?.error);
    const shown = error ? errorNoticeText(t, error) : null;
    errorEl.textContent = shown ? shown.message : '';
    errorEl.title = shown ? shown.detail : '';
    errorEl.hidden = !error;
  }

  function showError(err) {
    const { message, detail } = errorNoticeText(t, err);
    errorEl.textContent = message;
    errorEl.title = detail;
    errorEl.hidden = false;
    ctx.notify?.({ notificationType: 'error', message, detail, autoDismiss: true });
  }

  async function copy() {
    const { translated, recognised } = snapshotTexts(current());
    const textToCopy = translated || recognised;
    if (!textToCopy) return;
    let ok = true;
    try {
      await writeClipboard(doc, textToCopy);
    } catch (err) {
      ok = false;
      ctx.log?.warn?.('[ocr-result] copy failed:', err);
    }
    copyLabel.textContent = t(ok ? 'overlay:ocrResult.copied' : 'overlay:ocrResult.copyFailed');
    copyBtn.classList.toggle('is-copied', ok);
    copyBtn.classList.toggle('is-failed', !ok);
    if (copiedTimer != null) win.clearTimeout(copiedTimer);
    copiedTimer = win.setTimeout(() => {
      copiedTimer = null;
      copyLabel.textContent = t('overlay:ocrResult.copy');
      copyBtn.classList.remove('is-copied', 'is-failed');
      render();
    }, COPIED_MS);
  }

  async function stop() {
    if (stopping) return;
    stopping = true;
    stopLabel.textContent = t('overlay:ocrResult.stopping');
    render();
    try {
      const snap = await transport.invoke('auto_ocr_stop', {});
      if (snap && typeof snap === 'object') fromStop = snap;
    } catch (err) {
      ctx.log?.error?.('[ocr-result] stop failed:', err);
      showError(err);
      stopping = false;
      stopLabel.textContent = t('overlay:ocrResult.stop');
      stopBtn.disabled = false;
      return;
    }
    stopping = false;
    stopLabel.textContent = t('overlay:ocrResult.stop');
    render();
  }

  const off = shared?.ocr?.subscribe(() => render());
  render();

  return function unmount() {
    if (typeof off === 'function') off();
    if (copiedTimer != null) win.clearTimeout(copiedTimer);
    frame.remove();
  };
}
