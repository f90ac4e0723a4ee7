// Privacy: crash reports, session statistics and the data-collection consent.

import { h, replaceChildren } from '../../../lib/dom.js';
import { panel, section, row, toggle, run, load, loadingLine, unavailableLine, featureState, markUnavailable, onFeatureChange } from './kit.js';

export const SCREEN_SAMPLES_DISCLOSURE = '2026-10-05';

export function dataConsentArgs(allow) {
  return allow ? { allowDataCollection: true, screenSamplesDisclosureVersion: SCREEN_SAMPLES_DISCLOSURE } : { allowDataCollection: false };
}

export function mountPrivacyPanel(root, ctx) {
  const t = ctx.t;
  let alive = true;
  const prefsSlot = h('div', { class: 'kv-slot' }, loadingLine(t));
  const consentSlot = h('div', { class: 'kv-slot' }, loadingLine(t));

  const prefToggle = (prefs, key, id) => toggle(!!prefs[key], async (checked, input) => {
    input.disabled = true;
    const r = await run(ctx, 'privacy_update_preferences', { [key]: checked });
    input.disabled = false;
    if (!r.ok) { input.checked = !checked; return; }
    if (r.value && typeof r.value === 'object') Object.assign(prefs, r.value);
    input.checked = !!prefs[key];
  }, { id });

  (async () => {
    const res = await load(ctx, 'privacy_get_preferences');
    if (!alive) return;
    if (!res.ok) { replaceChildren(prefsSlot, unavailableLine(t, res.error)); return; }
    const prefs = { ...(res.value || {}) };
    replaceChildren(prefsSlot,
      row(t('settings:privacy.crashReports', { defaultValue: 'Send crash reports' }), prefToggle(prefs, 'crashReportingEnabled', 'kv-crash-reports'),
        t('settings:privacy.crashReportsHint', { defaultValue: 'Helps us fix crashes. Personal data is removed first.' }), { id: 'kv-crash-reports' }),
      row(t('settings:privacy.telemetry', { defaultValue: 'Send session statistics' }), prefToggle(prefs, 'sessionTelemetryEnabled', 'kv-session-telemetry'),
        t('settings:privacy.telemetryHint', { defaultValue: 'How long sessions run and how fast translations arrive, without their content.' }), { id: 'kv-session-telemetry' }));
  })();

  (async () => {
    const res = await load(ctx, 'consent_get_preferences');
    if (!alive) return;
    if (!res.ok) { replaceChildren(consentSlot, unavailableLine(t, res.error)); return; }
    const consent = res.value || {};
    const paint = () => {
      const ctl = toggle(!!consent.allowDataCollection, async (checked, input) => {
        input.disabled = true;
        const r = await run(ctx, 'consent_update_preferences', dataConsentArgs(checked));
        input.disabled = false;
        if (!r.ok) input.checked = !checked;
        else consent.allowDataCollection = checked;
      }, { id: 'kv-data-collection' });
      // Without a keychain to seal them nothing can be shared; a consent already
      // given can still be withdrawn.
      const sealing = featureState(ctx, 'shareSamples');
      const blocked = !sealing.available && !consent.allowDataCollection;
      if (blocked) markUnavailable(ctl.input, sealing.reason);
      replaceChildren(consentSlot,
        row(t('settings:privacy.dataCollection', { defaultValue: 'Help improve recognition' }), ctl,
          blocked ? sealing.reason : t('settings:privacy.dataCollectionHint', { defaultValue: 'Share short audio clips and screen samples of game chat to train better models. You can withdraw at any time; collected data is then deleted from this computer.' }), { id: 'kv-data-collection' }));
    };
    paint();
    // The keychain may answer after the panel opened.
    offAvailability = onFeatureChange(ctx, 'shareSamples', () => { if (alive) paint(); });
  })();

  let offAvailability = null;
  root.appendChild(panel(
    t('settings:privacy.title', { defaultValue: 'Privacy' }),
    t('settings:privacy.description', { defaultValue: 'What Kavrel may send to improve the service.' }),
    section(t('settings:privacy.diagnosticsSection', { defaultValue: 'Diagnostics' }), prefsSlot),
    section(t('settings:privacy.consentSection', { defaultValue: 'Data collection' }), consentSlot)));

  return () => { alive = false; offAvailability?.(); };
}
