/*
 * Keeps the process-wide state behind the choice between cloud and local recognition: settings,
 * gateway, the cached result of a cloud check, refusals per route, the GPU class, the file of
 * shown notices, and callbacks that other code installs. A check starts in
 * spawn_cloud_first_check, which marks the cache Checking and hands out a generation number;
 * store_check_result accepts the outcome only while that number is still current. Callbacks are
 * copied under their lock and called after it is released, so they can call back in here without a
 * deadlock.
 */
#include "engine/asr/cloud/route_state.h"

#include "engine/asr/cloud/cloud_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <cctype>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/fs/read_file.h"
#include "core/json/io.h"
#include "core/endpoints/endpoints.h"
#include "core/log/log.h"
#include "core/text/ascii.h"
#include "core/text/white_space.h"
#include "engine/asr/cloud/return_gate.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/inference/gpu/gpu_probes.h"
#include "engine/inference/gpu/gpu_validation.h"

namespace kavrel::asr::cloud {

namespace {

// The assist switch, start preference and auto-download flag inside settings are just the copy
// from the last set_route_settings. Their current values live in the atomics below, which can be
// read without this lock.
struct State {
  std::mutex lock;
  RouteSettings settings;
  std::optional<std::string> gateway;
  bool recognizer_present = false;
  CloudAudioProbe probe;
};

State& state() {
  static State s;
  return s;
}

std::atomic<std::uint64_t> g_epoch{0};
std::atomic<bool> g_cloud_assist_enabled{true};
std::atomic<std::uint8_t> g_start_preference{static_cast<std::uint8_t>(StartPreference::Default)};
std::atomic<bool> g_auto_download{true};

// The casts matter: std::tolower is undefined for negative values other than EOF, and a plain char
// can be negative for bytes outside ASCII.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Empty text means Default, while an unknown word gives nullopt so that the caller can tell the
// two apart. Spaces are not trimmed here: "CLOUD" is accepted, " cloud" is not.
std::optional<StartPreference> parse_start_preference(std::string_view text) {
  if (text.empty() || equals_ignoring_case(text, "default")) return StartPreference::Default;
  if (equals_ignoring_case(text, "cloud")) return StartPreference::Cloud;
  if (equals_ignoring_case(text, "local")) return StartPreference::Local;
  return std::nullopt;
}

std::string_view start_preference_name(StartPreference p) noexcept {
  switch (p) {
    case StartPreference::Cloud: return "cloud";
    case StartPreference::Local: return "local";
    case StartPreference::Default: break;
  }
  return "default";
}

// Overlays the atomics on the locked copy, because their own setters leave that copy unchanged.
// The two reads are not one snapshot: during a concurrent set_route_settings the result can mix
// old and new fields.
RouteSettings route_settings() {
  RouteSettings out;
  {
    std::lock_guard lock(state().lock);
    out = state().settings;
  }
  out.cloud_assist_enabled = cloud_assist_enabled();
  out.start_preference = start_preference();
  out.auto_download = auto_download();
  return out;
}

void set_route_settings(const RouteSettings& settings) {
  {
    std::lock_guard lock(state().lock);
    state().settings = settings;
  }
  set_cloud_assist_enabled(settings.cloud_assist_enabled);
  set_start_preference(settings.start_preference);
  set_auto_download(settings.auto_download);
}

StartPreference start_preference() {
  switch (g_start_preference.load(std::memory_order_acquire)) {
    case static_cast<std::uint8_t>(StartPreference::Cloud): return StartPreference::Cloud;
    case static_cast<std::uint8_t>(StartPreference::Local): return StartPreference::Local;
    default: return StartPreference::Default;
  }
}

bool cloud_assist_enabled() { return g_cloud_assist_enabled.load(std::memory_order_acquire); }
bool auto_download() { return g_auto_download.load(std::memory_order_acquire); }

void set_start_preference(StartPreference p) {
  g_start_preference.store(static_cast<std::uint8_t>(p), std::memory_order_release);
}

void set_cloud_assist_enabled(bool enabled) { g_cloud_assist_enabled.store(enabled, std::memory_order_release); }
void set_auto_download(bool enabled) { g_auto_download.store(enabled, std::memory_order_release); }

bool cloud_assist_applies() { return availability::cloud_assist_wanted(); }

// Comparison and store share one locked section, so of several callers reporting the same change
// exactly one logs it, and repeats of the current value stay silent.
void set_account_hold(bool stopped) {
  bool changed = false;
  {
    std::lock_guard lock(state().lock);
    changed = state().settings.account_stopped != stopped;
    state().settings.account_stopped = stopped;
  }
  if (!changed) return;
  if (stopped) log::info("[ASR] cloud recognition stops for this account: its translation allowance is spent");
  else log::info("[ASR] cloud recognition allowed again: the translation allowance is back");
}

// A gateway set through set_speech_gateway wins over the endpoint set. The result is nullopt when
// neither names one, never an empty string.
std::optional<std::string> speech_gateway() {
  {
    std::lock_guard lock(state().lock);
    if (state().gateway) return state().gateway;
  }
  // Otherwise the endpoint set's speech gateway.
  std::string gateway = host::endpoints().asr_gateway;
  if (gateway.empty()) return std::nullopt;
  return gateway;
}

// An empty base is stored as no gateway at all, which lets speech_gateway fall back to the
// endpoint set.
void set_speech_gateway(std::optional<std::string> api_base) {
  if (api_base && api_base->empty()) api_base.reset();
  std::lock_guard lock(state().lock);
  state().gateway = std::move(api_base);
}

// The order differs from speech_gateway: here the endpoint set comes first, but only if its
// gateway ends in "/v1/stream", whose ending is replaced, so "gw/v1/stream" becomes "gw/v1/audio".
// Otherwise the gateway that was set is used without its trailing slashes: "gw//" also gives
// "gw/v1/audio". An endpoint gateway with another ending is not used, and without a set one the
// result is nullopt.
std::optional<std::string> audio_gateway_url() {
  if (!cloud_assist_enabled()) return std::nullopt;
  constexpr std::string_view kStream = "/v1/stream";
  const std::string gateway = host::endpoints().asr_gateway;
  if (gateway.ends_with(kStream)) return gateway.substr(0, gateway.size() - kStream.size()) + "/v1/audio";
  std::optional<std::string> base;
  {
    std::lock_guard lock(state().lock);
    base = state().gateway;
  }
  if (!base) return std::nullopt;
  while (!base->empty() && base->back() == '/') base->pop_back();
  return *base + "/v1/audio";
}

// Reading has a side effect: Unset is replaced by Auto in the stored settings, so later calls of
// route_settings see Auto until the settings are set again.
RouteOverride route_override_or_auto() {
  std::lock_guard lock(state().lock);
  if (state().settings.route_override == RouteOverride::Unset) state().settings.route_override = RouteOverride::Auto;
  return state().settings.route_override;
}

void set_recognizer_present(bool present) {
  std::lock_guard lock(state().lock);
  state().recognizer_present = present;
}

// Runs under the state lock, which is not recursive. The helpers called here must not take it:
// cloud_assist_enabled reads an atomic and gateway_configured reads the endpoints, whereas
// route_settings or speech_gateway would deadlock. Unset becomes Auto here as well, but only when
// the earlier conditions hold.
bool is_configured() {
  std::lock_guard lock(state().lock);
  if (!state().recognizer_present) return false;
  if (!state().gateway && !cloud_runtime::gateway_configured()) return false;
  if (!cloud_assist_enabled()) return false;
  if (state().settings.route_override == RouteOverride::Unset) state().settings.route_override = RouteOverride::Auto;
  return state().settings.route_override != RouteOverride::Local;
}

// The GPU is classified last, and only if both switches are on, since that may query the driver.
// Unlike cloud_assist_wanted, a Local start preference makes no difference here.
bool assist_applies(bool setting) {
  return setting && route_settings().cloud_assist_enabled &&
         availability::encoder_gpu_class() != availability::EncoderGpuClass::Capable;
}

bool assist_usable() {
  const auto s = route_settings();
  return s.cloud_assist_enabled && !s.account_stopped;
}

bool backend_is_cloud_audio(const qwen::QwenRuntimeState& runtime) {
  auto id = runtime.backend_model_id();
  return id && *id == kCloudAudioModelId;
}

bool backend_is_cloud_route(const qwen::QwenRuntimeState& runtime) {
  auto id = runtime.backend_model_id();
  return id && (*id == kCloudAudioModelId || *id == kCloudOnlyModelId);
}

// fetch_add returns the old value, so one is added to get this session's number: the first session
// is 1, and 0 means none has begun. The epoch moves before the per-session state is reset, so work
// that compares epochs already sees itself as outdated during the reset.
std::uint64_t begin_session_epoch() {
  const auto next = g_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
  reset_session_state();
  return next;
}

std::uint64_t session_epoch() { return g_epoch.load(std::memory_order_acquire); }

void reset_session_state() {
  return_gate::clear_strict_load();
  audio::on_session_start();
}

CloudAudioProbe cloud_audio_probe() {
  std::lock_guard lock(state().lock);
  return state().probe;
}

void record_cloud_audio_probe(CloudAudioProbe probe) {
  std::lock_guard lock(state().lock);
  state().probe = probe;
}

namespace {
std::mutex g_probe_starter_lock;
std::function<bool()> g_probe_starter;
}  // namespace

void set_cloud_audio_probe_starter(std::function<bool()> starter) {
  std::lock_guard lock(g_probe_starter_lock);
  g_probe_starter = std::move(starter);
}

// False covers both a missing starter and one that reports it did not start. The copy is called
// without the lock, so the starter may be replaced while it runs.
bool spawn_cloud_audio_probe() {
  std::function<bool()> starter;
  {
    std::lock_guard lock(g_probe_starter_lock);
    starter = g_probe_starter;
  }
  if (!starter) {
    log::info("[ASR] cloud-audio probe not started: cloud recognition is not available in this engine");
    return false;
  }
  return starter();
}

// ---------------------------------------------------------------------------
namespace availability {

namespace {

// One cached check result for the whole process. kind, at and reason belong together and change
// through set_locked under the lock. generation makes results of overtaken checks recognisable; it
// moves when a check starts, when an outcome is recorded directly and on a forget or reset, but
// not in invalidate_cached_verdict, expire_available or record_checking.
struct VerdictCache {
  std::mutex lock;
  Verdict::Kind kind = Verdict::Kind::None;
  Clock::time_point at{};
  std::string reason;
  CheckStarter starter;
  std::atomic<std::uint64_t> generation{0};
  std::optional<GpuProbe> probe_override;
  std::optional<GpuProbe> probed;
  // The outer optional says whether an override is in place, the inner one what it reports. An
  // outer value holding an empty inner one makes nvml_memory_info return nullopt without asking
  // the driver.
  std::optional<std::optional<VramInfo>> vram_override;
  // The kept session, under its own lock (taken after `lock` where both are held).
  std::mutex kept_lock;
  KeptSession kept;
};

VerdictCache& verdict() {
  static VerdictCache v;
  return v;
}

std::atomic<bool> g_account_failure{false};

// Clamped at zero, so a time point later than now does not give a negative age.
Clock::duration age_at(Clock::time_point at, Clock::time_point now) { return now > at ? now - at : Clock::duration{}; }

// Fresh per the cache's rules; a clock that reads earlier than the entry counts as fresh.
bool fresh_locked(const VerdictCache& v, Clock::time_point now) {
  using namespace std::chrono_literals;
  const Clock::duration age = age_at(v.at, now);
  switch (v.kind) {
    case Verdict::Kind::None: return false;
    // The limit keeps a check that never reports back from blocking the next one: after 30 seconds
    // the entry is stale and spawn_cloud_first_check may start again.
    case Verdict::Kind::Checking: return age < 30s;
    // Does not age here; an Available entry stays until expire_available or another change of the
    // cache ends it.
    case Verdict::Kind::Available: return true;
    // A network failure is retried sooner than the others. At an age of 20 seconds it is already
    // stale, while a "quota" failure still holds for another 40.
    case Verdict::Kind::Failed: return age < (v.reason == "network" ? Clock::duration(15s) : Clock::duration(60s));
  }
  return false;
}

// Swaps the kept session out; the caller drops it after releasing its locks.
[[nodiscard]] KeptSession swap_kept(VerdictCache& v, KeptSession next) {
  std::lock_guard lock(v.kept_lock);
  std::swap(v.kept, next);
  return next;
}

void set_locked(VerdictCache& v, Verdict::Kind kind, Clock::time_point at, std::string reason) {
  v.kind = kind;
  v.at = at;
  v.reason = std::move(reason);
}

}  // namespace

// Returns the entry even when it is stale and leaves the judgement to the caller through age.
// cached_verdict_now applies the freshness rules instead and reports a stale entry as None.
Verdict cached_verdict(Clock::time_point now) {
  auto& v = verdict();
  std::lock_guard lock(v.lock);
  Verdict out;
  out.kind = v.kind;
  if (v.kind != Verdict::Kind::None) out.age = age_at(v.at, now);
  if (v.kind == Verdict::Kind::Failed) out.reason = v.reason;
  return out;
}

Verdict cached_verdict_now() {
  auto& v = verdict();
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(v.lock);
  if (!fresh_locked(v, now)) return {};
  Verdict out;
  out.kind = v.kind;
  out.age = age_at(v.at, now);
  if (v.kind == Verdict::Kind::Failed) out.reason = v.reason;
  return out;
}

std::uint64_t verdict_generation() { return verdict().generation.load(std::memory_order_acquire); }

// Moving the generation makes a check that is still running fail the comparison in
// store_check_result, so its late result cannot bring back what was forgotten. When there is no
// verdict, nothing changes, the generation included.
void forget_verdict() {
  auto& v = verdict();
  KeptSession dropped;
  {
    std::lock_guard lock(v.lock);
    if (v.kind == Verdict::Kind::None) return;
    v.generation.fetch_add(1, std::memory_order_acq_rel);
    set_locked(v, Verdict::Kind::None, {}, {});
    dropped = swap_kept(v, nullptr);
  }
}

// Removes only a failure, which lets the next check start without waiting for the 15 or 60
// seconds. A running check and an Available verdict are left alone.
void invalidate_cached_verdict() {
  auto& v = verdict();
  std::lock_guard lock(v.lock);
  if (v.kind == Verdict::Kind::Failed) set_locked(v, Verdict::Kind::None, {}, {});
}

// Goes further than forget_verdict: the generation moves even when there is no verdict, the
// account failure flag is lowered, and the passing refusals of both routes are dropped. The last
// step comes after the cache lock is released, so that lock is not held together with those of the
// routes.
void reset_and_wake() {
  auto& v = verdict();
  KeptSession dropped;
  {
    std::lock_guard lock(v.lock);
    v.generation.fetch_add(1, std::memory_order_acq_rel);
    g_account_failure.store(false, std::memory_order_release);
    set_locked(v, Verdict::Kind::None, {}, {});
    dropped = swap_kept(v, nullptr);
  }
  clear_transient_verdicts();
}

void expire_available(Clock::duration age) {
  auto& v = verdict();
  // Declared before the lock guard on purpose. Locals are destroyed in reverse order, so the old
  // session is released only after the cache is unlocked. The functions below that drop a session
  // depend on the same order.
  KeptSession dropped;
  std::lock_guard lock(v.lock);
  if (v.kind != Verdict::Kind::Available || age_at(v.at, Clock::now()) < age) return;
  set_locked(v, Verdict::Kind::None, {}, {});
  dropped = swap_kept(v, nullptr);
}

// A reason means the check failed; none means the cloud is available and the session is kept for
// later use. Returns false for an overtaken check: if one started as generation 5 and
// forget_verdict moved the count to 6, its result is ignored and its session dropped.
bool store_check_result(std::uint64_t generation, std::optional<std::string> reason, KeptSession session) {
  auto& v = verdict();
  KeptSession dropped;
  KeptSession unused = std::move(session);  // dropped after the lock, unless kept
  std::lock_guard lock(v.lock);
  if (v.generation.load(std::memory_order_acquire) != generation) return false;
  if (reason) {
    set_locked(v, Verdict::Kind::Failed, Clock::now(), std::move(*reason));
    dropped = swap_kept(v, nullptr);
  } else {
    session = std::move(unused);
    set_locked(v, Verdict::Kind::Available, Clock::now(), {});
    dropped = swap_kept(v, std::move(session));
  }
  return true;
}

// Ownership passes to the caller and the slot is left null, so a second call gets null. The
// verdict stays Available, which means that null here does not point to a failed check.
KeptSession take_kept_session() {
  auto& v = verdict();
  std::lock_guard lock(v.kept_lock);
  return std::exchange(v.kept, nullptr);
}

std::atomic<bool>& account_failure() { return g_account_failure; }

void set_check_starter(CheckStarter starter) {
  auto& v = verdict();
  std::lock_guard lock(v.lock);
  v.starter = std::move(starter);
}

// The freshness test, the new generation and the Checking mark form one locked section. Of two
// simultaneous callers, the second finds a fresh Checking entry and gets false. False therefore
// also means that a usable verdict already exists, not just that the start failed.
bool spawn_cloud_first_check(bool cpu_only, unsigned timeout_s, bool notice) {
  auto& v = verdict();
  CheckRequest request{0, cpu_only, timeout_s, notice};
  CheckStarter starter;
  {
    std::lock_guard lock(v.lock);
    if (!v.starter) return false;
    const Clock::time_point now = Clock::now();
    if (fresh_locked(v, now)) return false;
    // The request must carry the new number, not the old one that fetch_add returns: from 4 the
    // cache moves to 5, and store_check_result later compares against 5.
    request.generation = v.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    set_locked(v, Verdict::Kind::Checking, now, {});
    starter = v.starter;
  }
  // Called without the lock, because a starter may finish at once and store its result, which
  // takes that lock. If it refuses, the failure is stored as "spawn", which stays fresh for 60
  // seconds and holds back further attempts for that time.
  if (starter(request)) return true;
  (void)store_check_result(request.generation, std::string("spawn"), nullptr);
  return false;
}

// Leaves the generation as it is, unlike the two functions below, so a check already running can
// still store its result over this entry.
void record_checking(Clock::time_point started) {
  auto& v = verdict();
  std::lock_guard lock(v.lock);
  set_locked(v, Verdict::Kind::Checking, started, {});
}

// For an outcome learned outside a started check. The new generation shuts out the late result of
// one still running, and the kept session goes because none comes with this verdict.
void record_available(Clock::time_point at) {
  auto& v = verdict();
  KeptSession dropped;
  std::lock_guard lock(v.lock);
  v.generation.fetch_add(1, std::memory_order_acq_rel);
  set_locked(v, Verdict::Kind::Available, at, {});
  dropped = swap_kept(v, nullptr);
}

void record_failed(std::string reason, Clock::time_point at) {
  auto& v = verdict();
  KeptSession dropped;
  std::lock_guard lock(v.lock);
  v.generation.fetch_add(1, std::memory_order_acq_rel);
  set_locked(v, Verdict::Kind::Failed, at, std::move(reason));
  dropped = swap_kept(v, nullptr);
}

// Reasons not named here, "spawn" among them, read as "busy".
std::string_view failure_label(std::string_view reason) {
  if (reason == "auth" || reason == "quota" || reason == "no_token") return "unavailable";
  if (reason == "network") return "network";
  return "busy";
}

// The order sets the priority: switched off, then not permitted or not configured, then a fresh
// failure. "busy" is the answer for everything else, including no verdict, a running check and an
// Available one. A "quota" failure thus shows as "unavailable" for 60 seconds and then turns to
// "busy".
std::string status_label(bool session_cloud_permitted) {
  const auto s = route_settings();
  if (!s.cloud_assist_enabled) return "off";
  if (!session_cloud_permitted || s.account_stopped || !is_configured()) return "unavailable";
  const Verdict now = cached_verdict_now();
  if (now.kind == Verdict::Kind::Failed) return std::string(failure_label(now.reason));
  return "busy";
}

constexpr auto kRouteRefusalMemory = std::chrono::seconds(600);
constexpr std::string_view kUnsupported = "unsupported";

// The caller holds lock_. A refusal as unsupported does not age; another one is fresh at 599
// seconds and over at 600.
bool RouteVerdict::fresh_locked(Clock::time_point now) const {
  if (state_ != VerdictState::Unavailable) return false;
  if (reason_ == kUnsupported || now < at_) return true;
  return now - at_ < kRouteRefusalMemory;
}

// An expired refusal is reported as Unknown, but the stored state is not changed. Available is
// returned whatever its age.
VerdictState RouteVerdict::read(Clock::time_point now) const {
  std::lock_guard guard(lock_);
  if (state_ == VerdictState::Unavailable) return fresh_locked(now) ? VerdictState::Unavailable : VerdictState::Unknown;
  return state_;
}

std::optional<std::string> RouteVerdict::fresh_reason(Clock::time_point now) const {
  std::lock_guard guard(lock_);
  if (!fresh_locked(now)) return std::nullopt;
  return reason_;
}

RouteVerdict& audio_route() {
  static RouteVerdict v;
  return v;
}

RouteVerdict& stream_route() {
  static RouteVerdict v;
  return v;
}

VerdictState audio_route_verdict(Clock::time_point now) { return audio_route().read(now); }
VerdictState unsupported_verdict(Clock::time_point now) { return stream_route().read(now); }
std::optional<std::string> large_route_refusal(Clock::time_point now) { return stream_route().fresh_reason(now); }

void record_route_verdict(RouteVerdict& verdict, std::string_view route, std::optional<std::string_view> reason,
                          Clock::time_point now) {
  std::lock_guard guard(verdict.lock_);
  if (!reason) {
    verdict.state_ = VerdictState::Available;
    verdict.reason_.clear();
    return;
  }
  // These reasons concern the account or the connection, not the route, so the earlier verdict
  // stands unchanged.
  if (*reason == "auth" || *reason == "quota" || *reason == "network" || *reason == "no_token") return;
  // Has to come before the assignments below, since fresh_locked reads the fields they overwrite.
  // Repeats during a fresh refusal are not logged, yet each one renews at_ and with it the 600
  // seconds.
  if (!verdict.fresh_locked(now)) {
    log::info("[ASR-MODE] the large model's route {} is not available ({}){}", route, *reason,
              *reason == kUnsupported ? " for this run" : "");
  }
  verdict.state_ = VerdictState::Unavailable;
  verdict.reason_ = std::string(*reason);
  verdict.at_ = now;
}

// Refusals as unsupported and Available states survive. at_ can keep its old value because it is
// read only while the state is Unavailable.
void clear_transient_verdicts() {
  for (RouteVerdict* v : {&stream_route(), &audio_route()}) {
    std::lock_guard guard(v->lock_);
    if (v->state_ == VerdictState::Unavailable && v->reason_ != kUnsupported) {
      v->state_ = VerdictState::Unknown;
      v->reason_.clear();
    }
  }
}

void reset_route_verdicts_for_tests() {
  for (RouteVerdict* v : {&stream_route(), &audio_route()}) {
    std::lock_guard guard(v->lock_);
    v->state_ = VerdictState::Unknown;
    v->reason_.clear();
  }
}

std::string_view gpu_class_name(EncoderGpuClass c) noexcept {
  switch (c) {
    case EncoderGpuClass::Integrated: return "integrated";
    case EncoderGpuClass::Small: return "low_vram";
    case EncoderGpuClass::FailedValidation: return "probe_failed";
    case EncoderGpuClass::Capable: return "capable";
  }
  return "probe_failed";
}

// The hardware is queried once and remembered, even if the query finds nothing, while the
// validation result is read anew on each call because it can change later. An override is returned
// exactly as given, with its own validation flag.
GpuProbe gpu_probe() {
  auto& v = verdict();
  std::optional<GpuProbe> identity;
  {
    std::lock_guard lock(v.lock);
    if (v.probe_override) return *v.probe_override;
    identity = v.probed;
  }
  if (!identity) {
    GpuProbe probe;
    if (auto mem = inference::runtime::vram::nvml_memory_info()) {
      probe.vram_known = true;
      probe.vram_total = mem->total;
    }
    // The driver was queried without the lock, so two threads may get here with a probe each. The
    // first one stored wins and both return it.
    std::lock_guard lock(v.lock);
    if (!v.probed) v.probed = probe;
    identity = v.probed;
  }
  GpuProbe out = *identity;
  out.validation_failed = inference::cached_verdict().second == inference::VerdictState::fail;
  return out;
}

void set_gpu_probe(std::optional<GpuProbe> probe) {
  auto& v = verdict();
  std::lock_guard lock(v.lock);
  v.probe_override = probe;
  // Removing the override also forgets the detected hardware, so the next gpu_probe queries the
  // driver again.
  if (!probe) v.probed.reset();
}

bool integrated_gpu_name(std::string_view name) {
  const std::string n = text::ascii_lower(text::trim_white_space(name));
  const auto has = [&n](std::string_view part) { return n.find(part) != std::string::npos; };
  if (has("intel") && (has("uhd") || has("iris") || has("hd graphics"))) return true;
  // Matches names such as "radeon graphics", where no model follows. The " rx " test excludes a
  // discrete card whose name also ends in "graphics".
  return has("radeon") && n.size() >= 8 && n.ends_with("graphics") && !has(" rx ");
}

EncoderGpuClass encoder_gpu_class() {
  constexpr std::uint64_t kGiB = 1ull << 30;
  const GpuProbe p = gpu_probe();
  // The exemption covers only the two tests for Integrated. An exempt GPU with 512 MiB still comes
  // out as Small below.
  if (!p.exempt) {
    if (p.name && integrated_gpu_name(*p.name)) return EncoderGpuClass::Integrated;
    if (p.vram_known && p.vram_total < kGiB) return EncoderGpuClass::Integrated;
  }
  // The limit is 4.5 GiB, or 4831838208 bytes. Multiplying before dividing matters: 9 / 2 in
  // integers is 4 and would lower it to 4 GiB. With unknown memory, this test is skipped and the
  // validation result decides.
  if (p.vram_known && p.vram_total < kGiB * 9 / 2) return EncoderGpuClass::Small;
  return p.validation_failed ? EncoderGpuClass::FailedValidation : EncoderGpuClass::Capable;
}

bool cloud_assist_wanted() {
  if (start_preference() == StartPreference::Local) return false;
  const EncoderGpuClass gpu = encoder_gpu_class();
  if (!cloud_assist_enabled()) return false;
  return gpu != EncoderGpuClass::Capable;
}

std::optional<VramInfo> nvml_memory_info() {
  {
    auto& v = verdict();
    std::lock_guard lock(v.lock);
    if (v.vram_override) return *v.vram_override;
  }
  auto mem = inference::runtime::vram::nvml_memory_info();
  if (!mem) return std::nullopt;
  return VramInfo{mem->total, mem->free};
}

void set_vram_info(std::optional<std::optional<VramInfo>> info) {
  auto& v = verdict();
  std::lock_guard lock(v.lock);
  v.vram_override = info;
}

}  // namespace availability

// ---------------------------------------------------------------------------
namespace notice {

namespace {

constexpr std::string_view kFileName = "cloud_assist_notice.json";

// Taken inside file_lock, since loading and saving ask for notice_path. Taking file_lock while
// holding this one would reverse the order and could deadlock.
std::mutex& folder_lock() {
  static std::mutex m;
  return m;
}
std::optional<std::filesystem::path>& folder_slot() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

// Serialises load-modify-save of the file within the process.
std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

// RFC 3339 in UTC with "+00:00", and the shortest of 3, 6 or 9 fraction digits that holds the nanoseconds.
std::string format_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(at.time_since_epoch());
  // floor rounds down rather than towards zero, which keeps the remainder between 0 and 999999999
  // before 1970 too: half a second before it gives second -1 and 500000000 ns.
  auto secs = floor<seconds>(ns_total);
  const auto ns = (ns_total - secs).count();
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{sys_days{days}};
  const hh_mm_ss<seconds> hms{secs - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (ns != 0) {
    // For example, 120000000 ns is written as ".120", 120500000 as ".120500" and 120500001 as
    // ".120500001".
    if (ns % 1000000 == 0) out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
    else out += fmt::format(".{:09}", ns);
  }
  return out + "+00:00";
}

// The caller holds file_lock. Reading is all or nothing: a file that is missing, malformed or has
// one field of the wrong type gives the defaults, which is why values collect in a second object
// that is returned only at the end. Absent fields keep their defaults and unknown ones are
// ignored.
NoticeFile load_locked() {
  NoticeFile out;
  auto path = notice_path();
  if (!path) return out;
  auto text = fs::read_file(*path, 64 * 1024);
  if (!text) return out;
  json::ReadOptions options;
  options.refuse_duplicate_keys = true;
  auto parsed = json::parse(*text, options);
  if (!parsed || !parsed->is_object()) return out;
  const json::Value& v = *parsed;
  NoticeFile read;
  if (auto it = v.find("schema_version"); it != v.end()) {
    // A number beyond 32 bits is refused, because the cast below would cut it: 4294967296 would
    // turn into 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull) return out;
    read.schema_version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (auto it = v.find("shown"); it != v.end()) {
    if (!it->is_boolean()) return out;
    read.shown = it->get<bool>();
  }
  if (auto it = v.find("shown_at"); it != v.end()) {
    if (it->is_string()) read.shown_at = it->get<std::string>();
    else if (!it->is_null()) return out;
  }
  if (auto it = v.find("hardware_default_shown"); it != v.end()) {
    if (!it->is_boolean()) return out;
    read.hardware_default_shown = it->get<bool>();
  }
  return read;
}

// The caller holds file_lock. The text goes to a ".tmp" file beside the target and is renamed over
// it, so a write that fails midway leaves the previous file in place. Failures are not reported to
// the caller.
void save_locked(const NoticeFile& file) {
  auto path = notice_path();
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  nlohmann::ordered_json doc;
  doc["schema_version"] = file.schema_version;
  doc["shown"] = file.shown;
  doc["shown_at"] = file.shown_at ? nlohmann::ordered_json(*file.shown_at) : nlohmann::ordered_json(nullptr);
  doc["hardware_default_shown"] = file.hardware_default_shown;
  std::string text;
  // dump throws on a string that is not valid UTF-8, which a caller of save_notice_state could
  // pass in shown_at. Nothing has been written at this point.
  try {
    text = doc.dump(2);
  } catch (const std::exception&) {
    return;
  }
  auto tmp = *path;
  tmp += ".tmp";
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only on closing, so a full disk can show up here even
    // though fwrite succeeded.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::filesystem::rename(tmp, *path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

}  // namespace

void set_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(folder_lock());
  folder_slot() = std::move(folder);
}

std::optional<std::filesystem::path> notice_path() {
  std::lock_guard lock(folder_lock());
  if (!folder_slot()) return std::nullopt;
  return *folder_slot() / kFileName;
}

NoticeFile load_notice_state() {
  std::lock_guard lock(file_lock());
  return load_locked();
}

void save_notice_state(const NoticeFile& file) {
  std::lock_guard lock(file_lock());
  save_locked(file);
}

// Loads first so that the other flag in the file survives, and holds the lock across load and save
// so that a concurrent mark_hardware_default_shown is not lost. It calls the _locked helpers
// because the public functions would take the same mutex again.
void mark_shown() {
  std::lock_guard lock(file_lock());
  NoticeFile file = load_locked();
  file.schema_version = 1;
  file.shown = true;
  file.shown_at = format_utc(std::chrono::system_clock::now());
  save_locked(file);
}

void mark_hardware_default_shown() {
  std::lock_guard lock(file_lock());
  NoticeFile file = load_locked();
  file.schema_version = 1;
  file.hardware_default_shown = true;
  save_locked(file);
}

void reset_notice() {
  std::lock_guard lock(file_lock());
  if (auto path = notice_path()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

}  // namespace notice

// ---------------------------------------------------------------------------
namespace availability {

std::optional<FailureRecord> FailureSlot::read() const {
  std::lock_guard lock(lock_);
  return record_;
}

void FailureSlot::write(FailureRecord record) {
  std::lock_guard lock(lock_);
  record_ = std::move(record);
}

void FailureSlot::clear() {
  std::lock_guard lock(lock_);
  record_.reset();
}

void record_failure(FailureSlot& slot, std::string_view reason, std::uint64_t hold_s) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is stored as 0 instead of wrapping to a
  // huge unsigned number.
  slot.write(FailureRecord{std::string(reason), ms > 0 ? static_cast<std::uint64_t>(ms) : 0, hold_s});
}

}  // namespace availability

std::string_view cloud_notice_name(CloudNoticeKind kind) noexcept {
  switch (kind) {
    case CloudNoticeKind::Reconnecting: return "Reconnecting";
    case CloudNoticeKind::LocalFallback: return "LocalFallback";
    case CloudNoticeKind::Restored: return "Restored";
  }
  return "Unknown";
}

namespace notice {

namespace {
std::mutex g_sink_lock;
std::shared_ptr<const NoticeSink> g_sink;
std::atomic<std::uint8_t> g_shown_notice{0};
}  // namespace

void install_host_sink(std::shared_ptr<const NoticeSink> sink) {
  // Outlives the locked block, so the previous sink is destroyed without the lock held.
  std::shared_ptr<const NoticeSink> old;
  {
    std::lock_guard lock(g_sink_lock);
    old = std::exchange(g_sink, std::move(sink));
  }
}

void emit_cloud_notice(std::optional<CloudNoticeKind> kind) {
  if (!kind) return;
  KLOG_INFO("[ASR] cloud notice: {}", cloud_notice_name(*kind));
  // Sharing ownership keeps the sink alive through the call, even if install_host_sink replaces it
  // meanwhile.
  std::shared_ptr<const NoticeSink> sink;
  {
    std::lock_guard lock(g_sink_lock);
    sink = g_sink;
  }
  if (sink && *sink) (*sink)(*kind);
}

std::atomic<std::uint8_t>& shown_notice() { return g_shown_notice; }

}  // namespace notice

namespace cloud_runtime {

namespace {
std::mutex& report_lock() {
  static std::mutex m;
  return m;
}
std::function<std::optional<std::string>()>& report_reader() {
  static std::function<std::optional<std::string>()> f;
  return f;
}
}  // namespace

void set_route_report(std::function<std::optional<std::string>()> reader) {
  std::lock_guard lock(report_lock());
  report_reader() = std::move(reader);
}

std::optional<std::string> route_report() {
  std::function<std::optional<std::string>()> reader;
  {
    std::lock_guard lock(report_lock());
    reader = report_reader();
  }
  return reader ? reader() : std::nullopt;
}

// Gives 0 for auto, 1 for cloud, 2 for local and 3 for any other word, empty text included. Case
// and surrounding space do not count, so " Force-Cloud " gives 1.
std::uint8_t parse_route_override(std::string_view word) {
  const std::string w = text::ascii_lower(text::trim_white_space(word));
  if (w == "auto") return 0;
  if (w == "cloud" || w == "force_cloud" || w == "force-cloud") return 1;
  if (w == "local" || w == "force_local" || w == "force-local") return 2;
  return 3;
}

bool cloud_assist_active() { return cloud_assist_enabled(); }

bool gateway_configured() { return !host::endpoints().asr_gateway.empty(); }

}  // namespace cloud_runtime

namespace cloud_runtime {

namespace {
// The pointer is weak, so registering does not keep a runtime alive. current() returns null once
// its last owner has let go.
struct Slot {
  std::mutex lock;
  std::weak_ptr<CloudRuntime> runtime;
  std::function<void(const std::shared_ptr<CloudRuntime>&)> switcher;
};
Slot& slot() {
  static Slot s;
  return s;
}
}  // namespace

std::shared_ptr<CloudRuntime> current() {
  std::lock_guard lock(slot().lock);
  return slot().runtime.lock();
}

void register_runtime(const std::shared_ptr<CloudRuntime>& runtime) {
  std::lock_guard lock(slot().lock);
  slot().runtime = runtime;
}

void set_cloud_only_switch(std::function<void(const std::shared_ptr<CloudRuntime>&)> starter) {
  std::lock_guard lock(slot().lock);
  slot().switcher = std::move(starter);
}

void disconnect(const std::shared_ptr<CloudRuntime>& /*runtime*/) {
  // The session of a cloud runtime is the cloud recognizer's; without it there is nothing to end.
}

void spawn_cloud_only_switch(const std::shared_ptr<CloudRuntime>& runtime) {
  std::function<void(const std::shared_ptr<CloudRuntime>&)> starter;
  {
    std::lock_guard lock(slot().lock);
    starter = slot().switcher;
  }
  if (starter && runtime) starter(runtime);
}

}  // namespace cloud_runtime

// ---------------------------------------------------------------------------

}  // namespace kavrel::asr::cloud

// ---------------------------------------------------------------------------
namespace kavrel::asr::tier_hook {

namespace {
struct HookState {
  std::mutex lock;
  std::shared_ptr<const std::function<void()>> hook;
  std::function<bool()> query;
  std::function<void(std::function<void()>)> spawner;
};
HookState& hooks() {
  static HookState h;
  return h;
}
std::atomic<std::int64_t> g_tier_work{0};
}  // namespace

void install(std::function<void()> hook) {
  // An empty function is stored as null, so installed() and notify() need to test only the
  // pointer.
  auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard lock(hooks().lock);
  hooks().hook = std::move(shared);
}

bool installed() {
  std::lock_guard lock(hooks().lock);
  return hooks().hook != nullptr;
}

void notify() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(hooks().lock);
    hook = hooks().hook;
  }
  if (!hook) return;
  // Raised before the spawn: tier_work() counts the run from the moment it is requested, and a
  // fast hook cannot lower the counter first.
  add_tier_work(1);
  // The hook's own run lowers the counter when its decision returns.
  spawn([hook] { (*hook)(); });
}

// Answers false as long as no query is installed.
bool query_state() {
  std::function<bool()> query;
  {
    std::lock_guard lock(hooks().lock);
    query = hooks().query;
  }
  return query ? query() : false;
}

void set_query_state(std::function<bool()> query) {
  std::lock_guard lock(hooks().lock);
  hooks().query = std::move(query);
}

std::int64_t tier_work() { return g_tier_work.load(std::memory_order_acquire); }
void add_tier_work(std::int64_t delta) { g_tier_work.fetch_add(delta, std::memory_order_acq_rel); }

void set_spawner(std::function<void(std::function<void()>)> spawner) {
  std::lock_guard lock(hooks().lock);
  hooks().spawner = std::move(spawner);
}

// Without an installed spawner the work runs on a detached thread that nobody joins, so it must
// own all it uses. notify() captures the shared hook by value for this reason.
void spawn(std::function<void()> work) {
  std::function<void(std::function<void()>)> spawner;
  {
    std::lock_guard lock(hooks().lock);
    spawner = hooks().spawner;
  }
  if (spawner) {
    spawner(std::move(work));
    return;
  }
  // The std::thread constructor throws when the system cannot start another thread; that is logged
  // here and does not reach the caller.
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    log::warn("[ASR] tier work did not start: {}", e.what());
  }
}

}  // namespace kavrel::asr::tier_hook
