/*
 * Admits texts to be spoken, tracks them until they end and reports their progress to the host as
 * JSON events. validate_request checks a request, starts the synthesis service on first use,
 * resolves the voice, registers the id in the in-flight table and hands a SynthJob to
 * submit_request. The table and the job share one cancel token, and each job also carries the
 * generation it was admitted under, so one id or everything can be cancelled from another thread.
 * A job ends through job_events::finish or discard, which free its id. Residency and speak-session
 * settings each have their own lock.
 */
#include "engine/tts/requests/engine_synth.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "engine/tts/piper/piper_voice.h"
#include "engine/tts/requests/speech_request.h"
#include "engine/tts/voice_out/voice_out_hooks.h"
#include "engine/tts/voice_out/voice_out_queue.h"

namespace kavrel::tts {

namespace fs = std::filesystem;

namespace {

// Measured in bytes, while the text limit below counts characters: an id of 100 two-byte letters
// is 200 bytes and is refused.
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxTextChars = 2000;

AdmitError argument(std::string message) { return {AdmitError::Kind::Argument, std::move(message)}; }
AdmitError not_ready(std::string message) { return {AdmitError::Kind::NotReady, std::move(message)}; }

// The error_code overload turns a missing file or an unreadable folder into false instead of an
// exception.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The checks shared by admission and "tts.presynth" after the id: text, language, speed, voice form.
std::optional<AdmitError> check_options(std::string_view text, std::string_view lang, float speed,
                                        const ops::VoiceSource& voice) {
  // The length comes from text::scalar_count, so a text in a multi-byte script is not cut short by
  // its byte size.
  const std::size_t chars = text::scalar_count(text);
  if (chars < 1 || chars > kMaxTextChars) return argument("text: 1 to 2000 characters");
  if (!speaks_language(lang)) return argument("lang: synthesis cannot speak '" + std::string(lang) + "'");
  // NaN compares false with both bounds and would pass the range test alone, hence the isfinite
  // check. Both 0.5 and 2.0 themselves are accepted.
  if (!std::isfinite(speed) || speed < 0.5F || speed > 2.0F) return argument("speed: 0.5 to 2.0");
  if (auto hint = synth::voice_field_hint(voice)) return argument(std::move(*hint));
  return std::nullopt;
}

// True when `path`, with its links resolved, lies inside one of the application's voice folders.
bool inside_voice_folders(const fs::path& path, const service::VoiceSources& sources) {
  std::vector<fs::path> roots = {sources.voice_dir, sources.legacy_voice_dir};
  if (sources.exe_dir) roots.push_back(*sources.exe_dir / "tts" / "voice");
  std::error_code ec;
  // weakly_canonical follows links and removes ".." in the part of the path that exists, so a link
  // inside a voice folder is judged by where it leads. A path that cannot be resolved counts as
  // outside.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    const fs::path base = fs::weakly_canonical(root, ec);
    // A root that cannot be resolved is passed over, so one bad folder does not rule out the
    // others.
    if (ec) continue;
    // The comparison goes by path component, not by character: for the root /data/voice, the file
    // /data/voice/a.wav matches to the end of the root, while /data/voice2/a.wav already differs
    // at "voice2". The test on `at` excludes the root folder itself.
    auto [end_base, at] = std::ranges::mismatch(base, real);
    if (end_base == base.end() && at != real.end()) return true;
  }
  return false;
}

json::Value job_payload(const SynthJob& job) {
  json::Value payload = json::Value::object();
  payload["id"] = job.id;
  return payload;
}

void add_origin(json::Value& payload, const SynthJob& job) {
  payload["origin"] = job.from_session ? "session" : "request";
}

// Ids the job does not have are left out of the payload rather than sent as null.
void add_ids(json::Value& payload, const SynthJob& job) {
  if (job.utterance_id) payload["utterance_id"] = *job.utterance_id;
  if (job.segment) payload["seg_id"] = *job.segment;
}

}  // namespace

std::string_view residency_name(Residency residency) noexcept {
  switch (residency) {
    case Residency::Off: return "off";
    case Residency::OnDemand: return "on_demand";
    case Residency::Session: return "session";
  }
  // Reached only for a value outside the enum; the switch covers the three named ones.
  return "on_demand";
}

// The inverse of residency_name. Names are compared exactly, and an unknown one gives nullopt so
// that the caller decides what to do with it.
std::optional<Residency> parse_residency(std::string_view name) noexcept {
  if (name == "off") return Residency::Off;
  if (name == "on_demand") return Residency::OnDemand;
  if (name == "session") return Residency::Session;
  return std::nullopt;
}

// A job dropped without an outcome, for example with a queue that is torn down, still reports
// itself as cancelled and frees its id. finish and discard set `finished`, which keeps this from
// reporting a second time; a job with no synth has nobody to report to.
SynthJob::~SynthJob() {
  if (finished || !synth) return;
  job_events::finish(*this, cosy::request::TtsOutcome::Cancelled, 0);
}

// ---- EngineSynth ----

