// Page harness for the front end's browser tests.
//
//   import { startUi, failWith, waitUntil } from './harness.mjs';
//   const ui = await startUi();                       // one server + one headless Chromium
//   const p = await ui.newPage({ path: '/overlay', answers: { overlay_config_get: null } });
//   await p.waitForCall('overlay_config_set');
//   await p.fire('audio-mute-changed', { micMuted: true, desktopMuted: false });
//   await ui.close();
//
// startUi() -> {
//   baseUrl, browser,
//   newPage({ path = '/', width, height, answers = {}, storage = {}, group = null, label, bridge,
//             overrides = {} }) -> page handle,     // overrides: { '/assets/x.js': 'module text' } for this page
//   obs: { clients() -> open sockets, tokens() -> token of every connection so far (decoded),
//          send(event, payload), sendRaw(text), closeAll() },
//   close(),
// }
// The server (127.0.0.1, one port) serves ui/ (KAVREL_UI_DIR or the repo's ui/) with the application's
// Content-Security-Policy, answers the index page for every path that is not a file, and accepts
// WebSockets on "/ws" for browser-source pages.
//
// Page handle -> {
//   page (puppeteer Page), label,
//   calls(cmd?) -> [{ cmd, args }] in order, waitForCall(cmd, { timeout = 60000, count = 1 }) -> that call,
//   answer(cmd, valueOrFn), fail(cmd, text)         // fn(args, { label, group }) may be async or throw
//   fire(event, payload) -> listeners reached       // the application raising an event to this window
//   listening(event) -> bool, waitForListener(event, { timeout }),
//   waitFor(pageFn, { timeout = 60000 }, ...args)   // page.waitForFunction polling every 50 ms: also works in
//                                                 // pages behind another tab, where animation frames stop
//   window(label = own) -> the group's window record { visible, minimized, maximized, focused, x, y, width, height },
//   logs() -> [{ type, text }], consoleErrors() -> [text] (console errors, CSP refusals, uncaught errors),
//   screenshot(name, { omitBackground }) -> path  (writes <KAVREL_BUILD_DIR>/ui-screenshots/<name>.png
//                                                 and prints "screenshot: <path>"),
//   close(),
// }
// The injected bridge behaves like the application's: invoke(name, args) -> Promise (rejects with the error
// value), listen(name, cb) -> unlisten, cb({ event, payload }). "plugin:event|emit" and "emit_to" are relayed
// to every page of the same group (the sender included; emit_to only to pages with that label);
// "plugin:window|*" work on a window table per group; everything else answers from `answers`, or rejects with
// "Command <name> not found". Per-test answers win over the built-in ones. Initial answers may use
// failWith(text) to make a command reject. Pages of one group share one browser context (one local
// storage); every page without a group gets its own. `storage` seeds local storage once per tab (a reload
// keeps what the page wrote). No bridge is injected for "/obs" (override with `bridge: true|false`).
// Also exported: waitUntil(fn, { timeout, interval, message }) polls a Node-side condition; VIEW_SIZES (the
// windows' sizes, the default viewport per path); CSP; UI_DIR, DRIVER_DIR, BUILD_DIR.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { labelForPath } from '../../../ui/assets/core/shell.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..');
export const UI_DIR = process.env.KAVREL_UI_DIR || path.join(repo, 'ui');
export const DRIVER_DIR = process.env.KAVREL_UI_DRIVER_DIR || path.join(repo, '.deps', 'ui-driver');
export const BUILD_DIR = process.env.KAVREL_BUILD_DIR || path.join(repo, 'build');

const driverRequire = createRequire(path.join(DRIVER_DIR, 'package.json'));
const puppeteer = driverRequire('puppeteer-core');
const { WebSocketServer } = driverRequire('ws');

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ws://127.0.0.1:*; " +
  "img-src 'self' data: blob:; font-src 'self' data:";

// Window sizes of the views.
export const VIEW_SIZES = {
  '/': { width: 1100, height: 720 },
  '/overlay': { width: 640, height: 360 },
  '/ocr-region': { width: 1280, height: 720 },
  '/ocr-result': { width: 420, height: 260 },
  '/obs': { width: 1280, height: 720 },
};

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
};

const FAIL = Symbol('fail');
// An initial answer that makes the command reject with `text`.
export function failWith(text) {
  return { [FAIL]: String(text) };
}

