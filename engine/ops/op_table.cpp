#include "engine/ops/op_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

namespace kavrel::ops {

namespace {

constexpr std::optional<std::string_view> kNone = std::nullopt;

// Table order is part of the interface: "sdk.ops" lists names in this order.
constexpr OpSpec kTable[] = {
    {kNone, "sdk.ops", OpClass::Public, false},
    {kNone, "sdk.version", OpClass::Public, false},
    {kNone, "sdk.capabilities", OpClass::Public, false},
    {kNone, "sdk.shutdown", OpClass::Public, true},
    {kNone, "sdk.set_endpoints", OpClass::Internal, true},
    {kNone, "resource.initialize", OpClass::Internal, true},
    {kNone, "resource.is_initialized", OpClass::Internal, false},
    {kNone, "resource.sync_manifest", OpClass::Internal, false},
    {kNone, "resource.state", OpClass::Internal, true},
    {kNone, "resource.states", OpClass::Internal, false},
    {kNone, "resource.queue_download", OpClass::Internal, true},
    {kNone, "resource.cancel_download", OpClass::Internal, true},
    {kNone, "resource.download_order", OpClass::Internal, true},
    {kNone, "resource.verify", OpClass::Internal, true},
    {kNone, "resource.storage_usage", OpClass::Internal, false},
    {kNone, "resource.cleanup_unused", OpClass::Internal, false},
    {kNone, "resource.path", OpClass::Internal, true},
    {kNone, "resource.info", OpClass::Internal, true},
    {kNone, "resource.all", OpClass::Internal, false},
    {kNone, "resource.by_category", OpClass::Internal, true},
    {kNone, "resource.download_url", OpClass::Internal, true},
    {kNone, "resource.acquire", OpClass::Internal, true},
    {kNone, "resource.prefetch", OpClass::Internal, true},
    {kNone, "resource.bundle_still_serving", OpClass::Internal, false},
    {kNone, "resource.prefetch_startup", OpClass::Internal, true},
    {kNone, "resource.set_owned_slots", OpClass::Internal, true},
    {kNone, "resource.ensure_game", OpClass::Internal, true},
    {kNone, "resource.reload_slots", OpClass::Internal, true},
    {kNone, "hotword.initialize", OpClass::Internal, true},
    {kNone, "hotword.is_initialized", OpClass::Internal, false},
    {kNone, "hotword.stats", OpClass::Internal, false},
    {kNone, "hotword.reload", OpClass::Internal, false},
    {kNone, "hotword.add", OpClass::Internal, true},
    {kNone, "hotword.for_language", OpClass::Hidden, true},
    {kNone, "hotword.all", OpClass::Hidden, false},
    {kNone, "hotword.dict_dir", OpClass::Internal, false},
    {kNone, "hotword.export", OpClass::Hidden, true},
    {kNone, "hotword.reload_after_change", OpClass::Internal, false},
    {kNone, "hotword.user_list", OpClass::Internal, false},
    {kNone, "hotword.user_status", OpClass::Internal, true},
    {kNone, "hotword.user_save", OpClass::Internal, true},
    {kNone, "hotword.user_add", OpClass::Internal, true},
    {kNone, "hotword.user_update", OpClass::Internal, true},
    {kNone, "hotword.user_remove", OpClass::Internal, true},
    {kNone, "hotword.user_clear", OpClass::Internal, false},
    {kNone, "hotword.prefetch_generic", OpClass::Internal, false},
    {kNone, "asr.decoder_status", OpClass::Internal, false},
    {kNone, "asr.cloud_assist", OpClass::Internal, false},
    {kNone, "asr.set_cloud_assist", OpClass::Internal, true},
    {kNone, "asr.set_cloud_audio", OpClass::Internal, true},
    {kNone, "asr.model", OpClass::Internal, false},
    {kNone, "asr.set_model", OpClass::Internal, true},
    {kNone, "asr.cloud_reset", OpClass::Internal, true},
    {kNone, "asr.cloud_route", OpClass::Internal, false},
    {kNone, "asr.set_cloud_route", OpClass::Internal, true},
    {kNone, "asr.set_cloud_audio_override", OpClass::Internal, true},
    {kNone, "asr.cloud_connect", OpClass::Internal, false},
    {kNone, "asr.cloud_disconnect", OpClass::Internal, false},
    {kNone, "asr.cloud_reset_notice", OpClass::Internal, false},
    {kNone, "asr.mode", OpClass::Internal, true},
    {kNone, "asr.standard_enabled", OpClass::Internal, true},
    {kNone, "asr.set_mode", OpClass::Internal, true},
    {kNone, "asr.choose_session_tier", OpClass::Internal, true},
    {kNone, "asr.backend", OpClass::Internal, true},
    {kNone, "asr.set_backend", OpClass::Internal, true},
    {kNone, "asr.fetch_local_decoder", OpClass::Internal, false},
    {kNone, "asr.decoder_fetch_in_flight", OpClass::Internal, false},
    {kNone, "asr.decoder_gate_token", OpClass::Internal, false},
    {kNone, "asr.gpu_warmup_stage", OpClass::Internal, false},
    {kNone, "asr.refresh_biasing", OpClass::Internal, true},
    {kNone, "session.reevaluate_tier", OpClass::Internal, true},
    {kNone, "session.apply_recognition_languages", OpClass::Internal, true},
    {kNone, "session.start", OpClass::Public, true},
    {kNone, "session.stop", OpClass::Public, true},
    {kNone, "session.set_languages", OpClass::Public, true},
    {kNone, "session.set_enabled_languages", OpClass::Public, true},
    {kNone, "session.enabled_languages", OpClass::Public, true},
    {kNone, "session.set_recognition_languages", OpClass::Internal, true},
    {kNone, "session.multi_language", OpClass::Internal, true},
    {kNone, "session.set_conversation_mode", OpClass::Public, true},
    {kNone, "session.set_transcription_only", OpClass::Public, true},
    {kNone, "session.set_translation_previews", OpClass::Public, true},
    {kNone, "session.is_pipeline_ready", OpClass::Internal, false},
    {kNone, "session.readiness", OpClass::Internal, false},
    {kNone, "session.state", OpClass::Public, false},
    {kNone, "session.is_active", OpClass::Internal, false},
    {kNone, "session.diagnostics", OpClass::Internal, false},
    {kNone, "session.integration_mode", OpClass::Internal, false},
    {kNone, "session.set_integration_mode", OpClass::Internal, true},
    {kNone, "session.preload", OpClass::Public, true},
    {kNone, "session.set_context", OpClass::Public, true},
    {kNone, "session.set_records", OpClass::Public, true},
    {kNone, "session.set_game", OpClass::Internal, true},
    {kNone, "audio.devices", OpClass::Public, false},
    {kNone, "audio.output_devices", OpClass::Public, false},
    {kNone, "audio.active_devices", OpClass::Public, false},
    {kNone, "audio.default_device_names", OpClass::Public, false},
    {kNone, "audio.mute", OpClass::Public, false},
    {kNone, "audio.set_mute", OpClass::Public, true},
    {kNone, "audio.set_pipeline_device", OpClass::Internal, true},
    {kNone, "audio.turn_on_microphone", OpClass::Internal, true},
    {kNone, "audio.permissions", OpClass::Public, false},
    {kNone, "audio.request_permission", OpClass::Public, true},
    {kNone, "audio.start_services", OpClass::Internal, false},
    {kNone, "audio.suppress_input", OpClass::Public, true},
    {kNone, "audio.clip_promote", OpClass::Internal, true},
    {kNone, "audio.clip_clear", OpClass::Internal, false},
    {kNone, "audio.set_source_policy", OpClass::Internal, true},
    {kNone, "ocr.catalog", OpClass::Internal, true},
    {kNone, "ocr.preload", OpClass::Internal, false},
    {kNone, "ocr.recognize_translate", OpClass::Internal, true},
    {kNone, "ocr.recognize_area", OpClass::Internal, true},
    {kNone, "ocr.preset_for", OpClass::Internal, true},
    {kNone, "ocr.redaction_prefix", OpClass::Internal, true},
    {kNone, "ocr.auto.start", OpClass::Internal, true},
    {kNone, "ocr.auto.stop", OpClass::Internal, true},
    {kNone, "ocr.auto.snapshot", OpClass::Internal, false},
    {kNone, "ocr.auto.status", OpClass::Internal, false},
    {kNone, "ocr.auto.pause", OpClass::Internal, true},
    {kNone, "ocr.auto.resume", OpClass::Internal, true},
    {kNone, "ocr.auto.monitors", OpClass::Internal, false},
    {kNone, "ocr.auto.screen_previews", OpClass::Internal, false},
    {kNone, "ocr.auto.foreground_game", OpClass::Internal, false},
    {kNone, "ocr.auto.preset", OpClass::Internal, false},
    {kNone, "ocr.auto.selection_open", OpClass::Internal, true},
    {kNone, "ocr.auto.selection", OpClass::Internal, true},
    {kNone, "ocr.auto.selection_commit", OpClass::Internal, true},
    {kNone, "ocr.auto.selection_cancel", OpClass::Internal, true},
    {kNone, "ocr.auto.selection_text", OpClass::Internal, false},
    {kNone, "tts.set_residency", OpClass::Internal, true},
    {kNone, "tts.synthesize", OpClass::Internal, true},
    {kNone, "tts.presynth", OpClass::Internal, true},
    {kNone, "tts.cancel", OpClass::Internal, true},
    {kNone, "tts.voices", OpClass::Internal, false},
    {kNone, "tts.check_voice", OpClass::Internal, true},
    {kNone, "tts.learning", OpClass::Internal, true},
    {kNone, "tts.forget_learned", OpClass::Internal, false},
    {kNone, "tts.status", OpClass::Internal, false},
    {kNone, "tts.speak_session", OpClass::Internal, true},
    {kNone, "voice.status", OpClass::Internal, false},
    {kNone, "voice.readiness", OpClass::Internal, false},
    {kNone, "voice.set_enabled", OpClass::Internal, true},
    {kNone, "voice.setup_status", OpClass::Internal, false},
    {kNone, "voice.retry_setup", OpClass::Internal, false},
    {kNone, "voice.driver_status", OpClass::Internal, false},
    {kNone, "voice.install_driver", OpClass::Internal, false},
    {kNone, "voice.output_devices", OpClass::Internal, false},
    {kNone, "voice.set_device", OpClass::Internal, true},
    {kNone, "voice.speak_test", OpClass::Internal, true},
    {kNone, "voice.flush", OpClass::Internal, false},
    {kNone, "voice.set_monitor", OpClass::Internal, true},
    {kNone, "voice.set_passthrough", OpClass::Internal, true},
    {kNone, "voice.set_output_language", OpClass::Internal, true},
    {kNone, "voice.set_voice", OpClass::Internal, true},
    {kNone, "voice.set_use_my_voice", OpClass::Internal, true},
    {kNone, "voice.clear_my_voice", OpClass::Internal, false},
    {kNone, "voice.diagnostics", OpClass::Internal, false},
    {kNone, "voice.set_session_active", OpClass::Internal, true},
    {kNone, "voice.set_desktop_capture_active", OpClass::Internal, true},
    {kNone, "voice.set_user_output", OpClass::Internal, true},
    {kNone, "game.start_detection", OpClass::Internal, false},
    {kNone, "game.stop_detection", OpClass::Internal, false},
    {kNone, "game.set_manual_game", OpClass::Internal, true},
    {kNone, "game.supported_games", OpClass::Internal, false},
    {kNone, "game.context", OpClass::Internal, false},
    {kNone, "game.ui_status", OpClass::Internal, false},
    {kNone, "game.ui_settings", OpClass::Internal, false},
    {kNone, "game.set_ui_settings", OpClass::Internal, true},
    {kNone, "game.set_enabled", OpClass::Internal, true},
    {kNone, "game.set_activation_mode", OpClass::Internal, true},
    {kNone, "game.set_auto_download", OpClass::Internal, true},
    {kNone, "game.seen_games", OpClass::Internal, false},
    {kNone, "game.set_language", OpClass::Internal, true},
    {kNone, "game.resource_status", OpClass::Internal, false},
    {kNone, "game.gaming_status", OpClass::Internal, false},
    {kNone, "npc.status", OpClass::Internal, false},
    {kNone, "npc.settings", OpClass::Internal, false},
    {kNone, "npc.set_settings", OpClass::Internal, true},
    {kNone, "npc.set_enabled", OpClass::Internal, true},
    {kNone, "npc.set_activation_mode", OpClass::Internal, true},
    {kNone, "npc.set_auto_download", OpClass::Internal, true},
    {kNone, "npc.set_language", OpClass::Internal, true},
    {kNone, "runtime.resource_status", OpClass::Internal, false},
    {kNone, "mt.init", OpClass::Internal, false},
    {kNone, "mt.account_connect", OpClass::Internal, false},
    {kNone, "mt.account_disconnect", OpClass::Internal, false},
    {kNone, "mt.websocket_reconnect", OpClass::Internal, false},
    {kNone, "mt.translate", OpClass::Internal, true},
    {kNone, "mt.cloud_health", OpClass::Internal, false},
    {kNone, "mt.websocket_status", OpClass::Internal, false},
    {kNone, "mt.websocket_session", OpClass::Internal, false},
    {kNone, "mt.websocket_connect", OpClass::Internal, false},
    {kNone, "mt.websocket_disconnect", OpClass::Internal, false},
    {kNone, "mt.websocket_set_enabled", OpClass::Internal, true},
    {kNone, "mt.websocket_reset_circuit", OpClass::Internal, false},
    {kNone, "mt.apple_pair_status", OpClass::Internal, true},
    {kNone, "mt.apple_prepare_pair", OpClass::Internal, true},
    {kNone, "mt.pairs", OpClass::Internal, true},
    {kNone, "mt.offline_status", OpClass::Internal, true},
    {kNone, "mt.force_offline", OpClass::Internal, false},
    {kNone, "mt.set_force_offline", OpClass::Hidden, true},
    {kNone, "mt.note_quota", OpClass::Internal, true},
    {kNone, "mt.set_quota_hold", OpClass::Internal, true},
    {kNone, "timeline.record", OpClass::Internal, true},
    {kNone, "timeline.snapshot", OpClass::Internal, false},
    {kNone, "collection.reset_session", OpClass::Internal, false},
    {kNone, "dev.recording", OpClass::Hidden, false},
    {kNone, "dev.start_recording", OpClass::Hidden, false},
    {kNone, "dev.stop_recording", OpClass::Hidden, false},
    {kNone, "dev.set_auto_recording", OpClass::Hidden, true},
    {kNone, "dev.mock_message", OpClass::Hidden, true},
    {kNone, "dev.sync_packs", OpClass::Hidden, true},
    {kNone, "auth.status", OpClass::Public, false},
    {kNone, "auth.set_credential", OpClass::Public, true},
    {kNone, "models.cancel", OpClass::Public, true},
    {"resource.storage_usage", "models.storage", OpClass::Public, false},
    {"resource.cleanup_unused", "models.cleanup", OpClass::Public, false},
    {"hotword.user_list", "vocabulary.list", OpClass::Public, false},
    {"hotword.user_save", "vocabulary.save", OpClass::Public, true},
    {"hotword.user_add", "vocabulary.add", OpClass::Public, true},
    {"hotword.user_update", "vocabulary.update", OpClass::Public, true},
    {"hotword.user_remove", "vocabulary.remove", OpClass::Public, true},
    {"hotword.user_clear", "vocabulary.clear", OpClass::Public, false},
    {"audio.set_pipeline_device", "audio.set_device", OpClass::Public, true},
    {"audio.start_services", "audio.start_capture", OpClass::Public, false},
    {"ocr.recognize_translate", "screen.recognize", OpClass::Public, true},
    {"ocr.auto.start", "screen.start", OpClass::Public, true},
    {"ocr.auto.stop", "screen.stop", OpClass::Public, true},
    {"ocr.auto.status", "screen.status", OpClass::Public, false},
    {"ocr.auto.pause", "screen.pause", OpClass::Public, true},
    {"ocr.auto.resume", "screen.resume", OpClass::Public, true},
    {"tts.synthesize", "speech.synthesize", OpClass::Public, true},
    {"tts.cancel", "speech.cancel", OpClass::Public, true},
    {"tts.voices", "speech.voices", OpClass::Public, false},
    {"tts.check_voice", "speech.check_voice", OpClass::Public, true},
    {"tts.learning", "speech.learning", OpClass::Public, true},
    {"tts.forget_learned", "speech.forget_learned", OpClass::Public, false},
    {"tts.speak_session", "speech.speak_session", OpClass::Public, true},
    {"mt.translate", "text.translate", OpClass::Public, true},
    {kNone, "models.prepare", OpClass::Public, true},
    {kNone, "models.status", OpClass::Public, true},
    {"mt.apple_prepare_pair", "text.prepare_pair", OpClass::Public, true},
    {"ocr.preload", "screen.preload", OpClass::Public, false},
    {kNone, "engine.status", OpClass::Public, false},
    {kNone, "engine.set_placement", OpClass::Public, true},
    {kNone, "engine.set_quality", OpClass::Public, true},
    {kNone, "speech.status", OpClass::Public, false},
};

constexpr std::size_t kRows = std::size(kTable);

constexpr auto kIndex = [] {
  std::array<const OpSpec*, kRows> index{};
  for (std::size_t i = 0; i < kRows; ++i) index[i] = &kTable[i];
  std::ranges::sort(index, [](const OpSpec* a, const OpSpec* b) { return a->name < b->name; });
  return index;
}();

constexpr const OpSpec* find_in_table(std::string_view name) {
  for (const auto& row : kTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Strictly ascending also proves that no name is given twice.
constexpr bool index_strictly_ascending() {
  for (std::size_t i = 1; i < kRows; ++i) {
    if (!(kIndex[i - 1]->name < kIndex[i]->name)) return false;
  }
  return true;
}

// An alias forwards to a visible, non-alias row with the same argument rule:
// the rule is checked on the alias and the target never sees an alias name.
constexpr bool aliases_resolve() {
  for (const auto& row : kTable) {
    if (!row.alias_target) continue;
    const OpSpec* target = find_in_table(*row.alias_target);
    if (target == nullptr || target->alias_target || target->op_class == OpClass::Hidden ||
        target->takes_args != row.takes_args || row.op_class == OpClass::Hidden) {
      return false;
    }
  }
  return true;
}

static_assert(kTable[0].name == "sdk.ops");
static_assert(index_strictly_ascending(), "operation names must be unique");
static_assert(aliases_resolve(), "every alias must forward to a visible internal row");

}  // namespace

std::span<const OpSpec> op_table() noexcept { return kTable; }

std::span<const OpSpec* const> op_index() noexcept { return kIndex; }

const OpSpec* find_op(std::string_view name) noexcept {
  const auto index = op_index();
  std::size_t size = index.size();
  if (size == 0) return nullptr;
  std::size_t base = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    if (index[base + half]->name <= name) base += half;
    size -= half;
  }
  return index[base]->name == name ? index[base] : nullptr;
}

const std::vector<std::string>& list_ops() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    out.reserve(kRows);
    for (const auto& row : kTable) {
      if (row.op_class != OpClass::Hidden) out.emplace_back(row.name);
    }
    return out;
  }();
  return names;
}

}  // namespace kavrel::ops
