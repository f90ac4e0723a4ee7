#pragma once
// The smaller voice-out operations of the synthesis service: the status snapshot, the
// passthrough switch, the user's own output, the session flag, the output language and the
// pre-render of a text in an explicit voice. Each works on the service's shared state and
// tells the worker what it must do through the voice-out queue (a send the queue refuses is
// dropped; the switch keeps its new value).

#include <cstdint>
#include <expected>
#include <utility>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"
#include "engine/tts/service/tts_service.h"

namespace kavrel::tts::service {

// The reply of "voice.status".
struct VoiceOutStatus {
  bool enabled = false;
  std::string engine;  // "idle", "loading", "ready", "failed"
  std::optional<std::string> device;
  std::optional<std::string> last_error;
  std::uint64_t spoken = 0;
  std::uint64_t skipped = 0;
  bool monitor_enabled = false;
  bool monitor_suppressed = false;
  bool passthrough = false;
  std::optional<std::string> output_language;
  std::uint64_t passthrough_fed_ms = 0;
  std::uint64_t passthrough_played_ms = 0;
  std::string voice;
  bool use_my_voice = false;
  bool my_voice_ready = false;
  float learning_progress = 0.0F;
  std::string learning_phase;  // "ready", "verifying", "listening"
  float speed = 1.0F;
  bool cable_present = false;
  std::uint64_t streamed_clips = 0;
  std::uint64_t presynth_hits = 0;
  std::uint64_t presynth_misses = 0;
  std::string missing;  // "nothing", "models", "runtime", "both"
  std::uint64_t missing_bytes = 0;
};

// The JSON object of the status, with its keys as the host reads them.
json::Value to_json(const VoiceOutStatus& status);

// What the status reads of the machine.
struct StatusReadings {
  bool cable_present = false;
  bool model_files_missing = false;   // the CosyVoice2 model files are incomplete
  bool runtime_library_missing = false;  // the synthesis runtime lacks its multimodal library
  // The process's readings: its audio host and installed folders.
  static StatusReadings of_process();
};

// "missing" and its download size from the two checks.
std::pair<std::string_view, std::uint64_t> missing_download(bool model_files_missing, bool runtime_library_missing);

// "voice.status".
VoiceOutStatus voice_out_status(const TtsService& service, const StatusReadings& readings);
VoiceOutStatus voice_out_status(const TtsService& service);

// "voice.set_passthrough": the switch, stored as "passthrough", applied to the idle forwarding; the
// worker is woken.
void set_passthrough(const TtsService& service, bool on);
// "voice.set_user_output": the user's own output (an empty name is none); kept in memory only.
void set_user_output(const TtsService& service, const std::optional<std::string>& name);
// "voice.set_session_active": while on, the worker keeps the engine loaded; also warms the engine
// when voice out is on or the residency is "session".
void set_session_active(const TtsService& service, bool on);
// "voice.set_output_language": none or a blank text clears it; otherwise the trimmed tag must be
// spoken by synthesis ("voice output cannot speak '{language}'") and its lower-cased base is kept
// and stored as "output_language".
std::expected<void, std::string> set_output_language(const TtsService& service,
                                                     const std::optional<std::string>& language);
// Asks the worker to render `text` in `voice` at `speed` ahead of time: only with the engine Hot or
// Warm, no segment queued and GPU memory not short. Whether the ask was queued.
bool prerender_with_voice(const TtsService& service, std::string_view text, std::string_view language,
                          const VoiceChoice& voice, float speed, bool gpu_memory_tight);
bool prerender_with_voice(const TtsService& service, std::string_view text, std::string_view language,
                          const VoiceChoice& voice, float speed);

}  // namespace kavrel::tts::service