EngineSynth::EngineSynth(std::shared_ptr<const EventHook> host, SynthHandles handles, bool host_plays)
    : host_(std::move(host)), handles_(std::move(handles)), host_plays_(host_plays) {}

// The object has to be owned by a shared_ptr from the start: start_voice_out and validate_request
// call weak_from_this and shared_from_this on it.
std::shared_ptr<EngineSynth> EngineSynth::create(std::shared_ptr<const EventHook> host, SynthHandles handles,
                                                 bool host_plays) {
  return std::shared_ptr<EngineSynth>(new EngineSynth(std::move(host), std::move(handles), host_plays));
}

// Both a null pointer and a pointer to an empty function mean that no host is listening. The hook
// runs on the calling thread.
void EngineSynth::emit(std::string_view name, const json::Value& payload) const {
  if (host_ && *host_) (*host_)(name, payload);
}

// Takes residency_lock_ through residency(), so a caller must not hold that lock.
void EngineSynth::emit_state(std::string_view label, std::optional<std::string_view> reason) const {
  json::Value payload = json::Value::object();
  payload["state"] = label;
  payload["residency"] = residency_name(residency().residency);
  if (reason) payload["reason"] = *reason;
  emit(events::kTtsState, payload);
}

bool EngineSynth::in_flight(const std::string& id) const {
  std::lock_guard lock(in_flight_lock_);
  return in_flight_.contains(id);
}

// Returns false and leaves the existing entry alone when the id is already in flight. The entry
// shares its atomic flag with the job, which is how cancel reaches a job by its id.
bool EngineSynth::insert_id(const std::string& id, CancelToken token, bool from_session) {
  std::lock_guard lock(in_flight_lock_);
  return in_flight_.try_emplace(id, InFlight{std::move(token), from_session}).second;
}

void EngineSynth::release_id(const std::string& id) {
  CancelToken released;  // dropped outside the lock
  // Locals are destroyed in reverse order, so the lock declared after `released` is let go first.
  // Swapping the two declarations would drop the token while the lock is held.
  std::lock_guard lock(in_flight_lock_);
  if (auto it = in_flight_.find(id); it != in_flight_.end()) {
    released = std::move(it->second.token);
    in_flight_.erase(it);
  }
}

// With `session_only`, jobs admitted through tts requests keep running and only those of the speak
// session are flagged. Entries stay in the table: a flagged job frees its id when it finishes or
// is discarded.
void EngineSynth::set_all_tokens(bool session_only) {
  std::lock_guard lock(in_flight_lock_);
  for (auto& [id, entry] : in_flight_) {
    if (!session_only || entry.from_session) entry.token->store(true, std::memory_order_release);
  }
}

// With an id, flags that one job and returns the generation unchanged; an unknown id is no error.
// Without an id, starts a new generation and flags every job in flight. At generation 4,
// cancelling everything returns 5, and jobs admitted under 4 are out of date.
std::uint64_t EngineSynth::cancel(const std::optional<std::string>& id) {
  if (id) {
    std::lock_guard lock(in_flight_lock_);
    if (auto it = in_flight_.find(*id); it != in_flight_.end()) it->second.token->store(true, std::memory_order_release);
    return generation_.load(std::memory_order_acquire);
  }
  // The generation goes up before the tokens are set. A request that read the old generation but
  // is not in the table yet is missed by the sweep, yet its generation no longer matches.
  const std::uint64_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  set_all_tokens(false);
  return generation;
}

void EngineSynth::cancel_everything() { cancel(std::nullopt); }

ResidencySetting EngineSynth::residency() const {
  std::lock_guard lock(residency_lock_);
  return residency_;
}

Residency EngineSynth::set_residency(Residency residency, std::optional<bool> prewarm) {
  // Without an explicit choice, prewarming on speech is on for Session and off for the other two.
  const bool prewarm_on_speech = prewarm.value_or(residency == Residency::Session);
  {
    // The setting is stored before anything is cancelled, so requests that arrive later are
    // already refused by validate_request. The lock covers this block alone because emit_state
    // below takes it again.
    std::lock_guard lock(residency_lock_);
    residency_ = {residency, prewarm_on_speech};
  }
  if (residency == Residency::Off) cancel_everything();
  std::shared_ptr<TtsService> service = voice_out();
  // Only Session starts a service that is not running yet. If the start fails, the setting is kept
  // and the state event is still sent.
  if (residency == Residency::Session && !service) {
    if (auto started = start_voice_out()) service = std::move(*started);
  }
  if (service) {
    TtsSharedState& shared = service->state();
    shared.prewarm_on_speech.store(prewarm_on_speech, std::memory_order_release);
    shared.residency.store(static_cast<std::uint8_t>(residency), std::memory_order_release);
    switch (residency) {
      case Residency::Off:
        // The flag is stored before the wake-up, so a worker roused by it finds the unload
        // request. The other two modes clear the flag, which withdraws an unload not yet carried
        // out.
        shared.residency_unload.store(true, std::memory_order_release);
        service->send(command::Wake{});
        break;
      case Residency::OnDemand: shared.residency_unload.store(false, std::memory_order_release); break;
      case Residency::Session:
        shared.residency_unload.store(false, std::memory_order_release);
        // With a session already running, the speech onset that would trigger the prewarm may have
        // passed, so it is requested at once. Otherwise it is left to on_speech_onset.
        if (shared.session_active && shared.session_active->load(std::memory_order_acquire)) {
          service->send(command::Prewarm{});
        }
        break;
    }
  }
  emit_state(engine_state_label(), "residency");
  return residency;
}

