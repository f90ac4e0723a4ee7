/*
 * Gives the interface's enumerations their JSON words, and the voice source and the owned pack
 * slot their JSON shapes. Each Describe specialization is a compile-time table that the json layer
 * reads. The functions at the end go through that same layer, so a caller holding a bare word and
 * a caller holding a JSON document get the same words and the same failure texts. A new
 * enumeration needs its table and KAVREL_JSON_DEFINE here, its KAVREL_JSON_DECLARE in the header,
 * and a to_word overload if callers want the bare word.
 */
#include "core/contract/enums.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

// Each enumeration's words, in variant order, declared once; reading, writing
// and every failure text follow from these declarations.

template <>
struct kavrel::json::Describe<kavrel::ops::InputModality> {
  using E = kavrel::ops::InputModality;
  static constexpr std::string_view name = "InputModality";
  static constexpr std::array words = {word("typed", E::Typed), word("ocr", E::Ocr)};
};
KAVREL_JSON_DEFINE(kavrel::ops::InputModality);

template <>
struct kavrel::json::Describe<kavrel::ops::ActivationMode> {
  using E = kavrel::ops::ActivationMode;
  static constexpr std::string_view name = "ActivationMode";
  static constexpr std::array words = {word("auto", E::Auto), word("manual", E::Manual)};
};
KAVREL_JSON_DEFINE(kavrel::ops::ActivationMode);

template <>
struct kavrel::json::Describe<kavrel::ops::UtteranceOutcome> {
  using E = kavrel::ops::UtteranceOutcome;
  static constexpr std::string_view name = "UtteranceOutcome";
  static constexpr std::array words = {word("translated", E::Translated), word("untranslated", E::Untranslated),
                                       word("dropped", E::Dropped), word("filtered", E::Filtered),
                                       word("empty", E::Empty), word("other", E::Other)};
  // Makes reading tolerant but not reversible: a record with the outcome "paused" reads as Other
  // and is written back as "other", so the original word is lost.
  static constexpr E catch_all = E::Other;
};
KAVREL_JSON_DEFINE(kavrel::ops::UtteranceOutcome);

template <>
struct kavrel::json::Describe<kavrel::ops::SynthPriority> {
  using E = kavrel::ops::SynthPriority;
  static constexpr std::string_view name = "SynthPriority";
  static constexpr std::array words = {word("normal", E::Normal), word("preview", E::Preview)};
};
KAVREL_JSON_DEFINE(kavrel::ops::SynthPriority);

template <>
struct kavrel::json::Describe<kavrel::ops::Residency> {
  using E = kavrel::ops::Residency;
  static constexpr std::string_view name = "Residency";
  // Words match exactly, underscore and case included: "on_demand" is read, while "onDemand" or
  // "On_Demand" is refused.
  static constexpr std::array words = {word("off", E::Off), word("on_demand", E::OnDemand), word("session", E::Session)};
};
KAVREL_JSON_DEFINE(kavrel::ops::Residency);

template <>
struct kavrel::json::Describe<kavrel::ops::AutoOcrMode> {
  using E = kavrel::ops::AutoOcrMode;
  static constexpr std::string_view name = "AutoOcrMode";
  static constexpr std::array words = {word("screen", E::Screen), word("chat", E::Chat)};
};
KAVREL_JSON_DEFINE(kavrel::ops::AutoOcrMode);

template <>
struct kavrel::json::Describe<kavrel::ops::AutoOcrOutput> {
  using E = kavrel::ops::AutoOcrOutput;
  static constexpr std::string_view name = "AutoOcrOutput";
  static constexpr std::array words = {word("popup", E::Popup), word("app", E::App)};
};
KAVREL_JSON_DEFINE(kavrel::ops::AutoOcrOutput);

template <>
struct kavrel::json::Describe<kavrel::ops::CaptureBackend> {
  using E = kavrel::ops::CaptureBackend;
  static constexpr std::string_view name = "CaptureBackend";
  // The alias works only for reading: "wgc" becomes Dxgi, and Dxgi is written "dxgi", so a
  // document that is read and written again changes its word.
  static constexpr std::array words = {word("gdi", E::Gdi), word("dxgi", E::Dxgi).alias("wgc"), word("x11", E::X11)};
  static constexpr bool list_aliases = true;
};
KAVREL_JSON_DEFINE(kavrel::ops::CaptureBackend);

