#include "engine/tts/voice_out/voice_out_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/ascii.h"
#include "core/text/white_space.h"
#include "engine/asr/cloud/gpu_memory_tight.h"
#include "engine/tts/local/engine_files.h"
#include "engine/tts/voiceprint/recording_analysis.h"
#include "engine/tts/setup/setup_host.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/output/voice_out_devices.h"
#include "engine/tts/output/voice_out_passthrough.h"
#include "engine/tts/voice_out/voice_out_prefs.h"
#include "engine/tts/voice_out/voice_out_speaker.h"
#include "engine/tts/voice_out/voice_out_switches.h"

namespace kavrel::tts::service {

namespace {

std::string_view language_base(std::string_view language) noexcept {
  return language.substr(0, language.find_first_of("-_"));
}

// A number as the shortest decimal of its float (0.8F reads 0.8, not 0.800000011920929).
double shortest(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

}  // namespace

std::pair<std::string_view, std::uint64_t> missing_download(bool model_files_missing, bool runtime_library_missing) {
  static constexpr std::pair<std::string_view, std::uint64_t> kMissing[] = {
      {"nothing", 0}, {"models", 1918894080}, {"runtime", 63963136}, {"both", 1982857216}};
  return kMissing[(runtime_library_missing ? 2 : 0) + (model_files_missing ? 1 : 0)];
}

StatusReadings StatusReadings::of_process() {
  return StatusReadings{voice_out::cable_present(), !tts_model_files().empty(), !mtmd_runtime_present()};
}

json::Value to_json(const VoiceOutStatus& s) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  return nlohmann::json{{"enabled", s.enabled},
                        {"engine", s.engine},
                        {"device", text_or_null(s.device)},
                        {"last_error", text_or_null(s.last_error)},
                        {"spoken", s.spoken},
                        {"skipped", s.skipped},
                        {"monitor_enabled", s.monitor_enabled},
                        {"monitor_suppressed", s.monitor_suppressed},
                        {"passthrough", s.passthrough},
                        {"output_language", text_or_null(s.output_language)},
                        {"passthrough_fed_ms", s.passthrough_fed_ms},
                        {"passthrough_played_ms", s.passthrough_played_ms},
                        {"voice", s.voice},
                        {"use_my_voice", s.use_my_voice},
                        {"my_voice_ready", s.my_voice_ready},
                        {"learning_progress", shortest(s.learning_progress)},
                        {"learning_phase", s.learning_phase},
                        {"speed", shortest(s.speed)},
                        {"cable_present", s.cable_present},
                        {"streamed_clips", s.streamed_clips},
                        {"presynth_hits", s.presynth_hits},
                        {"presynth_misses", s.presynth_misses},
                        {"missing", s.missing},
                        {"missing_bytes", s.missing_bytes}};
}

VoiceOutStatus voice_out_status(const TtsService& service, const StatusReadings& readings) {
  TtsSharedState& shared = service.state();
  VoiceOutStatus s;
  s.engine = setup::engine_status_label(shared.current_state());
  s.my_voice_ready = shared.my_voice_ready.load();
  if (s.my_voice_ready) {
    s.learning_progress = 1.0F;
    s.learning_phase = "ready";
  } else {
    std::lock_guard lock(shared.learning.mutex());
    const LearningState& learning = shared.learning.value_locked();
    s.learning_progress = learning.validating ? 0.8F : learning_progress(learning);
    s.learning_phase = learning.validating ? "verifying" : "listening";
  }
  {
    // The four text values together, in this order (the only place that holds several).
    std::scoped_lock texts(shared.output_device.mutex(), shared.last_error.mutex(), shared.output_language.mutex(),
                           shared.voice.mutex());
    s.device = shared.output_device.value_locked();
    s.last_error = shared.last_error.value_locked();
    s.output_language = shared.output_language.value_locked();
    s.voice = voice_choice_label(shared.voice.value_locked());
    s.enabled = shared.enabled.load();
    s.spoken = shared.counters.spoken.load(std::memory_order_relaxed);
    s.skipped = shared.counters.skipped.load(std::memory_order_relaxed);
    s.monitor_enabled = shared.monitor_on.load();
    s.passthrough = shared.passthrough.load();
    s.use_my_voice = shared.use_my_voice.load();
    s.speed = shared.speed.load();
    s.streamed_clips = shared.counters.streamed_clips.load(std::memory_order_relaxed);
    s.presynth_hits = shared.counters.presynth_hits.load(std::memory_order_relaxed);
    s.presynth_misses = shared.counters.presynth_misses.load(std::memory_order_relaxed);
  }
  const voice_out::PassthroughBlock& passthrough = voice_out::passthrough_block();
  s.passthrough_fed_ms = passthrough.forwarded_us.load(std::memory_order_relaxed) / 1000;
  const std::uint64_t rate = std::max<std::uint32_t>(passthrough.output_rate.load(std::memory_order_relaxed), 1);
  const std::uint64_t alone =
      passthrough.frames_played_alone ? passthrough.frames_played_alone->load(std::memory_order_relaxed) : 0;
  s.passthrough_played_ms = alone * 1000 / rate;
  s.cable_present = readings.cable_present;
  const auto [missing, bytes] = missing_download(readings.model_files_missing, readings.runtime_library_missing);
  s.missing = std::string(missing);
  s.missing_bytes = bytes;
  return s;
}

VoiceOutStatus voice_out_status(const TtsService& service) {
  return voice_out_status(service, StatusReadings::of_process());
}

void set_passthrough(const TtsService& service, bool on) {
  TtsSharedState& shared = service.state();
  shared.passthrough.store(on);
  voice_out::update_prefs([on](voice_out::VoiceOutPrefs& prefs) { prefs.passthrough = on; });
  voice_out::sync_idle_forward(shared);
  (void)service.send(command::Wake{});
}

void set_user_output(const TtsService& service, const std::optional<std::string>& name) {
  service.state().user_output.set(name && !name->empty() ? name : std::nullopt);
}

void set_session_active(const TtsService& service, bool on) {
  TtsSharedState& shared = service.state();
  shared.hold_engine.store(on);
  voice_out::sync_idle_forward(shared);
  (void)service.send(command::Wake{});
  constexpr std::uint8_t kSessionResidency = 2;
  if (on && (shared.enabled.load() || shared.residency.load() == kSessionResidency))
    (void)service.send(command::Prewarm{});
}

std::expected<void, std::string> set_output_language(const TtsService& service,
                                                     const std::optional<std::string>& language) {
  std::optional<std::string> stored;
  if (language) {
    const std::string_view trimmed = text::trim_white_space(*language);
    if (!trimmed.empty()) {
      if (!speaks_language(trimmed)) return std::unexpected("voice output cannot speak '" + std::string(trimmed) + "'");
      stored = text::ascii_lower(language_base(trimmed));
    }
  }
  service.state().output_language.set(stored);
  voice_out::update_prefs([&stored](voice_out::VoiceOutPrefs& prefs) { prefs.output_language = stored; });
  return {};
}

bool prerender_with_voice(const TtsService& service, std::string_view text, std::string_view language,
                          const VoiceChoice& voice, float speed, bool gpu_memory_tight) {
  TtsSharedState& shared = service.state();
  const EngineState state = shared.current_state();
  if ((state != EngineState::Hot && state != EngineState::Warm) ||
      shared.counters.queued_segments.load(std::memory_order_relaxed) != 0 || gpu_memory_tight)
    return false;
  return service.send(command::PreRenderVoice{std::string(text), text::ascii_lower(language_base(language)), voice,
                                              speed, cosy::cancel::synthesis_epoch().load(std::memory_order_acquire)});
}

bool prerender_with_voice(const TtsService& service, std::string_view text, std::string_view language,
                          const VoiceChoice& voice, float speed) {
  return prerender_with_voice(service, text, language, voice, speed, asr::cloud::cloud_runtime::gpu_memory_tight());
}

}  // namespace kavrel::tts::service