// Asks for a prewarm when speech begins, but does not start a service for it.
void EngineSynth::on_speech_onset() {
  const ResidencySetting setting = residency();
  if (setting.residency == Residency::Off || !setting.prewarm_on_speech) return;
  const std::shared_ptr<TtsService> service = voice_out();
  if (!service) return;
  const TtsSharedState& shared = service->state();
  // The service's own copy is checked as well: set_residency updates its setting first and the
  // shared state later, so the two can differ for a moment.
  if (!shared.prewarm_on_speech.load(std::memory_order_acquire) || shared.residency.load(std::memory_order_acquire) == 0) {
    return;
  }
  service->send(command::Prewarm{});
}

namespace {
// The speak session may be spoken by the cloud voice: its language is not one only this computer's
// voice speaks ("follow": each translation's, any of them).
bool cloud_may_speak(const SpeakSessionSettings& settings) {
  return settings.enabled && !cosy::request::synth::local_only_language(settings.language);
}
}  // namespace

// Opens the cloud voice ahead of the first text, provided the speak session is enabled and its
// language allows it. A service that is not running is not started here.
void EngineSynth::on_session_start() {
  if (!session_voice_out() || !cloud_may_speak(session_settings())) return;
  if (const std::shared_ptr<TtsService> service = voice_out()) (void)service->send(command::OpenCloudVoice{});
}

SpeakSessionSettings EngineSynth::session_settings() const {
  std::lock_guard lock(settings_lock_);
  return settings_;
}

// Replaces the speak-session settings and returns what is now stored, which differs from the
// argument when the session is switched off: then only `enabled` changes. The voice is resolved
// and the service started after settings_lock_ is released, so readers of the settings do not wait
// for either.
SpeakSessionSettings EngineSynth::store_session_settings(SpeakSessionSettings settings) {
  SpeakSessionSettings stored;
  {
    std::lock_guard lock(settings_lock_);
    // Storing the same settings again leaves queued speech alone. A change raises the version and
    // cancels the session's jobs in flight, since they were admitted with the old voice, language
    // or speed; jobs from plain requests go on.
    if (!(settings == settings_)) {
      settings_version_.fetch_add(1, std::memory_order_acq_rel);
      set_all_tokens(true);
    }
    if (settings.enabled) {
      settings_ = std::move(settings);
    } else {
      settings_.enabled = false;  // the voice, language and speed stay for the next time
    }
    stored = settings_;
  }
  // Stays empty when the session is off or its voice cannot be resolved, and then also clears the
  // voice kept from earlier settings.
  std::optional<ResolvedVoice> voice;
  if (stored.enabled) {
    // A session that follows the spoken language may be spoken by the cloud voice.
    const bool cloud_first = handles_.payloads.cloud_voice_first(stored.language);
    if (auto resolved = synth::resolve_voice(stored.voice, handles_.sources, cloud_first)) voice = std::move(*resolved);
    auto service = start_voice_out();
    if (service && cloud_may_speak(stored)) (void)(*service)->send(command::OpenCloudVoice{});
  }
  {
    std::lock_guard lock(session_voice_lock_);
    session_voice_ = std::move(voice);
  }
  return stored;
}

std::optional<ResolvedVoice> EngineSynth::session_voice() const {
  std::lock_guard lock(session_voice_lock_);
  return session_voice_;
}

// Speaks one text with the session's voice and speed; nullopt means it was queued. Being switched
// off gives Stale and a full queue gives Busy. Every admission error, whatever its cause, is
// reported as Unloaded.
std::optional<VoiceOutReason> EngineSynth::speak_session(std::string_view text, std::string_view language,
                                                         std::string_view utterance_id,
                                                         std::optional<std::uint32_t> segment) {
  const SpeakSessionSettings settings = session_settings();
  if (!settings.enabled) return VoiceOutReason::Stale;
  if (!speaks_language(language)) return VoiceOutReason::UnsupportedLanguage;
  SynthRequest request;
  request.id = request_id(utterance_id, segment);
  request.text = std::string(text);
  request.lang = std::string(language);
  request.voice = settings.voice;
  request.speed = settings.speed;
  // Passing true for `from_session` lets the request use the ids that is_reserved_id keeps from
  // outside callers, and marks the job for the cancellation in store_session_settings.
  auto admitted = synth::validate_request(*this, std::move(request), true, std::string(utterance_id), segment);
  if (!admitted) return VoiceOutReason::Unloaded;
  if (!admitted->queued) return VoiceOutReason::Busy;
  return std::nullopt;
}

