#pragma once
// The engine's request side of speech synthesis. EngineSynth turns requests to
// speak a text ("tts.synthesize", the translation session's speech path) into
// queued synthesis jobs and keeps track of them until they finish: every
// request is checked, its voice resolved, a cancel token registered under its
// id, and the job handed to the synthesis service's queues. It also holds the
// residency of the local voice engine, the speak-session settings, the
// input-suppression deadlines, and starts the voice-out service on first use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/contract/enums.h"
#include "core/json/value_fwd.h"
#include "engine/tts/requests/speech_request.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/voice_out/voice_out_speaker.h"

namespace kavrel::tts {

class EngineSynth;

using CancelToken = std::shared_ptr<std::atomic<bool>>;

// The "voice" of a request is the operations' ops::VoiceSource: a preset name, the learned
// voice ("my_voice") or a WAV file.

// What "tts.synthesize" hands over.
struct SynthRequest {
  std::string id;
  std::string text;
  std::string lang;
  std::optional<ops::VoiceSource> voice;  // the preset "serena" when none
  float speed = 1.0F;
  bool split = false;
  bool priority = false;
};

// The voice a job speaks with.
struct ResolvedVoice {
  struct Fallback {
    std::string used;    // the preset used instead
    std::string reason;  // "not_learned"
  };
  std::string key;  // "preset:{name}", "learned:{stamp}", "file:{path}:{stamp}"
  std::optional<std::filesystem::path> path;
  std::optional<Fallback> fallback;
  // A preset the cloud voice holds: it needs no recording on this computer, and the cloud voice
  // is asked for it by this name.
  std::optional<std::string> cloud_preset;
};

// An admitted request.
struct SynthJob {
  std::string id;
  std::string text;
  std::vector<std::string> pieces;
  ops::VoiceSource voice;
  ResolvedVoice resolved;
  std::string language;  // base code ("en" for "en-US")
  float speed = 1.0F;
  bool priority = false;
  bool from_session = false;
  std::optional<std::string> utterance_id;
  std::optional<std::uint32_t> segment;
  std::uint64_t generation = 0;
  CancelToken cancel;
  std::shared_ptr<EngineSynth> synth;
  std::chrono::steady_clock::time_point admitted = std::chrono::steady_clock::now();
  bool finished = false;

  SynthJob() = default;
  SynthJob(const SynthJob&) = delete;
  SynthJob& operator=(const SynthJob&) = delete;
  // A job released before it finished reports "tts-done" as cancelled.
  ~SynthJob();
};

struct AdmitReply {
  std::string id;
  std::uint64_t generation = 0;
  std::uint32_t pieces = 0;
  bool queued = false;
  std::optional<std::string> skip_reason;  // "busy"
};

struct AdmitError {
  enum class Kind : std::uint8_t { Argument, NotReady };
  Kind kind = Kind::Argument;
  std::string message;
  friend bool operator==(const AdmitError&, const AdmitError&) = default;
};

// The speak-session settings ("tts.speak_session").
struct SpeakSessionSettings {
  bool enabled = false;
  std::string stream = "mic";
  std::string language = "follow";
  ops::VoiceSource voice = ops::PresetVoice{"serena"};
  float speed = 1.0F;
  bool presynth = true;
  friend bool operator==(const SpeakSessionSettings&, const SpeakSessionSettings&) = default;
};

enum class Residency : std::uint8_t { Off = 0, OnDemand = 1, Session = 2 };
// "off", "on_demand", "session".
std::string_view residency_name(Residency residency) noexcept;
std::optional<Residency> parse_residency(std::string_view name) noexcept;

struct ResidencySetting {
  Residency residency = Residency::OnDemand;
  bool prewarm_on_speech = false;
};

// The outcome of "tts.presynth".
struct PresynthOutcome {
  std::optional<AdmitError> error;
  bool done = false;
};

// Which synthesis payloads are missing ("tts/cosyvoice2-0_5b", then "runtime/llama-vulkan-tts").
struct PayloadCheck {
  std::function<bool()> model_files_missing;
  std::function<bool()> runtime_library_missing;
  // Where the CosyVoice2 files are not installed, the Piper voice is this computer's voice (it
  // needs no runtime): whether its files are missing. Unset: CosyVoice2 is the only local voice.
  std::function<bool()> piper_missing;
  // The cloud voice will be asked to speak this language first (its address is configured and
  // the language is not one only this computer's voice speaks): missing local payloads do not
  // refuse it. Unset: never.
  std::function<bool(std::string_view language)> cloud_voice_speaks;
  bool cloud_voice_first(std::string_view language) const { return cloud_voice_speaks && cloud_voice_speaks(language); }
  // The base codes this computer's voice speaks with what is installed. Unset: none.
  std::function<std::vector<std::string>()> local_languages;
};

// The deadlines of "audio.suppress_input" (ms on the process clock, 0: none).
struct InputSuppression {
  std::atomic<std::uint64_t> mic_until_ms{0};
  std::atomic<std::uint64_t> desktop_device_until_ms{0};
};

// What the engine hands the synthesis side when it is built.
struct SynthHandles {
  service::VoiceSources sources;                      // the application's voice folders
  std::shared_ptr<std::atomic<bool>> session_active;  // the engine's session-running flag
  // The recorded GPU memory figure (MiB), asked when voice out starts; none when unknown.
  std::function<std::optional<std::uint64_t>()> gpu_memory_mib;
  PayloadCheck payloads;
  TtsServiceSetup service_setup;  // how the voice-out service is created
  // The pre-render step behind "tts.presynth": true when the clip was rendered.
  std::function<bool(std::string_view text, std::string_view language, const ResolvedVoice& voice, float speed)>
      presynth;
  // Warms the full-size recognition model before voice output (the recognition loader's hook).
  std::function<void()> warm_full_model;
  // Hands a captured speech segment (24000 Hz) to voice learning.
  std::function<void(std::vector<float> samples, std::uint32_t sample_rate)> enrol_segment;
  // Where requested speech goes when the host plays it ("tts_host.audio"); none: no host to hear it.
  std::shared_ptr<cosy::request::AudioSink> host_audio;
};

class EngineSynth : public std::enable_shared_from_this<EngineSynth> {
 public:
  // `host` sends engine events to the host (none: events are dropped).
  static std::shared_ptr<EngineSynth> create(std::shared_ptr<const EventHook> host, SynthHandles handles,
                                             bool host_plays);
  EngineSynth(const EngineSynth&) = delete;
  EngineSynth& operator=(const EngineSynth&) = delete;

