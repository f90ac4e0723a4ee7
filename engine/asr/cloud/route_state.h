#pragma once
// Process-wide state of the cloud speech recognition route as the session layer
// reads it: the cloud-assist settings, the cached availability verdict, the
// GPU class of the speech encoder, the cloud-assist notice file, the tier
// re-evaluation hook and the cloud-audio consent.
//
// The cloud recognizer itself is not part of this engine yet: it is never
// configured (`is_configured` answers false), no availability check can start,
// and no cloud runtime exists. Everything else here is real state that the
// recognizer plugs into when it arrives.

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

using Clock = std::chrono::steady_clock;

// ---- Cloud-assist settings ("asr.set_cloud_assist", "asr.set_cloud_route") ----

enum class StartPreference : std::uint8_t { Default = 0, Cloud = 1, Local = 2 };
// "default", "cloud", "local" in any case; the empty text is Default; anything else: none.
std::optional<StartPreference> parse_start_preference(std::string_view text);
std::string_view start_preference_name(StartPreference p) noexcept;

enum class RouteOverride : std::uint8_t { Unset, Auto, Cloud, Local };

struct RouteSettings {
  bool cloud_assist_enabled = true;
  StartPreference start_preference = StartPreference::Default;
  bool auto_download = true;
  RouteOverride route_override = RouteOverride::Unset;
  // The account's allowance is spent: cloud recognition stops for it.
  bool account_stopped = false;
};

// The three cloud-assist settings (`cloud_assist_enabled`, `start_preference`, `auto_download`)
// are process-wide atomics, each read and written whole without a lock; the other fields live
// under the route state's mutex. A snapshot therefore reads each setting on its own.
RouteSettings route_settings();
void set_route_settings(const RouteSettings& settings);
StartPreference start_preference();
bool cloud_assist_enabled();
bool auto_download();
void set_start_preference(StartPreference p);
void set_cloud_assist_enabled(bool enabled);
void set_auto_download(bool enabled);
// Cloud assist applies to this machine: `availability::cloud_assist_wanted`.
bool cloud_assist_applies();
// Logs "[ASR] cloud recognition stops for this account: its translation allowance is spent" or
// "[ASR] cloud recognition allowed again: the translation allowance is back" on a change.
void set_account_hold(bool stopped);

// The speech gateway set here, else the endpoint set's; none: no gateway configured.
std::optional<std::string> speech_gateway();
void set_speech_gateway(std::optional<std::string> api_base);
// The audio stream's address: the endpoint set's speech gateway with "/v1/stream" replaced by
// "/v1/audio" (else the API base set above + "/v1/audio"); none without a gateway or while cloud
// assist is switched off.
std::optional<std::string> audio_gateway_url();
// The route override; one never set becomes Auto here.
RouteOverride route_override_or_auto();

// The cloud recognizer is part of the engine, a speech gateway is configured (the API base given
// here or the endpoint set's gateway), cloud assist is switched on and the route override is not
// "local" (an override never set becomes "auto").
bool is_configured();
// The cloud recognizer registers itself here when it is part of the engine (tests script it).
void set_recognizer_present(bool present);
// Cloud assist is switched on and applies to this machine's GPU class.
bool assist_applies(bool setting);
// Cloud assist is switched on and not blocked.
bool assist_usable();
// The runtime's published backend is the cloud-audio route ("qwen3-asr-cloud-audio").
bool backend_is_cloud_audio(const qwen::QwenRuntimeState& runtime);
// ... or any cloud route ("qwen3-asr-cloud-only" or "qwen3-asr-cloud-audio").
bool backend_is_cloud_route(const qwen::QwenRuntimeState& runtime);

inline constexpr std::string_view kCloudOnlyModelId = "qwen3-asr-cloud-only";
inline constexpr std::string_view kCloudAudioModelId = "qwen3-asr-cloud-audio";

// Increments the cloud recognition session counter, resets its per-session state, answers the new value.
std::uint64_t begin_session_epoch();
std::uint64_t session_epoch();
void reset_session_state();

