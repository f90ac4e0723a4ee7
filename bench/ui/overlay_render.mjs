// Overlay render cost in headless Chromium, run by hand (not a test):
//
//   node bench/ui/overlay_render.mjs [events=1000]
//
// Prints, for the overlay view:
// - the cost per "translation-result" event (bridge delivery, list rules and
//   DOM update, timed with performance.now() inside the page) for a streaming
//   mix (each utterance: three growing partial results, then the final one)
//   and for new final lines only, with the layouts each run caused (CDP
//   metric LayoutCount before and after: one means no layout was forced);
// - one event per display frame: script, style and layout time per event
//   from the browser's own counters, and the number of layouts;
// - page load: first paint, and when the overlay frame is in the DOM and
//   painted.
// Goal: under 2 ms per event and no forced layout per event.
import { startUi } from '../../tests/ui/browser/harness.mjs';

const EVENTS = Number(process.argv[2]) || 1000;

const CONFIG = {
  mode: 'chatlog',
  position: 'bottom-center',
  appearance: { fontSize: 20, backgroundOpacity: 0.6, textColor: '#FFFFFF', textDisplayMode: 'both', showSpeaker: true, overlayWidthPct: 45, overlayHeightPreset: 'standard' },
  behavior: { maxMessages: 50, maxDisplayMessages: 8, messageDurationSecs: 20, fadeAnimation: true, clickThrough: false, positionLocked: false, autoShowOverlay: true },
  gamebar: { prompt: true },
};

const ANSWERS = {
  overlay_config_get: CONFIG, overlay_config_set: null, audio_mute_get: { micMuted: false, desktopMuted: false },
  session_state_get: null, auto_ocr_snapshot: null, updater_set_ui_language: null,
};

