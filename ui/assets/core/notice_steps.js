// The next step the page offers on some of the application's own notices (a
// button on the toast; the application's payloads carry none). After the OBS
// bridge's settings were found damaged and replaced while it keeps on, the
// browser source's address is new: the notice copies it.

import { writeClipboard } from '../lib/dom.js';
import { STREAMING_STATUS_CHANGED } from './events.js';

export const ADDRESS_CHANGED_NOTICE = 'streaming-address-changed';

// The bridge's address as the application last said it: asked once, then
// followed through its status events, so that a click copies at once.
function bridgeAddress(ctx) {
  let url = null;
  const take = (s) => { url = s && typeof s === 'object' && s.running === true && typeof s.url === 'string' ? s.url : null; };
  const off = ctx.transport.on(STREAMING_STATUS_CHANGED, take);
  const ask = () => ctx.transport.invoke('streaming_status').then((s) => { take(s); return url; }, (err) => {
    ctx.log?.warn?.('[streaming] streaming_status failed:', err);
    return url;
  });
  ask();
  return { now: () => url, ask, done: () => { try { off?.(); } catch { /* already gone */ } } };
}

// `n` as the toast shows it: with its next step when it has one.
export function withNextStep(ctx, n) {
  if (!n || n.id !== ADDRESS_CHANGED_NOTICE) return n;
  const t = ctx.t;
  const address = bridgeAddress(ctx);
  const say = (type, message) => ctx.notify({ notificationType: type, message, autoDismiss: true });
  async function copy() {
    const url = address.now() || (await address.ask());
    address.done();
    try {
      if (!url) throw new Error('the OBS bridge is not running');
      await writeClipboard(ctx.doc, url);
      say('success', t('settings:streaming.copiedNew', { defaultValue: 'The new address is copied. Paste it into your OBS browser source.' }));
    } catch (err) {
      ctx.log?.warn?.('[streaming] copying the new address failed:', err);
      say('warning', t('settings:streaming.copyNewFailed', { defaultValue: 'Could not copy the new address. Copy it from Settings › Overlay › Streaming (OBS).' }));
    }
  }
  return { ...n, action: { label: t('settings:streaming.copyNew', { defaultValue: 'Copy the new address' }), run: () => { copy(); } } };
}
