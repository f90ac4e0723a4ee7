// A browser source on the application's OBS bridge, in headless Chromium, for
// the first-session scenario. Arguments: the browser-source address and the
// folder for screenshots. It prints one JSON line per step on stdout:
//   {"ready": true, "status": 200, "hello": true}   the page loaded and was greeted
// then waits for commands on stdin, one a line:
//   lines <n> <name>   waits until n translation lines are drawn, saves
//                      <name>.png, prints {"lines": [{"primary", "secondary"}...]}
//   drawn <n>          waits until the n-th line is final with its translation
//                      and a frame has passed since; prints {"drawn": <the page's wall clock, ms>}
//   event <name>       waits for the next frame of event <name> that arrives after the command;
//                      prints {"event": <its payload>}, or {"event": null} when none came
//   quit
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

const [url, shots] = process.argv.slice(2);
const driver = process.env.KAVREL_UI_DRIVER_DIR;
const puppeteer = createRequire(path.join(driver, 'package.json'))('puppeteer-core');
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
// The browser: the setting, or chromium as found on PATH.
const chromium = process.env.KAVREL_CHROMIUM ||
  (process.env.PATH || '').split(':').map((d) => path.join(d, 'chromium')).find((f) => fs.existsSync(f));

// The steps below wait for their condition without a clock of their own: a
// browser that starts slowly on a busy machine is no fault, and the test bounds
// the whole wait for "ready".
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  timeout: 0,
  args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 960, height: 540 });
  const frames = [];
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketFrameReceived', (e) => frames.push(e.response.payloadData));
  // A new tab still settling its blank page may cancel the first navigation
  // (net::ERR_ABORTED, seen on loaded machines); the page is then asked for again.
  let reply;
  for (;;) {
    try {
      reply = await page.goto(url, { waitUntil: 'networkidle0', timeout: 0 });
      break;
    } catch (error) {
      if (!String(error && error.message).includes('net::ERR_ABORTED')) throw error;
      process.stderr.write(`obs view: ${error.message}; asking again\n`);
    }
  }
  await page.waitForSelector('.obs-frame', { timeout: 0 });
  while (frames.length < 1) await new Promise((r) => setTimeout(r, 50));
  // A stamp a frame after each line is drawn final, with its translation.
  await page.evaluate(() => {
    window.__drawn = [];
    let seen = 0;
    const filled = () => [...document.querySelectorAll('.ov-line:not(.is-interim):not(.is-pending) .ov-primary')]
      .filter((e) => e.textContent).length;
    new MutationObserver(() => {
      const n = filled();
      if (n > seen) { seen = n; requestAnimationFrame(() => window.__drawn.push(Date.now())); }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  say({ ready: true, status: reply.status(), hello: frames[0] === '{"event":"obs-hello","payload":null}' });

  for await (const line of readline.createInterface({ input: process.stdin })) {
    const [command, count, name] = line.trim().split(/\s+/);
    if (command === 'quit') break;
    if (command === 'drawn') {
      const n = Number(count);
      try {
        await page.waitForFunction((k) => window.__drawn.length >= k, { timeout: 30000 }, n);
        say({ drawn: await page.evaluate((k) => window.__drawn[k - 1], n) });
      } catch {
        say({ drawn: null });
      }
      continue;
    }
    if (command === 'event') {
      const from = frames.length;
      const named = () => frames.slice(from).map((f) => { try { return JSON.parse(f); } catch { return null; } })
        .find((f) => f && f.event === count);
      let found;
      for (let i = 0; i < 600 && !(found = named()); ++i) await new Promise((r) => setTimeout(r, 50));
      say({ event: found ? found.payload : null });
      continue;
    }
    if (command !== 'lines') continue;
    const n = Number(count);
    try {
      await page.waitForFunction((k) => document.querySelectorAll('.ov-line .ov-primary').length >= k,
        { timeout: 30000 }, n);
    } catch {
      // The answer below shows what was drawn instead.
    }
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
    const lines = await page.$$eval('.ov-line', (els) => els.map((el) => ({
      primary: el.querySelector('.ov-primary')?.textContent ?? null,
      secondary: el.querySelector('.ov-secondary')?.textContent ?? null,
    })));
    say({ lines });
  }
} finally {
  await browser.close();
}
