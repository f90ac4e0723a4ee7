// The OBS view in headless Chromium against the real bridge: the page loads
// with the token, its assets with the cookie set by "/obs", and it draws the
// replayed configuration and the live translation events it receives; the
// browser's own one-shot screenshot of it finishes its load while lines flow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const DRIVER_DIR = process.env.KAVREL_UI_DRIVER_DIR;
const BUILD_DIR = process.env.KAVREL_BUILD_DIR;
const STAND = process.env.KAVREL_OBS_STAND;
const puppeteer = createRequire(path.join(DRIVER_DIR, 'package.json'))('puppeteer-core');

let stand;
let lines;
let status;
let browser;
let dataDir;

async function nextLine() {
  const { value, done } = await lines.next();
  if (done) throw new Error('the bridge stand ended');
  return value;
}

// Hands one event to the broker and waits until the stand took it.
async function broadcast(name, payload) {
  stand.stdin.write(`${name}\t${JSON.stringify(payload)}\n`);
  assert.equal(await nextLine(), 'ok');
}

before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-obs-page-'));
  stand = spawn(STAND, [dataDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  lines = readline.createInterface({ input: stand.stdout })[Symbol.asyncIterator]();
  status = JSON.parse(await nextLine());
  browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu'] });
});

after(async () => {
  await browser?.close();
  stand?.stdin.end();
  await new Promise((resolve) => (stand ? stand.on('exit', resolve) : resolve()));
  fs.rmSync(dataDir, { recursive: true, force: true });
});

function result(id, text) {
  return {
    message: {
      id, utteranceId: id, timestamp: Date.now(), originalText: 'bonjour à tous', originalLanguage: 'fr',
      translatedText: text, targetLanguage: 'en', isFinal: true, asrFinal: true, source: 'desktop', speaker: 'Lou',
    },
  };
}

test('the OBS view loads with the token, greets, replays and shows live translations', async () => {
  assert.equal(status.running, true);
  await broadcast('overlay-config-changed', { behavior: { maxMessages: 5 } });

  const page = await browser.newPage();
  await page.setViewport({ width: 960, height: 300 });
  const assets = [];
  const frames = [];
  page.on('response', (r) => {
    if (new URL(r.url()).pathname.startsWith('/assets/')) assets.push({ url: r.url(), status: r.status() });
  });
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketFrameReceived', (e) => frames.push(e.response.payloadData));

  const reply = await page.goto(status.url, { waitUntil: 'networkidle0' });
  assert.equal(reply.status(), 200);
  const cookies = await page.cookies();
  const cookie = cookies.find((c) => c.name === 'kavrel_obs_token');
  assert.equal(cookie?.value, status.token);
  assert.equal(cookie?.httpOnly, true);
  assert.ok(assets.length >= 2, `assets: ${JSON.stringify(assets)}`);
  for (const a of assets) assert.equal(a.status, 200, a.url);
  await page.waitForSelector('.obs-frame');

  const deadline = Date.now() + 10000;
  while (frames.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.equal(frames[0], '{"event":"obs-hello","payload":null}');
  assert.equal(JSON.parse(frames[1]).event, 'overlay-config-changed');

  await broadcast('translation-result', result('a', 'Hello everyone, welcome to the stream'));
  await broadcast('audio-mute-changed', true);
  await broadcast('translation-result', result('b', 'Watch out, they are behind the wall!'));
  await page.waitForFunction(() => document.querySelectorAll('.ov-line .ov-primary').length === 2, { timeout: 10000 });
  const texts = await page.$$eval('.ov-line .ov-primary', (els) => els.map((el) => el.textContent));
  assert.deepEqual(texts, ['Hello everyone, welcome to the stream', 'Watch out, they are behind the wall!']);
  assert.ok(!frames.some((f) => f.includes('audio-mute-changed')));

  const dir = path.join(BUILD_DIR, 'ui-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'obs-bridge-view.png');
  await page.screenshot({ path: file });
  console.log(`screenshot: ${file}`);
  await page.close();
});

// Chromium's one-shot "--screenshot" waits for the page's load event, then draws it. The view's
// socket and the lines flowing over it do not hold the load up. (A browser on a desktop whose
// keyring cannot be unlocked waits for the keyring before it loads any page: a browser source
// that runs unattended keeps its passwords in its own profile, as here.)
test("headless Chromium's --screenshot of the view finishes its load while lines flow", async () => {
  const dir = path.join(BUILD_DIR, 'ui-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'obs-bridge-headless-screenshot.png');
  fs.rmSync(file, { force: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrel-obs-shot-'));
  let flowing = true;
  const lines = (async () => {
    for (let i = 0; flowing; i++) {
      await broadcast('translation-result', result(`shot-${i}`, `Line ${i} of the stream`));
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  const started = Date.now();
  const child = spawn('/usr/bin/chromium', [
    '--headless', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--password-store=basic',
    `--user-data-dir=${profile}`, '--window-size=960,300', `--screenshot=${file}`, status.url,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  // The bound is for a hang: a load that never finishes.
  const code = await new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); resolve('hung'); }, 120000);
    child.on('exit', (c) => { clearTimeout(timer); resolve(c); });
  });
  flowing = false;
  await lines;
  fs.rmSync(profile, { recursive: true, force: true });
  assert.equal(code, 0, stderr);
  assert.doesNotMatch(stderr, /Page load timed out|Page load failed/);
  assert.ok(fs.statSync(file).size > 0);
  console.log(`screenshot: ${file} (${Date.now() - started} ms)`);
});

test('a page without the token gets nothing from the bridge', async () => {
  // A context of its own: no cookie from the page above.
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  const url = new URL(status.url);
  url.search = '?token=wrong';
  const reply = await page.goto(url.href);
  assert.equal(reply.status(), 404);
  assert.equal((await page.cookies()).length, 0);
  const asset = await page.goto(new URL('/assets/app.js', url).href);
  assert.equal(asset.status(), 404);
  await context.close();
});