namespace {
// The engine's own playback, switched on: the service when it plays itself.
const TtsService* own_playback(const std::shared_ptr<TtsService>& service) {
  if (!service) return nullptr;
  const TtsSharedState& shared = service->state();
  if (shared.host_plays.load() || !shared.enabled.load()) return nullptr;
  return service.get();
}
}  // namespace

// Tells whether a session's text will be spoken here and in which language. The speak session
// comes first; without it, the engine's own playback counts. An enabled session set to "follow"
// returns a value with no language, which is different from nullopt, where nothing is spoken.
std::optional<EngineSynth::SessionVoiceOut> EngineSynth::session_voice_out() const {
  if (const SpeakSessionSettings settings = session_settings(); settings.enabled) {
    if (settings.language == "follow") return SessionVoiceOut{};
    return SessionVoiceOut{settings.language};
  }
  const std::shared_ptr<TtsService> service = voice_out();
  if (host_plays_ || !own_playback(service)) return std::nullopt;
  return SessionVoiceOut{service->state().output_language.get()};
}

std::optional<VoiceOutReason> EngineSynth::speak_for_session(std::string_view text, std::string_view language,
                                                             std::string_view utterance_id,
                                                             std::optional<std::uint32_t> segment) {
  // With a playing host there is no own playback to fall back on, so the speak session decides
  // alone and answers Stale when it is off. Otherwise an enabled speak session takes precedence
  // over the engine's playback, so one text does not go to both.
  if (session_settings().enabled || host_plays_) return speak_session(text, language, utterance_id, segment);
  const std::shared_ptr<TtsService> service = voice_out();
  const TtsService* playing = own_playback(service);
  if (playing == nullptr) return VoiceOutReason::Stale;
  if (!speaks_language(language)) return VoiceOutReason::UnsupportedLanguage;
  // This way bypasses admission: the text gets no id, no job and no entry in the in-flight table.
  voice_out::enqueue_text(*playing, text, language);
  return std::nullopt;
}

// Returns the running service or creates and publishes one. A failure leaves voice_out_ empty, so
// the next call tries again.
std::expected<std::shared_ptr<TtsService>, std::string> EngineSynth::start_voice_out() {
  // Held for the whole start, so two callers at once cannot create two services; the second waits
  // and finds the first one's. voice_out_lock_ is taken only for the pointer itself, so
  // voice_out() does not wait for a slow start.
  std::lock_guard start(start_lock_);
  if (auto running = voice_out()) return running;
  TtsCreateOptions options;
  options.session_active = handles_.session_active;
  options.large_gpu = large_gpu(handles_.gpu_memory_mib ? handles_.gpu_memory_mib() : std::nullopt);
  options.prefer_cosyvoice = true;
  options.host_plays = host_plays_;
  TtsServiceSetup setup = handles_.service_setup;
  if (!setup.sources) setup.sources = handles_.sources;
  auto created = TtsService::create(std::move(options), std::move(setup));
  if (!created) return std::unexpected(std::move(created.error()));
  const std::shared_ptr<TtsService>& service = *created;
  if (host_) service->set_event_hook(host_);
  // The hooks hold the synth weakly because the synth owns the service and the service owns the
  // hooks. A shared_ptr here would close a cycle and neither would be destroyed.
  const std::weak_ptr<EngineSynth> weak = weak_from_this();
  service->set_cancel_all_hook(std::make_shared<const std::function<void()>>([weak] {
    if (auto synth = weak.lock()) synth->cancel_everything();
  }));
  service->set_engine_state_listener(std::make_shared<const EngineStateListener>([weak](std::string_view label) {
    if (auto synth = weak.lock()) synth->emit_state(label);
  }));
  {
    std::lock_guard lock(voice_out_lock_);
    // Published after its hooks are set, so whoever gets the service from voice_out() finds it
    // fully connected.
    voice_out_ = service;
  }
  voice_out::attach_process_hooks(shared_from_this());
  return service;
}

std::shared_ptr<TtsService> EngineSynth::voice_out() const {
  std::lock_guard lock(voice_out_lock_);
  return voice_out_;
}

std::string_view EngineSynth::engine_state_label() const {
  const std::shared_ptr<TtsService> service = voice_out();
  return service ? service->engine_state_label() : state_name(EngineState::Unloaded);
}

// ---- admission ----

