// The region selector over a frozen display image: drawing, keyboard
// nudges, the too-small rule, commit in screen coordinates, cancelling.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startUi, waitUntil, failWith } from './harness.mjs';

let ui;
before(async () => {
  ui = await startUi();
});
after(async () => {
  await ui?.close();
});

// A game-like frozen frame (an SVG keeps the fixture small).
const SCENE = `<svg xmlns="http://www.w3.org/2000/svg" width="2560" height="1440" viewBox="0 0 2560 1440">
<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#3a5f86"/><stop offset="0.6" stop-color="#8fb0c4"/><stop offset="0.61" stop-color="#44563a"/><stop offset="1" stop-color="#1e2a19"/></linearGradient></defs>
<rect width="2560" height="1440" fill="url(#g)"/>
<rect x="80" y="980" width="900" height="360" rx="12" fill="#000" fill-opacity="0.55"/>
<g font-family="sans-serif" font-size="34" fill="#e6e6e6">
<text x="110" y="1040">[Team] Akira: Враг слева у ворот</text><text x="110" y="1095">[Team] Lena: Wir brauchen Heilung</text>
<text x="110" y="1150">[All] Tomás: buena partida</text><text x="110" y="1205">[Team] Mira: Próxima ronda vamos a B</text></g>
<rect x="2200" y="60" width="300" height="300" rx="150" fill="#0b1410" fill-opacity="0.7"/></svg>`;
const IMAGE = `data:image/svg+xml;base64,${Buffer.from(SCENE).toString('base64')}`;

// Display 1 lies right of display 0; the viewport (1280 x 720) shows it at half size.
const DISPLAY = { index: 1, name: 'Studio Display', bounds: { x: 1920, y: 0, width: 2560, height: 1440 }, scaleFactor: 1 };
const DISPLAYS = [
  { index: 0, name: '__kavrel_all_displays__:0', bounds: { x: 0, y: 0, width: 4480, height: 1440 }, scaleFactor: 1 },
  { index: 0, name: 'Built-in', bounds: { x: 0, y: 0, width: 1920, height: 1080 }, scaleFactor: 1 },
  DISPLAY,
];

function background(extra = {}) {
  return { imageDataUrl: IMAGE, displays: DISPLAYS, gameKey: 'arena', purpose: 'chat', ...extra };
}

async function openRegion(answer, { selection = 'sel-7', monitor = 1, answers = {} } = {}) {
  const p = await ui.newPage({
    path: `/ocr-region?monitor=${monitor}&selection=${selection}`,
    answers: {
      auto_ocr_region_background: answer,
      auto_ocr_show_region: null,
      auto_ocr_commit_region: null,
      auto_ocr_cancel_region: null,
      updater_set_ui_language: null,
      ...answers,
    },
  });
  return p;
}

async function ready(p) {
  await p.waitForCall('auto_ocr_show_region');
  await p.page.waitForSelector('.rg-frame:not(.is-loading)');
}

// Records the notices the page shows from now on, as they appear: a notice
// hides itself after a few seconds, and a loaded machine can spend those
// before the test looks.
async function recordNotices(p) {
  await p.page.evaluate(() => {
    const el = document.querySelector('.rg-notice');
    window.__notices = [];
    new MutationObserver((records) => {
      // The attribute was there before: the notice was hidden and shows now.
      if (records.some((r) => r.oldValue !== null) && !el.hidden) window.__notices.push(el.textContent);
    }).observe(el, { attributes: true, attributeFilter: ['hidden'], attributeOldValue: true });
  });
}

const noticesShown = (p) => p.page.evaluate(() => window.__notices);

async function drag(p, from, to) {
  await p.page.mouse.move(from.x, from.y);
  await p.page.mouse.down();
  await p.page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2);
  await p.page.mouse.move(to.x, to.y);
  await p.page.mouse.up();
}

test('a drawn rectangle is committed in screen coordinates of the picked display', async () => {
  // No "display" in the answer: the page's monitor key picks it, never the all-displays entry.
  const p = await openRegion(background());
  const shown = await p.waitForCall('auto_ocr_show_region');
  assert.deepEqual(shown.args, { selectionId: 'sel-7' });
  assert.deepEqual(p.calls('auto_ocr_region_background').map((c) => c.args), [{ selectionId: 'sel-7' }]);
  await ready(p);
  await drag(p, { x: 100, y: 100 }, { x: 300, y: 200.5 });
  await p.page.keyboard.press('Enter');
  const commit = await p.waitForCall('auto_ocr_commit_region');
  // CSS (100,100)-(300,200.5) is display (200,200)-(600,401): right and bottom edges round up.
  assert.deepEqual(commit.args, { monitorIndex: 1, region: { x: 1920 + 200, y: 200, width: 400, height: 201 } });
  await p.close();
});

