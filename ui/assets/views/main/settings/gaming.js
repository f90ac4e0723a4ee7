// Gaming mode: the game running now, how gaming mode switches on (by itself
// when a game starts, or by hand), choosing a game by hand, the language the
// game's characters speak and the games met so far with their voice profiles.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, toggle, select, segmented, badge, run, load, loadingLine, unavailableLine } from './kit.js';
import { speechLanguageOptions } from './langs.js';
import { GAME_DETECTION_EVENT, GAMING_MODE_EVENT, GAMING_MODE_STATE_CHANGED, GAMING_OVERLAY_ACTIVE } from '../../../core/events.js';

const PROFILE_TEXT = {
  not_downloaded: ['settings:gaming.profile.notDownloaded', 'Not downloaded', 'neutral'],
  downloading: ['settings:gaming.profile.downloading', 'Downloading', 'accent'],
  downloaded: ['settings:gaming.profile.downloaded', 'Ready', 'ok'],
  update_available: ['settings:gaming.profile.update', 'Update available', 'warn'],
  error: ['settings:gaming.profile.error', 'Failed', 'error'],
  no_npc: ['settings:gaming.profile.none', 'No character voices', 'neutral'],
};

export function profileBadge(t, status) {
  const [key, fallback, kind] = PROFILE_TEXT[status?.type] || PROFILE_TEXT.not_downloaded;
  const pct = status?.type === 'downloading' && Number.isFinite(status.progress) ? ` ${Math.round(status.progress * 100)}%` : '';
  return badge(t(key, { defaultValue: fallback }) + pct, kind);
}