// Holds the page's timers of exactly `ms` milliseconds from now on: they run when the test says
// (fire(), the oldest first), never by the clock; clearTimeout still cancels one. The test then
// judges what a timer does and that it was set for its length, never how long it took.
export async function holdTimers(p, ms) {
  await p.page.evaluate((ms) => {
    const held = (window.__heldTimers ??= {});
    held[ms] = [];
    const later = window.setTimeout.bind(window);
    const clear = window.clearTimeout.bind(window);
    let next = 1e9;
    window.setTimeout = (fn, wait, ...rest) => {
      if (wait !== ms) return later(fn, wait, ...rest);
      const id = next++;
      held[ms].push({ id, run: () => fn(...rest) });
      return id;
    };
    window.clearTimeout = (id) => {
      const at = held[ms].findIndex((t) => t.id === id);
      if (at >= 0) held[ms].splice(at, 1);
      else clear(id);
    };
  }, ms);
  return {
    // How many are set and not yet run or cleared.
    count: () => p.page.evaluate((ms) => window.__heldTimers[ms].length, ms),
    fire: () => p.page.evaluate((ms) => window.__heldTimers[ms].shift().run(), ms),
  };
}

// Polls fn() (sync or async) until it returns a truthy value.
export async function waitUntil(fn, { timeout = 60000, interval = 20, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function serveFile(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  let pathname;
  try {
    pathname = decodeURIComponent(url.pathname);
  } catch {
    pathname = '/';
  }
  const root = path.resolve(UI_DIR);
  let file = path.resolve(root, '.' + pathname);
  const inside = file === root || file.startsWith(root + path.sep);
  let stat = null;
  if (inside) {
    try {
      stat = fs.statSync(file);
    } catch {
      stat = null;
    }
  }
  if (!stat || !stat.isFile()) {
    if (pathname.startsWith('/assets/')) {
      res.writeHead(404, { 'Content-Type': 'text/plain', 'Content-Security-Policy': CSP });
      res.end('not found');
      return;
    }
    file = path.join(root, 'index.html');
  }
  const type = MIME[path.extname(file).toLowerCase()] || 'application/octet-stream';
  fs.readFile(file, (error, body) => {
    if (error) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(error));
      return;
    }
    res.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
    res.end(body);
  });
}

// The bridge as the page sees it, installed before the page's own scripts.
function installBridge() {
  if (window.__KAVREL_IPC__) return;
  const listeners = new Map();
  const invoke = (name, args) => {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(error);
    }
    return window.__kavrelHarnessInvoke(String(name), text).then((answer) => {
      const value = JSON.parse(answer[1]);
      if (answer[0] === true) return value;
      throw value;
    });
  };
  const listen = (name, callback) => {
    if (typeof callback !== 'function') throw new TypeError('listen needs a function');
    const key = String(name);
    let set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    const entry = { callback };
    set.add(entry);
    window.__kavrelHarnessListen(key, 1);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      set.delete(entry);
      window.__kavrelHarnessListen(key, -1);
    };
  };
  const deliver = (name, text) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return 0;
    const event = { event: name, payload: JSON.parse(text) };
    let count = 0;
    for (const entry of Array.from(set)) {
      count += 1;
      try {
        entry.callback(event);
      } catch (error) {
        console.error(error);
      }
    }
    return count;
  };
  Object.defineProperty(window, '__KAVREL_HARNESS_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__KAVREL_IPC__', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });
}

function seedStorage(entries) {
  try {
    if (sessionStorage.getItem('__kavrel_harness_seeded') === '1') return;
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    sessionStorage.setItem('__kavrel_harness_seeded', '1');
  } catch {
    // pages without storage
  }
}

