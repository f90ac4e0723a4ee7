#pragma once
// The decision side of the cloud-audio route: whether the raw audio of each
// utterance may go to the speech gateway's audio stream ("/v1/audio") instead
// of being encoded on this machine.
//
// Audio leaves the machine only with the player's consent, kept on the device
// in "cloud_audio_consent.json" (in the data folder). The developer override
// forces the route without consent only in a development build; in a release
// build it still needs the player's "cloud" choice.
//
// Here: the consent file and its cache, the choice, the developer override,
// the encoder verdict (why the local encoder is not good enough), whether the
// audio gateway can be used now (and the failure hold that closes it for a
// while), the offer to the player, the "qwen-cloud-audio-switch" thread, the
// run-start check that drops an unwanted cloud-audio backend, and the last
// fall-back for the engine diagnostics. Nothing here touches the network.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::asr::qwen {
class QwenRuntimeState;
}  // namespace kavrel::asr::qwen

namespace kavrel::asr::cloud {

// The audio gateway can be used now: a gateway address for "/v1/audio", cloud assist on, the
// route override not forced local (an unset override becomes automatic here), the gateway never
// answered "unsupported", and no failure hold in force ("network": 15 s, any other reason 60 s).
bool audio_gateway_usable();

namespace audio {

// ---- The consent file ----

struct ConsentFile {
  std::optional<std::string> choice;  // "cloud" or "local"; any other text counts as undecided
  std::optional<std::string> decided_at;
  std::uint32_t copy_version = 0;
  std::optional<std::string> slow_encoder_at;
  friend bool operator==(const ConsentFile&, const ConsentFile&) = default;
};

// The file's text: two-space indented JSON, "copy_version" always written.
std::string consent_to_json(const ConsentFile& file);
// The whole record, or the default one for malformed JSON, a key given twice, a value of the
// wrong type or text after the object. Unknown keys are ignored.
ConsentFile consent_from_json(std::string_view text);

// The folder the file lives in (start-up sets the data folder); none: no file, reads give the
// default record and writes only update the record in memory. Setting it forgets the cache.
void set_consent_folder(std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> consent_path();

// A copy of the cached record (the file is read once, on first use).
ConsentFile consent_record();
// Deletes the file when the record holds neither a choice nor a slow mark, else writes it
// (through a temporary file renamed over it); failures are not reported. A file that cannot be
// deleted is overwritten with the undecided record so a withdrawn consent never reads back.
// The cache takes the record either way.
void save_consent_file(const ConsentFile& file);

enum class CloudAudioChoice : std::uint8_t { Undecided, Cloud, Local };
std::string_view choice_name(CloudAudioChoice choice) noexcept;  // "cloud", "local", "undecided"
CloudAudioChoice consent_choice();
// Stores the choice (Undecided removes it and its time, copy version 0; the slow mark stays),
// saves, raises the consent generation, and answers whether the effective choice changed
// (logged "[ASR] cloud audio choice -> {word}").
bool set_choice(CloudAudioChoice choice, std::uint32_t copy_version);
std::uint64_t consent_generation();
// Held by the operations layer around `set_choice` and by the pre-start offer.
std::mutex& pre_start_lock();

// ---- The developer override ----

// Answers whether the override changed (logged "[ASR] cloud audio developer override -> force|auto").
bool set_developer_override(bool force);
bool developer_override();
// The override can send audio without consent: only in a development build.
bool override_bypasses_consent() noexcept;

// ---- The encoder verdict ----

enum class EncoderVerdict : std::uint8_t {
  BusyVram,
  BusyGpu,
  BusyCpu,
  Integrated,
  ProbeFailed,
  NoEncoderGpu,
  SlowEncoder,
  Fine,
};
// "busy_vram", ..., "slow_encoder"; empty for Fine.
std::string_view verdict_reason(EncoderVerdict verdict) noexcept;

std::optional<std::chrono::system_clock::time_point> slow_encoder_marked_at();
// Sets "slow_encoder_at" to now and saves.
void mark_encoder_slow();
EncoderVerdict encoder_slow_verdict();

// What the pre-start forecast found about the machine's load.
enum class BusyKind : std::uint8_t { Room, BusyVram, BusyGpu, BusyCpu };
void set_busy_kind(BusyKind kind);
BusyKind busy_kind();

// ---- The failure hold and the "unsupported" answer ----

struct CloudAudioHold {
  std::chrono::steady_clock::time_point at;
  std::string reason;
};
void set_failure_hold(std::string reason, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
void clear_failure_hold();
std::optional<CloudAudioHold> failure_hold();
// The gateway answered "unsupported": the route stays closed for the rest of the process.
void mark_unsupported();
bool unsupported();

// The probe of a failed route runs once at a time: claim answers false while one runs.
bool claim_probe();
void release_probe();
bool probe_in_flight();

// ---- The route ----

// Recognition should run on the cloud-audio route now: with the override on (and allowed to
// bypass consent) when the gateway can be used; otherwise when the choice is "cloud", the gateway
// can be used and the encoder verdict is not Fine.
bool wants_cloud_audio();

// The reason word of an offer when one is due (override off, undecided, gateway usable, verdict
// not Fine, no offer yet this session); claims the session's offer.
std::optional<std::string> claim_offer_reason();
// Claims and announces an offer (before the start: false); answers whether it did.
bool maybe_offer();
// Logs "[ASR] cloud audio offered ({reason}[, before the start])" and hands the offer to the
// installed offer hook.
void announce_offer(std::string_view reason, bool before_start);
using OfferHook = std::function<void(std::string_view reason, bool before_start)>;
// Start-up installs the host's "asr-cloud-audio-offer" event; none: the offer is only logged.
void install_offer_hook(std::shared_ptr<const OfferHook> hook);

// The per-session flags (the pre-start offer and session start of the offer side use them).
void set_pre_start_offered(bool value);
void clear_offered();
bool offered();

// Called with the engine's runtime state when the recognition engine of a session starts.
void on_engine_start(const std::shared_ptr<qwen::QwenRuntimeState>& runtime);
// Called by the local encoder's timing check when it measured the encoder slow.
void on_encoder_measured_slow();

// What moves recognition onto the cloud-audio route ("qwen-cloud-audio-switch" runs it with the
// trigger word). The default logs that the route cannot be entered in this engine.
using AudioMover = std::function<void(const std::shared_ptr<qwen::QwenRuntimeState>&, std::string_view trigger)>;
void set_audio_mover(AudioMover mover);  // none: the default
// Starts the switch thread when the route is wanted, another backend is installed and no switch
// runs; answers whether a thread started.
bool spawn_audio_switch(const std::shared_ptr<qwen::QwenRuntimeState>& runtime, std::string_view trigger);
bool switch_in_flight();
// The installed backend is the cloud-audio one ("qwen3-asr-cloud-audio").
bool is_cloud_audio_backend(const qwen::QwenRuntimeState& runtime);
// A cloud-audio backend no longer wanted for this start is cleared; answers whether it was.
bool drop_unwanted_backend(qwen::QwenRuntimeState& runtime);

// The loader's record of its last hand-back: reason and destination ("local" or "cloud_only").
void record_fallback(std::string reason, std::string destination);
// "cloud_audio_fallback={reason}->{destination}" when one is recorded this engine run.
std::optional<std::string> fallback_diagnostic();

// ---- Before a session starts ----

// A session starts (the session epoch was raised): the forecast's busy kind is room again and no
// pre-start flag is left over.
void on_session_start();

enum class PreStartOutcome : std::uint8_t { Skipped, NoOffer, Offered, Cancelled };
std::string_view outcome_name(PreStartOutcome outcome) noexcept;  // "Skipped", "NoOffer", "Offered", "Cancelled"

// On a blocking worker before recognition is set up, for session epoch `start`: measures the
// machine's load when no standing reason exists and offers the route when a reason stands
// (undecided choice only). The start never waits for the answer: it goes on on this computer, and
// the answer, whenever it comes, moves recognition through the operations layer like any change
// of the choice. "Still current" means `cancelled` answers false and the session epoch is still
// `start`. Logs "[ASR] pre-start cloud audio offer: Offered (choice {word})" after an offer.
PreStartOutcome prestart_offer(std::uint64_t start, bool local_resident, const std::function<bool()>& cancelled);

// Tests: every process-wide value of the route back to its start (the consent cache is forgotten).
void reset_for_tests();

}  // namespace audio
}  // namespace kavrel::asr::cloud