namespace synth {

// Recognises the ids kept for the speak session. In "u1-seg-12" the last "-seg-" is followed by
// "12", so the id is reserved; "u1-seg-" and "u1-seg-12a" are not. Anything that ends in "-final"
// is.
bool is_reserved_id(std::string_view id) noexcept {
  if (id.size() >= 6 && id.ends_with("-final")) return true;
  const std::size_t at = id.rfind("-seg-");
  if (at == std::string_view::npos) return false;
  const std::string_view digits = id.substr(at + 5);
  return !digits.empty() && std::ranges::all_of(digits, is_ascii_digit);
}

std::string_view language_base(std::string_view lang) noexcept {
  // Without a separator find_first_of returns npos, and the minimum turns that into the full
  // length: "zh-CN" gives "zh", "en" stays "en".
  return lang.substr(0, std::min(lang.find_first_of("-_"), lang.size()));
}

std::string_view voice_kind(const ops::VoiceSource& voice) noexcept {
  // Indexed by the variant's position, so the names must stay in the order of the alternatives of
  // ops::VoiceSource.
  constexpr std::array<std::string_view, 3> kNames = {"preset", "learned", "file"};
  return kNames[voice.index()];
}

// The reference points into `voice`, so it must not outlive it.
const std::string& voice_value(const ops::VoiceSource& voice) noexcept {
  return std::visit(
      [](const auto& v) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ops::VoiceFile>) {
          return v.path;
        } else {
          return v.name;
        }
      },
      voice);
}

// Checks only the form of the voice, without touching the disk, and returns the message for the
// caller or nullopt. Whether the recording exists is left to resolve_voice.
std::optional<std::string> voice_field_hint(const ops::VoiceSource& voice) {
  if (const auto* preset = std::get_if<ops::PresetVoice>(&voice)) {
    // The name becomes part of a file path in resolve_voice. Without separators and dots it cannot
    // lead out of the presets folder.
    const auto allowed = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_' || c == '-';
    };
    if (preset->name.empty() || preset->name.size() > 64 || !std::ranges::all_of(preset->name, allowed)) {
      return "voice.preset: a preset name (letters, digits, _ and -)";
    }
    return std::nullopt;
  }
  if (const auto* learned = std::get_if<ops::LearnedVoice>(&voice)) {
    if (learned->name != "my_voice") return "voice.learned: the learned voice is \"my_voice\"";
    return std::nullopt;
  }
  const std::string_view path = std::get<ops::VoiceFile>(voice).path;
  // A second separator marks a network path, so "/voice/a.wav" passes and "//host/a.wav" does not.
  const bool rooted = path.size() >= 1 && path[0] == '/' && !(path.size() >= 2 && is_separator(path[1]));
  const bool drive = path.size() >= 7 && path.starts_with("\\\\?\\") &&
                     ((path[4] >= 'a' && path[4] <= 'z') || (path[4] >= 'A' && path[4] <= 'Z')) && path[5] == ':' &&
                     path[6] == '\\';
  if (!rooted && !drive) return "voice.file: an absolute path on a local drive";
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 means the name is nothing but an extension, so "/x/.wav" is refused, while
  // "/x/A.WAV" passes because the case is ignored.
  if (dot == std::string_view::npos || dot == 0 || text::ascii_lower(name.substr(dot + 1)) != "wav") {
    return "voice.file: a WAV file";
  }
  return std::nullopt;
}

// Size and modification time as text, used in voice keys so that a recording replaced under the
// same path gets a new key. A file of 48044 bytes changed 1 s and 5 ns after the epoch gives
// "48044:1000000005". A failed stat gives "0", and times before the epoch count as 0.
std::string file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "0";
  const std::int64_t ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::to_string(st.st_size) + ":" + std::to_string(std::max<std::int64_t>(ns, 0));
}

// Turns the requested voice into a key and, where there is one, a recording. `cloud_first` only
// matters for a preset with no recording here.
std::expected<ResolvedVoice, std::string> resolve_voice(const ops::VoiceSource& voice, const service::VoiceSources& sources,
                                                        bool cloud_first) {
  const auto preset = [&sources](const std::string& name) -> std::optional<fs::path> {
    fs::path file = service::voice_presets_dir(sources, name);
    if (regular_file(file)) return file;
    return std::nullopt;
  };
  if (const auto* named = std::get_if<ops::PresetVoice>(&voice)) {
    std::optional<fs::path> file = preset(named->name);
    // The default preset is accepted even without a recording and then resolves to an empty path.
    // Any other missing preset is an error unless the cloud voice goes first.
    if (!file && named->name != service::kDefaultPreset) {
      // The cloud voice holds its presets itself; a voice of this computer needs the recording.
      if (cloud_first) return ResolvedVoice{"preset:" + named->name, std::nullopt, std::nullopt, named->name};
      return std::unexpected("voice.preset: no preset '" + named->name + "' is installed");
    }
    return ResolvedVoice{"preset:" + named->name, std::move(file), std::nullopt, std::nullopt};
  }
  if (std::holds_alternative<ops::LearnedVoice>(voice)) {
    fs::path learned = service::learned_voice_wav(sources);
    // With nothing learned yet, the default preset speaks instead of the request failing. The
    // fallback entry makes validate_request tell the host about it.
    if (!regular_file(learned)) {
      const std::string serena(service::kDefaultPreset);
      return ResolvedVoice{"preset:" + serena, preset(serena), ResolvedVoice::Fallback{serena, "not_learned"},
                           std::nullopt};
    }
    std::string key = "learned:" + file_stamp(learned);
    return ResolvedVoice{std::move(key), std::move(learned), std::nullopt, std::nullopt};
  }
  const std::string& given = std::get<ops::VoiceFile>(voice).path;
  const fs::path path(given);
  // Recordings are read from the application's own folders only, never from wherever a caller
  // points (nor is it told whether a file exists there).
  if (!inside_voice_folders(path, sources)) {
    return std::unexpected(std::string("voice.file: only recordings in the application's voice folder"));
  }
  if (!regular_file(path)) return std::unexpected(std::string("voice.file: no such file"));
  return ResolvedVoice{"file:" + given + ":" + file_stamp(path), path, std::nullopt, std::nullopt};
}