template <>
struct kavrel::json::Describe<kavrel::ops::AutoOcrStopReason> {
  using E = kavrel::ops::AutoOcrStopReason;
  static constexpr std::string_view name = "AutoOcrStopReason";
  // "stopped" is also what a stop request without a reason means, through the default in the
  // AutoOcrStopArgs description.
  static constexpr std::array words = {word("stopped", E::Stopped), word("popup_closed", E::PopupClosed), word("app_exit", E::AppExit)};
};
KAVREL_JSON_DEFINE(kavrel::ops::AutoOcrStopReason);

template <>
struct kavrel::json::Describe<kavrel::ops::AutoOcrPauseReason> {
  using E = kavrel::ops::AutoOcrPauseReason;
  static constexpr std::string_view name = "AutoOcrPauseReason";
  // A list of one is still a closed list: a pause reason other than "selecting" is refused until
  // it is added here and to the enumeration.
  static constexpr std::array words = {word("selecting", E::Selecting)};
};
KAVREL_JSON_DEFINE(kavrel::ops::AutoOcrPauseReason);

template <>
struct kavrel::json::Describe<kavrel::ops::RecordsMode> {
  using E = kavrel::ops::RecordsMode;
  static constexpr std::string_view name = "RecordsMode";
  static constexpr std::array words = {word("off", E::Off), word("public", E::Public), word("diagnostics", E::Diagnostics)};
};
KAVREL_JSON_DEFINE(kavrel::ops::RecordsMode);

template <>
struct kavrel::json::Describe<kavrel::ops::UtteranceAudioMode> {
  using E = kavrel::ops::UtteranceAudioMode;
  static constexpr std::string_view name = "UtteranceAudioMode";
  // Words need to be unique only within their own enumeration; "off" also occurs in Residency and
  // RecordsMode.
  static constexpr std::array words = {word("off", E::Off), word("mic", E::Mic), word("all", E::All)};
};
KAVREL_JSON_DEFINE(kavrel::ops::UtteranceAudioMode);

template <>
struct kavrel::json::Describe<kavrel::ops::HostWindowMode> {
  using E = kavrel::ops::HostWindowMode;
  static constexpr std::string_view name = "HostWindowMode";
  static constexpr std::array words = {word("windowed", E::Windowed), word("borderless", E::Borderless), word("fullscreen", E::Fullscreen)};
};
KAVREL_JSON_DEFINE(kavrel::ops::HostWindowMode);

template <>
struct kavrel::json::Describe<kavrel::ops::ForegroundMode> {
  using E = kavrel::ops::ForegroundMode;
  static constexpr std::string_view name = "ForegroundMode";
  // Shares two words with HostWindowMode, but neither the set nor the order agrees: Windowed is 0
  // there and 2 here, and the third word is "fullscreen" there and "exclusive" here. Convert
  // between the two by name, never by casting the number.
  static constexpr std::array words = {word("exclusive", E::Exclusive), word("borderless", E::Borderless), word("windowed", E::Windowed)};
};
KAVREL_JSON_DEFINE(kavrel::ops::ForegroundMode);

template <>
struct kavrel::json::Describe<kavrel::ops::ResourceCategory> {
  using E = kavrel::ops::ResourceCategory;
  static constexpr std::string_view name = "ResourceCategory";
  // There is no catch_all, so unlike in UtteranceOutcome an unknown word is an error and does not
  // turn into Other.
  static constexpr std::array words = {word("asr", E::Asr), word("lid", E::Lid), word("mt", E::Mt), word("hotword", E::Hotword), word("voice_profile", E::VoiceProfile), word("npc_profile", E::NpcProfile), word("rnnlm", E::Rnnlm), word("runtime", E::Runtime), word("segmenter", E::Segmenter), word("other", E::Other)};
};
KAVREL_JSON_DEFINE(kavrel::ops::ResourceCategory);

template <>
struct kavrel::json::Describe<kavrel::ops::PackSlotKind> {
  using E = kavrel::ops::PackSlotKind;
  static constexpr std::string_view name = "PackSlotKind";
  // "hotword", "npc_profile" and "rnnlm" are resource categories too, with other numbers: Hotword
  // is 0 here and 3 in ResourceCategory. A cast between the two types would pick the wrong kind.
  static constexpr std::array words = {word("hotword", E::Hotword), word("npc_profile", E::NpcProfile), word("rnnlm", E::Rnnlm), word("ocr_chat", E::OcrChat), word("screen_chat", E::ScreenChat)};
};
KAVREL_JSON_DEFINE(kavrel::ops::PackSlotKind);

