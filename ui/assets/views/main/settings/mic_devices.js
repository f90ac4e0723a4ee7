// The microphone choice of the audio panel and of onboarding: the input
// devices with the engine's reading of each name ("kind" of a listed device),
// so that an input the capture refuses or warns of is marked in the list and
// explained when it is chosen. The page keeps no rule of its own about names:
//   "kavrel-cable"  our own voice-out cable: the capture never records it
//   "monitor"       records what this computer plays: taken when chosen by name,
//                   refused when it is the system's default input
//   anything else   an ordinary input

import { h, replaceChildren } from '../../../lib/dom.js';

export const SYSTEM_DEFAULT = '';

const kindOf = (d) => (d && typeof d.kind === 'string' ? d.kind : 'physical');
const nameOf = (d) => String((d && (d.name || d.id)) ?? '');

function listed(devices) {
  return (Array.isArray(devices) ? devices : []).filter((d) => d && d.id !== undefined && d.id !== null);
}

// The options of a microphone select. `current` (a device id) stays selectable
// even when the capture would refuse it, so that a saved choice still shows.
export function micOptions(t, devices, current = SYSTEM_DEFAULT) {
  const list = listed(devices);
  const def = list.find((d) => d.isDefault);
  const systemDefault = t('settings:audio.systemDefault', { defaultValue: 'System default' });
  const options = [{
    value: SYSTEM_DEFAULT,
    label: def && kindOf(def) === 'monitor'
      ? `${systemDefault} (${nameOf(def)}: ${t('settings:audio.monitorTag', { defaultValue: 'records what this computer plays' })})`
      : systemDefault,
  }];
  for (const d of list) {
    const value = String(d.id);
    let label = nameOf(d);
    if (d.isDefault) label += ` (${t('settings:audio.defaultTag', { defaultValue: 'default' })})`;
    const kind = kindOf(d);
    if (kind === 'monitor') label += ` — ${t('settings:audio.monitorTag', { defaultValue: 'records what this computer plays' })}`;
    if (kind === 'kavrel-cable') label += ` — ${t('settings:audio.ownCableTag', { defaultValue: "Kavrel's own voice-out cable" })}`;
    options.push({ value, label, disabled: kind === 'kavrel-cable' && value !== current, kind });
  }
  return options;
}

// What the capture will make of the choice `value` (a device id, or the system
// default): null when it takes it as a microphone, else the warning to show.
export function micWarning(t, devices, value) {
  const list = listed(devices);
  if (value === SYSTEM_DEFAULT || value === null || value === undefined) {
    const def = list.find((d) => d.isDefault);
    if (def && kindOf(def) === 'monitor') {
      return t('settings:audio.defaultMonitorWarning', {
        name: nameOf(def),
        defaultValue: 'The system\'s default input, "{{name}}", records what this computer plays, not your voice, so Kavrel will not use it as your microphone. Choose your microphone here.',
      });
    }
    return null;
  }
  const d = list.find((x) => String(x.id) === String(value));
  if (!d) return null;
  if (kindOf(d) === 'monitor') {
    return t('settings:audio.monitorWarning', {
      name: nameOf(d),
      defaultValue: '"{{name}}" records what this computer plays, not your voice: the game\'s sound would be translated as if you had said it. Choose your microphone.',
    });
  }
  if (kindOf(d) === 'kavrel-cable') {
    return t('settings:audio.ownCableWarning', {
      name: nameOf(d),
      defaultValue: '"{{name}}" is Kavrel\'s own voice-out cable, which Kavrel never records as your microphone. Choose your microphone.',
    });
  }
  return null;
}

// The line under a microphone select; `show(value)` fills or empties it.
export function micWarningLine(t, devices) {
  const line = h('div', { class: 'kv-device-warning', attrs: { role: 'alert' }, hidden: true });
  line.show = (value) => {
    const text = micWarning(t, devices, value);
    replaceChildren(line, text || '');
    line.hidden = !text;
  };
  return line;
}
