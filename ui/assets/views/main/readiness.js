// What the engine can do for the next start, in one word, as the main page's
// status line and the tray header both tell it: "ready" (a recognizer is
// loaded), "loading" (a start or a download is loading models), "failed"
// (the last start failed),
// "missing" (the languages lack their speech models) or "idle" (nothing is
// loaded yet; models load when a session starts).

// readinessOf(sessionState) → { state, missing }; `missing` lists the models the
// languages lack: all of them when the engine says per lane what it can hear (a
// lane may lack its model while another recognises), else only while nothing
// can be recognised.
export function readinessOf(s) {
  const starting = s.busy === 'starting' || s.phase === 'preparing';
  const missing = s.lanes || !s.pipelineReady ? s.missing || [] : [];
  const ready = (s.running || (s.pipelineReady && !s.failure && !starting)) && missing.length === 0;
  const state = s.failure ? 'failed' : ready ? 'ready'
    : (starting && !s.running) || s.loading ? 'loading' : missing.length ? 'missing' : 'idle';
  return { state, missing };
}
