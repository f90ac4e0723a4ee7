// The page's link to the application: commands go out through
// window.__KAVREL_IPC__.invoke(name, args) -> Promise, events come in through
// window.__KAVREL_IPC__.listen(name, callback). The shell injects that object;
// without it the page says so instead of failing quietly. Outside text reaches
// the page only through textContent.

export const CAPABILITIES_COMMAND = 'get_platform_capabilities';
export const WATCHED_EVENT = 'system-notification';
export const NO_BRIDGE_MESSAGE =
  'The application bridge is not available: this page cannot reach the application.';

function show(doc, id, text, isError = false) {
  const element = doc.getElementById(id);
  if (!element) return;
  element.textContent = text;
  if (element.classList) element.classList.toggle('error', isError);
}

function describe(value) {
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value, null, 2);
  } catch {
    return String(value);
  }
}

// Wires the page to the bridge of `win`; resolves once the first command has
// been answered (or has failed). Returns false when there is no bridge.
export async function start(win, doc) {
  const ipc = win.__KAVREL_IPC__;
  if (!ipc || typeof ipc.invoke !== 'function' || typeof ipc.listen !== 'function') {
    show(doc, 'bridge-status', NO_BRIDGE_MESSAGE, true);
    return false;
  }
  show(doc, 'bridge-status', 'Connected to the application.');

  try {
    await ipc.listen(WATCHED_EVENT, (payload) => {
      show(doc, 'last-event', `${WATCHED_EVENT}: ${describe(payload)}`);
    });
  } catch (error) {
    show(doc, 'last-event', `listening for ${WATCHED_EVENT} failed: ${describe(error)}`, true);
  }

  try {
    const reply = await ipc.invoke(CAPABILITIES_COMMAND, {});
    show(doc, 'capabilities', describe(reply));
  } catch (error) {
    show(doc, 'capabilities', `${CAPABILITIES_COMMAND} failed: ${describe(error)}`, true);
  }
  return true;
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  start(window, document);
}