// The probe of the cloud-audio route (recorded once a probe ran).
struct CloudAudioProbe {
  bool recorded = false;
};
CloudAudioProbe cloud_audio_probe();
// Starts the cloud-audio probe thread; false when it cannot (no cloud recognizer in this engine).
bool spawn_cloud_audio_probe();
// The cloud link installs the probe's starter (start-up); none: no probe can start.
void set_cloud_audio_probe_starter(std::function<bool()> starter);
void record_cloud_audio_probe(CloudAudioProbe probe);

// ---- Availability verdict ----
namespace availability {

struct Verdict {
  enum class Kind : std::uint8_t { None, Checking, Available, Failed };
  Kind kind = Kind::None;
  // Available and Failed: how old the verdict is; Checking: how long the check has run.
  Clock::duration age{};
  // Failed: "no_token", "quota", "auth", "network", ...
  std::string reason;
};

// The verdict as it stands at `now` (the raw cache: an Available verdict of any age is answered with its age).
Verdict cached_verdict(Clock::time_point now);
// The cached verdict read now with the freshness rules: a check older than 30 s counts as none; a
// "network" failure is kept 15 s, any other failure 60 s; an Available verdict is always fresh.
Verdict cached_verdict_now();

// Every unconditional replacement of the verdict and every check start raises the generation; a
// check may store its result only while the generation is still its own.
std::uint64_t verdict_generation();
// When a verdict is cached: generation +1, no verdict, the kept session closed.
void forget_verdict();
// A Failed verdict becomes none (session start); other verdicts and the generation stay.
void invalidate_cached_verdict();
// Generation +1, no verdict, the account-failure flag cleared, the kept session closed, then the
// large routes' remembered refusals forgotten except "unsupported".
void reset_and_wake();
// An Available verdict at least `age` old becomes none and its kept session is closed (the
// generation stays).
void expire_available(Clock::duration age);

// The session a successful check opened, kept with its Available verdict so that the cloud route
// starts already connected. Type-erased here (the session lives above this library): dropping the
// last reference closes the session.
using KeptSession = std::shared_ptr<void>;
// Only while `generation` is current: with a reason, Failed(reason, now) and the kept session
// closed; without, Available(now) with `session` kept (an older one closed). Answers whether the
// generation matched; a session that is not kept is dropped.
bool store_check_result(std::uint64_t generation, std::optional<std::string> reason, KeptSession session);
// Takes the kept session out (the verdict stays Available).
KeptSession take_kept_session();
// Set when a check failed for the account ("no_token", "quota", "auth"); cleared by a successful
// check and by reset_and_wake.
std::atomic<bool>& account_failure();

// Starts a cloud-first check: when no verdict is fresh and no check runs, generation +1,
// Checking(now), and the installed starter runs the check on its own thread; when the starter
// cannot start it, the result "spawn" is stored. `cpu_only` goes to the probe's session,
// `timeout_s` bounds the probe, `notice` asks for the local-fallback notice when the cloud is found
// unusable. True when a check thread started (it wakes the tier task when it has stored its verdict).
bool spawn_cloud_first_check(bool cpu_only, unsigned timeout_s, bool notice);
// The cloud recognizer installs the starter of its check thread; none: no check can start.
struct CheckRequest {
  std::uint64_t generation = 0;
  bool cpu_only = false;
  unsigned timeout_s = 0;
  bool notice = false;
};
using CheckStarter = std::function<bool(const CheckRequest&)>;
void set_check_starter(CheckStarter starter);

// Stores without a generation check (the loader's own verdicts): generation +1, the kept session
// closed. record_checking only marks a running check (tests).
void record_checking(Clock::time_point started);
void record_available(Clock::time_point at);
void record_failed(std::string reason, Clock::time_point at);

// "auth", "quota", "no_token": "unavailable"; "network": "network"; any other reason: "busy".
std::string_view failure_label(std::string_view reason);
// "off" (cloud assist switched off), "unavailable" (the caller's condition is false, the cloud is
// not configured or the account is stopped), the failure label of a fresh Failed verdict, or "busy".
std::string status_label(bool session_cloud_permitted);

// The verdicts on the large model's two cloud routes: the cloud-audio route "/v1/audio-17b" and
// the streaming route "/v1/stream-17b". A refusal is remembered for 600 s ("unsupported": for the
// rest of the process); each verdict has its own mutex.
enum class VerdictState : std::uint8_t { Unknown = 0, Available = 1, Unavailable = 2 };

class RouteVerdict {
 public:
  // Unknown, also for an unavailable verdict that expired (it is not rewritten by reading).
  VerdictState read(Clock::time_point now) const;
  // The refusal's reason while it is fresh.
  std::optional<std::string> fresh_reason(Clock::time_point now) const;

