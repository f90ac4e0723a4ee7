/*
 * Keeps a read-only catalogue of events: for each listed name, who emits it, whether the pages
 * receive it and a written note of its payload. Callers either walk the rows as a span or look up
 * one name, and both ways hand out views of the same array, never copies. Nothing here sends or
 * routes an event; the rows only describe. The array is a compile-time constant, so no set-up call
 * is needed and concurrent readers need no lock.
 */
#include "core/contract/events.h"

#include <algorithm>
#include <array>

namespace kavrel::events {

namespace {

// Short aliases for the source column of the table below. The unnamed namespace confines them to
// this source file, so such brief names cannot clash with others elsewhere in the program.
constexpr Source E = Source::Engine;
constexpr Source A = Source::Application;
constexpr Source W = Source::Window;

// Each row gives name, source, reaches_window and payload by position, in the member order of
// EventSpec, so reordering that struct means reordering the rows. The array's length is deduced
// from the rows, which is why each one spells out EventSpec; a new row needs no count updated. A
// name may appear once only, since find_event stops at the first match and would hide a second
// row. The false rows are all engine events, from "npc-state" to "sdk-ocr-session". The payload is
// prose that nothing here parses or checks, so a change at the emitter has to be copied in by
// hand.
constexpr std::array kTable = {
    // --- Engine to application (most go on to the pages under the same name) ---
    EventSpec{kTranslationResult, E, true, "TranslatedMessage: one line of recognised and translated speech"},
    EventSpec{kAsrResult, E, true, "object"},
    EventSpec{kSessionPhase, E, true, "{\"phase\", \"reason\"} or {\"phase\", \"sources\": {\"desktop\", \"mic\"}}"},
    EventSpec{kTranslationStarted, E, true, "null"},
    EventSpec{kTranslationStopped, E, true, "null"},
    EventSpec{kPipelineReady, E, true, "null"},
    EventSpec{kPipelineInitStatus, E, true, "PipelineInitStatus: {\"component\", \"status\", \"message\"}"},
    EventSpec{kPipelineInitError, E, true, "text: the failure"},
    EventSpec{kPipelineStartError, E, true, "text: the failure"},
    EventSpec{kFinalizeCurrentMessages, E, true, "{\"stream_id\"}"},
    EventSpec{kClearNonFinalMessages, E, true, "{\"reason\"}"},
    EventSpec{kRetractMessages, E, true, "{\"stream_id\", \"message_id\"}"},
    EventSpec{kSystemNotification, E, true, "object"},
    EventSpec{kAutoOcrUpdate, E, true, "AutoOcrUpdate: the automatic screen OCR's status or frame result"},
    EventSpec{kAuthChanged, E, true, "object"},
    EventSpec{kAudioDevicesChanged, E, true, "AudioDevicesChanged: the device lists"},
    EventSpec{kAudioStreamUnavailable, E, true, "object"},
    EventSpec{kAudioStreamRestored, E, true, "object"},
    EventSpec{kAudioMonitorDeviceWarning, E, true, "object"},
    EventSpec{kAudioDeviceSwitchError, E, true, "object"},
    EventSpec{kAsrModelCorrupt, E, true, "{\"model_id\", \"language\"}"},
    EventSpec{kAsrHardwareLimited, E, true, "object"},
    EventSpec{kAsrCloudHardwareDefault, E, true, "object"},
    EventSpec{kAsrCloudNotice, E, true, "{}"},
    EventSpec{kAsrCloudRoute, E, true, "object"},
    EventSpec{kAsrCloudUnavailable, E, true, "object"},
    EventSpec{kAsrCloudRestored, E, true, "object"},
    EventSpec{kAsrCloudAudioOffer, E, true, "CloudAudioStatus"},
    EventSpec{kRecognitionWait, E, true, "object"},
    EventSpec{kGpuWarmup, E, true, "object"},
    EventSpec{kGpuWarmupNotice, E, true, "object"},
    EventSpec{kGpuContentionWarning, E, true, "object"},
    EventSpec{kUsageWarning, E, true, "object"},
    EventSpec{kQuotaExceeded, E, true, "object"},
    EventSpec{kWebsocketSession, E, true, "object"},
    EventSpec{kServerNotification, E, true, "object"},
    EventSpec{kTtsSessionSkip, E, true, "object"},
    EventSpec{kTrainingSampleQueued, E, true, "object"},
    EventSpec{kProfileLoadingStarted, E, true, "object"},
    EventSpec{kProfileLoadError, E, true, "object"},
    EventSpec{kProfileLoaded, E, true, "{\"game_id\", \"language\", \"npc_count\", \"load_time_ms\"}"},
    EventSpec{kProfileUnloaded, E, true, "{\"game_id\", \"language\"}"},
    EventSpec{kHotwordLoadingStarted, E, true, "{\"language\", \"source\"}"},
    EventSpec{kHotwordLoaded, E, true, "object"},
    EventSpec{kHotwordLoadError, E, true, "{\"language\", \"error\", \"stage\"}"},
    EventSpec{kGameDetectionEvent, E, true, "object"},
    EventSpec{kGamingModeEvent, E, true, "GamingModeEvent: the event member of \"npc-state\""},
    EventSpec{kGamingOverlayActive, E, true, "bool"},
    EventSpec{kGamingModeNewGameSeen, E, true, "SeenGameEntry: {\"id\", \"name\", \"nameCn\", \"hasNpc\", \"npcCount\", \"profileSizeBytes\", \"profileStatus\", \"filteringEnabled\", \"firstSeenAt\"}"},
    EventSpec{kNpcState, E, false, "{\"kind\": \"event\" with \"event\", or \"status\" with \"status\"}"},
    EventSpec{kUtteranceRecord, E, false, "UtteranceRecord: one utterance's record"},
    EventSpec{kSdkOpResult, E, false, "OpResult: {\"request_id\", \"ok\", \"result\"|\"error\"}"},
    EventSpec{kSdkTelemetry, E, false, "object"},
    EventSpec{kSdkTokenInvalidated, E, false, "{}"},
    EventSpec{kSdkTrainingSample, E, false, "object"},
    EventSpec{kSdkTrainingSampleId, E, false, "{\"utterance_id\", \"sample_id\"}"},
    EventSpec{kSdkClipRemoved, E, false, "{\"sample_ref\"}"},
    EventSpec{kSdkClipDiscarded, E, false, "{\"sample_ref\"}"},
    EventSpec{kSdkClipActivity, E, false, "{}"},
    EventSpec{kSdkOcrFrame, E, false, "object"},
    EventSpec{kSdkOcrSession, E, false, "object"},
    // --- Application to its windows ---
    EventSpec{kSessionStateChanged, A, true, "SessionStateSnapshot: {\"phase\", \"activeSources\", \"reason\", \"seq\"}"},
    EventSpec{kGamingModeStateChanged, A, true, "GamingStatus: the status member of \"npc-state\""},
    EventSpec{kOverlayConfigChanged, A, true, "object"},
    EventSpec{kOverlayVisibilityChanged, A, true, "bool"},
    EventSpec{kOverlayClosedByToolbar, A, true, "null"},
    EventSpec{kStudioPresetsChanged, A, true, "object"},
    EventSpec{kStudioSyncConflict, A, true, "object"},
    EventSpec{kStreamingStatusChanged, A, true, "object"},
    EventSpec{kUpdaterStatusChanged, A, true, "object"},
    EventSpec{kUpdaterChannelChanged, A, true, "text: the new release channel"},
    EventSpec{kUpdaterPendingChannelSwitch, A, true, "object"},
    EventSpec{kStreamingUpdate, A, true, "object"},
    EventSpec{kSubtitleSurfaceChanged, A, true, "object"},
    EventSpec{kUiLanguageResolved, A, true, "text: the language code"},
    EventSpec{kAudioMuteChanged, A, true, "AudioMuteConfig: {\"micMuted\", \"desktopMuted\"}"},
    EventSpec{kAudioLevel, A, true, "object"},
    EventSpec{kLoopbackState, A, true, "{\"active\"}"},
    EventSpec{kWindowCloseRequested, A, true, "object"},
    EventSpec{kSessionExpired, A, true, "object"},
    EventSpec{kAuthError, A, true, "text: the reason"},
    EventSpec{kAuthSuccess, A, true, "object"},
    EventSpec{kAuthWindowClosed, A, true, "null"},
    EventSpec{kOauthFlowStarted, A, true, "text: the provider"},
    EventSpec{kGoogleLinkTicket, A, true, "object"},
    EventSpec{kSteamLinkTicket, A, true, "{\"linkTicket\", \"personaName\"}"},
    EventSpec{kTrayStartTranslation, A, true, "null"},
    EventSpec{kTrayStopTranslation, A, true, "null"},
    EventSpec{kTrayShowOverlay, A, true, "null"},
    EventSpec{kTrayHideOverlay, A, true, "null"},
    EventSpec{kTraySaveOverlayPosition, A, true, "null"},
    EventSpec{kTrayResetOverlay, A, true, "null"},
    EventSpec{kTrayToggleMicMute, A, true, "null"},
    EventSpec{kTrayToggleDesktopMute, A, true, "null"},
    EventSpec{kTraySetPartnerLanguage, A, true, "text: the language code"},
    EventSpec{kTrayOpenSettings, A, true, "null"},
    EventSpec{kTrayCheckForUpdates, A, true, "null"},
    EventSpec{kTrayShowAbout, A, true, "null"},
    EventSpec{kTrayQuitRequested, A, true, "null"},
    EventSpec{kTrayReloadHotwords, A, true, "null"},
    EventSpec{kHotkeyToggle, A, true, "null"},
    EventSpec{kHotkeyCycleMode, A, true, "null"},
    EventSpec{kHotkeyIncreaseSize, A, true, "null"},
    EventSpec{kHotkeyDecreaseSize, A, true, "null"},
    EventSpec{kHotkeyToggleOriginal, A, true, "null"},
    EventSpec{kHotkeyToggleLock, A, true, "null"},
    EventSpec{kHotkeyScreenshot, A, true, "null"},
    EventSpec{kHotkeyToggleChatOcr, A, true, "null"},
    EventSpec{kHotkeySelectOcrRegion, A, true, "null"},
    EventSpec{kHotkeyToggleVoiceOut, A, true, "null"},
    EventSpec{kAutoOcrRegionSelected, A, true, "{\"selectionId\", \"monitorIndex\", \"region\", \"purpose\"}"},
    EventSpec{kAutoOcrRegionCancelled, A, true, "{\"selectionId\"}"},
    // --- Between the windows (a page emits, the others listen) ---
    EventSpec{kOverlayActivated, W, true, "null"},
    EventSpec{kStudioOverlayPreview, W, true, "object"},
    EventSpec{kUiLanguageChanged, W, true, "{\"uiLanguage\"}"},
    EventSpec{kHotkeysChanged, W, true, "{\"hotkeys\"}"},
    EventSpec{kScreenTranslationSetupRequested, W, true, "null"},
};

}  // namespace

// The span points straight into kTable, which lives as long as the program, so callers may keep
// it, and the const element type stops them from altering a row. Rows come in table order: engine,
// application, then window events. kTable itself is invisible outside this file, which makes this
// function the way to enumerate it.
std::span<const EventSpec> event_table() { return kTable; }

// A linear scan that allocates nothing; a name not in the table costs a comparison with every row.
// The result points into kTable, so it stays valid for the whole run and must not be freed, and it
// does not depend on the lifetime of the text passed in.
const EventSpec* find_event(std::string_view name) noexcept {
  // Equality covers length and content, case included, so a shared prefix is no match:
  // "hotkey-toggle" (13 characters) passes over "hotkey-toggle-lock" (18). Looking up
  // "session-phase" misses two rows and stops at the third, whose source is Engine.
  const auto* found = std::find_if(kTable.begin(), kTable.end(), [&](const EventSpec& e) { return e.name == name; });
  // The end position is one past the last row and must not be dereferenced, so it is tested first
  // and turned into null; callers have to check for null before reading the entry.
  return found == kTable.end() ? nullptr : &*found;
}

}  // namespace kavrel::events