// Admits one request or says why not. Argument errors are found before the residency and payload
// checks, so a malformed request gets the same answer whatever the engine's state. A full queue is
// not an error: the reply then has `queued` false and the reason "busy".
std::expected<AdmitReply, AdmitError> validate_request(EngineSynth& synth, SynthRequest request, bool from_session,
                                                       std::optional<std::string> utterance_id,
                                                       std::optional<std::uint32_t> segment) {
  if (request.id.empty() || request.id.size() > kMaxIdBytes) return std::unexpected(argument("id: 1 to 128 bytes"));
  if (!from_session && is_reserved_id(request.id)) {
    return std::unexpected(argument("id: ids ending in -seg-<n> or -final are reserved for tts.speak_session"));
  }
  const ops::VoiceSource voice = request.voice.value_or(ops::PresetVoice{std::string(service::kDefaultPreset)});
  if (auto error = check_options(request.text, request.lang, request.speed, voice)) return std::unexpected(*error);
  if (synth.residency().residency == Residency::Off) return std::unexpected(not_ready("synthesis residency is off"));
  const PayloadCheck& payloads = synth.handles().payloads;
  const bool cloud_first = payloads.cloud_voice_first(request.lang);
  // Missing local files block the request only when the cloud voice would not take this language
  // first.
  if (const auto missing = service::engine_resource_ids(payloads); !missing.empty() && !cloud_first) {
    std::string message = "synthesis payloads missing: ";
    for (std::size_t i = 0; i < missing.size(); ++i) message += (i ? ", " : "") + missing[i];
    return std::unexpected(not_ready(std::move(message)));
  }
  auto service = synth.start_voice_out();
  if (!service) return std::unexpected(not_ready("synthesis service: " + service.error()));
  auto resolved = resolve_voice(voice, synth.handles().sources, cloud_first);
  if (!resolved) return std::unexpected(argument(std::move(resolved.error())));
  std::vector<std::string> pieces;
  if (request.split) pieces = voice_out::split_sentences(request.text);
  // Keeps `pieces` from being empty when the split finds no sentence, so the job and the reply
  // count at least one piece.
  if (pieces.empty()) pieces.push_back(request.text);

  CancelToken token = std::make_shared<std::atomic<bool>>(false);
  // Read before the id is inserted. A cancel-all between the two steps misses the table entry but
  // makes this generation out of date; in the reverse order the job could pick up the new
  // generation and rely on its token alone.
  const std::uint64_t generation = synth.generation();
  // Registering the id is the last step that can return an error, so none of the refusals above
  // has an id to release. The token is copied, and table and job share one flag.
  if (!synth.insert_id(request.id, token, from_session)) {
    return std::unexpected(argument("duplicate id: '" + request.id + "' is still queued or rendering"));
  }
  auto job = std::make_shared<SynthJob>();
  job->id = request.id;
  job->text = std::move(request.text);
  job->pieces = std::move(pieces);
  job->voice = voice;
  job->resolved = std::move(*resolved);
  job->language = std::string(language_base(request.lang));
  job->speed = request.speed;
  job->priority = request.priority;
  job->from_session = from_session;
  job->utterance_id = std::move(utterance_id);
  job->segment = segment;
  job->generation = generation;
  job->cancel = std::move(token);
  // From here on the job can report events and free its id, also from its destructor.
  job->synth = synth.shared_from_this();
  // Sent before the job is queued, so the host hears of the substitute voice ahead of the job's
  // later events. A job then refused as busy has already sent it.
  if (job->resolved.fallback) job_events::voice_fallback(*job, job->resolved.fallback->used, job->resolved.fallback->reason);

  // Built before the submit, which moves `job` away. `queued` starts as true and is corrected
  // below.
  AdmitReply reply{job->id, generation, static_cast<std::uint32_t>(job->pieces.size()), true, std::nullopt};
  // submit_request returns true when it refused the job.
  if (voice_out::submit_request(**service, std::move(job))) {
    reply.queued = false;
    reply.skip_reason = "busy";
  }
  return reply;
}

cosy::request::SpeechRequest speech_request(const SynthJob& job) {
  cosy::request::SpeechRequest request;
  request.id = job.id;
  request.text = job.text;
  request.pieces = job.pieces;
  request.language = job.language;
  request.voice_identity = job.resolved.key;
  request.voice = job.resolved.path;
  request.cloud_preset = job.resolved.cloud_preset;
  request.utterance_id = job.utterance_id;
  request.segment_id = job.segment;
  request.start = job.admitted;
  request.cancel = job.cancel;
  if (job.synth) {
    // The aliasing constructor points at the generation counter while sharing ownership of the
    // whole synth, so the counter stays valid as long as the request holds it. `epoch` is the
    // job's own generation, to be compared with it.
    request.service_epoch =
        std::shared_ptr<const std::atomic<std::uint64_t>>(job.synth, &job.synth->generation_counter());
  }
  request.epoch = job.generation;
  request.speed = job.speed;
  request.origin = job.from_session;
  return request;
}

