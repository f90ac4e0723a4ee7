// What the engine can do for the next start, in one word, as the main page's
// status line and the tray header both tell it: "ready" (a recognizer is
// loaded), "loading" (a start or a download is loading models), "failed"
// (the last start failed),
// "missing" (the languages lack their speech models) or "idle" (nothing is
// loaded yet; models load when a session starts).

// readinessOf(sessionState) → { state, missing, coming }; `missing` lists the models the
// languages lack: all of them when the engine says per lane what it can hear (a lane may lack its
// model while another recognises), else only while nothing can be recognised. `coming` lists
// those of them on their way (downloading): the page says they download, not that they are
// missing. A running session's lane that hears through the recognizer it loaded lacks nothing,
// whether or not its model's files are still on the disk (the data folder may have gone).
export function readinessOf(s) {
  const starting = s.busy === 'starting' || s.phase === 'preparing';
  const heard = new Set(s.running && s.lanes
    ? ['mic', 'desktop'].map((name) => s.lanes[name]).filter((l) => l && l.recognizer === true).map((l) => l.language)
    : []);
  const rows = (s.lanes || !s.pipelineReady ? s.missing || [] : []).filter((m) => !heard.has(m.language));
  const coming = rows.filter((m) => m.downloading === true);
  const missing = rows.filter((m) => m.downloading !== true);
  const ready = (s.running || (s.pipelineReady && !s.failure && !starting)) && rows.length === 0;
  const state = s.failure ? 'failed' : ready ? 'ready'
    : (starting && !s.running) || s.loading ? 'loading' : missing.length ? 'missing' : coming.length ? 'loading' : 'idle';
  return { state, missing, coming };
}

// The lanes of a readiness answer (laneRows) with what it could not tell taken from the last
// answer that did, for a lane still hearing the same language: while something holds the
// engine's pipeline for a moment, it cannot say which recognizers are loaded, and a session
// hearing through them has not lost them.
export function lanesAsKnown(next, previous) {
  if (!next || !previous) return next;
  const out = {};
  for (const name of ['mic', 'desktop']) {
    const now = next[name];
    const before = previous[name];
    const same = before && before.language === now.language;
    out[name] = {
      ...now,
      recognizer: now.recognizer === null && same ? before.recognizer : now.recognizer,
      hears: now.hears === null && same ? before.hears : now.hears,
    };
  }
  return out;
}