  // "tts.cancel": with an id, sets that request's token and returns the generation unchanged;
  // without one, increases the generation, sets every token and returns the new generation.
  std::uint64_t cancel(const std::optional<std::string>& id);
  // cancel(nullopt); the cancel-all listener of the voice-out service.
  void cancel_everything();
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  // The generation counter itself, for the runs that compare a job's generation with it.
  const std::atomic<std::uint64_t>& generation_counter() const noexcept { return generation_; }

  ResidencySetting residency() const;
  // "tts.set_residency": stores it (prewarm defaults to true for "session"), cancels everything
  // for "off", tells the voice-out service and emits "tts-state" with "reason": "residency".
  Residency set_residency(Residency residency, std::optional<bool> prewarm);
  // The speech-onset nudge: Prewarm when residency and prewarm allow it and voice out runs.
  void on_speech_onset();
  // A translation session started: while voice out speaks for it (session_voice_out) in a language
  // the cloud voice may speak, the worker opens the cloud voice's connection, so that the session's
  // first line does not wait for it.
  void on_session_start();

  SpeakSessionSettings session_settings() const;
  // Stores the settings; any change cancels the speak session's requests in flight. While they are
  // on in a language the cloud voice may speak, the worker opens the cloud voice's connection ahead
  // of the first line (a voice chosen).
  SpeakSessionSettings store_session_settings(SpeakSessionSettings settings);
  std::uint64_t session_settings_version() const noexcept { return settings_version_.load(); }
  std::optional<ResolvedVoice> session_voice() const;
  // The speech path of a translation session: speaks one piece of an utterance under the reserved
  // id "{utterance}-seg-{n}" or "{utterance}-final". Nothing when queued.
  std::optional<VoiceOutReason> speak_session(std::string_view text, std::string_view language, std::string_view utterance_id,
                                   std::optional<std::uint32_t> segment);

  // Voice out as a translation session reaches it: the speak session while it is on (the host
  // plays), else the engine's own playback while that is switched on ("voice.set_enabled"). None
  // while neither is on; otherwise the output language it is set to speak (none: each translation's).
  struct SessionVoiceOut {
    std::optional<std::string> output_language;
  };
  std::optional<SessionVoiceOut> session_voice_out() const;
  // A session's translated piece spoken by the road above: the speak session's request, or the
  // engine's own voice-out queue. Nothing when taken.
  std::optional<VoiceOutReason> speak_for_session(std::string_view text, std::string_view language,
                                                  std::string_view utterance_id, std::optional<std::uint32_t> segment);

  // The voice-out service, started on first call (once; concurrent callers share it). The error
  // is the service's creation error.
  std::expected<std::shared_ptr<TtsService>, std::string> start_voice_out();
  // The service when it has been started.
  std::shared_ptr<TtsService> voice_out() const;
  // The "tts.status" label of the engine state: "unloaded" before voice out starts.
  std::string_view engine_state_label() const;

  // Sends one event to the host; dropped without one.
  void emit(std::string_view name, const json::Value& payload) const;
  // "tts-state" with the label, the current residency and, when given, the reason.
  void emit_state(std::string_view label, std::optional<std::string_view> reason = std::nullopt) const;

  const SynthHandles& handles() const noexcept { return handles_; }
  bool host_plays() const noexcept { return host_plays_; }
  InputSuppression& suppression() noexcept { return suppression_; }

  // Whether `id` is in flight (admitted and not finished).
  bool in_flight(const std::string& id) const;
  // Removes `id` from the in-flight table (its token reference is released).
  void release_id(const std::string& id);
  // Inserts `id` unless present; false when it is already in flight.
  bool insert_id(const std::string& id, CancelToken token, bool from_session);