// The checks for "tts.presynth". It registers no id and starts no service: with residency off or
// no service running, valid options give an empty outcome. The flag in the result is the presynth
// hook's answer, or false without a hook.
PresynthOutcome validate_options(EngineSynth& synth, std::string_view text, std::string_view language,
                                 const std::optional<ops::VoiceSource>& voice, float speed) {
  const ops::VoiceSource chosen = voice.value_or(ops::PresetVoice{std::string(service::kDefaultPreset)});
  if (auto error = check_options(text, language, speed, chosen)) return {std::move(error), false};
  if (synth.residency().residency == Residency::Off || !synth.voice_out()) return {};
  auto resolved = resolve_voice(chosen, synth.handles().sources, synth.handles().payloads.cloud_voice_first(language));
  if (!resolved) return {argument(std::move(resolved.error())), false};
  const auto& presynth = synth.handles().presynth;
  return {std::nullopt, presynth ? presynth(text, language_base(language), *resolved, speed) : false};
}

}  // namespace synth

// ---- resources and presets ----

namespace service {

// Names the resources still needed for local speech; an empty list means none. A check that is not
// set counts as nothing missing.
std::vector<std::string> engine_resource_ids(const PayloadCheck& check) {
  std::vector<std::string> ids;
  // When the model files are missing, the Piper voice can stand in for them. If it is installed
  // the list is empty, otherwise it names Piper alone; the llama runtime is not asked for in
  // either case.
  if (check.piper_missing && check.model_files_missing && check.model_files_missing()) {
    if (check.piper_missing()) ids.emplace_back(piper::kPiperResource);
    return ids;
  }
  if (check.model_files_missing && check.model_files_missing()) ids.emplace_back("tts/cosyvoice2-0_5b");
  if (check.runtime_library_missing && check.runtime_library_missing()) ids.emplace_back("runtime/llama-vulkan-tts");
  return ids;
}

std::vector<std::string> cloud_voice_languages() {
  std::vector<std::string> out;
  for (std::string_view code : {"de", "it", "pt", "es", "fr", "ru", "zh", "en", "ja", "ko"})
    if (!cosy::request::synth::local_only_language(code)) out.emplace_back(code);
  return out;
}

// Collects the names of the WAV files in both preset folders, without their extension, sorted. A
// folder that cannot be opened is skipped, so having no presets gives an empty list and no error.
std::vector<std::string> list_presets(const VoiceSources& sources) {
  std::vector<fs::path> folders;
  if (sources.exe_dir) folders.push_back(*sources.exe_dir / "tts" / "voice" / "presets");
  folders.push_back(sources.voice_dir / "presets");
  std::vector<std::string> names;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().native();
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || text::ascii_lower(std::string_view(name).substr(dot + 1)) != "wav") continue;
      std::string stem = name.substr(0, dot);
      if (text::is_valid_utf8(stem)) names.push_back(std::move(stem));
    }
  }
  std::ranges::sort(names);
  // unique removes only neighbouring duplicates, so the sort must come first. A preset present in
  // both folders is listed once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace service

// ---- queueing ----

namespace voice_out {

namespace {
constexpr std::size_t kMaxWaitingPriority = 8;
}  // namespace

// Queues a job and returns true when it was refused, not when it was accepted. Priority jobs go to
// a separate list guarded by its own mutex; the others travel as commands through the service's
// channel. A refusal is counted and frees the id, but sends no done event, since the reply already
// says "busy".
bool submit_request(const TtsService& service, std::shared_ptr<SynthJob> job) {
  TtsSharedState& shared = service.state();
  const auto refuse = [&shared](SynthJob& refused) {
    shared.counters.skipped.fetch_add(1, std::memory_order_relaxed);
    shared.counters.skipped_busy.fetch_add(1, std::memory_order_relaxed);
    job_events::discard(refused);
    return true;
  };
  if (job->priority) {
    {
      std::lock_guard lock(shared.synth_queue.mutex());
      auto& waiting = shared.synth_queue.value_locked();
      // The limit is on jobs waiting: with 7 in the list an eighth is added, with 8 the next is
      // refused. Resetting `job` marks it as taken for the check after the lock.
      if (waiting.size() < kMaxWaitingPriority) {
        shared.counters.queued_segments.fetch_add(1, std::memory_order_relaxed);
        waiting.push_back(job);
        job.reset();
      }
    }
    if (job) return refuse(*job);
    // The list is not part of the command channel, so a worker waiting on that channel has to be
    // woken to look at it.
    service.send(command::Wake{});
    return false;
  }
  // Counted before the send, because the request may be picked up on another thread as soon as
  // try_send succeeds. A failed send calls take_queued afterwards.
  shared.counters.queued_segments.fetch_add(1, std::memory_order_relaxed);
  auto sent = service.try_send(command::Request{std::move(job)});
  if (sent) return false;
  service::take_queued(shared);
  KLOG_WARN("[TTS] synthesis queue full, dropping a request");
  // A failed send hands the command back, so the job can be recovered from it and discarded
  // properly. Left to its destructor, it would report a cancelled run instead.
  std::shared_ptr<SynthJob> back = std::move(std::get<command::Request>(sent.error()).job);
  return refuse(*back);
}

}  // namespace voice_out

