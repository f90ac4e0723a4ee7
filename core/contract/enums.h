#pragma once
// The enumerations that the operation interface carries as fixed words, and
// the owned content-pack slot record.
//
// Reading (json::from_value / json::from_text, or inside a record): a word as
// a JSON string, or a one-key object {"word": null}; words match exactly.
// VoiceSource is read only as a one-key object carrying a text. Writing gives
// the word (VoiceSource: its one-key object). Failure texts:
//   "unknown variant `{word}`, expected {words}"
//   "invalid type: {found}, expected string or map"
//   "invalid value: map, expected map with a single key"
//   "invalid type: {found}, expected unit"                   (data-less word with a value)
//   "invalid type: unit variant, expected newtype variant"    (VoiceSource as a bare word)
//   "invalid type: {found}, expected a string"                (VoiceSource carrying a non-text)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/io.h"

namespace kavrel::ops {

// An audio lane the host can feed, as the words "mic" and "desktop"; the value is the number of
// the lane's capture stream.
enum class Lane : std::uint32_t { Mic = 0, Desktop = 1 };

// "typed", "ocr": the "modality" of a text to translate.
enum class InputModality { Typed, Ocr };
// "auto", "manual".
enum class ActivationMode { Auto, Manual };
// "translated", "untranslated", "dropped", "filtered", "empty": the "outcome" of an utterance
// record; the value is the outcome's code. Any other word reads as Other (written "other"),
// so an outcome a newer engine adds never makes its record unreadable.
enum class UtteranceOutcome : std::uint8_t {
  Translated = 0,
  Untranslated = 1,
  Dropped = 2,
  Filtered = 3,
  Empty = 4,
  Other = 5
};
// "normal", "preview": the "priority" of a synthesis request.
enum class SynthPriority { Normal, Preview };

// Which voice speaks: {"preset": name}, {"learned": name} or {"file": path}.
struct PresetVoice {
  std::string name;
  friend bool operator==(const PresetVoice&, const PresetVoice&) = default;
};
struct LearnedVoice {
  std::string name;
  friend bool operator==(const LearnedVoice&, const LearnedVoice&) = default;
};
struct VoiceFile {
  std::string path;
  friend bool operator==(const VoiceFile&, const VoiceFile&) = default;
};
using VoiceSource = std::variant<PresetVoice, LearnedVoice, VoiceFile>;

// The voice used when a request names none: the preset "serena".
VoiceSource default_voice_source();

// "off", "on_demand", "session": the "mode" of "tts.set_residency".
enum class Residency { Off, OnDemand, Session };
// "screen", "chat".
enum class AutoOcrMode { Screen, Chat };
// "popup", "app".
enum class AutoOcrOutput { Popup, App };
// "gdi", "dxgi" (the other platform's captures; "wgc" is read as dxgi and named in the
// unknown-variant text) and "x11": the X server's pictures, the capture of this platform.
enum class CaptureBackend { Gdi, Dxgi, X11 };
// "stopped", "popup_closed", "app_exit".
enum class AutoOcrStopReason { Stopped, PopupClosed, AppExit };
// "selecting".
enum class AutoOcrPauseReason { Selecting };
// "off", "public", "diagnostics".
enum class RecordsMode { Off, Public, Diagnostics };
// "off", "mic", "all".
enum class UtteranceAudioMode { Off, Mic, All };
// "windowed", "borderless", "fullscreen": what the host says about a window.
enum class HostWindowMode { Windowed, Borderless, Fullscreen };
// "exclusive", "borderless", "windowed": what the engine reports about the
// foreground window (written only).
enum class ForegroundMode { Exclusive, Borderless, Windowed };
// "asr", "lid", "mt", "hotword", "voice_profile", "npc_profile", "rnnlm",
// "runtime", "segmenter", "other". "other" is an ordinary word, not a
// catch-all.
enum class ResourceCategory { Asr, Lid, Mt, Hotword, VoiceProfile, NpcProfile, Rnnlm, Runtime, Segmenter, Other };
// "hotword", "npc_profile", "rnnlm", "ocr_chat", "screen_chat".
enum class PackSlotKind { Hotword, NpcProfile, Rnnlm, OcrChat, ScreenChat };
// "region", "snapshot".
enum class SelectionPurpose { Region, Snapshot };
// "low_confidence", "target_language", "outside_candidates", "native_mixed",
// "chat_layout", "duplicate": why a tracked line was not kept.
enum class DropReason { LowConfidence, TargetLanguage, OutsideCandidates, NativeMixed, ChatLayout, Duplicate };
// "frame", "no_frame", "secure_desktop", "setup_failed", "lost", "unsupported",
// "occluded", "unavailable": the "capture" of a frame observation.
enum class CaptureOutcome { Frame, NoFrame, SecureDesktop, SetupFailed, Lost, Unsupported, Occluded, Unavailable };
// "preparing", "audio_started", "idle": the "phase" of the "session-phase" event.
enum class SessionPhase { Preparing, AudioStarted, Idle };
// "live", "frozen": the "source" of a capture request.
enum class CaptureSourceKind { Live, Frozen };

// The word of a value.
std::string_view to_word(InputModality v) noexcept;
std::string_view to_word(ActivationMode v) noexcept;
std::string_view to_word(UtteranceOutcome v) noexcept;
std::string_view to_word(SynthPriority v) noexcept;
std::string_view to_word(Residency v) noexcept;
std::string_view to_word(AutoOcrMode v) noexcept;
std::string_view to_word(AutoOcrOutput v) noexcept;
std::string_view to_word(CaptureBackend v) noexcept;
std::string_view to_word(AutoOcrStopReason v) noexcept;
std::string_view to_word(AutoOcrPauseReason v) noexcept;
std::string_view to_word(RecordsMode v) noexcept;
std::string_view to_word(UtteranceAudioMode v) noexcept;
std::string_view to_word(HostWindowMode v) noexcept;
std::string_view to_word(ForegroundMode v) noexcept;
std::string_view to_word(ResourceCategory v) noexcept;
std::string_view to_word(PackSlotKind v) noexcept;
std::string_view to_word(SelectionPurpose v) noexcept;
std::string_view to_word(DropReason v) noexcept;
std::string_view to_word(CaptureOutcome v) noexcept;
std::string_view to_word(SessionPhase v) noexcept;
std::string_view to_word(CaptureSourceKind v) noexcept;

// A word alone (no JSON around it), or the unknown-variant text.
std::expected<ResourceCategory, std::string> resource_category_from_word(std::string_view word);
std::expected<PackSlotKind, std::string> pack_slot_kind_from_word(std::string_view word);

// One content-pack slot the host owns. Read from an object with the keys
// "kind", "game", "lang" (others refused; "lang" optional) or from the array
// [kind, game] / [kind, game, lang]. The slot rules are checked afterwards by
// the pack storage, not by the reader.
struct OwnedSlot {
  PackSlotKind kind = PackSlotKind::Hotword;
  std::string game;
  std::optional<std::string> lang;
  friend bool operator==(const OwnedSlot&, const OwnedSlot&) = default;
};

}  // namespace kavrel::ops

