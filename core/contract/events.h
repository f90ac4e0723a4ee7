#pragma once
// Every event that crosses the C boundary or reaches the application's
// windows, named once. The engine emits its events through the host's event
// callback; the application routes them (some it consumes, the rest go on to
// the pages under the same name) and emits its own to its windows; pages
// emit a few to each other. Emitters and listeners use these names, and the
// front end's ui/assets/core/events.js exports the same names for the pages
// (a test compares the two).
//
// The names are character arrays, so they serve where a std::string_view, a
// std::string or a C string is expected.

#include <cstdint>
#include <span>
#include <string_view>

namespace kavrel::events {

// ---- Engine to application (most go on to the pages under the same name) ----
inline constexpr char kTranslationResult[] = "translation-result";
inline constexpr char kAsrResult[] = "asr-result";
inline constexpr char kSessionPhase[] = "session-phase";
inline constexpr char kTranslationStarted[] = "translation-started";
inline constexpr char kTranslationStopped[] = "translation-stopped";
inline constexpr char kPipelineReady[] = "pipeline-ready";
inline constexpr char kPipelineInitStatus[] = "pipeline-init-status";
inline constexpr char kPipelineInitError[] = "pipeline-init-error";
inline constexpr char kPipelineStartError[] = "pipeline-start-error";
inline constexpr char kFinalizeCurrentMessages[] = "finalize-current-messages";
inline constexpr char kClearNonFinalMessages[] = "clear-non-final-messages";
inline constexpr char kRetractMessages[] = "retract-messages";
inline constexpr char kSystemNotification[] = "system-notification";
inline constexpr char kAutoOcrUpdate[] = "auto-ocr-update";
inline constexpr char kAuthChanged[] = "auth-changed";
inline constexpr char kAudioDevicesChanged[] = "audio-devices-changed";
inline constexpr char kAudioStreamUnavailable[] = "audio-stream-unavailable";
inline constexpr char kAudioStreamRestored[] = "audio-stream-restored";
// The "reason" of "audio-stream-unavailable" for a lane whose audio comes in but is not listened
// to: its voice-activity detector could not be opened (its model is gone), so it hears nothing.
// Its "audio-stream-restored" says when it hears again.
inline constexpr char kCannotHearReason[] = "cannot_hear";
// The "reason" of "audio-stream-unavailable" for a lane whose capture records nothing because the
// sound server cannot be reached (gone, or not running); its "audio-stream-restored" says when the
// lane records again.
inline constexpr char kNoSoundServerReason[] = "no_sound_server";
inline constexpr char kAudioMonitorDeviceWarning[] = "audio-monitor-device-warning";
inline constexpr char kAudioDeviceSwitchError[] = "audio-device-switch-error";
inline constexpr char kAsrModelCorrupt[] = "asr-model-corrupt";
inline constexpr char kAsrHardwareLimited[] = "asr-hardware-limited";
inline constexpr char kAsrCloudHardwareDefault[] = "asr-cloud-hardware-default";
inline constexpr char kAsrCloudNotice[] = "asr-cloud-notice";
inline constexpr char kAsrCloudRoute[] = "asr-cloud-route";
inline constexpr char kAsrCloudUnavailable[] = "asr-cloud-unavailable";
inline constexpr char kAsrCloudRestored[] = "asr-cloud-restored";
inline constexpr char kAsrCloudAudioOffer[] = "asr-cloud-audio-offer";
inline constexpr char kRecognitionWait[] = "recognition-wait";
inline constexpr char kGpuWarmup[] = "gpu-warmup";
inline constexpr char kGpuWarmupNotice[] = "gpu-warmup-notice";
inline constexpr char kGpuContentionWarning[] = "gpu-contention-warning";
inline constexpr char kUsageWarning[] = "usage-warning";
inline constexpr char kQuotaExceeded[] = "quota-exceeded";
inline constexpr char kWebsocketSession[] = "websocket-session";
// What the engine holds of the translation service's answers (mt::ServiceHealth): {"answering"},
// false once it left a live line unanswered, true once it answered again.
inline constexpr char kMtServiceHealth[] = "mt-service-health";
inline constexpr char kServerNotification[] = "server-notification";
inline constexpr char kTtsSessionSkip[] = "tts-session-skip";
inline constexpr char kAutoOcrStopped[] = "auto-ocr-stopped";
inline constexpr char kOcrStatus[] = "ocr-status";
inline constexpr char kVoiceOutSpeaking[] = "voice-out-speaking";
inline constexpr char kVoiceOutStopped[] = "voice-out-stopped";
inline constexpr char kVoiceOutSynthesizing[] = "voice-out-synthesizing";
inline constexpr char kVoiceOutNoCable[] = "voice-out-no-cable";
inline constexpr char kVoiceOutDegraded[] = "voice-out-degraded";
inline constexpr char kVoiceOutLearning[] = "voice-out-learning";
inline constexpr char kVoiceOutSetup[] = "voice-out-setup";
inline constexpr char kVoiceOutVoiceFallback[] = "voice-out-voice-fallback";
inline constexpr char kVoiceOutLanguageUnavailable[] = "voice-out-language-unavailable";
inline constexpr char kVoiceOutVoiceLanguage[] = "voice-out-voice-language";
inline constexpr char kTrainingSampleQueued[] = "training-sample-queued";
inline constexpr char kProfileLoadingStarted[] = "profile-loading-started";
inline constexpr char kProfileLoadError[] = "profile-load-error";
inline constexpr char kProfileLoaded[] = "profile-loaded";
inline constexpr char kProfileUnloaded[] = "profile-unloaded";
inline constexpr char kHotwordLoadingStarted[] = "hotword-loading-started";
inline constexpr char kHotwordLoaded[] = "hotword-loaded";
inline constexpr char kHotwordLoadError[] = "hotword-load-error";
inline constexpr char kGameDetectionEvent[] = "game-detection-event";
inline constexpr char kGamingModeEvent[] = "gaming-mode-event";
inline constexpr char kGamingOverlayActive[] = "gaming-overlay-active";
inline constexpr char kGamingModeNewGameSeen[] = "gaming-mode-new-game-seen";
inline constexpr char kNpcState[] = "npc-state";
inline constexpr char kUtteranceRecord[] = "utterance-record";
inline constexpr char kSdkOpResult[] = "sdk-op-result";
inline constexpr char kSdkTelemetry[] = "sdk-telemetry";
inline constexpr char kSdkTokenInvalidated[] = "sdk-token-invalidated";
inline constexpr char kSdkTrainingSample[] = "sdk-training-sample";
inline constexpr char kSdkTrainingSampleId[] = "sdk-training-sample-id";
inline constexpr char kSdkClipRemoved[] = "sdk-clip-removed";
inline constexpr char kSdkClipDiscarded[] = "sdk-clip-discarded";
inline constexpr char kSdkClipActivity[] = "sdk-clip-activity";
inline constexpr char kSdkOcrFrame[] = "sdk-ocr-frame";
inline constexpr char kSdkOcrSession[] = "sdk-ocr-session";
// The resource store: downloads, checks and the catalogue.
inline constexpr char kResourceStateChanged[] = "resource:state-changed";
inline constexpr char kResourceDownloadProgress[] = "resource:download-progress";
inline constexpr char kResourceVerificationProgress[] = "resource:verification-progress";
inline constexpr char kResourceError[] = "resource:error";
inline constexpr char kResourceManifestSynced[] = "resource:manifest-synced";
inline constexpr char kResourceRuntimeRepairStaged[] = "resource:dll-repair-staged";
// The speech engine's own events; the application's voice output turns them
// into the "voice-out-*" events when it plays the speech itself.
inline constexpr char kTtsState[] = "tts-state";
inline constexpr char kTtsSynthesizing[] = "tts-synthesizing";
inline constexpr char kTtsDone[] = "tts-done";
inline constexpr char kTtsDegraded[] = "tts-degraded";
inline constexpr char kTtsLearning[] = "tts-learning";
inline constexpr char kTtsLanguageUnavailable[] = "tts-language-unavailable";
inline constexpr char kTtsVoiceFallback[] = "tts-voice-fallback";

// ---- Application to its windows ----
inline constexpr char kSessionStateChanged[] = "session-state-changed";
inline constexpr char kGamingModeStateChanged[] = "gaming-mode-state-changed";
inline constexpr char kOverlayConfigChanged[] = "overlay-config-changed";
inline constexpr char kOverlayVisibilityChanged[] = "overlay-visibility-changed";
inline constexpr char kOverlayClosedByToolbar[] = "overlay-closed-by-toolbar";
inline constexpr char kStudioPresetsChanged[] = "studio-presets-changed";
inline constexpr char kStudioSyncConflict[] = "studio-sync-conflict";
inline constexpr char kStreamingStatusChanged[] = "streaming-status-changed";
inline constexpr char kStreamingUpdate[] = "streaming-update";
inline constexpr char kUpdaterStatusChanged[] = "updater:status-changed";
inline constexpr char kUpdaterChannelChanged[] = "updater:channel-changed";
inline constexpr char kUpdaterPendingChannelSwitch[] = "updater:pending-channel-switch";
inline constexpr char kSubtitleSurfaceChanged[] = "subtitle-surface-changed";
inline constexpr char kUiLanguageResolved[] = "ui-language-resolved";
inline constexpr char kAudioMuteChanged[] = "audio-mute-changed";
inline constexpr char kAudioLevel[] = "audio-level";
inline constexpr char kLoopbackState[] = "loopback-state";
inline constexpr char kWindowCloseRequested[] = "window-close-requested";
inline constexpr char kSessionExpired[] = "session-expired";
inline constexpr char kAuthError[] = "auth-error";
inline constexpr char kAuthSuccess[] = "auth-success";
inline constexpr char kAuthWindowClosed[] = "auth-window-closed";
inline constexpr char kOauthFlowStarted[] = "oauth-flow-started";
inline constexpr char kGoogleLinkTicket[] = "google-link-ticket";
inline constexpr char kSteamLinkTicket[] = "steam-link-ticket";
inline constexpr char kTrayStartTranslation[] = "tray-start-translation";
inline constexpr char kTrayStopTranslation[] = "tray-stop-translation";
inline constexpr char kTrayShowOverlay[] = "tray-show-overlay";
inline constexpr char kTrayHideOverlay[] = "tray-hide-overlay";
inline constexpr char kTraySaveOverlayPosition[] = "tray-save-overlay-position";
inline constexpr char kTrayResetOverlay[] = "tray-reset-overlay";
inline constexpr char kTrayToggleMicMute[] = "tray-toggle-mic-mute";
inline constexpr char kTrayToggleDesktopMute[] = "tray-toggle-desktop-mute";
inline constexpr char kTraySetPartnerLanguage[] = "tray-set-partner-language";
inline constexpr char kTrayOpenSettings[] = "tray-open-settings";
inline constexpr char kTrayCheckForUpdates[] = "tray-check-for-updates";
inline constexpr char kTrayShowAbout[] = "tray-show-about";
inline constexpr char kTrayQuitRequested[] = "tray-quit-requested";
inline constexpr char kTrayReloadHotwords[] = "tray-reload-hotwords";
inline constexpr char kHotkeyToggle[] = "hotkey-toggle";
inline constexpr char kHotkeyCycleMode[] = "hotkey-cycle-mode";
inline constexpr char kHotkeyIncreaseSize[] = "hotkey-increase-size";
inline constexpr char kHotkeyDecreaseSize[] = "hotkey-decrease-size";
inline constexpr char kHotkeyToggleOriginal[] = "hotkey-toggle-original";
inline constexpr char kHotkeyToggleLock[] = "hotkey-toggle-lock";
inline constexpr char kHotkeyScreenshot[] = "hotkey-screenshot";
inline constexpr char kHotkeyToggleChatOcr[] = "hotkey-toggle-chat-ocr";
inline constexpr char kHotkeySelectOcrRegion[] = "hotkey-select-ocr-region";
inline constexpr char kHotkeyToggleVoiceOut[] = "hotkey-toggle-voice-out";
inline constexpr char kAutoOcrRegionSelected[] = "auto-ocr-region-selected";
inline constexpr char kAutoOcrRegionCancelled[] = "auto-ocr-region-cancelled";

// ---- Between the windows (a page emits, the others listen) ----
inline constexpr char kOverlayActivated[] = "overlay-activated";
inline constexpr char kStudioOverlayPreview[] = "studio-overlay-preview";
inline constexpr char kUiLanguageChanged[] = "ui-language-changed";
inline constexpr char kHotkeysChanged[] = "hotkeys-changed";
inline constexpr char kScreenTranslationSetupRequested[] = "screen-translation-setup-requested";

// Who emits an event.
enum class Source : std::uint8_t { Engine, Application, Window };

struct EventSpec {
  std::string_view name;
  Source source = Source::Engine;
  // True when the pages receive it (and events.js exports it); false for the
  // events the application consumes itself.
  bool reaches_window = true;
  // The payload: a record's name with its keys, "null", "bool", "text: ...",
  // or "object" for an object the emitter builds.
  std::string_view payload;
};

// Every event, grouped by source, each name once.
std::span<const EventSpec> event_table();

// The entry of `name`, or null for a name not in the table.
const EventSpec* find_event(std::string_view name) noexcept;

}  // namespace kavrel::events