template <>
struct kavrel::json::Describe<kavrel::ops::SelectionPurpose> {
  using E = kavrel::ops::SelectionPurpose;
  static constexpr std::string_view name = "SelectionPurpose";
  static constexpr std::array words = {word("region", E::Region), word("snapshot", E::Snapshot)};
};
KAVREL_JSON_DEFINE(kavrel::ops::SelectionPurpose);

template <>
struct kavrel::json::Describe<kavrel::ops::DropReason> {
  using E = kavrel::ops::DropReason;
  static constexpr std::string_view name = "DropReason";
  static constexpr std::array words = {word("low_confidence", E::LowConfidence), word("target_language", E::TargetLanguage),
                                       word("outside_candidates", E::OutsideCandidates), word("native_mixed", E::NativeMixed),
                                       word("chat_layout", E::ChatLayout), word("duplicate", E::Duplicate)};
};
KAVREL_JSON_DEFINE(kavrel::ops::DropReason);

template <>
struct kavrel::json::Describe<kavrel::ops::CaptureOutcome> {
  using E = kavrel::ops::CaptureOutcome;
  static constexpr std::string_view name = "CaptureOutcome";
  static constexpr std::array words = {word("frame", E::Frame), word("no_frame", E::NoFrame),
                                       word("secure_desktop", E::SecureDesktop), word("setup_failed", E::SetupFailed),
                                       word("lost", E::Lost), word("unsupported", E::Unsupported),
                                       word("occluded", E::Occluded), word("unavailable", E::Unavailable)};
};
KAVREL_JSON_DEFINE(kavrel::ops::CaptureOutcome);

template <>
struct kavrel::json::Describe<kavrel::ops::SessionPhase> {
  using E = kavrel::ops::SessionPhase;
  static constexpr std::string_view name = "SessionPhase";
  static constexpr std::array words = {word("preparing", E::Preparing), word("audio_started", E::AudioStarted),
                                       word("idle", E::Idle)};
};
KAVREL_JSON_DEFINE(kavrel::ops::SessionPhase);

template <>
struct kavrel::json::Describe<kavrel::ops::CaptureSourceKind> {
  using E = kavrel::ops::CaptureSourceKind;
  static constexpr std::string_view name = "CaptureSourceKind";
  static constexpr std::array words = {word("live", E::Live), word("frozen", E::Frozen)};
};
KAVREL_JSON_DEFINE(kavrel::ops::CaptureSourceKind);

// A wrapper around one member: inner makes the text itself the value, so {"preset":"serena"} gives
// PresetVoice{"serena"} with no nested object holding a "name" key. The key "preset" comes from
// the words of VoiceSource, not from the name given here.
template <>
struct kavrel::json::Describe<kavrel::ops::PresetVoice> {
  static constexpr std::string_view name = "Preset";
  static constexpr auto inner = &kavrel::ops::PresetVoice::name;
};
// Same shape as PresetVoice but a separate type, which keeps the origin of a name: the variant
// compares its alternative first, so a preset and a learned voice of the same name are unequal.
template <>
struct kavrel::json::Describe<kavrel::ops::LearnedVoice> {
  static constexpr std::string_view name = "Learned";
  static constexpr auto inner = &kavrel::ops::LearnedVoice::name;
};
template <>
struct kavrel::json::Describe<kavrel::ops::VoiceFile> {
  static constexpr std::string_view name = "File";
  // The path is taken as plain text; nothing in this description checks that the file exists.
  static constexpr auto inner = &kavrel::ops::VoiceFile::path;
};
template <>
struct kavrel::json::Describe<kavrel::ops::VoiceSource> {
  static constexpr std::string_view name = "VoiceSource";
  // Matched to the alternatives of VoiceSource by position, so {"file":"a.wav"} selects index 2,
  // VoiceFile. With no tag declared, the word is the object's only key, unlike
  // DriverSignatureStatus, which puts its word under "reason". A new alternative must take the
  // same place in both lists.
  static constexpr std::array<std::string_view, 3> words = {"preset", "learned", "file"};
};
KAVREL_JSON_DEFINE(kavrel::ops::VoiceSource);