 private:
  EngineSynth(std::shared_ptr<const EventHook> host, SynthHandles handles, bool host_plays);
  struct InFlight {
    CancelToken token;
    bool from_session = false;
  };
  void set_all_tokens(bool session_only);

  std::shared_ptr<const EventHook> host_;
  SynthHandles handles_;
  bool host_plays_ = false;

  mutable std::mutex settings_lock_;
  SpeakSessionSettings settings_;
  std::atomic<std::uint64_t> settings_version_{0};
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex in_flight_lock_;
  std::unordered_map<std::string, InFlight> in_flight_;
  mutable std::mutex session_voice_lock_;
  std::optional<ResolvedVoice> session_voice_;
  mutable std::mutex residency_lock_;
  ResidencySetting residency_;

  std::mutex start_lock_;  // held while the service starts: concurrent first callers wait for it
  mutable std::mutex voice_out_lock_;
  std::shared_ptr<TtsService> voice_out_;

  InputSuppression suppression_;
};

namespace synth {

// Checks and admits one request, in the order: id, reserved id (unless from the session), text,
// language, speed, voice form, residency, payloads, voice resolution, pieces, duplicate id; then
// the job goes to the service's queues.
std::expected<AdmitReply, AdmitError> validate_request(EngineSynth& synth, SynthRequest request, bool from_session,
                                                       std::optional<std::string> utterance_id,
                                                       std::optional<std::uint32_t> segment);
// The checks of "tts.presynth", then the pre-render step.
PresynthOutcome validate_options(EngineSynth& synth, std::string_view text, std::string_view language,
                                 const std::optional<ops::VoiceSource>& voice, float speed);
// The form check of a voice field; none when well formed.
std::optional<std::string> voice_field_hint(const ops::VoiceSource& voice);
// "preset", "learned" or "file", and the name or path it carries.
std::string_view voice_kind(const ops::VoiceSource& voice) noexcept;
const std::string& voice_value(const ops::VoiceSource& voice) noexcept;
// The voice a source speaks with, or the error message.
// `cloud_first`: the cloud voice is asked first for the request, so a preset without a recording here
// resolves as the cloud's own (no path); otherwise such a preset is refused.
std::expected<ResolvedVoice, std::string> resolve_voice(const ops::VoiceSource& voice, const service::VoiceSources& sources,
                                                        bool cloud_first = false);
// Ids ending in "-final" (6 bytes or more) or in "-seg-" and digits belong to the speak session.
bool is_reserved_id(std::string_view id) noexcept;
// The base of a language tag: up to its first "-" or "_".
std::string_view language_base(std::string_view lang) noexcept;
// The request run's view of a job: its texts, voice, ids, cancel token and generation, and the
// current generation to compare with (held through the job's engine side).
cosy::request::SpeechRequest speech_request(const SynthJob& job);
// "{length}:{mtime ns}" of a file; "0" when its metadata cannot be read.
std::string file_stamp(const std::filesystem::path& path);

}  // namespace synth

namespace service {

// The missing synthesis payloads.
std::vector<std::string> engine_resource_ids(const PayloadCheck& check);
// The languages the cloud voice is asked to speak (every language synthesis speaks but those only
// this computer's voice speaks), in the order of the speakable list.
std::vector<std::string> cloud_voice_languages();
// The installed presets ("tts.voices"): stems of the WAV files in <exe>/tts/voice/presets and
// <voice>/presets, sorted in byte order, each once.
std::vector<std::string> list_presets(const VoiceSources& sources);

}  // namespace service

namespace voice_out {

// The speakable sentences of a text (its pieces when "split" is asked).
std::vector<std::string> split_sentences(std::string_view text);
// One sentence cut into pieces of spoken weight at most 36.
std::vector<std::string> split_long(std::string_view sentence);
// Queues a request: priority requests wait in the service's request list (at most 8), others
// go on the voice-out queue. True when it was refused (the job is discarded without an event).
bool submit_request(const TtsService& service, std::shared_ptr<SynthJob> job);

}  // namespace voice_out

namespace job_events {

void synthesizing(const SynthJob& job);
void voice_fallback(const SynthJob& job, std::string_view used, std::string_view reason);
void language_unavailable(const SynthJob& job);
void degraded(const SynthJob& job, std::string_view reason);
// Marks the job finished, removes its id and emits "tts-done".
void finish(SynthJob& job, cosy::request::TtsOutcome outcome, std::uint64_t audio_ms);
// Marks the job finished and removes its id without an event.
void discard(SynthJob& job);

}  // namespace job_events

namespace input_suppression {

// "audio.suppress_input": 0 clears a deadline, any other value holds input for that long plus 50 ms.
void suppress_input(InputSuppression& slots, std::optional<std::uint32_t> mic_ms,
                    std::optional<std::uint32_t> desktop_device_ms);
// Milliseconds since the process's start instant, plus 1 (never 0).
std::uint64_t now_ms() noexcept;
// The process-wide copy of the microphone deadline (read by voiceprint capture).
std::atomic<std::uint64_t>& input_hold_until_ms() noexcept;

}  // namespace input_suppression

}  // namespace kavrel::tts
