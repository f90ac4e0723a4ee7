#pragma once
// One queued speech request spoken to its end: the cloud voice or a local
// engine speaks its pieces one after the other, every piece's audio goes to the
// audio sink in chunks (speed-changed on the way), pieces whose audio runs away
// are drawn again, and the request ends with exactly one outcome.
//
// The run is driven by the synthesis service's worker thread. What the service
// owns (its engine slot and loader, its events, the cloud voice client and the
// installed presets) is reached through RequestService.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tts/synthesis/synth_stats.h"
#include "engine/tts/synthesis/voice_sampling.h"

namespace kavrel::tts::cosy::request {

enum class TtsOutcome : std::uint8_t { Cancelled = 0, Runaway = 1, StoppedByHost = 2, Error = 3, Unavailable = 4, Ok = 5 };
// The reason text of "tts-done"; none for ok.
std::optional<std::string_view> reason_text(TtsOutcome outcome) noexcept;

// One buffer of a request's audio for the application's playback.
struct AudioChunk {
  std::optional<std::uint32_t> segment_id;
  std::string request_id;
  std::vector<float> samples;  // mono f32 at sample_rate
  std::uint64_t epoch = 0;
  std::optional<std::string> utterance_id;
  std::uint32_t sequence = 0;  // chunks delivered before this one in the request
  std::uint32_t sample_rate = 0;
  std::uint32_t piece = 0;
  bool last_in_piece = false;
  bool last = false;  // the closing chunk of the last piece
  bool origin = false;  // true: made by a translation session
};

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // True when the host asks synthesis to stop.
  virtual bool deliver(const AudioChunk& chunk) = 0;
};

struct SpeechRequest {
  std::string id;
  std::string text;
  std::vector<std::string> pieces;
  std::string language;
  std::string voice_identity;                  // part of the prepared-audio keys
  std::optional<std::filesystem::path> voice;  // the requested voice recording
  std::optional<std::string> cloud_preset;     // a preset only the cloud voice holds (no recording here)
  std::optional<std::string> utterance_id;
  std::optional<std::uint32_t> segment_id;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const std::atomic<std::uint64_t>> service_epoch;  // the service's current epoch
  std::uint64_t epoch = 0;
  float speed = 1.0F;
  bool no_prepared_audio = false;
  bool origin = false;
};

struct PreparedAudio {
  std::string key;
  std::vector<float> samples;
};

// The service's counters that a request moves.
struct RequestCounters {
  std::atomic<std::uint64_t> prepared_hits{0};
  std::atomic<std::uint64_t> prepared_misses{0};
  std::atomic<std::uint64_t> pieces_measured{0};
  std::atomic<std::uint64_t> synthesis_ms{0};
  std::atomic<std::uint64_t> audio_ms{0};
  std::atomic<std::uint64_t> stage_ms[3]{};
  std::atomic<std::uint64_t> runaway_pieces{0};
  std::atomic<std::uint64_t> requests_rendered{0};
  std::atomic<std::uint64_t> cloud_pieces{0};
  std::atomic<std::uint64_t> cloud_misses{0};
  std::atomic<std::uint64_t> language_unavailable{0};
  std::atomic<std::uint64_t> empty_outputs{0};
  std::atomic<std::int32_t> runaway_pressure{0};
};

struct RequestConfig {
  VoiceSampling sampling;
  bool cloud_voice = false;
  bool gpu_memory_tight = false;
};

// One text spoken by the loaded engine; the error is the engine's error text.
struct EngineSpeech {
  std::string_view text;
  std::string_view language;
  VoiceSampling sampling;
  std::uint32_t max_frames = 0;
  std::optional<std::filesystem::path> voice;
};

// The local engine in the service's slot (the talker or the CosyVoice2 engine).
class LocalVoice {
 public:
  virtual ~LocalVoice() = default;
  virtual std::uint32_t sample_rate() const = 0;
  // Any recording can condition it (CosyVoice2); the talker takes presets only.
  virtual bool any_voice() const = 0;
  // The streaming form: audio goes to `deliver` as it is ready (CosyVoice2 per sentence,
  // the talker once generation ends). The number of samples produced.
  virtual std::expected<std::size_t, std::string> speak(const EngineSpeech& speech, const AudioDelivery& deliver) = 0;
  // The plain form: all samples.
  virtual std::expected<std::vector<float>, std::string> synthesize(const EngineSpeech& speech) = 0;
  // The last synthesis's measures, taken out.
  virtual std::optional<SynthStats> take_stats() = 0;
  // The talker, or a CosyVoice2 engine holding its language model.
  virtual bool resident() const = 0;
};

