// The shell's own facilities (windows, events, app version, process, opening
// URLs), reached through transport.invoke with the shell's command names.

import { log } from '../lib/log.js';

export function labelForPath(path) {
  switch (path) {
    case '/overlay':
      return 'overlay';
    case '/ocr-region':
      return 'ocr-region';
    case '/ocr-result':
      return 'ocr-result';
    default:
      return 'main';
  }
}

// Schemes handed to the system's URL handler; anything else (file:, custom
// handlers, javascript:) is refused so outside text cannot launch programs.
export const OPENABLE_SCHEMES = ['http:', 'https:', 'mailto:'];

function toLabels(answer) {
  if (!Array.isArray(answer)) return [];
  return answer
    .map((item) => (typeof item === 'string' ? item : item && typeof item.label === 'string' ? item.label : null))
    .filter((label) => label !== null);
}

export function createShell(transport, { path = '/', label } = {}) {
  const currentLabel = label || labelForPath(path);
  const call = (cmd, args = {}) => transport.invoke(cmd, args);
  const win = (name) => (target = currentLabel) => call(`plugin:window|${name}`, { label: target });

  const windows = {
    show: win('show'),
    hide: win('hide'),
    minimize: win('minimize'),
    unminimize: win('unminimize'),
    maximize: win('maximize'),
    unmaximize: win('unmaximize'),
    isMaximized: async (target = currentLabel) => Boolean(await call('plugin:window|is_maximized', { label: target })),
    isVisible: async (target = currentLabel) => Boolean(await call('plugin:window|is_visible', { label: target })),
    setFocus: win('set_focus'),
    startDragging: win('start_dragging'),
    close: win('close'),
    outerPosition: async (target = currentLabel) => {
      const p = (await call('plugin:window|outer_position', { label: target })) || {};
      return { x: Number(p.x) || 0, y: Number(p.y) || 0 };
    },
    outerSize: async (target = currentLabel) => {
      const s = (await call('plugin:window|outer_size', { label: target })) || {};
      return { width: Number(s.width) || 0, height: Number(s.height) || 0 };
    },
    setPosition: (target, { x, y }) => call('plugin:window|set_position', { label: target ?? currentLabel, x, y }),
    setSize: (target, { width, height }) =>
      call('plugin:window|set_size', { label: target ?? currentLabel, width, height }),
    all: async () => toLabels(await call('plugin:window|get_all_windows', {})),
    monitors: async () => {
      const list = await call('plugin:window|available_monitors', {});
      return Array.isArray(list) ? list : [];
    },
  };

  // Brings the main window forward from any window. Resolves false when there
  // is no window labelled "main".
  async function showMain() {
    const labels = await windows.all();
    if (!labels.includes('main')) return false;
    await windows.show('main');
    // Pages may not be granted un-minimising; focusing raises a minimised
    // window as well, so a refusal here is not a failure.
    try {
      await windows.unminimize('main');
    } catch (err) {
      log.debug('[window] unminimize refused:', err);
    }
    await windows.setFocus('main');
    return true;
  }

  async function openUrl(url) {
    let parsed;
    try {
      parsed = new URL(String(url));
    } catch {
      throw `not a valid address: ${url}`;
    }
    if (!OPENABLE_SCHEMES.includes(parsed.protocol)) throw `refusing to open ${parsed.protocol} addresses`;
    return call('plugin:shell|open', { path: parsed.href });
  }

  return {
    currentLabel,
    windows,
    showMain,
    appVersion: () => call('plugin:app|version', {}),
    exitProcess: (code = 0) => call('plugin:process|exit', { code }),
    restartProcess: () => call('plugin:process|restart', {}),
    openUrl,
    emit: (event, payload) => transport.emit(event, payload),
    emitTo: (target, event, payload) => transport.emitTo(target, event, payload),
  };
}