 private:
  friend void record_route_verdict(RouteVerdict&, std::string_view, std::optional<std::string_view>,
                                   Clock::time_point);
  friend void clear_transient_verdicts();
  friend void reset_route_verdicts_for_tests();
  bool fresh_locked(Clock::time_point now) const;

  mutable std::mutex lock_;
  VerdictState state_ = VerdictState::Unknown;
  std::string reason_;
  Clock::time_point at_{};
};

RouteVerdict& audio_route();
RouteVerdict& stream_route();
VerdictState audio_route_verdict(Clock::time_point now = Clock::now());
VerdictState unsupported_verdict(Clock::time_point now = Clock::now());
// The streaming route's refusal reason while it is unavailable and fresh.
std::optional<std::string> large_route_refusal(Clock::time_point now = Clock::now());
// No reason: the route is available. "auth", "quota", "network", "no_token": unchanged. Any other
// reason: unavailable from `now` (logged "[ASR-MODE] the large model's route {route} is not
// available ({reason})", with " for this run" for "unsupported", unless it was already fresh).
void record_route_verdict(RouteVerdict& verdict, std::string_view route, std::optional<std::string_view> reason,
                          Clock::time_point now = Clock::now());
// Every unavailable verdict whose reason is not "unsupported" becomes unknown (streaming route first).
void clear_transient_verdicts();
// Tests: both verdicts unknown again, "unsupported" and "available" included.
void reset_route_verdicts_for_tests();

// ---- GPU class of the speech encoder ----
enum class EncoderGpuClass : std::uint8_t { Integrated = 0, Small = 1, FailedValidation = 2, Capable = 3 };
// "integrated", "low_vram", "probe_failed", "capable" (the texts of payloads and replies).
std::string_view gpu_class_name(EncoderGpuClass c) noexcept;

// The GPU's identity (built once per process) and the validation run's verdict.
struct GpuProbe {
  bool vram_known = false;
  std::uint64_t vram_total = 0;  // bytes; 0 when unknown
  // The adapter is known to be fit: the name and 1 GiB tests are skipped.
  bool exempt = false;
  std::optional<std::string> name = std::nullopt;
  // The GPU validation cache holds a failing verdict (false for a passing one and for none).
  bool validation_failed = false;
};
// The machine's probe: the identity taken once from the system (the total video memory where the
// driver reports it; no name) with the validation cache's verdict read under its lock, or the probe
// installed by `set_gpu_probe`.
GpuProbe gpu_probe();
void set_gpu_probe(std::optional<GpuProbe> probe);  // none: probe the system again
// An adapter name that belongs to an integrated GPU: after trimming and lower-casing, it holds
// "intel" with "uhd", "iris" or "hd graphics", or it holds "radeon", is at least 8 bytes long,
// ends with "graphics" and does not hold " rx ".
bool integrated_gpu_name(std::string_view name);
// Integrated (an integrated name or under 1 GiB, unless exempt), Small (under 4.5 GiB),
// FailedValidation (the validation run failed), otherwise Capable.
EncoderGpuClass encoder_gpu_class();
// Session start asks whether cloud assist is wanted: never with the start preference "local" (the
// GPU is then not graded), otherwise when the switch is on and the GPU is not capable.
bool cloud_assist_wanted();
// Free and total memory of GPU 0 in bytes, or none.
struct VramInfo {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};
std::optional<VramInfo> nvml_memory_info();
void set_vram_info(std::optional<std::optional<VramInfo>> info);  // outer none: query the system again

}  // namespace availability

// ---- The failure record of a cloud recognition session ----
namespace availability {

// The last failure of a session: why, when (wall-clock ms since the Unix epoch, 0 before it) and
// for how many seconds the session should not be asked again.
struct FailureRecord {
  std::string reason;
  std::uint64_t at_ms = 0;
  std::uint64_t hold_s = 0;
  friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
};

// A session's failure record under its own lock.
class FailureSlot {
 public:
  std::optional<FailureRecord> read() const;
  void write(FailureRecord record);
  void clear();