struct CloudAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};
// A failed cloud piece; without a message the request ends as cancelled.
struct CloudFailure {
  std::optional<std::string> message;
};

enum class EngineAvailability : std::uint8_t { Ready = 0, LanguageUnavailable = 1, NoEngine = 2 };
enum class Residency : std::uint8_t { Unloaded = 0, Loading = 1, Hot = 2, Warm = 3, Failed = 4 };

// What the run uses of the synthesis service.
class RequestService {
 public:
  virtual ~RequestService() = default;
  // Plans the local engine for the language and loads it when the slot is empty.
  virtual EngineAvailability ensure_engine_for(std::string_view language) = 0;
  // The slot's engine; null when the slot is empty.
  virtual LocalVoice* engine() = 0;
  // Empties the slot (the engine is unloaded).
  virtual void empty_slot() = 0;
  virtual Residency residency() = 0;
  virtual void set_active_engine(Residency residency) = 0;
  virtual void set_last_error(std::string text) = 0;
  virtual void record_process_stats(const SynthStats& stats) = 0;

  // The cloud voice may speak the request (its address, the cloud switches and its back-off).
  virtual bool cloud_voice_ready() = 0;
  virtual std::expected<CloudAudio, CloudFailure> cloud_synthesize(std::string_view piece, std::string_view language,
                                                                   std::string_view voice_name,
                                                                   std::int32_t seed) = 0;

  // The recording is the installed preset of its own name.
  virtual bool preset_installed(const std::filesystem::path& voice) = 0;
  // The installed recording of a preset (the file need not exist).
  virtual std::filesystem::path preset_recording(std::string_view name) = 0;
  virtual std::string prepared_key(std::string_view voice_identity, std::string_view language, std::string_view piece,
                                   float speed) = 0;

  // Events.
  virtual void emit_synthesizing(const SpeechRequest& request) = 0;
  virtual void emit_language_unavailable(const SpeechRequest& request) = 0;
  virtual void emit_voice_fallback(const SpeechRequest& request, std::string_view used, std::string_view reason) = 0;
  virtual void emit_degraded(const SpeechRequest& request, std::string_view reason) = 0;
  virtual void report_voice_out_degraded() = 0;
  // "tts-done" with the outcome, the audio ms and the ms since the request's start; `final` marks the
  // request finished.
  virtual void finish_request(const SpeechRequest& request, TtsOutcome outcome, std::uint64_t audio_ms,
                              std::uint64_t synth_ms, bool final) = 0;
};

// The service's per-request slots.
struct RequestSlots {
  bool* degraded_reported = nullptr;
  std::optional<PreparedAudio>* prepared = nullptr;
  std::optional<std::chrono::steady_clock::time_point>* last_success = nullptr;
};

namespace synth {
// Only this computer's voice speaks the language (its base is zh, en, ja or ko): the cloud voice is
// not asked.
bool local_only_language(std::string_view tag);
// How much speaking a text takes: 1 per CJK or full-width character, 0 per white space, 0.3 otherwise.
float speech_weight(std::string_view text);
// The frame limit of a piece in 80 ms units: clamp(round(4 x weight + 80), 150, 900).
std::uint32_t max_frames(std::string_view piece);
// The samples' length in 80 ms units at the rate.
std::uint64_t units_of(std::size_t samples, std::uint32_t sample_rate);
// The seed of a runaway retry.
std::int32_t retry_seed(std::uint32_t chunks_delivered, std::int32_t configured_seed);
}  // namespace synth

// Speaks one request and reports its outcome.
void speak_request(SpeechRequest request, RequestService& service, RequestCounters& counters,
                   const RequestConfig& config, AudioSink* sink, RequestSlots slots);

}  // namespace kavrel::tts::cosy::request
