// The pages' log: plain console output with a level. Kept behind one object so
// a view never depends on which console methods a webview offers.

function write(method, args) {
  const c = globalThis.console;
  if (!c) return;
  const fn = typeof c[method] === 'function' ? c[method] : c.log;
  try {
    fn.apply(c, args);
  } catch {
    // A console that cannot print must not break the page.
  }
}

export const log = {
  debug: (...args) => write('debug', args),
  info: (...args) => write('info', args),
  warn: (...args) => write('warn', args),
  error: (...args) => write('error', args),
};

export default log;
