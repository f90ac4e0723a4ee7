// The overlay's message list: the shared result rules applied to one list,
// plus the screen-translation entries of the running screen session. Each
// call says whether the list changed, so the views redraw only then. Each entry
// keeps the language its lane was set to when it arrived (`languages()`: the
// settings' languages section now), so that it never follows a later change.
// A line the overlay let go (its time was up, or newer lines pushed it out) stays
// gone: a late result of it (a translation that failed or came long after its
// words) would stand again under newer lines, a line said once shown twice.
import { TRANSLATION_RESULT } from '../../core/events.js';
import { withLaneLanguages } from '../../core/line_languages.js';
import { overlayApply, overlayExpire, ocrApplySnapshot, ocrDropOtherSessions, ocrEntryId, isOcrEntry, OVERLAY_EXPIRY_INTERVAL_MS } from '../../core/messages.js';

export const SWEEP_INTERVAL_MS = OVERLAY_EXPIRY_INTERVAL_MS;
// How many of the lines let go are remembered (the oldest are forgotten first).
const GONE_KEPT = 1000;

function versionOf(snap) {
  const v = Number(snap?.version);
  return Number.isFinite(v) ? v : null;
}

export function createMessageList({ now = () => Date.now(), languages = () => ({}) } = {}) {
  let list = [];
  let interacting = false;
  let behavior = {};
  let ocrVersion = null;
  let ocrSession = null;
  // The screen lines of the current session this list has shown: every snapshot carries the
  // session's whole history, and a line that expired here must not come back with the next one.
  const ocrShown = new Set();

  // The ids of the translation lines let go, in the order they went.
  const gone = new Set();
  function letGo(before, after) {
    const kept = new Set(after.map((e) => e.id));
    for (const e of before) {
      if (kept.has(e.id) || isOcrEntry(e)) continue;
      gone.delete(e.id);
      gone.add(e.id);
    }
    while (gone.size > GONE_KEPT) gone.delete(gone.values().next().value);
  }

  function replace(next) {
    if (next === list || !Array.isArray(next)) return false;
    list = withLaneLanguages(next, languages());
    return true;
  }

  function options() {
    const max = Number(behavior.maxMessages);
    const secs = Number(behavior.messageDurationSecs);
    return {
      now: now(),
      interacting,
      maxMessages: Number.isFinite(max) ? max : undefined,
      messageDurationSecs: Number.isFinite(secs) ? secs : undefined,
    };
  }

  return {
    entries: () => list,
    setLimits(next) {
      behavior = next && typeof next === 'object' ? next : {};
    },
    setInteracting(on) {
      interacting = !!on;
    },
    apply(event, payload) {
      if (event === TRANSLATION_RESULT && gone.has(payload?.message?.id)) return false;
      const before = list;
      const next = overlayApply(list, event, payload, options());
      // Only what the list's cap pushed out is let go; a line taken back or cleared by the
      // engine may be shown afresh under its id.
      if (event === TRANSLATION_RESULT && next !== before) letGo(before, next);
      return replace(next);
    },
    sweep() {
      const before = list;
      const next = overlayExpire(list, options());
      if (next !== before) letGo(before, next);
      return replace(next);
    },
    // A screen-translation snapshot (older versions are ignored): batches of
    // the running session that sends its output to the app become entries;
    // the entries of an ended or replaced session are dropped.
    applyOcr(snap) {
      if (!snap || typeof snap !== 'object') return false;
      const version = versionOf(snap);
      if (ocrVersion !== null && version !== null && version < ocrVersion) return false;
      if (version !== null) ocrVersion = version;
      const active = snap.running === true && snap.config?.output === 'app' && typeof snap.sessionId === 'string' && snap.sessionId !== '';
      const session = active ? snap.sessionId : null;
      let next = list;
      if (ocrSession !== session) {
        next = ocrDropOtherSessions(next, session);
        ocrShown.clear();
      }
      ocrSession = session;
      if (session !== null && Array.isArray(snap.batches)) {
        const present = new Set(next.filter(isOcrEntry).map((e) => e.id));
        const batches = snap.batches.filter((b) => {
          const id = b && b.id !== undefined && b.id !== null ? ocrEntryId(session, b.id) : null;
          return id === null || present.has(id) || !ocrShown.has(id);
        });
        next = ocrApplySnapshot(next, { ...snap, batches });
        for (const e of next) if (isOcrEntry(e)) ocrShown.add(e.id);
      } else {
        next = ocrApplySnapshot(next, snap);
      }
      return replace(next);
    },
  };
}
