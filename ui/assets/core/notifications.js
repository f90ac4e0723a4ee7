// The queue of notices shown one at a time ("system-notification" events and
// the pages' own notices).

export const DISPLAY_MS_BY_TYPE = Object.freeze({
  warning: 8000,
  error: 8000,
  language_error: 8000,
  info: 3000,
  language_ready: 1000,
});
export const DEFAULT_DISPLAY_MS = 3000;
export const STICKY_DISPLAY_MS = 20000;
export const MIN_DISPLAY_MS = 1500;
export const MAX_AGE_MS = 30000;
export const PREEMPT_AFTER_MS = 1500;

export function severityOf(n) {
  const type = n && n.notificationType;
  if (type === 'error' || type === 'language_error') return 2;
  if (type === 'warning') return 1;
  return 0;
}

// How long a notice stays: 20 s unless it dismisses itself; otherwise its
// own time or its type's, never under 1.5 s.
export function displayTimeOf(n) {
  if (n.autoDismiss === false) return STICKY_DISPLAY_MS;
  const own = n.dismissAfterMs;
  const ms = Number.isFinite(own) && own > 0 ? own : DISPLAY_MS_BY_TYPE[n.notificationType] ?? DEFAULT_DISPLAY_MS;
  return Math.max(ms, MIN_DISPLAY_MS);
}

const sameNotice = (a, b) => a.notificationType === b.notificationType && a.message === b.message;

export function createNotificationQueue({ now = () => Date.now(), setTimeout: setT = setTimeout, clearTimeout: clearT = clearTimeout } = {}) {
  const waiting = [];
  const listeners = new Set();
  let current = null; // { n, shownAt }
  let timer = null;
  let seq = 0;

  function notify() {
    const n = current ? current.n : null;
    for (const fn of [...listeners]) {
      try {
        fn(n);
      } catch (err) {
        if (typeof console !== 'undefined') console.error('notification listener failed', err);
      }
    }
  }

  const tooOld = (n, t) => t - n.timestamp > MAX_AGE_MS;
  // A notice that waits for the player to dismiss it (a file kept aside, a refusal with its way
  // out) stays true however long the ones before it stay: once in the queue, it is shown in its turn.
  const staleWhileWaiting = (n, t) => n.autoDismiss !== false && tooOld(n, t);

  function moreSevereWaiting() {
    return current && waiting.some((w) => severityOf(w) > severityOf(current.n));
  }

  function schedule() {
    if (timer !== null) clearT(timer);
    timer = null;
    if (!current) return;
    let end = current.shownAt + displayTimeOf(current.n);
    if (moreSevereWaiting()) end = Math.min(end, current.shownAt + PREEMPT_AFTER_MS);
    timer = setT(finishCurrent, Math.max(0, end - now()));
  }

  function pickNext() {
    const t = now();
    for (let i = waiting.length - 1; i >= 0; i--) if (staleWhileWaiting(waiting[i], t)) waiting.splice(i, 1);
    if (waiting.length === 0) return null;
    let best = 0;
    for (let i = 1; i < waiting.length; i++) {
      const a = waiting[i];
      const b = waiting[best];
      const sa = severityOf(a);
      const sb = severityOf(b);
      if (sa > sb || (sa === sb && (a.timestamp < b.timestamp || (a.timestamp === b.timestamp && a._seq < b._seq)))) best = i;
    }
    return waiting.splice(best, 1)[0];
  }

  function showNext() {
    const next = pickNext();
    current = next ? { n: next, shownAt: now() } : null;
    schedule();
    notify();
  }

  function finishCurrent() {
    timer = null;
    showNext();
  }

  return {
    push(input) {
      if (!input || typeof input !== 'object') return null;
      const t = now();
      const n = {
        ...input,
        id: input.id !== undefined && input.id !== null ? input.id : `notice-${t}-${seq + 1}`,
        timestamp: Number.isFinite(input.timestamp) ? input.timestamp : t,
      };
      Object.defineProperty(n, '_seq', { value: ++seq, enumerable: false });
      if (tooOld(n, t)) return null;
      if ((current && sameNotice(current.n, n)) || waiting.some((w) => sameNotice(w, n))) return null;
      if (!current) {
        current = { n, shownAt: t };
        schedule();
        notify();
      } else {
        waiting.push(n);
        schedule();
      }
      return n.id;
    },
    current() {
      return current ? current.n : null;
    },
    waiting() {
      return waiting.slice();
    },
    dismiss(id) {
      if (current && current.n.id === id) {
        showNext();
        return;
      }
      const i = waiting.findIndex((w) => w.id === id);
      if (i >= 0) waiting.splice(i, 1);
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    dispose() {
      if (timer !== null) clearT(timer);
      timer = null;
      listeners.clear();
    },
  };
}