function stats(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = samples.reduce((s, v) => s + v, 0) / samples.length;
  return { mean, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

const fmt = (v) => `${v.toFixed(3)} ms`;

async function layoutCount(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'LayoutCount')?.value ?? NaN;
}

// Runs inside the page: delivers the events one by one through the bridge and
// times each delivery.
function runInPage(kind, count) {
  const deliver = window.__KAVREL_HARNESS_DELIVER__;
  const words = 'the enemy team is pushing through the middle lane right now so fall back and regroup near the tower'.split(' ');
  const samples = [];
  const now = Date.now();
  for (let i = 0; i < count; i++) {
    let message;
    if (kind === 'streaming') {
      const utterance = Math.floor(i / 4);
      const step = i % 4;
      const n = 3 + step * 3;
      const text = words.slice(0, n).join(' ');
      message = {
        id: `u${utterance}`, utteranceId: `u${utterance}`, timestamp: now, originalText: text,
        translatedText: step === 3 ? `[fr] ${text}` : '', isFinal: step === 3, asrFinal: step === 3,
        source: 'desktop', speaker: `Player ${utterance % 5}`, originalLanguage: 'en', targetLanguage: 'fr',
      };
    } else {
      message = {
        id: `f${i}`, utteranceId: `f${i}`, timestamp: now, originalText: words.slice(0, 8 + (i % 10)).join(' '),
        translatedText: `line ${i}`, isFinal: true, asrFinal: true, source: 'desktop', speaker: `P${i % 7}`,
      };
    }
    const text = JSON.stringify({ message });
    const t0 = performance.now();
    deliver('translation-result', text);
    samples.push(performance.now() - t0);
  }
  return { samples, lines: document.querySelectorAll('.ov-line').length };
}

// Records when the overlay frame enters the DOM and when the frame after that
// is painted (installed before the page's own scripts, for the load figures).
function watchFirstOverlayPaint() {
  const seen = () => {
    if (window.__benchFrameAt !== undefined || !document.querySelector('.ov-frame')) return false;
    window.__benchFrameAt = performance.now();
    requestAnimationFrame(() => setTimeout(() => { window.__benchPaintedAt = performance.now(); }, 0));
    return true;
  };
  new MutationObserver((_, observer) => { if (seen()) observer.disconnect(); })
    .observe(document, { childList: true, subtree: true });
}

// One event per display frame: the script, style and layout time of the
// whole run from the browser's own counters, divided by the events.
async function framedRun(p, cdp, count) {
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const before = await metric();
  const wall = await p.page.evaluate(async (n) => {
    const deliver = window.__KAVREL_HARNESS_DELIVER__;
    const t0 = performance.now();
    for (let i = 0; i < n; i++) {
      const message = { id: `r${i % 40}`, utteranceId: `r${i % 40}`, timestamp: Date.now(), originalText: `partial text number ${i}`,
        translatedText: i % 2 ? `translated ${i}` : '', isFinal: i % 4 === 3, asrFinal: i % 4 === 3, source: 'desktop', speaker: 'P' };
      deliver('translation-result', JSON.stringify({ message }));
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
    return performance.now() - t0;
  }, count);
  const after = await metric();
  const per = (name) => ((after[name] - before[name]) * 1000) / count;
  return { script: per('ScriptDuration'), style: per('RecalcStyleDuration'), layout: per('LayoutDuration'),
    layouts: after.LayoutCount - before.LayoutCount, frames: count, wall };
}

const ui = await startUi();
try {
  const loads = [];
  for (let i = 0; i < 5; i++) {
    const p = await ui.newPage({ path: '/overlay', answers: ANSWERS });
    await p.page.evaluateOnNewDocument(watchFirstOverlayPaint);
    await p.page.reload({ waitUntil: 'load' });
    await p.page.waitForFunction(() => window.__benchPaintedAt !== undefined);
    loads.push(await p.page.evaluate(() => {
      const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-paint');
      const nav = performance.getEntriesByType('navigation')[0];
      return { firstPaint: paint ? paint.startTime : NaN, domContentLoaded: nav ? nav.domContentLoadedEventEnd : NaN,
        frameAt: window.__benchFrameAt, paintedAt: window.__benchPaintedAt };
    }));
    await p.close();
  }

  const p = await ui.newPage({ path: '/overlay', answers: ANSWERS });
  await p.page.waitForSelector('.ov-frame');
  await p.waitForListener('translation-result');
  const cdp = await p.page.createCDPSession();
  await cdp.send('Performance.enable');

  // Warm up the code paths once.
  await p.page.evaluate(runInPage, 'final', 200);

  const results = {};
  for (const kind of ['streaming', 'final']) {
    const before = await layoutCount(cdp);
    const t0 = Date.now();
    const run = await p.page.evaluate(runInPage, kind, EVENTS);
    const total = run.samples.reduce((s, v) => s + v, 0);
    const after = await layoutCount(cdp);
    results[kind] = { ...stats(run.samples), total, layouts: after - before, lines: run.lines, wall: Date.now() - t0 };
  }
  const framed = await framedRun(p, cdp, 300);

  console.log(`overlay render, ${EVENTS} "translation-result" events per run (headless Chromium)`);
  for (const [kind, r] of Object.entries(results)) {
    console.log(
      `  ${kind.padEnd(9)} per event: mean ${fmt(r.mean)}  p95 ${fmt(r.p95)}  max ${fmt(r.max)}  (total ${fmt(r.total)}); ` +
        `layouts during the run ${r.layouts}; lines shown ${r.lines}`,
    );
  }
  console.log(
    `  one event per frame (${framed.frames} frames): script ${fmt(framed.script)}, style ${fmt(framed.style)}, ` +
      `layout ${fmt(framed.layout)} per event; ${framed.layouts} layouts (one per frame at most means none forced)`,
  );
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(
    `page load (median of ${loads.length}): first paint ${fmt(median(loads.map((l) => l.firstPaint)))}, ` +
      `DOMContentLoaded ${fmt(median(loads.map((l) => l.domContentLoaded)))}, ` +
      `overlay frame in the DOM ${fmt(median(loads.map((l) => l.frameAt)))}, ` +
      `overlay painted ${fmt(median(loads.map((l) => l.paintedAt)))}`,
  );
} finally {
  await ui.close();
}
