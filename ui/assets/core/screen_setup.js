// The screen-translation set-up: the configuration a start reads an area with,
// and the saved set-up ({config, monitor}, kept by the application after each
// run) told in words for the player.

import { languageName } from './languages.js';

// A display entry that stands for all displays together carries this name.
const ALL_DISPLAYS_PREFIX = '__kavrel_all_displays__';

// What a first area is read with when nothing was saved yet.
const FIRST_SETUP = Object.freeze({ intervalMs: 1000, translate: true, mode: 'chat', output: 'app' });

export function isReading(snapshot) {
  if (!snapshot || typeof snapshot !== 'object') return false;
  return !!(snapshot.running ?? snapshot.active ?? snapshot.enabled);
}

// A run paused while the player chooses a new area: the application itself carries it on.
export function isSelecting(snapshot) {
  return !!snapshot && typeof snapshot === 'object' && snapshot.phase === 'selecting';
}

function savedConfig(saved) {
  return saved && typeof saved === 'object' && saved.config && typeof saved.config === 'object' && !Array.isArray(saved.config)
    ? saved.config : null;
}

// The configuration that reads `region` (screen pixels) on display `monitorIndex`: the saved
// set-up's, else a first one that translates into the player's own language.
export function configForArea(saved, { monitorIndex, region }, languages = {}) {
  const base = savedConfig(saved) || { ...FIRST_SETUP, targetLanguage: languages.native || 'en' };
  // A saved "display" belongs to the saved display; the application works it out again.
  const { display: _display, ...rest } = base;
  return { ...rest, monitorIndex: Math.max(0, Math.floor(Number(monitorIndex) || 0)), region };
}

// The saved configuration to start with as it is, or null when nothing was saved.
export function savedStartConfig(saved) {
  const config = savedConfig(saved);
  return config ? { ...config } : null;
}

const finite = (v) => (Number.isFinite(Number(v)) ? Math.round(Number(v)) : null);

function rectOf(v) {
  if (!v || typeof v !== 'object') return null;
  const r = { x: finite(v.x), y: finite(v.y), width: finite(v.width), height: finite(v.height) };
  return Object.values(r).every((n) => n !== null) ? r : null;
}

// The saved set-up in words: [{key, label, value}] for the area, the screen, how often it is
// read and what it is translated into; null when nothing was saved.
export function setupLines(saved, t, locale = 'en') {
  const config = savedConfig(saved);
  if (!config) return null;
  const monitor = saved.monitor && typeof saved.monitor === 'object' ? saved.monitor : null;
  const display = config.display && typeof config.display === 'object' ? config.display : null;
  const screen = rectOf(monitor?.bounds) || rectOf(display?.bounds);
  const lines = [];

  const region = rectOf(config.region);
  lines.push({
    key: 'area',
    label: t('settings:screen.setup.area', { defaultValue: 'Area' }),
    value: region
      ? t('settings:screen.setup.areaAt', {
        width: region.width, height: region.height,
        left: region.x - (screen ? screen.x : 0), top: region.y - (screen ? screen.y : 0),
        defaultValue: '{{width}} × {{height}} pixels, {{left}} from the left and {{top}} from the top of the screen',
      })
      : t('settings:screen.setup.wholeScreen', { defaultValue: 'The whole screen' }),
  });

  const allDisplays = display?.all_displays === true
    || (typeof monitor?.name === 'string' && monitor.name.startsWith(ALL_DISPLAYS_PREFIX));
  const index = finite(monitor?.index ?? config.monitorIndex) ?? 0;
  const count = finite(display?.count);
  const size = screen ? t('settings:screen.setup.size', { width: screen.width, height: screen.height, defaultValue: '{{width}} × {{height}}' }) : '';
  let named;
  if (allDisplays) named = t('settings:screen.setup.allScreens', { defaultValue: 'All screens together' });
  else if (count !== null && count > 1) named = t('settings:screen.setup.screenOf', { number: index + 1, count, defaultValue: 'Screen {{number}} of {{count}}' });
  else named = t('settings:screen.setup.screen', { number: index + 1, defaultValue: 'Screen {{number}}' });
  lines.push({
    key: 'screen',
    label: t('settings:screen.setup.screenLabel', { defaultValue: 'Screen' }),
    value: size ? `${named} (${size})` : named,
  });

  const ms = finite(config.intervalMs);
  const seconds = ms === null ? null : Math.round(ms / 100) / 10;
  lines.push({
    key: 'interval',
    label: t('settings:screen.setup.intervalLabel', { defaultValue: 'Read' }),
    value: seconds === null ? t('settings:screen.setup.unknown', { defaultValue: 'Not saved' })
      : seconds === 1 ? t('settings:screen.setup.everySecond', { defaultValue: 'Every second' })
        : t('settings:screen.setup.everySeconds', { seconds: String(seconds), defaultValue: 'Every {{seconds}} seconds' }),
  });

  const target = typeof config.targetLanguage === 'string' ? config.targetLanguage : '';
  lines.push({
    key: 'language',
    label: t('settings:screen.setup.languageLabel', { defaultValue: 'Translation' }),
    value: config.translate === false
      ? t('settings:screen.setup.notTranslated', { defaultValue: 'Shown as read, not translated' })
      : t('settings:screen.setup.into', { language: languageName(target, locale) || target, defaultValue: 'Into {{language}}' }),
  });
  return lines;
}