export function mountGamingPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;
  let games = null;
  let languages = null;
  const statusSlot = h('div', { class: 'kv-slot', dataset: { field: 'gaming-status' } }, loadingLine(t));
  const settingsSlot = h('div', { class: 'kv-slot' }, loadingLine(t));
  const seenSlot = h('div', { class: 'kv-slot', dataset: { field: 'gaming-seen' } }, loadingLine(t));

  const nameOf = (id) => (games || []).find((g) => g.id === id)?.displayName || id;

  function renderStatus(s) {
    const game = s.manualOverride ? s.manualGameId : s.currentGameId;
    replaceChildren(statusSlot,
      row(t('settings:gaming.mode', { defaultValue: 'Gaming mode' }),
        h('span', { dataset: { field: 'gaming-enabled', value: s.enabled ? 'on' : 'off' } },
          s.enabled ? badge(t('settings:gaming.on', { defaultValue: 'On' }), 'ok') : badge(t('settings:gaming.off', { defaultValue: 'Off' })))),
      row(t('settings:gaming.current', { defaultValue: 'Game' }),
        h('span', { dataset: { field: 'gaming-game', value: game || '' } },
          game ? nameOf(game) : t('settings:gaming.noGame', { defaultValue: 'No game running' })),
        s.manualOverride ? t('settings:gaming.chosenByHand', { defaultValue: 'Chosen by hand' })
          : (game ? t('settings:gaming.detected', { defaultValue: 'Detected from the running programs' }) : null)),
      ctx.gaming?.state?.overlayActive
        ? row(t('settings:gaming.overlay', { defaultValue: 'Overlay' }), badge(t('settings:gaming.overlayGame', { defaultValue: 'Game layout' }), 'accent'))
        : null);
  }

  function renderSettings(s) {
    const manual = s.activationMode === 'manual';
    const modeCtl = segmented([
      { value: 'auto', label: t('settings:gaming.auto', { defaultValue: 'When a game starts' }) },
      { value: 'manual', label: t('settings:gaming.manual', { defaultValue: 'By hand' }) },
    ], s.activationMode, async (mode) => {
      const r = await run(ctx, 'set_gaming_activation_mode', { mode });
      if (r.ok && alive) refresh();
    }, { label: t('settings:gaming.activation', { defaultValue: 'Switch gaming mode on' }) });
    const enabledCtl = toggle(!!s.enabled, async (checked, input) => {
      input.disabled = true;
      const r = await run(ctx, 'set_gaming_mode_enabled', { enabled: checked });
      if (!alive) return;
      input.disabled = !manual;
      if (!r.ok) input.checked = !checked; else refresh();
    }, { id: 'kv-gaming-enabled', disabled: !manual });
    const downloadCtl = toggle(!!s.autoDownload, async (checked, input) => {
      input.disabled = true;
      const r = await run(ctx, 'set_auto_download_enabled', { enabled: checked });
      input.disabled = false;
      if (!r.ok) input.checked = !checked;
    }, { id: 'kv-gaming-auto-download' });
    const gameChoices = [{ value: '', label: t('settings:gaming.detectAuto', { defaultValue: 'Detect automatically' }) },
      ...(games || []).map((g) => ({ value: g.id, label: g.displayName }))];
    const gameCtl = select(gameChoices, s.manualOverride ? (s.manualGameId || '') : '', async (value, el) => {
      const r = await run(ctx, 'set_manual_game', { gameId: value || null });
      if (!r.ok) el.value = s.manualOverride ? (s.manualGameId || '') : '';
      else if (alive) refresh();
    }, { id: 'kv-gaming-game' });
    const chosenLanguage = () => ctx.settings?.get?.()?.languages?.gameLanguage || '';
    const languageCtl = select([{ value: '', label: t('settings:gaming.languageSame', { defaultValue: 'As the desktop audio' }) }, ...(languages || [])],
      chosenLanguage(), async (value, el) => {
        const r = await run(ctx, 'set_game_language', { language: value || null });
        if (!r.ok) { el.value = chosenLanguage(); return; }
        ctx.settings?.update?.((st) => ({ ...st, languages: { ...(st.languages || {}), gameLanguage: value || null } }));
      }, { id: 'kv-gaming-language' });
    replaceChildren(settingsSlot,
      row(t('settings:gaming.activation', { defaultValue: 'Switch gaming mode on' }), modeCtl,
        t('settings:gaming.activationHint', { defaultValue: 'By itself when Kavrel sees a known game start, or only with the switch below.' })),
      row(t('settings:gaming.switch', { defaultValue: 'Gaming mode' }), enabledCtl,
        manual ? null : t('settings:gaming.switchAuto', { defaultValue: 'Follows the running game.' }), { id: 'kv-gaming-enabled' }),
      row(t('settings:gaming.game', { defaultValue: 'Game' }), gameCtl,
        t('settings:gaming.gameHint', { defaultValue: 'Pick the game yourself when Kavrel does not recognise it.' })),
      row(t('settings:gaming.language', { defaultValue: 'Language of the game' }), languageCtl,
        t('settings:gaming.languageHint', { defaultValue: 'The language the game\u2019s characters speak.' })),
      row(t('settings:gaming.autoDownload', { defaultValue: 'Download game data' }), downloadCtl,
        t('settings:gaming.autoDownloadHint', { defaultValue: 'Voice profiles and word lists of a game are fetched when it starts.' }), { id: 'kv-gaming-auto-download' }));
  }

  function renderSeen(list) {
    if (!Array.isArray(list) || list.length === 0) {
      replaceChildren(seenSlot, h('div', { class: 'kv-muted', dataset: { field: 'gaming-seen-empty' } },
        t('settings:gaming.seenEmpty', { defaultValue: 'Games you play appear here.' })));
      return;
    }
    replaceChildren(seenSlot, ...list.map((g) => h('div', { dataset: { game: g.id } },
      row(g.name || g.id, profileBadge(t, g.profileStatus),
        g.hasNpc ? t('settings:gaming.hasNpc', { defaultValue: 'Character voices can be kept out of the translation.' }) : null))));
  }

  // One read at a time; a change announced meanwhile reads again once it ends.
  let refreshing = null;
  let again = false;
  async function refresh() {
    if (refreshing) { again = true; return refreshing; }
    refreshing = (async () => {
      if (!games) {
        const g = await load(ctx, 'list_supported_games');
        games = g.ok && Array.isArray(g.value) ? g.value : [];
      }
      if (!languages) languages = await speechLanguageOptions(ctx);
      const status = await load(ctx, 'get_gaming_mode_ui_status');
      if (!alive) return;
      if (!status.ok) {
        replaceChildren(statusSlot, unavailableLine(t, status.error));
        replaceChildren(settingsSlot);
      } else {
        const s = status.value && typeof status.value === 'object' ? status.value : {};
        renderStatus(s);
        renderSettings(s);
      }
      const seen = await load(ctx, 'list_seen_games');
      if (!alive) return;
      if (seen.ok) renderSeen(seen.value); else replaceChildren(seenSlot, unavailableLine(t, seen.error));
    })().finally(() => {
      refreshing = null;
      if (again && alive) { again = false; refresh(); }
    });
    return refreshing;
  }

  const offs = [GAME_DETECTION_EVENT, GAMING_MODE_EVENT, GAMING_MODE_STATE_CHANGED, GAMING_OVERLAY_ACTIVE]
    .map((event) => ctx.transport.on(event, () => { if (alive) refresh(); }));

  root.appendChild(panel(
    t('settings:gaming.title', { defaultValue: 'Gaming' }),
    t('settings:gaming.description', { defaultValue: 'Kavrel notices the game you play and tunes recognition and translation to it.' }),
    section(t('settings:gaming.now', { defaultValue: 'Now' }), statusSlot),
    section(t('settings:gaming.settings', { defaultValue: 'Gaming mode' }), settingsSlot),
    section(t('settings:gaming.seen', { defaultValue: 'Games seen' }), seenSlot)));
  refresh();

  return () => { alive = false; for (const off of offs) off(); };
}