KAVREL_JSON_DECLARE(kavrel::ops::InputModality);
KAVREL_JSON_DECLARE(kavrel::ops::ActivationMode);
KAVREL_JSON_DECLARE(kavrel::ops::UtteranceOutcome);
KAVREL_JSON_DECLARE(kavrel::ops::SynthPriority);
KAVREL_JSON_DECLARE(kavrel::ops::VoiceSource);
KAVREL_JSON_DECLARE(kavrel::ops::Residency);
KAVREL_JSON_DECLARE(kavrel::ops::AutoOcrMode);
KAVREL_JSON_DECLARE(kavrel::ops::AutoOcrOutput);
KAVREL_JSON_DECLARE(kavrel::ops::CaptureBackend);
KAVREL_JSON_DECLARE(kavrel::ops::AutoOcrStopReason);
KAVREL_JSON_DECLARE(kavrel::ops::AutoOcrPauseReason);
KAVREL_JSON_DECLARE(kavrel::ops::RecordsMode);
KAVREL_JSON_DECLARE(kavrel::ops::UtteranceAudioMode);
KAVREL_JSON_DECLARE(kavrel::ops::HostWindowMode);
KAVREL_JSON_DECLARE(kavrel::ops::ForegroundMode);
KAVREL_JSON_DECLARE(kavrel::ops::ResourceCategory);
KAVREL_JSON_DECLARE(kavrel::ops::PackSlotKind);
KAVREL_JSON_DECLARE(kavrel::ops::SelectionPurpose);
KAVREL_JSON_DECLARE(kavrel::ops::DropReason);
KAVREL_JSON_DECLARE(kavrel::ops::CaptureOutcome);
KAVREL_JSON_DECLARE(kavrel::ops::SessionPhase);
KAVREL_JSON_DECLARE(kavrel::ops::CaptureSourceKind);
KAVREL_JSON_DECLARE(kavrel::ops::OwnedSlot);
