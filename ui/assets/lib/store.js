// A tiny observable value. `set` with a value equal to the current one (by
// identity, or by JSON form for objects) notifies nobody.

function sameValue(a, b) {
  if (Object.is(a, b)) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  try {
    return JSON.stringify(a) === JSON.stringify(b);
  } catch {
    return false;
  }
}

export function createStore(initial) {
  let value = initial;
  const listeners = new Set();

  function notify(prev) {
    for (const fn of [...listeners]) {
      if (!listeners.has(fn)) continue;
      try {
        fn(value, prev);
      } catch (err) {
        // One faulty subscriber must not keep the others from hearing the change.
        if (typeof console !== 'undefined') console.error('store subscriber failed', err);
      }
    }
  }

  function set(next) {
    if (sameValue(value, next)) return;
    const prev = value;
    value = next;
    notify(prev);
  }

  return {
    get() {
      return value;
    },
    set,
    update(fn) {
      set(fn(value));
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => {
        listeners.delete(fn);
      };
    },
  };
}
