// OBS browser source: the switch of the application's local bridge, the
// address to paste into a browser source, a new access token and the bridge's
// status. The address carries the access token, so the field shows it masked
// (a settings panel is often on stream) and Copy hands over the whole address.

import { h, writeClipboard } from '../../../lib/dom.js';
import { section, row, toggle, button, busy, run, load, inlineError } from './kit.js';
import { STREAMING_STATUS_CHANGED } from '../../../core/events.js';

const STOPPED = { running: false, url: null, address: null, token: null };

// A status as the application sends it, or the stopped one for anything else.
// `replaced`: the bridge's settings could not be read in this run and were
// replaced, so the address and token are new; the application's words for it
// (the same as its notice on the main page), else null.
export function normalStatus(s) {
  const replaced = !!s && typeof s === 'object' && typeof s.replaced === 'string' && s.replaced.trim() !== '' ? s.replaced : null;
  if (!s || typeof s !== 'object' || s.running !== true || typeof s.url !== 'string') return { ...STOPPED, replaced };
  return {
    running: true,
    url: s.url,
    address: typeof s.address === 'string' ? s.address : null,
    token: typeof s.token === 'string' ? s.token : null,
    replaced,
  };
}

// The address with the token's value replaced by dots.
export function maskedUrl(url) {
  return String(url).replace(/([?&]token=)[^&#]*/, (_, key) => `${key}${'•'.repeat(12)}`);
}

export function streamingSection(ctx) {
  const t = ctx.t;
  const win = (ctx.doc || document).defaultView || globalThis;
  const doc = ctx.doc || document;
  let status = { ...STOPPED };
  let revealed = false;
  let disposed = false;
  // The address of replaced settings was copied from here: the note has done its work.
  let replacedCopied = false;

  const stateLine = h('div', { class: 'kv-row-hint', id: 'kv-obs-status', attrs: { role: 'status', 'aria-live': 'polite' } });
  const errorSlot = h('div', { class: 'kv-obs-error' });
  const switchCtl = toggle(false, (on) => change(on ? 'streaming_start' : 'streaming_stop'), {
    id: 'kv-obs-enabled', label: t('settings:streaming.enable', { defaultValue: 'OBS browser source' }),
  });
  const urlField = h('input', {
    type: 'text', class: 'input kv-obs-url', id: 'kv-obs-url', readOnly: true,
    attrs: { spellcheck: 'false', 'aria-label': t('settings:streaming.url', { defaultValue: 'Browser-source address' }) },
  });
  const revealBtn = button(t('settings:streaming.show', { defaultValue: 'Show' }), () => { revealed = !revealed; render(); }, { small: true });
  revealBtn.id = 'kv-obs-reveal';
  const copyBtn = button(t('settings:streaming.copy', { defaultValue: 'Copy' }), () => copy(), { small: true, primary: true });
  copyBtn.id = 'kv-obs-copy';
  // Replaced settings: the streamer's browser source holds an address that no longer works.
  const replacedText = h('span', { class: 'kv-obs-replaced-text' });
  const replacedCopy = button(t('settings:streaming.copy', { defaultValue: 'Copy' }), () => copy(), { small: true, primary: true });
  replacedCopy.id = 'kv-obs-replaced-copy';
  const replacedNote = h('div', {
    class: 'kv-callout kv-callout-warn kv-obs-replaced', id: 'kv-obs-replaced', attrs: { role: 'status' },
  }, replacedText, replacedCopy);
  const tokenBtn = button(t('settings:streaming.regenerate', { defaultValue: 'New token' }),
    () => busy(tokenBtn, () => change('streaming_regenerate_token')), { small: true });
  tokenBtn.id = 'kv-obs-regenerate';

  function render() {
    switchCtl.input.checked = status.running;
    if (status.running) {
      stateLine.textContent = t('settings:streaming.running', { defaultValue: 'Running on {{address}}', address: status.address || '' });
      urlField.value = revealed ? status.url : maskedUrl(status.url);
      urlField.placeholder = '';
    } else {
      stateLine.textContent = t('settings:streaming.stopped', { defaultValue: 'Off. Switch it on to get the address for OBS.' });
      urlField.value = '';
      urlField.placeholder = t('settings:streaming.noUrl', { defaultValue: 'No address while the bridge is off' });
    }
    urlField.dataset.running = String(status.running);
    replacedNote.hidden = !status.replaced || replacedCopied;
    replacedText.textContent = status.replaced || '';
    replacedCopy.disabled = !status.running;
    copyBtn.disabled = !status.running;
    revealBtn.disabled = !status.running;
    revealBtn.textContent = revealed ? t('settings:streaming.hide', { defaultValue: 'Hide' }) : t('settings:streaming.show', { defaultValue: 'Show' });
  }

  function showError(text) {
    errorSlot.replaceChildren(...(text ? [inlineError(text)] : []));
  }

  function take(value) {
    if (disposed) return;
    status = normalStatus(value);
    render();
  }

  // Runs a bridge command; its reply is the new status. A failure leaves the
  // switch where the bridge really is and says why.
  async function change(command) {
    switchCtl.input.disabled = true;
    try {
      const result = await run(ctx, command);
      if (result.ok) {
        showError('');
        take(result.value);
      } else {
        showError(result.error);
        const now = await load(ctx, 'streaming_status');
        take(now.ok ? now.value : status);
      }
    } finally {
      switchCtl.input.disabled = false;
    }
  }

  async function copy() {
    if (!status.running) return;
    try {
      await writeClipboard(doc, status.url);
      showError('');
      for (const b of [copyBtn, replacedCopy]) b.textContent = t('settings:streaming.copied', { defaultValue: 'Copied' });
      const hadReplaced = status.replaced;
      win.setTimeout(() => {
        for (const b of [copyBtn, replacedCopy]) b.textContent = t('settings:streaming.copy', { defaultValue: 'Copy' });
        if (hadReplaced) replacedCopied = true;
        render();
      }, 2000);
    } catch (err) {
      ctx.log?.warn?.('[streaming] copy failed:', err);
      showError(t('settings:streaming.copyFailed', { defaultValue: 'Could not copy the address. Select it with Show and copy it by hand.' }));
    }
  }

  const off = ctx.transport.on(STREAMING_STATUS_CHANGED, take);
  load(ctx, 'streaming_status').then((r) => {
    if (r.ok) take(r.value);
    else showError(r.error);
  });
  render();

  const addressRow = row(t('settings:streaming.url', { defaultValue: 'Browser-source address' }),
    h('div', { class: 'kv-obs-url-row' }, urlField, revealBtn, copyBtn),
    t('settings:streaming.urlHint', { defaultValue: 'Add a Browser source in OBS and paste this address. It works on this computer only.' }),
    { id: 'kv-obs-url' });
  addressRow.classList.add('kv-obs-address');
  const el = section(t('settings:streaming.section', { defaultValue: 'Streaming (OBS)' }),
    replacedNote,
    row(t('settings:streaming.enable', { defaultValue: 'OBS browser source' }), switchCtl, stateLine, { id: 'kv-obs-enabled' }),
    addressRow,
    row(t('settings:streaming.token', { defaultValue: 'Access token' }), tokenBtn,
      t('settings:streaming.tokenHint', { defaultValue: 'A new token changes the address; browser sources with the old one stop updating.' })),
    errorSlot);
  el.dataset.section = 'streaming';

  return {
    el,
    dispose() {
      disposed = true;
      try { off?.(); } catch { /* already gone */ }
    },
  };
}
