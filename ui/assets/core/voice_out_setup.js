// A failed voice-out set-up in the player's words: the step that failed and
// what went wrong with it, from the set-up's own status ("voice-out-setup" and
// "voice_out_setup_status" carry the same record). The panel shows it beside
// its retry button; the page's notice says it once with the way back there.

// Why the last set-up failed, in words: the step that failed and what went wrong with it.
export function setupFailure(t, setup) {
  if (!setup || setup.phase !== 'failed') return null;
  const step = (Array.isArray(setup.steps) ? setup.steps : []).find((x) => x && x.state === 'failed');
  const what = {
    runtime: t('settings:voiceOut.setupRuntime', { defaultValue: 'the speech runtime could not be downloaded' }),
    models: t('settings:voiceOut.setupVoice', { defaultValue: "this computer's voice could not be downloaded" }),
    driver: t('settings:voiceOut.setupDriver', { defaultValue: 'the virtual microphone could not be installed' }),
    engine: t('settings:voiceOut.setupEngine', { defaultValue: "this computer's voice did not start" }),
  }[step?.id] || t('settings:voiceOut.setupOther', { defaultValue: 'something went wrong' });
  const reasons = {
    not_published: t('settings:voiceOut.whyNotPublished', { defaultValue: 'it is not offered for download' }),
    timeout: t('settings:voiceOut.whyTimeout', { defaultValue: 'the download stalled' }),
    download_failed: t('settings:voiceOut.whyDownload', { defaultValue: 'the download failed' }),
    incomplete: t('settings:voiceOut.whyIncomplete', { defaultValue: 'the download was incomplete' }),
    engine_failed: t('settings:voiceOut.whyEngine', { defaultValue: 'it failed to load' }),
  };
  // The engine step's time-out is the voice not starting in time, never a download.
  const why = step?.id === 'engine' && step?.detail === 'timeout'
    ? t('settings:voiceOut.whyEngineTimeout', { defaultValue: 'it was not ready after two minutes' })
    : reasons[step?.detail] || null;
  return t('settings:voiceOut.setupFailed', { what: why ? `${what} (${why})` : what, defaultValue: 'Voice out could not be set up: {{what}}.' });
}
