// Developer: what lies behind the application — the log folder and the support
// archive, the service environment (saved for the next start) and the cloud
// speech route and cloud-audio override. Tools that change state or expose
// files answer only in debug mode; the panel shows their answer in place.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, button, busy, run, load, select, toggle, notifyInfo, inlineFailure, loadingLine, badge, unavailableNote } from './kit.js';

const ENVIRONMENTS = ['default', 'production', 'staging'];

// The application's refusal of a tool outside debug mode.
const DEBUG_ONLY = 'debug mode required';

// What a failed read shows: a tool that needs debug mode says so plainly; any
// other failure is shown as it came.
function failure(t, error) {
  if (String(error).includes(DEBUG_ONLY))
    return unavailableNote(t('settings:developer.needsDebug', { defaultValue: 'Needs debug mode: start Kavrel with --debug.' }));
  return inlineFailure(t, error);
}

// A read shown in `slot`: the rendered value, or the command's failure inline.
async function fill(ctx, slot, command, render) {
  replaceChildren(slot, loadingLine(ctx.t));
  const res = await load(ctx, command);
  replaceChildren(slot, res.ok ? render(res.value) : failure(ctx.t, res.error));
  return res;
}

function text(value) {
  if (value === null || value === undefined) return '—';
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}

export function mountDeveloperPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;
  const mono = (value, field) => h('span', { class: 'kv-mono', dataset: { field } }, text(value));

  // ---- logs
  const logSlot = h('div', { class: 'kv-slot', dataset: { field: 'logPath' } });
  const zip = button(t('settings:developer.zipLogs', { defaultValue: 'Save logs for support' }), () => busy(zip, async () => {
    const r = await run(ctx, 'dev_zip_logs_for_support');
    if (r.ok) notifyInfo(ctx, t('settings:developer.zipSaved', { defaultValue: 'Logs saved' }), text(r.value));
  }), { small: true });

  // ---- service environment
  const currentSlot = h('div', { class: 'kv-slot', dataset: { field: 'environment' } });
  const nextSlot = h('div', { class: 'kv-slot', dataset: { field: 'nextEnvironment' } });
  const refreshEnvironment = async () => {
    const res = await fill(ctx, currentSlot, 'dev_get_api_environment', (v) => mono(v && v.current, 'current'));
    if (!alive) return;
    if (!res.ok) { replaceChildren(nextSlot); return; }
    const pick = select(ENVIRONMENTS.map((e) => ({ value: e, label: t(`settings:developer.env.${e}`, { defaultValue: e }) })),
      (res.value && res.value.override) || 'default', async (chosen, el) => {
        el.disabled = true;
        const r = await run(ctx, 'dev_set_api_environment', { environment: chosen });
        el.disabled = false;
        if (r.ok && alive) refreshEnvironment();
      }, { id: 'kv-dev-environment' });
    replaceChildren(nextSlot, pick);
  };

  // ---- cloud speech
  const gatewaySlot = h('div', { class: 'kv-slot', dataset: { field: 'gateway' } });
  const routeSlot = h('div', { class: 'kv-slot', dataset: { field: 'route' } });
  const audioSlot = h('div', { class: 'kv-slot', dataset: { field: 'cloudAudio' } });
  const refreshRoute = () => fill(ctx, routeSlot, 'dev_cloud_assist_status', (v) => mono(v, 'routeStatus'));
  const routeAction = (label, command) => {
    const b = button(label, () => busy(b, async () => { await run(ctx, command); if (alive) refreshRoute(); }), { small: true });
    return b;
  };
  const renderCloudAudio = (value) => {
    if (!value || typeof value !== 'object') return mono(value, 'cloudAudioStatus');
    const ctl = toggle(!!value.forced, async (checked, input) => {
      input.disabled = true;
      const r = await run(ctx, 'dev_cloud_audio_override_set', { forced: checked });
      input.disabled = false;
      if (!r.ok) input.checked = !checked;
    }, { id: 'kv-dev-cloud-audio' });
    return h('div', { class: 'kv-inline' }, ctl, value.forced ? badge(t('settings:developer.forced', { defaultValue: 'forced' }), 'warn') : null);
  };

  root.appendChild(panel(
    t('settings:developer.title', { defaultValue: 'Developer' }),
    t('settings:developer.description', { defaultValue: 'Tools for looking behind Kavrel. Changes and files need debug mode (start with --debug).' }),
    section(t('settings:developer.logsSection', { defaultValue: 'Logs' }),
      row(t('settings:developer.logFolder', { defaultValue: 'Log folder' }), logSlot),
      row(t('settings:developer.supportArchive', { defaultValue: 'Support archive' }), zip,
        t('settings:developer.supportArchiveHint', { defaultValue: 'A zip of the recent logs, for a support request.' }))),
    section(t('settings:developer.serviceSection', { defaultValue: 'Service' }),
      row(t('settings:developer.current', { defaultValue: 'In use' }), currentSlot),
      row(t('settings:developer.next', { defaultValue: 'At the next start' }), nextSlot,
        t('settings:developer.nextHint', { defaultValue: 'Saved for the next start; “default” follows the build.' }), { id: 'kv-dev-environment' })),
    section(t('settings:developer.cloudSection', { defaultValue: 'Cloud speech' }),
      row(t('settings:developer.gateway', { defaultValue: 'Speech gateway' }), gatewaySlot),
      row(t('settings:developer.route', { defaultValue: 'Cloud route' }), routeSlot),
      row(t('settings:developer.routeActions', { defaultValue: 'Connection' }),
        h('div', { class: 'kv-inline' },
          routeAction(t('settings:developer.reconnect', { defaultValue: 'Reconnect' }), 'dev_cloud_assist_reconnect'),
          routeAction(t('settings:developer.disconnect', { defaultValue: 'Disconnect' }), 'dev_cloud_assist_disconnect'))),
      row(t('settings:developer.cloudAudio', { defaultValue: 'Force cloud audio' }), audioSlot,
        t('settings:developer.cloudAudioHint', { defaultValue: 'Sends desktop audio to the cloud whatever the settings say, until switched off.' })))));

  fill(ctx, logSlot, 'dev_get_log_path', (v) => mono(v, 'logPathValue'));
  refreshEnvironment();
  fill(ctx, gatewaySlot, 'dev_cloud_assist_gateway_url', (v) => mono(v, 'gatewayValue'));
  refreshRoute();
  fill(ctx, audioSlot, 'dev_cloud_audio_override_get', renderCloudAudio);

  return () => { alive = false; };
}
