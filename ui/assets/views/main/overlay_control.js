// Placing, showing and hiding the overlay window from the main window.

import { errorText } from './session.js';
import { OVERLAY_ACTIVATED, OVERLAY_CLOSED_BY_TOOLBAR, OVERLAY_VISIBILITY_CHANGED } from '../../core/events.js';

function overlayConfig(shared) {
  return (shared.overlay && shared.overlay.get()) || {};
}

function finiteNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// Whether a saved position's top-left corner lies on one of the displays.
export function positionOnDisplay(pos, monitors) {
  if (!pos || !finiteNumber(pos.x) || !finiteNumber(pos.y) || !Array.isArray(monitors)) return false;
  return monitors.some((m) => {
    const p = (m && m.position) || {};
    const s = (m && m.size) || {};
    if (![p.x, p.y, s.width, s.height].every(finiteNumber)) return false;
    return pos.x >= p.x && pos.y >= p.y && pos.x < p.x + s.width && pos.y < p.y + s.height;
  });
}

export function createOverlayControl(ctx, controller) {
  const { transport, shell, shared, log } = ctx;
  const invoke = (cmd, args) => transport.invoke(cmd, args);
  const warn = (what, err) => log.warn(`[overlay] ${what} failed:`, errorText(err));

  function setVisible(visible) {
    controller.patch({ overlayVisible: visible });
  }

  // Saves the overlay's outer position and size into lastCustomPosition.
  async function savePosition() {
    try {
      const pos = await shell.windows.outerPosition('overlay');
      const size = await shell.windows.outerSize('overlay');
      if (!pos || !finiteNumber(pos.x) || !finiteNumber(pos.y)) return false;
      const last = { x: pos.x, y: pos.y };
      if (size && finiteNumber(size.width) && finiteNumber(size.height)) {
        last.width = size.width;
        last.height = size.height;
      }
      shared.setOverlayConfig({ ...overlayConfig(shared), lastCustomPosition: last });
      return true;
    } catch (err) {
      warn('saving the overlay position', err);
      return false;
    }
  }

  async function placeAtPreset() {
    const cfg = overlayConfig(shared);
    await invoke('position_overlay_preset', { position: cfg.position || 'bottom-center', monitorIndex: 0 });
  }

  // Puts the overlay at its saved position when that lies on a display, else at its preset.
  async function place() {
    const last = overlayConfig(shared).lastCustomPosition;
    try {
      if (last && typeof last === 'object') {
        let monitors = [];
        try {
          monitors = await shell.windows.monitors();
        } catch (err) {
          warn('listing the displays', err);
        }
        if (positionOnDisplay(last, monitors)) {
          await invoke('set_overlay_position', { x: last.x, y: last.y });
          if (finiteNumber(last.width) && finiteNumber(last.height)) {
            await invoke('set_overlay_size', { width: last.width, height: last.height });
          }
          return true;
        }
      }
      await placeAtPreset();
      return true;
    } catch (err) {
      warn('placing the overlay', err);
      return false;
    }
  }

  async function show({ userAction = false } = {}) {
    await place();
    try {
      await invoke('show_overlay');
    } catch (err) {
      if (userAction) controller.failed('show_overlay', err);
      else warn('show_overlay', err);
      return false;
    }
    setVisible(true);
    invoke('set_overlay_visible', { visible: true }).catch((err) => warn('set_overlay_visible', err));
    return true;
  }

  async function hide(reason, { userAction = false } = {}) {
    try {
      await invoke('hide_overlay', { reason });
    } catch (err) {
      if (userAction) controller.failed('hide_overlay', err);
      else warn('hide_overlay', err);
      return false;
    }
    setVisible(false);
    invoke('set_overlay_visible', { visible: false }).catch((err) => warn('set_overlay_visible', err));
    return true;
  }

  // Forgets the saved position; showing then places the overlay at its preset.
  async function reset() {
    const { lastCustomPosition, ...rest } = overlayConfig(shared);
    shared.setOverlayConfig(rest);
    return show({ userAction: true });
  }

  // The main window's overlay toggle: shows it (and tells the overlay page) or hides it.
  async function toggle() {
    if (controller.state.get().overlayVisible) {
      await savePosition();
      return hide('main-toggle', { userAction: true });
    }
    const ok = await show({ userAction: true });
    if (ok) {
      Promise.resolve()
        .then(() => transport.emit(OVERLAY_ACTIVATED))
        .catch((err) => warn(OVERLAY_ACTIVATED, err));
    }
    return ok;
  }

  // Starts translation the way the tray does: with the overlay shown automatically
  // unless a full-screen game forbids it, in which case a restore is armed.
  async function startWithOverlay() {
    if (controller.state.get().running) return false;
    let allowed = true;
    try {
      allowed = (await invoke('overlay_auto_show_allowed')) !== false;
    } catch (err) {
      warn('overlay_auto_show_allowed', err);
    }
    const started = await controller.start();
    if (!started) return false;
    const behavior = overlayConfig(shared).behavior || {};
    if (behavior.autoShowOverlay === false) return true;
    if (!allowed) {
      await hide('fullscreen-start');
      setVisible(false);
      let visible = false;
      try {
        visible = !!(await shell.windows.isVisible('overlay'));
      } catch {
        visible = false;
      }
      let pending = false;
      try {
        pending = !!(await invoke('overlay_restore_pending'));
      } catch (err) {
        warn('overlay_restore_pending', err);
      }
      if (!visible && !pending) {
        await place();
        invoke('arm_overlay_restore').catch((err) => warn('arm_overlay_restore', err));
      }
    } else if (!controller.state.get().overlayVisible) {
      await show();
    }
    return true;
  }

  async function stopAndHide(reason) {
    if (!controller.state.get().running) return false;
    await savePosition();
    const stopped = await controller.stop();
    if (!stopped) return false;
    await hide(reason);
    return true;
  }

  const offs = [
    transport.on(OVERLAY_CLOSED_BY_TOOLBAR, () => setVisible(false)),
    transport.on(OVERLAY_VISIBILITY_CHANGED, (p) => {
      const v = typeof p === 'boolean' ? p : p && typeof p.visible === 'boolean' ? p.visible : null;
      if (v !== null) setVisible(v);
    }),
  ];

  // The overlay window exists from launch, hidden; read where it stands now.
  Promise.resolve()
    .then(() => shell.windows.isVisible('overlay'))
    .then(
      (v) => setVisible(!!v),
      () => {},
    );

  return {
    savePosition,
    place,
    show,
    hide,
    reset,
    toggle,
    startWithOverlay,
    stopAndHide,
    dispose() {
      for (const off of offs) off();
    },
  };
}
