// The page's link to the application, chosen once at load:
//   shell   - inside an application window: commands and events over window.__KAVREL_IPC__
//   obs     - a browser source outside the shell: events only, over a WebSocket to /ws
//   gamebar - the game-bar widget: events only, over the host's web-view message channel
//   none    - nothing to talk to (no bridge, no WebSocket)
// Event handlers receive the payload. Handlers are held per event name and one
// that throws is logged without stopping the others.

import { log as defaultLog } from '../lib/log.js';

export const RECONNECT_DELAY_MS = 2000;
export const BROWSER_SOURCE_ERROR = 'not available in a browser source';

// The text of whatever a command rejected with.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  if (error === undefined || error === null) return 'Unknown error';
  try {
    const text = JSON.stringify(error);
    if (text !== undefined) return text;
  } catch {
    // fall through
  }
  return String(error);
}

export function obsSocketUrl(location, search) {
  const params = new URLSearchParams(search || '');
  const token = params.get('token') ?? '';
  const scheme = location && location.protocol === 'https:' ? 'wss:' : 'ws:';
  const host = (location && location.host) || '127.0.0.1';
  return `${scheme}//${host}/ws?token=${encodeURIComponent(token)}`;
}

export function transportKind(win, path) {
  const ipc = win && win.__KAVREL_IPC__;
  if (ipc && typeof ipc.invoke === 'function' && typeof ipc.listen === 'function') return 'shell';
  const webview = win && win.chrome && win.chrome.webview;
  if (path === '/gamebar') {
    return webview && typeof webview.addEventListener === 'function' ? 'gamebar' : 'none';
  }
  if (win && typeof win.WebSocket === 'function') return 'obs';
  return 'none';
}

export function createTransport(win, { path, search, log = defaultLog } = {}) {
  const location = (win && win.location) || {};
  const pagePath = path ?? location.pathname ?? '/';
  const pageSearch = search ?? location.search ?? '';
  const kind = transportKind(win, pagePath);
  const handlers = new Map(); // event -> Set<handler>
  const unlisteners = new Map(); // event -> unlisten (shell only)
  let closed = false;

  function dispatch(event, payload) {
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler(payload);
      } catch (error) {
        log.error(`[transport] handler for "${event}" failed:`, error);
      }
    }
  }

  // Per-kind plumbing: subscribe(event) and unsubscribe(event) for event names
  // the page starts or stops following, invoke for commands.
  let subscribe = () => {};
  let unsubscribe = () => {};
  let invokeImpl = () => Promise.reject(BROWSER_SOURCE_ERROR);
  let shutdown = () => {};

  if (kind === 'shell') {
    const ipc = win.__KAVREL_IPC__;
    invokeImpl = (cmd, args) =>
      new Promise((resolve, reject) => {
        Promise.resolve(ipc.invoke(cmd, args)).then(resolve, (error) => reject(errorText(error)));
      }).catch((error) => Promise.reject(errorText(error)));
    subscribe = (event) => {
      try {
        const off = ipc.listen(event, (message) => {
          dispatch(event, message && typeof message === 'object' && 'payload' in message ? message.payload : undefined);
        });
        unlisteners.set(event, off);
      } catch (error) {
        log.error(`[transport] cannot follow "${event}":`, error);
      }
    };
    unsubscribe = (event) => {
      const off = unlisteners.get(event);
      unlisteners.delete(event);
      if (typeof off === 'function') {
        off();
        return;
      }
      // a bridge whose listen answers a promise of the unlisten function
      Promise.resolve(off)
        .then((fn) => {
          if (typeof fn === 'function') fn();
        })
        .catch(() => {});
    };
    shutdown = () => {
      for (const event of Array.from(unlisteners.keys())) unsubscribe(event);
    };
  } else if (kind === 'obs') {
    const url = obsSocketUrl(location, pageSearch);
    let socket = null;
    let timer = null;
    const reconnectLater = () => {
      if (closed || timer !== null) return;
      timer = win.setTimeout(() => {
        timer = null;
        connect();
      }, RECONNECT_DELAY_MS);
    };
    const connect = () => {
      if (closed) return;
      try {
        socket = new win.WebSocket(url);
      } catch (error) {
        log.warn('[transport] cannot open the event socket:', error);
        socket = null;
        reconnectLater();
        return;
      }
      socket.addEventListener('message', (message) => {
        let parsed;
        try {
          parsed = JSON.parse(message.data);
        } catch {
          return; // not JSON: ignored
        }
        if (parsed && typeof parsed === 'object' && typeof parsed.event === 'string') {
          dispatch(parsed.event, parsed.payload);
        }
      });
      socket.addEventListener('close', () => {
        socket = null;
        reconnectLater();
      });
    };
    connect();
    shutdown = () => {
      if (timer !== null) win.clearTimeout(timer);
      timer = null;
      if (socket) {
        try {
          socket.close();
        } catch {
          // already closed
        }
      }
      socket = null;
    };
  } else if (kind === 'gamebar') {
    const webview = win.chrome.webview;
    const onMessage = (message) => {
      let data = message && message.data;
      if (typeof data === 'string') {
        try {
          data = JSON.parse(data);
        } catch {
          return;
        }
      }
      if (data && typeof data === 'object' && typeof data.event === 'string') dispatch(data.event, data.payload);
    };
    webview.addEventListener('message', onMessage);
    try {
      webview.postMessage({ event: 'replay-request' });
    } catch (error) {
      log.warn('[transport] replay request failed:', error);
    }
    shutdown = () => webview.removeEventListener('message', onMessage);
  }

  const transport = {
    kind,
    invoke(cmd, args = {}) {
      if (closed) return Promise.reject('transport closed');
      if (kind !== 'shell') return Promise.reject(BROWSER_SOURCE_ERROR);
      return invokeImpl(cmd, args);
    },
    on(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('on() needs a function');
      let set = handlers.get(event);
      if (!set) {
        set = new Set();
        handlers.set(event, set);
      }
      // The same function may be registered twice; each registration gets its own entry.
      const entry = (payload) => handler(payload);
      set.add(entry);
      if (set.size === 1 && !closed) subscribe(event);
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        set.delete(entry);
        if (set.size === 0) {
          handlers.delete(event);
          if (!closed) unsubscribe(event);
        }
      };
    },
    // Shell event to every window (the sender included, as the shell relays it).
    emit(event, payload) {
      return transport.invoke('plugin:event|emit', { event, payload: payload ?? null });
    },
    emitTo(label, event, payload) {
      return transport.invoke('plugin:event|emit_to', { label, event, payload: payload ?? null });
    },
    close() {
      if (closed) return;
      shutdown();
      closed = true;
      handlers.clear();
    },
  };
  return transport;
}
