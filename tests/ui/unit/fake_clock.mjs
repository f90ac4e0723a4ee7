// A manual clock with timers, handed to modules that take `now`,
// `setTimeout` and `clearTimeout`.
export function fakeClock(start = 0) {
  let t = start;
  let nextId = 1;
  const timers = new Map(); // id -> { at, fn, seq }
  const clock = {
    now: () => t,
    setTimeout: (fn, ms = 0) => {
      const id = nextId++;
      timers.set(id, { at: t + Math.max(0, ms), fn, seq: id });
      return id;
    },
    clearTimeout: (id) => {
      timers.delete(id);
    },
    pending: () => timers.size,
    // Time of the earliest timer, or null.
    nextAt: () => (timers.size ? Math.min(...[...timers.values()].map((tm) => tm.at)) : null),
    // Moves the clock forward, firing due timers in order.
    advance(ms) {
      const end = t + ms;
      for (;;) {
        let due = null;
        for (const [id, tm] of timers) {
          if (tm.at <= end && (!due || tm.at < due[1].at || (tm.at === due[1].at && tm.seq < due[1].seq))) due = [id, tm];
        }
        if (!due) break;
        timers.delete(due[0]);
        t = Math.max(t, due[1].at);
        due[1].fn();
      }
      t = end;
    },
  };
  return clock;
}