export async function startUi({ headless = true } = {}) {
  const server = http.createServer(serveFile);
  const wss = new WebSocketServer({ noServer: true });
  const sockets = new Set();
  const tokens = [];
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== '/ws') {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      tokens.push(url.searchParams.get('token'));
      sockets.add(ws);
      ws.on('close', () => sockets.delete(ws));
      ws.on('error', () => sockets.delete(ws));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const baseUrl = `http://127.0.0.1:${server.address().port}`;

  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless,
    // Chromium will not start as root without giving up its sandbox; nobody else needs that.
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu'],
  });

  const groups = new Map(); // name -> { context, pages:Set, windows:Map }
  const openPages = new Set();
  let anon = 0;

  async function groupFor(name) {
    if (name !== null && groups.has(name)) return groups.get(name);
    const context = await browser.createBrowserContext();
    const group = { name: name ?? `__page${++anon}`, context, pages: new Set(), windows: new Map() };
    groups.set(group.name, group);
    return group;
  }

  function windowCommand(group, cmd, args) {
    const op = cmd.slice('plugin:window|'.length);
    if (op === 'get_all_windows') return [...group.windows.keys()];
    if (op === 'available_monitors') {
      return [
        { name: 'Harness-1', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 },
        { name: 'Harness-2', position: { x: 1920, y: 0 }, size: { width: 1280, height: 1024 }, scaleFactor: 1 },
      ];
    }
    const w = group.windows.get(args && args.label);
    if (!w) throw `window not found: ${args && args.label}`;
    switch (op) {
      case 'show':
        w.visible = true;
        return null;
      case 'hide':
        w.visible = false;
        return null;
      case 'minimize':
        w.minimized = true;
        return null;
      case 'unminimize':
        w.minimized = false;
        return null;
      case 'maximize':
        w.maximized = true;
        return null;
      case 'unmaximize':
        w.maximized = false;
        return null;
      case 'is_maximized':
        return w.maximized;
      case 'is_visible':
        return w.visible;
      case 'set_focus':
        for (const other of group.windows.values()) other.focused = false;
        w.focused = true;
        return null;
      case 'start_dragging':
        return null;
      case 'close':
        group.windows.delete(args.label);
        w.visible = false;
        return null;
      case 'outer_position':
        return { x: w.x, y: w.y };
      case 'outer_size':
        return { width: w.width, height: w.height };
      case 'set_position':
        w.x = args.x;
        w.y = args.y;
        return null;
      case 'set_size':
        w.width = args.width;
        w.height = args.height;
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  async function deliverTo(record, event, payload) {
    try {
      return await record.page.evaluate(
        (name, text) => (window.__KAVREL_HARNESS_DELIVER__ ? window.__KAVREL_HARNESS_DELIVER__(name, text) : 0),
        event,
        JSON.stringify(payload === undefined ? null : payload),
      );
    } catch {
      return 0; // page closed or navigating
    }
  }

  async function newPage({
    path: pagePath = '/',
    width,
    height,
    answers = {},
    storage = {},
    group = null,
    label,
    bridge,
    overrides = {},
  } = {}) {
    const url = new URL(pagePath, baseUrl);
    const size = VIEW_SIZES[url.pathname] || VIEW_SIZES['/'];
    const g = await groupFor(group);
    const page = await g.context.newPage();
    await page.setViewport({ width: width ?? size.width, height: height ?? size.height });
    const record = {
      page,
      label: label || labelForPath(url.pathname),
      group: g,
      answers: new Map(Object.entries(answers)),
      calls: [],
      waiters: [],
      listens: new Map(),
      logs: [],
      errors: [],
    };

    page.on('console', (message) => {
      // Errors and objects are spelled out (their description), not "JSHandle@error".
      const args = message.args();
      const text = args.length
        ? args
            .map((arg) => {
              const remote = arg.remoteObject();
              if (remote.type === 'string') return remote.value;
              if (remote.description !== undefined) return remote.description;
              return remote.value === undefined ? String(remote.type) : JSON.stringify(remote.value);
            })
            .join(' ')
        : message.text();
      record.logs.push({ type: message.type(), text });
      if (message.type() === 'error') record.errors.push(text);
    });
    page.on('pageerror', (error) => record.errors.push(`uncaught: ${errorText(error)}`));

    const withBridge = bridge ?? url.pathname !== '/obs';
    if (withBridge) {
      if (!g.windows.has(record.label)) {
        g.windows.set(record.label, {
          label: record.label,
          visible: true,
          minimized: false,
          maximized: false,
          focused: false,
          x: 100,
          y: 80,
          width: width ?? size.width,
          height: height ?? size.height,
        });
      }
      await page.exposeFunction('__kavrelHarnessListen', (event, delta) => {
        record.listens.set(event, (record.listens.get(event) || 0) + delta);
      });
      await page.exposeFunction('__kavrelHarnessInvoke', async (cmd, argsText) => {
        let args;
        try {
          args = JSON.parse(argsText);
        } catch {
          args = {};
        }
        record.calls.push({ cmd, args });
        for (const waiter of [...record.waiters]) waiter();
        try {
          const value = await answerFor(record, cmd, args);
          return [true, JSON.stringify(value === undefined ? null : value)];
        } catch (error) {
          return [false, JSON.stringify(errorText(error))];
        }
      });
      await page.evaluateOnNewDocument(installBridge);
    }
    if (Object.keys(storage).length > 0) await page.evaluateOnNewDocument(seedStorage, storage);
    if (Object.keys(overrides).length > 0) {
      await page.setRequestInterception(true);
      page.on('request', (request) => {
        const body = overrides[new URL(request.url()).pathname];
        if (body === undefined) {
          request.continue();
          return;
        }
        const type = MIME[path.extname(new URL(request.url()).pathname)] || 'text/javascript; charset=utf-8';
        request.respond({ status: 200, headers: { 'Content-Security-Policy': CSP }, contentType: type, body });
      });
    }

    g.pages.add(record);
    openPages.add(record);
    await page.goto(url.href, { waitUntil: 'load' });
    return handleFor(record);
  }

  async function answerFor(record, cmd, args) {
    const g = record.group;
    if (record.answers.has(cmd)) {
      const answer = record.answers.get(cmd);
      if (answer && typeof answer === 'object' && FAIL in answer) throw answer[FAIL];
      if (typeof answer === 'function') return await answer(args, { label: record.label, group: g.name });
      return answer;
    }
    if (cmd === 'plugin:event|emit' || cmd === 'plugin:event|emit_to') {
      const targets = [...g.pages].filter((p) => cmd === 'plugin:event|emit' || p.label === args.label);
      await Promise.all(targets.map((p) => deliverTo(p, args.event, args.payload)));
      return null;
    }
    if (cmd.startsWith('plugin:window|')) return windowCommand(g, cmd, args);
    throw `Command ${cmd} not found`;
  }

  function handleFor(record) {
    const handle = {
      page: record.page,
      label: record.label,
      calls(cmd) {
        return record.calls.filter((c) => cmd === undefined || c.cmd === cmd).map((c) => ({ ...c }));
      },
      waitForCall(cmd, { timeout = 60000, count = 1 } = {}) {
        return new Promise((resolve, reject) => {
          const check = () => {
            const found = record.calls.filter((c) => c.cmd === cmd);
            if (found.length >= count) {
              cleanup();
              resolve({ ...found[count - 1] });
              return true;
            }
            return false;
          };
          const timer = setTimeout(() => {
            cleanup();
            const seen = record.calls.map((c) => c.cmd).join(', ');
            reject(new Error(`timed out waiting for call ${count} of "${cmd}" (calls: ${seen || 'none'})`));
          }, timeout);
          const waiter = () => check();
          const cleanup = () => {
            clearTimeout(timer);
            record.waiters = record.waiters.filter((w) => w !== waiter);
          };
          record.waiters.push(waiter);
          check();
        });
      },
      answer(cmd, valueOrFn) {
        record.answers.set(cmd, valueOrFn);
      },
      fail(cmd, text) {
        record.answers.set(cmd, failWith(text));
      },
      fire(event, payload) {
        return deliverTo(record, event, payload);
      },
      listening(event) {
        return (record.listens.get(event) || 0) > 0;
      },
      waitForListener(event, { timeout = 60000 } = {}) {
        return waitUntil(() => handle.listening(event), { timeout, message: `a listener for "${event}"` });
      },
      waitFor(fn, { timeout = 60000 } = {}, ...args) {
        return record.page.waitForFunction(fn, { polling: 50, timeout }, ...args);
      },
      window(labelName = record.label) {
        const w = record.group.windows.get(labelName);
        return w ? { ...w } : null;
      },
      logs() {
        return record.logs.map((l) => ({ ...l }));
      },
      consoleErrors() {
        return [...record.errors];
      },
      async screenshot(name, { omitBackground = false } = {}) {
        const dir = path.join(BUILD_DIR, 'ui-screenshots');
        fs.mkdirSync(dir, { recursive: true });
        const file = path.join(dir, `${name}.png`);
        await record.page.screenshot({ path: file, omitBackground });
        console.log(`screenshot: ${file}`);
        return file;
      },
      async close() {
        record.group.pages.delete(record);
        openPages.delete(record);
        await record.page.close().catch(() => {});
        // A page of its own had its own browser context: let it go with the page.
        if (record.group.pages.size === 0 && record.group.name.startsWith('__page')) {
          groups.delete(record.group.name);
          await record.group.context.close().catch(() => {});
        }
      },
    };
    return handle;
  }

  const obs = {
    clients: () => [...sockets].filter((ws) => ws.readyState === ws.OPEN).length,
    tokens: () => [...tokens],
    send(event, payload) {
      const text = JSON.stringify({ event, payload: payload === undefined ? null : payload });
      for (const ws of sockets) if (ws.readyState === ws.OPEN) ws.send(text);
    },
    sendRaw(text) {
      for (const ws of sockets) if (ws.readyState === ws.OPEN) ws.send(text);
    },
    closeAll() {
      for (const ws of sockets) ws.close();
    },
  };

  async function close() {
    for (const ws of sockets) ws.terminate();
    await browser.close().catch(() => {});
    wss.close();
    server.closeAllConnections?.();
    await new Promise((resolve) => server.close(() => resolve()));
  }

  return { baseUrl, browser, newPage, obs, close };
}