// ---- job events ----

namespace job_events {

// Like the next three functions, this uses job.synth without a check, so it needs a job that
// validate_request has set up. finish and discard also accept one without a synth.
void synthesizing(const SynthJob& job) {
  json::Value payload = job_payload(job);
  payload["text"] = job.text;
  payload["pieces"] = job.pieces.size();
  add_origin(payload, job);
  add_ids(payload, job);
  job.synth->emit(events::kTtsSynthesizing, payload);
}

// `requested` has a single field named after the kind of voice, such as {"file": path} or
// {"learned": name}, while `used` always names a preset.
void voice_fallback(const SynthJob& job, std::string_view used, std::string_view reason) {
  json::Value payload = job_payload(job);
  json::Value requested = json::Value::object();
  requested[std::string(synth::voice_kind(job.voice))] = synth::voice_value(job.voice);
  payload["requested"] = std::move(requested);
  json::Value used_voice = json::Value::object();
  used_voice["preset"] = used;
  payload["used"] = std::move(used_voice);
  payload["reason"] = reason;
  payload["lang"] = job.language;
  job.synth->emit(events::kTtsVoiceFallback, payload);
}

void language_unavailable(const SynthJob& job) {
  json::Value payload = job_payload(job);
  payload["lang"] = job.language;
  job.synth->emit(events::kTtsLanguageUnavailable, payload);
}

void degraded(const SynthJob& job, std::string_view reason) {
  json::Value payload = json::Value::object();
  payload["reason"] = reason;
  job.synth->emit(events::kTtsDegraded, payload);
}

// Ends a job with its outcome and sends the done event. Call it once per job: it does not test
// `finished` itself, only the destructor does.
void finish(SynthJob& job, cosy::request::TtsOutcome outcome, std::uint64_t audio_ms) {
  job.finished = true;
  if (!job.synth) return;
  // The id is freed before the event goes out, so a host that reacts to it by sending the same id
  // again is not refused as a duplicate.
  job.synth->release_id(job.id);
  const auto elapsed = std::chrono::steady_clock::now() - job.admitted;
  json::Value payload = job_payload(job);
  payload["ok"] = outcome == cosy::request::TtsOutcome::Ok;
  payload["synth_ms"] =
      elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  payload["audio_ms"] = audio_ms;
  add_origin(payload, job);
  if (auto reason = cosy::request::reason_text(outcome)) payload["reason"] = *reason;
  add_ids(payload, job);
  job.synth->emit(events::kTtsDone, payload);
}

// Ends a job silently, for callers that report the refusal themselves. Setting `finished` stops
// the destructor from sending a done event.
void discard(SynthJob& job) {
  job.finished = true;
  if (job.synth) job.synth->release_id(job.id);
}

}  // namespace job_events

// ---- input suppression ----

namespace input_suppression {

// Milliseconds since the first call, plus one: the first call returns 1, and a call 250 ms later
// 251. The result is never 0, which leaves 0 free for "no hold" in the deadline slots.
std::uint64_t now_ms() noexcept {
  static const auto start = std::chrono::steady_clock::now();
  const auto since = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) + 1;
}

// One slot for the whole process, next to the slots that a caller passes to suppress_input.
std::atomic<std::uint64_t>& input_hold_until_ms() noexcept {
  static std::atomic<std::uint64_t> slot{0};
  return slot;
}

// Sets how long the microphone and the desktop device are to be ignored. A missing value leaves
// its slot as it is, while 0 clears it.
void suppress_input(InputSuppression& slots, std::optional<std::uint32_t> mic_ms,
                    std::optional<std::uint32_t> desktop_device_ms) {
  const std::uint64_t now = now_ms();
  // Adds a 50 ms margin to the requested time: at 1000, a request for 200 ms holds until 1250. For
  // 0 the deadline is 0, with no margin, which lies before any value of now_ms.
  const auto deadline = [now](std::uint32_t ms) -> std::uint64_t { return ms == 0 ? 0 : now + ms + 50; };
  if (mic_ms) {
    const std::uint64_t until = deadline(*mic_ms);
    slots.mic_until_ms.store(until, std::memory_order_release);
    input_hold_until_ms().store(until, std::memory_order_release);
  }
  if (desktop_device_ms) slots.desktop_device_until_ms.store(deadline(*desktop_device_ms), std::memory_order_release);
}

}  // namespace input_suppression

}  // namespace kavrel::tts