// A slot of kind OcrChat for the game "chess" without a language becomes
// {"game":"chess","kind":"ocr_chat"}. "kind" and "game" are required: the Hotword initializer in
// the struct does not fill in a missing "kind".
template <>
struct kavrel::json::Describe<kavrel::ops::OwnedSlot> {
  using T = kavrel::ops::OwnedSlot;
  static constexpr std::string_view name = "OwnedSlot";
  static constexpr bool refuse_unknown = true;
  // Written as a value (keys sorted: "game", "kind", "lang"); a slot without a
  // language leaves "lang" out rather than writing null.
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind), field("game", &T::game), field("lang", &T::lang).omit_if_none()};
};
KAVREL_JSON_DEFINE(kavrel::ops::OwnedSlot);

namespace kavrel::ops {

namespace {

// Shared body of the to_word overloads. The qualified call matters: a plain word_of(value) would
// find this template again and recurse without end.
template <class E>
std::string_view word_of(E value) noexcept {
  return json::detail::word_of(value);
}

// Wraps the bare word in a JSON string and runs the ordinary reader, so no second lookup has to be
// kept in step with the tables. The input is always taken as a word: the text {"hotword":null},
// which is accepted as a JSON object, is refused here as an unknown word.
template <class E>
std::expected<E, std::string> from_word(std::string_view word) {
  auto read = json::from_value<E>(json::Value(std::string(word)));
  // Only the message is handed on, because the result type carries plain text; it is moved out, as
  // read is not used afterwards.
  if (!read) return std::unexpected(std::move(read.error().message));
  return *read;
}

}  // namespace

// Builds a new value on each call, so a caller may change its copy, and code that runs during
// static initialization can use it without depending on the order of globals.
VoiceSource default_voice_source() { return PresetVoice{"serena"}; }

// Plain overloads keep the template and the tables inside this file, so callers need only the
// header. An enumeration without an overload here and in the header has no to_word, even if its
// JSON form works.
std::string_view to_word(InputModality v) noexcept { return word_of(v); }
std::string_view to_word(ActivationMode v) noexcept { return word_of(v); }
std::string_view to_word(UtteranceOutcome v) noexcept { return word_of(v); }
std::string_view to_word(SynthPriority v) noexcept { return word_of(v); }
std::string_view to_word(Residency v) noexcept { return word_of(v); }
std::string_view to_word(AutoOcrMode v) noexcept { return word_of(v); }
std::string_view to_word(AutoOcrOutput v) noexcept { return word_of(v); }
// Gives "dxgi" for a value that was read from "wgc", since the enumeration does not record which
// word was used.
std::string_view to_word(CaptureBackend v) noexcept { return word_of(v); }
std::string_view to_word(AutoOcrStopReason v) noexcept { return word_of(v); }
std::string_view to_word(AutoOcrPauseReason v) noexcept { return word_of(v); }
std::string_view to_word(RecordsMode v) noexcept { return word_of(v); }
std::string_view to_word(UtteranceAudioMode v) noexcept { return word_of(v); }
std::string_view to_word(HostWindowMode v) noexcept { return word_of(v); }
std::string_view to_word(ForegroundMode v) noexcept { return word_of(v); }
std::string_view to_word(ResourceCategory v) noexcept { return word_of(v); }
std::string_view to_word(PackSlotKind v) noexcept { return word_of(v); }
std::string_view to_word(SelectionPurpose v) noexcept { return word_of(v); }
std::string_view to_word(DropReason v) noexcept { return word_of(v); }
std::string_view to_word(CaptureOutcome v) noexcept { return word_of(v); }
std::string_view to_word(SessionPhase v) noexcept { return word_of(v); }
std::string_view to_word(CaptureSourceKind v) noexcept { return word_of(v); }

// Takes resource words only: "voice_profile" gives VoiceProfile, while "ocr_chat", a pack slot
// word, gives the unknown-variant text.
std::expected<ResourceCategory, std::string> resource_category_from_word(std::string_view word) {
  return from_word<ResourceCategory>(word);
}

// The counterpart for pack slots: "ocr_chat" gives OcrChat, while "asr" is refused. A word known
// to both, such as "rnnlm", gives a value of whichever type was asked for.
std::expected<PackSlotKind, std::string> pack_slot_kind_from_word(std::string_view word) {
  return from_word<PackSlotKind>(word);
}

}  // namespace kavrel::ops
