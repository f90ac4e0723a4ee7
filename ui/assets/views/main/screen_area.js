// "Translate this area" in the area selector while nothing is read: the chosen
// chat area is read at once, with the saved set-up (or a first one in the
// player's language), and the run saves it as the set-up. A run that was
// paused for the selection is carried on by the application itself, on the
// new area; a still picture's area is read once elsewhere.

import { AUTO_OCR_REGION_SELECTED } from '../../core/events.js';
import { configForArea, isReading, isSelecting } from '../../core/screen_setup.js';

// createScreenAreaStart(ctx, { failed(command, error) }) → dispose()
export function createScreenAreaStart(ctx, { failed }) {
  const { transport, log } = ctx;
  const ocr = () => ctx.shared?.ocr?.get?.() ?? null;
  let starting = false;

  async function readArea(selection) {
    const saved = await transport.invoke('auto_ocr_chat_config', {}).catch((err) => {
      // A set-up that cannot be read is not a reason to leave the area unread.
      log?.warn?.('[screen] the saved set-up could not be read:', err);
      return null;
    });
    // The player may have started a run meanwhile (the shortcut, the panel).
    if (isReading(ocr())) return;
    const languages = (ctx.settings?.get?.() || {}).languages || {};
    const config = configForArea(saved, selection, languages);
    await transport.invoke('auto_ocr_start', { config, suppressOverlay: false, continueRun: false });
  }

  return transport.on(AUTO_OCR_REGION_SELECTED, (p) => {
    if (!p || typeof p !== 'object' || p.purpose === 'snapshot' || !p.region) return;
    const now = ocr();
    if (isReading(now) || isSelecting(now) || starting) return;
    starting = true;
    readArea({ monitorIndex: p.monitorIndex, region: p.region })
      .catch((err) => failed('auto_ocr_start', err))
      .finally(() => { starting = false; });
  });
}
