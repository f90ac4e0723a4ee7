// First-run set-up of the main window, shown until the application reports it
// completed: interface language, sign-in, legal documents, data-collection
// choice, languages and audio devices. Every step waits for the application's
// answer; a failure is shown with its text and the step can be tried again.

import { h, replaceChildren } from '../../lib/dom.js';
import { ensureStyles, errorText, select, loadingLine, unavailableLine, inlineError, inlineFailure, load, featureState, markUnavailable, onFeatureChange } from './settings/kit.js';
import { uiLanguageOptions, speechLanguageOptions } from './settings/langs.js';
import { micOptions, micWarningLine } from './settings/mic_devices.js';
import { systemSpeechLanguage } from '../../core/languages.js';
import { defaultSettings } from '../../core/settings.js';
import { dataConsentArgs } from './settings/privacy.js';
import { mountSignInForm } from './sign_in.js';
import { describeError } from '../../core/errors.js';
import { createPairsNote } from '../../components/pairs_note.js';

export const STEPS = ['language', 'signIn', 'legal', 'dataConsent', 'languages', 'audio'];

// Whether the languages are still the settings' built-in ones (nothing chosen yet).
function untouchedLanguages(settings) {
  const def = defaultSettings().languages;
  const l = (settings && settings.languages) || {};
  return (l.native ?? def.native) === def.native && (l.micLanguage ?? def.micLanguage) === def.micLanguage;
}

function ownLanguage(settings) {
  if (untouchedLanguages(settings)) return systemSpeechLanguage(globalThis.navigator?.languages || globalThis.navigator?.language || []);
  return settings.languages.native || 'en';
}
export const LEGAL_CLIENT_ID = 'desktop';

