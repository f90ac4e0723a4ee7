// The game-detection events as the windows read them.

// The game a detection event leaves current: the game for a start or a manual
// choice, none for a stop or a cleared choice, unchanged otherwise.
export function gameAfter(current, event) {
  if (!event || typeof event !== 'object') return current;
  switch (event.type) {
    case 'game_started':
      return { id: event.game_id, name: event.display_name || event.game_id, process: event.process_name || null, manual: false };
    case 'manual_override_set':
      return { id: event.game_id, name: event.display_name || event.game_id, process: null, manual: true };
    case 'game_stopped':
    case 'manual_override_cleared':
      return null;
    default:
      return current;
  }
}