test('arrow keys move by 1 display pixel, 10 with Shift, from the saved region', async () => {
  const saved = { x: 1920 + 100, y: 50, width: 300, height: 120 };
  const p = await openRegion(background({ display: DISPLAY, savedRegion: saved }));
  await ready(p);
  await p.page.keyboard.press('ArrowRight');
  await p.page.keyboard.press('ArrowRight');
  await p.page.keyboard.down('Shift');
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('ArrowLeft');
  await p.page.keyboard.up('Shift');
  await p.page.keyboard.press('ArrowUp');
  await p.page.keyboard.press('Enter');
  const commit = await p.waitForCall('auto_ocr_commit_region');
  assert.deepEqual(commit.args.region, { x: 1920 + 100 + 2 - 10, y: 50 + 10 - 1, width: 300, height: 120 });
  await p.close();
});

test('handles and Alt+arrows resize; a resize that leaves it too small reverts', async () => {
  const saved = { x: 1920 + 200, y: 100, width: 400, height: 200 }; // CSS (100,50)-(300,150)
  const cases = [
    { name: 'se handle', handle: 'se', to: { x: 350, y: 175 }, region: { x: 1920 + 200, y: 100, width: 500, height: 250 } },
    { name: 'nw handle', handle: 'nw', to: { x: 50, y: 25 }, region: { x: 1920 + 100, y: 50, width: 500, height: 250 } },
    { name: 'w handle to almost nothing', handle: 'w', to: { x: 298, y: 100 }, region: saved, tooSmall: true },
    { name: 'Alt+arrows', keys: ['ArrowRight', 'ArrowDown', 'ArrowDown'], region: { x: 1920 + 200, y: 100, width: 401, height: 202 } },
  ];
  for (const c of cases) {
    const p = await openRegion(background({ display: DISPLAY, savedRegion: saved }));
    await ready(p);
    if (c.tooSmall) await recordNotices(p);
    if (c.handle) {
      const box = await (await p.page.$(`.rg-handle-${c.handle}`)).boundingBox();
      await drag(p, { x: box.x + box.width / 2, y: box.y + box.height / 2 }, c.to);
    } else {
      await p.page.keyboard.down('Alt');
      for (const key of c.keys) await p.page.keyboard.press(key);
      await p.page.keyboard.up('Alt');
    }
    if (c.tooSmall) {
      await waitUntil(async () => (await noticesShown(p)).length > 0, { message: `the notice (${c.name})` });
    }
    await p.page.keyboard.press('Enter');
    const commit = await p.waitForCall('auto_ocr_commit_region');
    assert.deepEqual(commit.args.region, c.region, c.name);
    await p.close();
  }
});

test('a saved region is not offered for a snapshot or when it leaves the display', async () => {
  const cases = [
    { name: 'snapshot', extra: { purpose: 'snapshot', savedRegion: { x: 2000, y: 10, width: 200, height: 100 } } },
    { name: 'outside', extra: { savedRegion: { x: 1920 + 2500, y: 10, width: 200, height: 100 } } },
  ];
  for (const c of cases) {
    const p = await openRegion(background({ display: DISPLAY, ...c.extra }));
    await ready(p);
    assert.equal(await p.page.$eval('.rg-selection', (el) => el.hidden), true, c.name);
    await p.page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(p.calls('auto_ocr_commit_region').length, 0, c.name);
    await p.close();
  }
});

test('a rectangle drawn too small reverts to the previous one and says why', async () => {
  const saved = { x: 1920 + 400, y: 300, width: 500, height: 200 };
  const p = await openRegion(background({ display: DISPLAY, savedRegion: saved }));
  await ready(p);
  await recordNotices(p);
  await drag(p, { x: 900, y: 500 }, { x: 902, y: 502 }); // 4 x 4 display pixels
  await waitUntil(async () => (await noticesShown(p)).some((text) => text.includes('too small')), {
    message: 'the notice',
  });
  await p.page.keyboard.press('Enter');
  const commit = await p.waitForCall('auto_ocr_commit_region');
  assert.deepEqual(commit.args.region, saved);
  await p.close();
});

test('Escape cancels; a failing background, image or show cancels too', async () => {
  const cases = [
    { name: 'escape', answer: background({ display: DISPLAY }), escape: true },
    { name: 'background fails', answer: failWith('Not a screen selector') },
    { name: 'image fails', answer: background({ display: DISPLAY, imageDataUrl: 'data:image/png;base64,AAAA' }) },
    { name: 'not an image URL', answer: background({ display: DISPLAY, imageDataUrl: 'https://example.invalid/x.png' }) },
    { name: 'show fails', answer: background({ display: DISPLAY }), answers: { auto_ocr_show_region: failWith('gone') } },
  ];
  for (const c of cases) {
    const p = await openRegion(c.answer, { answers: c.answers || {} });
    if (c.escape) {
      await ready(p);
      await p.page.keyboard.press('Escape');
    }
    await p.waitForCall('auto_ocr_cancel_region');
    assert.equal(p.calls('auto_ocr_commit_region').length, 0, c.name);
    await p.close();
  }
});

test('screenshot: the selector with a selection', async () => {
  const p = await openRegion(background({ display: DISPLAY, savedRegion: { x: 1920 + 80, y: 980, width: 900, height: 360 } }));
  await ready(p);
  await new Promise((r) => setTimeout(r, 200));
  await p.screenshot('region-selector');
  await p.close();
});
