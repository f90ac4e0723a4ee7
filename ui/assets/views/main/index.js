// The main window's view: onboarding until it is completed, then the main
// interface (title bar, navigation, translation page, settings).

import { h, clear } from '../../lib/dom.js';
import { safeStorage } from '../../core/storage.js';
import { createTranslationPanelStore } from '../../core/settings.js';
import { createMainController, makeNotice, errorText } from './session.js';
import { createOverlayControl } from './overlay_control.js';
import { createHistoryModel } from './history_model.js';
import { mountTranslationPage } from './translation.js';
import { createLayout } from './shell_layout.js';
import { createCloseHandling } from './close.js';
import { isReading } from '../../core/screen_setup.js';
import { createTrayEvents } from './tray_events.js';
import { createHotkeyEvents } from './hotkey_events.js';
import { registerHotkeys } from './hotkey_registration.js';
import { createAbout } from './about.js';
import { createFeedbackPrompt } from './feedback.js';
import { createActivityEvents } from './activity_events.js';
import { createScreenTranslationNudge } from './screen_nudge.js';
import { createScreenAreaStart } from './screen_area.js';
import { createAccountState } from './account_state.js';
import { serviceLinesOf } from '../../core/service_lines.js';
import { createGamingWatch } from './gaming.js';
import { openDialog } from '../../components/dialog.js';
import { createAvailability } from '../../core/availability.js';
import { SCREEN_TRANSLATION_SETUP_REQUESTED, SYSTEM_NOTIFICATION } from '../../core/events.js';
import { missingRequired } from '../../core/resources.js';

const STYLESHEET = '/assets/css/main.css';

function loadStylesheet(doc) {
  const existing = doc.querySelector(`link[href="${STYLESHEET}"]`);
  if (existing) return Promise.resolve();
  return new Promise((resolve) => {
    const link = h('link', { rel: 'stylesheet', href: STYLESHEET, on: { load: () => resolve(), error: () => resolve() } });
    doc.head.appendChild(link);
  });
}

// Asks the application whether onboarding is done; the answer wins over the
// persisted flag, which only decides when the application cannot answer.
export async function onboardingCompleted(ctx) {
  const persisted = !!(ctx.settings && ctx.settings.get() && ctx.settings.get().onboardingCompleted);
  let answer;
  try {
    answer = await ctx.transport.invoke('has_completed_onboarding');
  } catch (err) {
    ctx.log.warn('[onboarding] has_completed_onboarding failed; using the saved flag:', errorText(err));
    return persisted;
  }
  const done = answer === true || (answer && typeof answer === 'object' && answer.completed === true);
  if (ctx.settings && done !== persisted) ctx.settings.update((s) => ({ ...s, onboardingCompleted: done }));
  return done;
}

export async function mount(root, ctx) {
  // What this build and desktop can do, asked once for every screen of the window.
  if (!ctx.availability) ctx.availability = createAvailability(ctx.transport, { log: ctx.log });
  await loadStylesheet(ctx.doc);
  const completed = await onboardingCompleted(ctx);
  let current = null;

  async function showMain() {
    clear(root);
    current = mountMain(root, ctx);
  }

  if (completed) {
    await showMain();
  } else {
    const { mountOnboarding } = await import('./onboarding.js');
    clear(root);
    const host = h('div', { class: 'onboarding-host' });
    root.appendChild(host);
    const off = mountOnboarding(host, ctx, {
      onDone: () => {
        if (typeof off === 'function') off();
        if (ctx.settings) ctx.settings.update((s) => ({ ...s, onboardingCompleted: true }));
        showMain();
      },
    });
    current = () => {
      if (typeof off === 'function') off();
    };
  }
  return () => {
    if (current) current();
    clear(root);
  };
}

export default mount;

const PAGES = [
  { id: 'translate', icon: 'translate', labelKey: 'app:nav.translate' },
  { id: 'settings', icon: 'settings', labelKey: 'app:nav.settings' },
];

// The start-up sync, then every resource the catalogue marks as needed that is not installed or
// on its way is queued. Each failure is logged; none stops the others.
export async function fetchStartupResources(ctx) {
  const { transport, log } = ctx;
  try {
    await transport.invoke('sync_resources_on_startup');
  } catch (err) {
    log.warn('[main] sync_resources_on_startup failed:', errorText(err));
  }
  let infos;
  try {
    infos = await transport.invoke('rm_get_all_resources');
  } catch (err) {
    log.warn('[main] rm_get_all_resources failed:', errorText(err));
    return [];
  }
  const queued = [];
  for (const id of missingRequired(infos)) {
    try {
      await transport.invoke('rm_queue_download', { resourceId: id });
      queued.push(id);
    } catch (err) {
      log.warn(`[main] rm_queue_download ${id} failed:`, errorText(err));
    }
  }
  if (queued.length) log.info('[main] needed resources queued:', queued.join(', '));
  return queued;
}