 private:
  mutable std::mutex lock_;
  std::optional<FailureRecord> record_;
};

// Records `reason` with `hold_s` at the current wall-clock time; chooses no hold of its own.
void record_failure(FailureSlot& slot, std::string_view reason, std::uint64_t hold_s);

}  // namespace availability

// ---- Cloud-assist notice file (cloud_assist_notice.json in the data folder) ----
namespace notice {

struct NoticeFile {
  std::uint32_t schema_version = 0;
  bool shown = false;
  std::optional<std::string> shown_at;
  bool hardware_default_shown = false;
};

// The folder the file lives in; none: no file (loads give defaults, saves do nothing).
void set_folder(std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> notice_path();
NoticeFile load_notice_state();
void save_notice_state(const NoticeFile& file);
void mark_shown();
void mark_hardware_default_shown();
// Deletes the file.
void reset_notice();

}  // namespace notice

// ---- Cloud notices to the user ----
enum class CloudNoticeKind : std::uint8_t { Reconnecting = 0, LocalFallback = 1, Restored = 2 };
std::string_view cloud_notice_name(CloudNoticeKind kind) noexcept;  // "Reconnecting", ...

namespace notice {
using NoticeSink = std::function<void(CloudNoticeKind)>;
// Replaces the process-wide sink (session start-up installs the host's system notification).
void install_host_sink(std::shared_ptr<const NoticeSink> sink);
// No notice: nothing. Otherwise logs "[ASR] cloud notice: " + the kind's name and hands it to the
// sink, called after the sink's lock is released. Remembers nothing: callers that show a notice
// once keep `shown_notice`.
void emit_cloud_notice(std::optional<CloudNoticeKind> kind);
// The notice outstanding for the user: 0 none, 1 Reconnecting shown, 2 LocalFallback shown.
std::atomic<std::uint8_t>& shown_notice();
}  // namespace notice

// ---- The cloud recognition runtime (none in this engine) ----
class CloudRuntime;
namespace cloud_runtime {
std::shared_ptr<CloudRuntime> current();
void disconnect(const std::shared_ptr<CloudRuntime>& runtime);
// Starts the switch of recognition to the cloud-only route.
void spawn_cloud_only_switch(const std::shared_ptr<CloudRuntime>& runtime);
// The cloud recognizer registers its runtime (a weak reference is kept) and the switch starter.
void register_runtime(const std::shared_ptr<CloudRuntime>& runtime);
void set_cloud_only_switch(std::function<void(const std::shared_ptr<CloudRuntime>&)> starter);

// The route override word, trimmed and lower-cased: "auto" Auto (0); "cloud", "force_cloud",
// "force-cloud" Cloud (1); "local", "force_local", "force-local" Local (2); anything else 3.
std::uint8_t parse_route_override(std::string_view word);
// The cloud-assist switch is on.
bool cloud_assist_active();
// The routed recognizer's status report as JSON text ("asr.cloud_route"); the recognizer installs
// the reader when it is published. None: no routed recognizer.
void set_route_report(std::function<std::optional<std::string>()> reader);
std::optional<std::string> route_report();
// The current endpoint set has a speech-gateway address.
bool gateway_configured();
}  // namespace cloud_runtime

// The cloud-audio consent, its offer and the route's decision side: engine/asr/cloud/cloud_audio.h.

// The return gate and its history: engine/asr/cloud/return_gate.h.

}  // namespace kavrel::asr::cloud

// ---- The tier re-evaluation hook ----
namespace kavrel::asr::tier_hook {

// Replaces the process-wide re-evaluation hook.
void install(std::function<void()> hook);
// A re-evaluation hook is installed (session control installs one at every tier decision).
bool installed();
// Adds 1 to the tier-work counter and runs the installed hook on a background thread; the hook's
// run subtracts 1 when it returns. Nothing happens without a hook.
void notify();
// True while some engine of the process is busy with a session (the query start-up installs).
bool query_state();
void set_query_state(std::function<bool()> query);
// The process-wide count of tier work in flight.
std::int64_t tier_work();
void add_tier_work(std::int64_t delta);

// How background work is started (default: a detached thread); tests install a recorder.
void set_spawner(std::function<void(std::function<void()>)> spawner);
void spawn(std::function<void()> work);

}  // namespace kavrel::asr::tier_hook