export function mountOnboarding(root, ctx, { onDone } = {}) {
  ensureStyles(ctx.doc || root.ownerDocument);
  const t = ctx.t;
  let index = 0;
  let alive = true;
  let stepCleanup = null;
  let signedIn = false;
  let offLanguage = null;

  // Choices carried between steps.
  const s0 = ctx.settings.get();
  const choice = {
    uiLanguage: s0.uiLanguage || 'auto',
    // A new player's own language is the system's, not the settings' built-in one.
    native: ownLanguage(s0),
    micLanguage: untouchedLanguages(s0) ? ownLanguage(s0) : s0.languages?.micLanguage || s0.languages?.native || 'en',
    desktopLanguage: s0.languages?.desktopLanguage || 'en',
    micDeviceId: s0.audio?.micDeviceId ?? null,
    desktopDeviceId: s0.audio?.desktopDeviceId ?? null,
    allowDataCollection: false,
    legalAgreed: false,
    email: '',
  };

  const shell = h('div', { class: 'kv-onboarding', dataset: { view: 'onboarding' } });
  replaceChildren(root, shell);

  const titleOf = (id) => t(`onboarding:steps.${id}`, { defaultValue: ({
    language: 'Language', signIn: 'Sign in', legal: 'Terms', dataConsent: 'Data', languages: 'Your languages', audio: 'Audio' })[id] });

  function render() {
    if (!alive) return;
    if (stepCleanup) { try { stepCleanup(); } catch { /* ended anyway */ } stepCleanup = null; }
    const id = STEPS[index];
    const rail = h('ol', { class: 'kv-ob-rail' }, STEPS.map((s, i) => h('li', {
      class: ['kv-ob-rail-item', i < index && 'kv-ob-done', i === index && 'kv-ob-current'],
      attrs: { 'aria-current': i === index ? 'step' : null },
    }, h('span', { class: 'kv-ob-dot' }, i < index ? '✓' : String(i + 1)), h('span', null, titleOf(s)))));

    const body = h('div', { class: 'kv-ob-body' });
    const error = h('div', { class: 'kv-ob-error', attrs: { 'aria-live': 'assertive' } });
    const footer = h('div', { class: 'kv-ob-footer' });
    const card = h('section', { class: 'kv-ob-card', dataset: { step: id } },
      h('div', { class: 'kv-ob-count' }, t('onboarding:stepCount', { current: index + 1, total: STEPS.length, defaultValue: 'Step {{current}} of {{total}}' })),
      body, error, footer);

    replaceChildren(shell,
      h('div', { class: 'kv-ob-brand' }, h('div', { class: 'kv-logo' }, 'K'), h('span', null, 'Kavrel')),
      h('div', { class: 'kv-ob-layout' }, rail, card));

    const api = {
      // A text for people (a check of the step's own fields).
      setError(text) {
        replaceChildren(error, text ? inlineError(text) : null);
      },
      // A failed command: its sentence and the details line.
      setFailure(err, prefix = null) {
        replaceChildren(error, inlineFailure(t, err, prefix));
      },
      footer(primaryLabel, action, { back = index > 0, secondary = null, primaryDisabled = false } = {}) {
        const primary = h('button', {
          type: 'button', class: 'btn btn-primary btn-lg', dataset: { action: 'next' }, disabled: primaryDisabled,
          on: { click: async () => {
            if (primary.disabled) return;
            primary.disabled = true;
            primary.classList.add('kv-busy');
            api.setError('');
            try {
              await action();
            } catch (err) {
              api.setFailure(err);
            } finally {
              if (primary.isConnected) { primary.disabled = false; primary.classList.remove('kv-busy'); }
            }
          } },
        }, primaryLabel);
        replaceChildren(footer,
          back ? h('button', { type: 'button', class: 'btn btn-ghost', dataset: { action: 'back' }, on: { click: () => { index -= 1; render(); } } },
            t('onboarding:back', { defaultValue: 'Back' })) : h('span'),
          h('div', { class: 'kv-inline' }, secondary, primary));
        api.primary = primary;
        return primary;
      },
      next() { index += 1; if (index >= STEPS.length) return; render(); },
    };
    const cleanup = STEP_RENDERERS[id](body, api);
    stepCleanup = typeof cleanup === 'function' ? cleanup : null;
    const first = body.querySelector('input, select, button');
    if (first && typeof first.focus === 'function') first.focus();
  }

  // Invokes a command; throws its error text so the step shows it.
  async function must(command, args = {}) {
    try {
      return await ctx.transport.invoke(command, args);
    } catch (err) {
      const text = errorText(err);
      ctx.log?.warn?.(`[onboarding] ${command} failed:`, text);
      throw new Error(text);
    }
  }

  const heading = (key, fallback, descKey, descFallback) => [
    h('h1', { class: 'kv-ob-title' }, t(key, { defaultValue: fallback })),
    descKey ? h('p', { class: 'kv-ob-desc' }, t(descKey, { defaultValue: descFallback })) : null,
  ];

  const field = (label, control, id, hint) => h('div', { class: 'kv-ob-field' },
    h('label', { class: 'kv-ob-label', attrs: { for: id } }, label),
    control,
    hint ? h('div', { class: 'kv-row-hint' }, hint) : null);

  const STEP_RENDERERS = {
    language(body, api) {
      body.append(...heading('onboarding:language.title', 'Welcome to Kavrel', 'onboarding:language.description', 'Choose the language of the app. You can change it later in the settings.'));
      const slot = h('div', { class: 'kv-slot' }, loadingLine(t));
      body.append(slot);
      uiLanguageOptions().then((options) => {
        if (!alive) return;
        const id = 'kv-ob-ui-language';
        const sel = select([{ value: 'auto', label: t('settings:general.languageAuto', { defaultValue: 'Same as the system' }) }, ...options],
          choice.uiLanguage, (value) => {
            choice.uiLanguage = value;
            ctx.settings.update((s) => ({ ...s, uiLanguage: value }));
          }, { id });
        sel.size = 1;
        replaceChildren(slot, field(t('onboarding:language.label', { defaultValue: 'Interface language' }), sel, id));
      }, (err) => { replaceChildren(slot, unavailableLine(t, err)); });
      api.footer(t('onboarding:continue', { defaultValue: 'Continue' }), async () => {
        ctx.settings.update((s) => ({ ...s, uiLanguage: choice.uiLanguage }));
        api.next();
      });
    },

    signIn(body, api) {
      body.append(...heading('auth:signIn.title', 'Sign in to Kavrel', 'auth:signIn.description', 'Your account keeps your settings and unlocks cloud translation.'));
      if (signedIn) {
        body.append(h('div', { class: 'kv-callout kv-callout-ok' }, t('auth:signIn.done', { defaultValue: 'You are signed in.' })));
        api.footer(t('onboarding:continue', { defaultValue: 'Continue' }), async () => api.next());
        return undefined;
      }
      const caps = h('div', { class: 'kv-slot kv-ob-caps' });
      // A build that cannot list the sign-in methods still signs in by e-mail,
      // and each button knows for itself whether it can work: nothing to say.
      load(ctx, 'cloud_auth_capabilities').then((res) => {
        if (!alive || res.ok || describeError(res.error).kind === 'notInThisBuild') return;
        replaceChildren(caps, unavailableLine(t, res.error));
      });
      body.append(caps);
      const form = mountSignInForm(body, ctx, {
        idPrefix: 'kv-ob',
        email: choice.email,
        onEmail: (v) => { choice.email = v; },
        setError: (text) => api.setError(text),
        setFailure: (err, prefix) => api.setFailure(err, prefix),
        onSignedIn: () => {
          signedIn = true;
          if (STEPS[index] === 'signIn') api.next();
        },
      });
      api.footer(t('auth:signIn.submit', { defaultValue: 'Sign in' }), () => form.submit());
      return () => form.dispose();
    },

    legal(body, api) {
      body.append(...heading('onboarding:legal.title', 'Terms and privacy', 'onboarding:legal.description', 'Please read and accept the terms of service and the privacy policy.'));
      const slot = h('div', { class: 'kv-slot' }, loadingLine(t));
      body.append(slot);
      let versions = null;
      const fetchVersions = async () => {
        replaceChildren(slot, loadingLine(t));
        api.setError('');
        try {
          versions = await must('consent_get_legal_versions');
        } catch (err) {
          versions = null;
          replaceChildren(slot, h('button', { type: 'button', class: 'btn btn-sm', dataset: { action: 'reload' }, on: { click: fetchVersions } },
            t('settings:common.retry', { defaultValue: 'Try again' })));
          api.setFailure(err);
          return;
        }
        const link = (url, label) => h('button', { type: 'button', class: 'kv-link', on: { click: async () => {
          try { await ctx.shell.openUrl(String(url)); } catch (err) { api.setFailure(err); }
        } } }, label);
        const agree = h('input', { type: 'checkbox', id: 'kv-ob-agree', checked: choice.legalAgreed,
          on: { change: () => { choice.legalAgreed = agree.checked; if (api.primary) api.primary.disabled = !agree.checked; } } });
        replaceChildren(slot,
          h('div', { class: 'kv-ob-docs' },
            h('div', { class: 'kv-ob-doc' }, h('strong', null, t('onboarding:legal.tos', { defaultValue: 'Terms of service' })),
              h('span', { class: 'kv-muted' }, t('onboarding:legal.version', { version: String(versions?.tosVersion ?? ''), defaultValue: 'Version {{version}}' })),
              versions?.tosUrl ? link(versions.tosUrl, t('onboarding:legal.read', { defaultValue: 'Read' })) : null),
            h('div', { class: 'kv-ob-doc' }, h('strong', null, t('onboarding:legal.privacy', { defaultValue: 'Privacy policy' })),
              h('span', { class: 'kv-muted' }, t('onboarding:legal.version', { version: String(versions?.privacyVersion ?? ''), defaultValue: 'Version {{version}}' })),
              versions?.privacyUrl ? link(versions.privacyUrl, t('onboarding:legal.read', { defaultValue: 'Read' })) : null)),
          h('label', { class: 'kv-ob-inline-field', attrs: { for: 'kv-ob-agree' } }, agree,
            h('span', null, t('onboarding:legal.agree', { defaultValue: 'I have read and accept the terms of service and the privacy policy.' }))));
        if (api.primary) api.primary.disabled = !choice.legalAgreed;
      };
      api.footer(t('onboarding:legal.accept', { defaultValue: 'Accept and continue' }), async () => {
        if (!versions) { await fetchVersions(); if (!versions) return; }
        if (!choice.legalAgreed) return;
        await must('consent_accept_legal', { tosVersion: versions.tosVersion, privacyVersion: versions.privacyVersion, clientId: LEGAL_CLIENT_ID });
        api.next();
      }, { primaryDisabled: true });
      fetchVersions();
    },

    dataConsent(body, api) {
      body.append(...heading('onboarding:data.title', 'Help improve Kavrel', 'onboarding:data.description', 'With your permission Kavrel shares short audio clips and screen samples of game chat to train better recognition. You can change this at any time in the privacy settings.'));
      // Without a keychain to seal the samples, sharing cannot work: its choice is disabled with the reason
      // (drawn again when the keychain answers while the step is shown).
      let sealing = featureState(ctx, 'shareSamples');
      if (!sealing.available) choice.allowDataCollection = false;
      const option = (allow, title, text) => {
        const input = h('input', { type: 'radio', name: 'kv-ob-data', value: allow ? 'yes' : 'no', checked: choice.allowDataCollection === allow,
          on: { change: () => { choice.allowDataCollection = allow; } } });
        if (allow && !sealing.available) markUnavailable(input, sealing.reason);
        return h('label', { class: 'kv-ob-choice' }, input, h('span', { class: 'kv-ob-choice-text' }, h('strong', null, title),
          h('span', { class: 'kv-muted' }, allow && !sealing.available ? sealing.reason : text)));
      };
      const choices = h('div', { class: 'kv-ob-choices', attrs: { role: 'radiogroup' } });
      const paintChoices = () => replaceChildren(choices,
        option(true, t('onboarding:data.yes', { defaultValue: 'Share samples' }), t('onboarding:data.yesHint', { defaultValue: 'Short clips of speech and screenshots of game chat.' })),
        option(false, t('onboarding:data.no', { defaultValue: 'Don’t share' }), t('onboarding:data.noHint', { defaultValue: 'Nothing is collected for training.' })));
      paintChoices();
      body.append(choices);
      const off = onFeatureChange(ctx, 'shareSamples', (now) => {
        if (!alive || !choices.isConnected) { off(); return; }
        sealing = now;
        if (!sealing.available) choice.allowDataCollection = false;
        paintChoices();
      });
      // Crash reports and session statistics are switched on by default; the player hears of them here.
      body.append(h('p', { class: 'kv-muted', dataset: { field: 'diagnostics-note' } },
        t('onboarding:data.diagnostics', { defaultValue: 'Unless you turn them off in the privacy settings, Kavrel also sends crash reports (personal data is removed first) and session statistics: how long sessions run and how fast translations arrive, without their content.' })));
      api.footer(t('onboarding:continue', { defaultValue: 'Continue' }), async () => {
        await must('consent_update_preferences', dataConsentArgs(choice.allowDataCollection));
        api.next();
      });
    },

    languages(body, api) {
      body.append(...heading('onboarding:languages.title', 'Your languages', 'onboarding:languages.description', 'Kavrel translates what other players say into your language, and what you say into theirs.'));
      const slot = h('div', { class: 'kv-slot' }, loadingLine(t));
      body.append(slot);
      // How the chosen pairs are translated here, asked for again at each choice.
      const pairsNote = createPairsNote(ctx, () => ({
        native: choice.native, micLanguage: choice.micLanguage, desktopLanguage: choice.desktopLanguage,
        conversationMode: ctx.settings.get().languages?.conversationMode,
      }));
      pairsNote.element.classList.add('kv-ob-pairs');
      Promise.all([speechLanguageOptions(ctx, 'own'), speechLanguageOptions(ctx, 'heard')]).then(([own, heard]) => {
        if (!alive) return;
        const pick = (key, options, id, label, hint) => {
          // A language the picker does not offer (the system's, for the language spoken) is not kept
          // out of sight: the first offered one is chosen instead, as the picker shows.
          if (!options.some((o) => o.value === choice[key])) choice[key] = options[0].value;
          return field(label, select(options, choice[key], (v) => { choice[key] = v; pairsNote.refresh(); }, { id }), id, hint);
        };
        replaceChildren(slot, h('div', { class: 'kv-ob-grid' },
          pick('native', own, 'kv-ob-native', t('settings:languages.native', { defaultValue: 'Your language' }), t('settings:languages.nativeHint', { defaultValue: 'What other players are translated into.' })),
          pick('micLanguage', heard, 'kv-ob-mic', t('settings:languages.mic', { defaultValue: 'Language you speak' }), null),
          pick('desktopLanguage', heard, 'kv-ob-partner', t('settings:languages.partner', { defaultValue: 'Their language' }), null)),
        pairsNote.element);
        pairsNote.refresh({ force: true });
      }, (err) => replaceChildren(slot, unavailableLine(t, err)));
      api.footer(t('onboarding:continue', { defaultValue: 'Continue' }), async () => {
        await must('set_languages', { native: choice.native, micLang: choice.micLanguage, desktopLang: choice.desktopLanguage });
        const cur = ctx.settings.get().languages?.enabledLanguages || [];
        const enabledLanguages = [...new Set([...cur, choice.native, choice.micLanguage, choice.desktopLanguage])];
        await must('set_enabled_languages', { enabledLanguages });
        ctx.settings.update((s) => ({ ...s, languages: { ...(s.languages || {}), native: choice.native, micLanguage: choice.micLanguage, desktopLanguage: choice.desktopLanguage, enabledLanguages } }));
        api.next();
      });
      return () => pairsNote.dispose();
    },

    audio(body, api) {
      body.append(...heading('onboarding:audio.title', 'Audio', 'onboarding:audio.description', 'Choose your microphone and the output your game and voice chat play on. System default works for most set-ups.'));
      const micSlot = h('div', { class: 'kv-slot' }, loadingLine(t));
      const deskSlot = h('div', { class: 'kv-slot' }, loadingLine(t));
      body.append(h('div', { class: 'kv-ob-grid' },
        field(t('settings:audio.mic', { defaultValue: 'Microphone' }), micSlot, 'kv-ob-mic-device'),
        field(t('settings:audio.desktop', { defaultValue: 'Desktop audio' }), deskSlot, 'kv-ob-desktop-device')));
      const fill = async (slot, command, key, id) => {
        const res = await load(ctx, command);
        if (!alive) return;
        if (!res.ok) {
          replaceChildren(slot, unavailableLine(t, res.error),
            h('div', { class: 'kv-row-hint' }, t('onboarding:audio.defaultUsed', { defaultValue: 'The system default device is used.' })));
          return;
        }
        const list = Array.isArray(res.value) ? res.value : [];
        if (key === 'micDeviceId') {
          // Inputs that record what the computer plays, and our own cable, are marked and explained at the choice.
          const warning = micWarningLine(t, list);
          const sel = select(micOptions(t, list, choice[key] ?? ''), choice[key] ?? '', (v) => { choice[key] = v || null; warning.show(v); }, { id });
          warning.show(sel.value);
          replaceChildren(slot, sel, warning);
          return;
        }
        const options = [{ value: '', label: t('settings:audio.systemDefault', { defaultValue: 'System default' }) },
          ...list.map((d) => ({ value: String(d.id), label: String(d.name || d.id) }))];
        // A desktop-audio choice the capture would not follow is shown, not offered.
        const fixed = featureState(ctx, 'desktopDevice');
        if (!fixed.available) choice[key] = null;
        const sel = select(options, choice[key] ?? '', (v) => { choice[key] = v || null; }, { id });
        if (!fixed.available) markUnavailable(sel, fixed.reason);
        replaceChildren(slot, sel, fixed.available ? null : h('div', { class: 'kv-row-hint', dataset: { desktopFixed: 'true' } }, fixed.reason));
      };
      fill(micSlot, 'get_audio_devices', 'micDeviceId', 'kv-ob-mic-device');
      fill(deskSlot, 'get_output_devices', 'desktopDeviceId', 'kv-ob-desktop-device');
      api.footer(t('onboarding:finish', { defaultValue: 'Finish' }), async () => {
        // The system default needs no command; a chosen device must be taken.
        if (choice.micDeviceId) await must('set_pipeline_mic_device', { deviceId: choice.micDeviceId });
        if (choice.desktopDeviceId) await must('set_pipeline_desktop_device', { deviceId: choice.desktopDeviceId });
        await must('mark_onboarding_completed');
        ctx.settings.update((s) => ({ ...s, onboardingCompleted: true, audio: { ...(s.audio || {}), micDeviceId: choice.micDeviceId, desktopDeviceId: choice.desktopDeviceId } }));
        alive = false;
        if (stepCleanup) { try { stepCleanup(); } catch { /* gone */ } stepCleanup = null; }
        if (typeof onDone === 'function') onDone();
      });
    },
  };

  render();
  if (ctx.i18n && typeof ctx.i18n.onChange === 'function') offLanguage = ctx.i18n.onChange(() => render());

  return function unmount() {
    alive = false;
    if (offLanguage) offLanguage();
    if (stepCleanup) { try { stepCleanup(); } catch { /* gone */ } stepCleanup = null; }
    replaceChildren(root);
  };
}

export default mountOnboarding;