// The main interface once onboarding is done.
export function mountMain(root, ctx) {
  const disposers = [];
  // Who is signed in: the Account panel, the translation page and the refusals that need a sign-in share it.
  const account = createAccountState(ctx);
  ctx.account = account;
  disposers.push(() => { account.dispose(); if (ctx.account === account) delete ctx.account; });
  const openAccount = () => navigate('settings', 'account');
  const controller = createMainController(ctx, { account, openAccount });
  disposers.push(() => controller.dispose());
  // The engine's models and resources: its catalogue refreshed, what the chosen languages need
  // and what the catalogue marks as needed fetched in the background (the models panel shows the
  // downloads).
  fetchStartupResources(ctx);
  // Game detection runs while the main interface is up.
  const gaming = createGamingWatch(ctx);
  ctx.gaming = gaming;
  disposers.push(() => { gaming.dispose(); if (ctx.gaming === gaming) delete ctx.gaming; });

  const panel = createTranslationPanelStore(safeStorage(ctx.win));
  const overlay = createOverlayControl(ctx, controller);
  disposers.push(() => overlay.dispose());
  const history = createHistoryModel(ctx, { controller, panel });
  disposers.push(() => history.dispose());
  // What the lines said of the cloud service, from the first line on (the pickers' notes read it).
  serviceLinesOf(ctx);

  // A notice shown in this window and in the overlay (the shell relays it to
  // every window, this one included).
  function raise(n) {
    const full = makeNotice(n.notificationType, n.message, n.detail, n.dismissAfterMs);
    Promise.resolve()
      .then(() => ctx.transport.emit(SYSTEM_NOTIFICATION, full))
      .catch((err) => {
        // Without the relay the notice is at least shown here.
        ctx.log.warn('[main] raising a notice failed:', errorText(err));
        if (typeof ctx.notify === 'function') ctx.notify(full);
      });
  }

  const close = createCloseHandling(ctx, {
    openDialog: (opts) => openDialog(ctx.doc, opts),
    translating: () => !!controller.state.get().running || isReading(ctx.shared?.ocr?.get?.()),
  });
  disposers.push(() => close.dispose());
  const about = createAbout(ctx, { raise });
  disposers.push(() => about.dispose());

  let page = null;
  let pageId = null;
  let settingsModule = null;

  async function navigate(id, panelId) {
    if (pageId === id && id !== 'settings') return;
    if (pageId !== id) {
      if (page) page();
      page = null;
      clear(layout.content);
      pageId = id;
      layout.setPage(id);
    }
    if (id === 'translate') {
      page = mountTranslationPage(layout.content, ctx, {
        controller, overlay, history, panel, openSettings: (panelId) => navigate('settings', panelId), account, openAccount,
      });
      return;
    }
    if (!page) {
      try {
        settingsModule = settingsModule || (await import('./settings/index.js'));
        if (pageId !== id) return;
        const off = settingsModule.mountSettings(layout.content, ctx, panelId ? { panel: panelId } : undefined);
        page = typeof off === 'function' ? off : () => {};
      } catch (err) {
        ctx.log.error('[main] the settings could not be opened:', err);
        layout.content.appendChild(
          h('div', { class: 'empty-state page-error' },
            h('div', { class: 'empty-state-title' }, ctx.t('app:viewUnavailable')),
            h('p', { class: 'muted' }, errorText(err))));
        page = () => {};
        return;
      }
    }
    if (panelId && settingsModule && typeof settingsModule.openSettings === 'function') {
      settingsModule.openSettings(panelId);
    }
  }

  const layout = createLayout(ctx, {
    controller,
    pages: PAGES,
    onClose: () => close.requestClose(),
    onNavigate: (id) => navigate(id),
  });
  root.appendChild(layout.element);
  disposers.push(() => layout.dispose());

  navigate('translate');

  const openSettings = (panelId) => navigate('settings', panelId);

  disposers.push(createTrayEvents(ctx, { controller, overlay, close, about, openSettings }));
  disposers.push(createHotkeyEvents(ctx, { controller, overlay, history, raise, openSettings }));
  disposers.push(createActivityEvents(ctx, { line: layout.activity, raise }));
  disposers.push(createScreenTranslationNudge(ctx, { account, openSettings }));
  disposers.push(createScreenAreaStart(ctx, { failed: (command, err) => controller.failed(command, err) }));
  disposers.push(ctx.transport.on(SCREEN_TRANSLATION_SETUP_REQUESTED, () => openSettings('screen-translation')));
  const feedback = createFeedbackPrompt(ctx, { controller, history });
  disposers.push(() => feedback.dispose());
  const stopHotkeys = registerHotkeys(ctx);
  disposers.push(stopHotkeys);

  return () => {
    if (page) page();
    for (const d of disposers.reverse()) {
      try {
        d();
      } catch (err) {
        ctx.log.warn('[main] cleanup failed:', errorText(err));
      }
    }
  };
}
