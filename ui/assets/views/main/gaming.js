// Game detection for the main window: started with the main interface, so a
// game the player starts turns gaming mode on without opening a page. Keeps
// the latest picture of it (the game detected, whether the overlay is in game
// mode, the engine's gaming-mode status) for the gaming panel.

import { GAME_DETECTION_EVENT, GAMING_MODE_STATE_CHANGED, GAMING_OVERLAY_ACTIVE } from '../../core/events.js';
import { errorText } from './session.js';
import { gameAfter } from '../../core/game_events.js';

export function createGamingWatch(ctx) {
  const { transport, log } = ctx;
  const listeners = new Set();
  const state = { game: null, overlayActive: false, status: null, running: false };
  const changed = () => {
    for (const fn of Array.from(listeners)) {
      try { fn(state); } catch (err) { log.warn('[gaming] listener failed:', err); }
    }
  };
  const offs = [
    transport.on(GAME_DETECTION_EVENT, (event) => {
      if (event?.type === 'service_started') state.running = true;
      if (event?.type === 'service_stopped') state.running = false;
      state.game = gameAfter(state.game, event);
      changed();
    }),
    transport.on(GAMING_OVERLAY_ACTIVE, (active) => { state.overlayActive = active === true; changed(); }),
    transport.on(GAMING_MODE_STATE_CHANGED, (status) => {
      if (status && typeof status === 'object') { state.status = status; changed(); }
    }),
  ];
  Promise.resolve()
    .then(() => transport.invoke('start_game_detection'))
    .catch((err) => log.warn('[gaming] start_game_detection failed:', errorText(err)));

  return {
    state,
    subscribe(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    dispose() { for (const off of offs) off(); listeners.clear(); },
  };
}
