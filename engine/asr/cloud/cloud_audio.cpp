/*
 * Decides whether audio goes to the cloud route, keeps the user's choice on disk, and starts or
 * undoes the switch. Consent sits in a cached file; the remaining state is process-wide, held in
 * atomics and behind small locks. An engine start, a pre-start forecast or a slow encoder
 * measurement combines gateway state, consent and the encoder verdict, then may put an offer or
 * start a mover thread. on_session_start must not come between prestart_offer and on_engine_start,
 * because it clears the mark that tells the latter an offer may already have been made.
 */
#include "engine/asr/cloud/cloud_audio.h"

#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/json/io.h"
#include "core/json/pretty.h"
#include "core/json/timestamp.h"
#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/cloud/load_check.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/qwen_runtime.h"

namespace kavrel::asr::cloud {

namespace audio {
namespace {

constexpr std::string_view kFileName = "cloud_audio_consent.json";
constexpr auto kSlowMarkKept = std::chrono::seconds(1'209'600);  // 14 days
constexpr auto kNetworkHold = std::chrono::seconds(15);
constexpr auto kOtherHold = std::chrono::seconds(60);

struct ConsentCache {
  std::mutex lock;
  std::optional<std::filesystem::path> folder;
  // Empty means not read yet. An absent or unreadable file is cached as a default record, so it is
  // not tried again until the folder is set.
  std::optional<ConsentFile> record;
};
ConsentCache& cache() {
  static ConsentCache c;
  return c;
}

// One instance serves the whole process. Flags used as claims are taken with exchange, so of
// several racing callers one sees false and proceeds. busy_lock is taken while pre_start_lock is
// held, so code holding busy_lock must not ask for pre_start_lock.
struct RouteValues {
  std::atomic<bool> developer_override{false};
  std::atomic<bool> offered{false};
  std::atomic<bool> pre_start{false};
  std::atomic<bool> slow_recorded{false};
  std::atomic<bool> switch_in_flight{false};
  std::atomic<bool> probe_in_flight{false};
  std::atomic<bool> unsupported{false};
  std::atomic<std::uint64_t> consent_generation{0};
  std::mutex pre_start_lock;
  std::mutex busy_lock;
  BusyKind busy = BusyKind::Room;
  std::mutex hold_lock;
  std::optional<CloudAudioHold> hold;
  std::mutex fallback_lock;
  std::optional<std::pair<std::string, std::string>> fallback;
  std::mutex runtime_lock;
  // Weak, so that remembering the runtime here does not keep it alive after its owners let it go.
  std::weak_ptr<qwen::QwenRuntimeState> runtime;
  std::mutex hooks_lock;
  std::shared_ptr<const OfferHook> offer_hook;
  AudioMover mover;
};
RouteValues& route() {
  static RouteValues r;
  return r;
}

// RFC 3339 in UTC with the offset written "+00:00".
std::string utc_now_text() {
  std::string text = json::format_rfc3339(json::Timestamp::now());
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

std::string json_string(std::string_view text) { return json::Value(std::string(text)).dump(); }

CloudAudioChoice effective(const ConsentFile& file) {
  if (file.choice == "cloud") return CloudAudioChoice::Cloud;
  if (file.choice == "local") return CloudAudioChoice::Local;
  return CloudAudioChoice::Undecided;
}

// The caller must hold the cache lock; taking it here as well would deadlock, since std::mutex is
// not recursive.
std::optional<std::filesystem::path> path_locked() {
  auto& c = cache();
  if (!c.folder) return std::nullopt;
  return *c.folder / kFileName;
}

void default_mover(const std::shared_ptr<qwen::QwenRuntimeState>&, std::string_view trigger) {
  log::info("[ASR] cloud audio switch ({}): the cloud-audio route is not available in this engine", trigger);
}

// Rule 7: whether the route is wanted now.
bool wanted() {
  if (!audio_gateway_usable()) return false;
  // The override replaces both consent and the encoder verdict, but only in builds with
  // KAVREL_DEV_OPS, and it does not replace the gateway check above.
  if (developer_override() && override_bypasses_consent()) return true;
  // Consent alone is not enough: with a Fine verdict the audio stays local, while a slow mark ten
  // days old lets it go to the cloud.
  return consent_choice() == CloudAudioChoice::Cloud && encoder_slow_verdict() != EncoderVerdict::Fine;
}

}  // namespace

// Assembling the text by hand fixes the member order. Absent optionals are left out rather than
// written as null, which consent_from_json would refuse.
std::string consent_to_json(const ConsentFile& file) {
  std::string compact = "{";
  auto member = [&](std::string_view key, const std::string& value) {
    if (compact.size() > 1) compact += ',';
    compact += json_string(key);
    compact += ':';
    compact += value;
  };
  if (file.choice) member("choice", json_string(*file.choice));
  if (file.decided_at) member("decided_at", json_string(*file.decided_at));
  member("copy_version", std::to_string(file.copy_version));
  if (file.slow_encoder_at) member("slow_encoder_at", json_string(*file.slow_encoder_at));
  compact += '}';
  return json::pretty(compact);
}

ConsentFile consent_from_json(std::string_view text) {
  json::ReadOptions options;
  // Two "choice" members would leave it unclear which one counts as consent, so such a text is
  // refused and yields the default record.
  options.refuse_duplicate_keys = true;
  auto parsed = json::parse(text, options);
  if (!parsed || !parsed->is_object()) return {};
  ConsentFile out;
  const json::Value& doc = *parsed;
  // Answers false for a member of the wrong type; an absent one leaves the slot empty and passes.
  // One bad member discards the whole record, so consent is not taken from a half-valid file.
  auto text_member = [&](const char* key, std::optional<std::string>& slot) {
    const auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_string()) return false;
    slot = it->get<std::string>();
    return true;
  };
  if (!text_member("choice", out.choice) || !text_member("decided_at", out.decided_at) ||
      !text_member("slow_encoder_at", out.slow_encoder_at)) {
    return {};
  }
  if (const auto it = doc.find("copy_version"); it != doc.end()) {
    // The range test must precede the narrowing cast, which would turn 4294967296 into 0. Negative
    // and fractional numbers already fail the unsigned test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return {};
    out.copy_version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return out;
}

void set_consent_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(cache().lock);
  cache().folder = std::move(folder);
  cache().record.reset();
}

std::optional<std::filesystem::path> consent_path() {
  std::lock_guard lock(cache().lock);
  return path_locked();
}

ConsentFile consent_record() {
  auto& c = cache();
  std::lock_guard lock(c.lock);
  if (!c.record) {
    ConsentFile read;
    if (auto path = path_locked()) {
      if (auto text = fs::read_file(*path, std::size_t{1} << 20)) read = consent_from_json(*text);
    }
    c.record = std::move(read);
  }
  return *c.record;
}

// The disk work is done without the cache lock. The cache takes the new record even when writing
// fails, so this run follows the latest choice whatever the disk did.
void save_consent_file(const ConsentFile& file) {
  if (auto path = consent_path()) {
    const bool decided = effective(file) != CloudAudioChoice::Undecided;
    // A record with neither a choice nor a slow mark holds nothing worth keeping, so its file is
    // removed; an undecided record with a slow mark is still written.
    if (!decided && !file.slow_encoder_at) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
      if (ec && std::filesystem::exists(*path, ec)) {
        // A file that stays must not keep a withdrawn consent for the next run: replace it, or
        // (in a folder that takes no new file) write over it in place.
        const std::string undecided = consent_to_json(ConsentFile{});
        if (!fs::write_json_atomic(*path, undecided)) (void)fs::write_whole_file(*path, undecided, true);
      }
    } else {
      (void)fs::write_json_atomic(*path, consent_to_json(file));
    }
  }
  std::lock_guard lock(cache().lock);
  cache().record = file;
}

std::string_view choice_name(CloudAudioChoice choice) noexcept {
  switch (choice) {
    case CloudAudioChoice::Cloud: return "cloud";
    case CloudAudioChoice::Local: return "local";
    case CloudAudioChoice::Undecided: break;
  }
  return "undecided";
}

CloudAudioChoice consent_choice() { return effective(consent_record()); }

// Saves and raises the generation even when the choice stays the same, since the time and copy
// version may be new; the result tells whether the effective choice changed. The slow mark
// survives, because the record is edited rather than rebuilt.
bool set_choice(CloudAudioChoice choice, std::uint32_t copy_version) {
  ConsentFile file = consent_record();
  const CloudAudioChoice before = effective(file);
  if (choice == CloudAudioChoice::Undecided) {
    file.choice.reset();
    file.decided_at.reset();
    file.copy_version = 0;
  } else {
    file.choice = std::string(choice_name(choice));
    file.decided_at = utc_now_text();
    file.copy_version = copy_version;
  }
  save_consent_file(file);
  route().consent_generation.fetch_add(1);
  if (before == choice) return false;
  log::info("[ASR] cloud audio choice -> {}", choice_name(choice));
  return true;
}

std::uint64_t consent_generation() { return route().consent_generation.load(); }

std::mutex& pre_start_lock() { return route().pre_start_lock; }

bool set_developer_override(bool force) {
  if (route().developer_override.exchange(force) == force) return false;
  log::info("[ASR] cloud audio developer override -> {}", force ? "force" : "auto");
  return true;
}

bool developer_override() { return route().developer_override.load(); }

bool override_bypasses_consent() noexcept {
#if defined(KAVREL_DEV_OPS)
  return true;
#else
  return false;
#endif
}

std::string_view verdict_reason(EncoderVerdict verdict) noexcept {
  switch (verdict) {
    case EncoderVerdict::BusyVram: return "busy_vram";
    case EncoderVerdict::BusyGpu: return "busy_gpu";
    case EncoderVerdict::BusyCpu: return "busy_cpu";
    case EncoderVerdict::Integrated: return "integrated";
    case EncoderVerdict::ProbeFailed: return "probe_failed";
    case EncoderVerdict::NoEncoderGpu: return "no_encoder_gpu";
    case EncoderVerdict::SlowEncoder: return "slow_encoder";
    case EncoderVerdict::Fine: break;
  }
  return {};
}

std::optional<std::chrono::system_clock::time_point> slow_encoder_marked_at() {
  const auto file = consent_record();
  if (!file.slow_encoder_at) return std::nullopt;
  const auto stamp = json::parse_rfc3339(*file.slow_encoder_at);
  if (!stamp) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(stamp->time);
}

void mark_encoder_slow() {
  ConsentFile file = consent_record();
  file.slow_encoder_at = utc_now_text();
  save_consent_file(file);
}

// Reasons are tried from lasting to passing: the GPU itself, a failed probe, the stored slow mark,
// then the current load. The first that applies wins, so a marked device under heavy load still
// answers SlowEncoder.
EncoderVerdict encoder_slow_verdict() {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const auto gpu = availability::gpu_probe();
  const bool small = gpu.vram_known && gpu.vram_total < kGiB;
  // An exempt GPU skips this branch even when small: with 512 MiB it goes on to ProbeFailed or
  // NoEncoderGpu below, while the same size without the exemption answers Integrated. An unknown
  // size does not count as small.
  if (!gpu.exempt && ((gpu.name && availability::integrated_gpu_name(*gpu.name)) || small)) {
    return EncoderVerdict::Integrated;
  }
  if (gpu.validation_failed) return EncoderVerdict::ProbeFailed;
  if (small) return EncoderVerdict::NoEncoderGpu;
  if (const auto mark = slow_encoder_marked_at()) {
    // A mark 13 days old still counts; at exactly 14 days it has lapsed, though it stays in the
    // file.
    if (std::chrono::system_clock::now() - *mark < kSlowMarkKept) return EncoderVerdict::SlowEncoder;
  }
  std::lock_guard lock(route().busy_lock);
  if (tier_hook::query_state()) {
    switch (route().busy) {
      case BusyKind::BusyVram: return EncoderVerdict::BusyVram;
      case BusyKind::BusyGpu: return EncoderVerdict::BusyGpu;
      case BusyKind::BusyCpu: return EncoderVerdict::BusyCpu;
      case BusyKind::Room: break;
    }
  }
  return EncoderVerdict::Fine;
}

void set_busy_kind(BusyKind kind) {
  std::lock_guard lock(route().busy_lock);
  route().busy = kind;
}

BusyKind busy_kind() {
  std::lock_guard lock(route().busy_lock);
  return route().busy;
}

// A new failure replaces the old hold and restarts the waiting time. The reason's exact word
// matters, because audio_gateway_usable picks the length of the hold by it.
void set_failure_hold(std::string reason, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(route().hold_lock);
  route().hold = CloudAudioHold{at, std::move(reason)};
}

void clear_failure_hold() {
  std::lock_guard lock(route().hold_lock);
  route().hold.reset();
}

std::optional<CloudAudioHold> failure_hold() {
  std::lock_guard lock(route().hold_lock);
  return route().hold;
}

void mark_unsupported() { route().unsupported.store(true); }
bool unsupported() { return route().unsupported.load(); }

// True goes to the caller that found the flag clear; release_probe must follow, or later claims
// keep failing.
bool claim_probe() { return !route().probe_in_flight.exchange(true); }
void release_probe() { route().probe_in_flight.store(false); }
bool probe_in_flight() { return route().probe_in_flight.load(); }

bool wants_cloud_audio() { return wanted(); }

std::optional<std::string> claim_offer_reason() {
  // These conditions come before the offered flag is claimed, so an attempt refused here leaves
  // the offer available for later.
  if (developer_override() || consent_choice() != CloudAudioChoice::Undecided || !audio_gateway_usable()) {
    return std::nullopt;
  }
  const EncoderVerdict verdict = encoder_slow_verdict();
  if (verdict == EncoderVerdict::Fine) return std::nullopt;
  if (route().offered.exchange(true)) return std::nullopt;
  return std::string(verdict_reason(verdict));
}

bool maybe_offer() {
  const auto reason = claim_offer_reason();
  if (!reason) return false;
  announce_offer(*reason, false);
  return true;
}

void announce_offer(std::string_view reason, bool before_start) {
  log::info("[ASR] cloud audio offered ({}{})", reason, before_start ? ", before the start" : "");
  std::shared_ptr<const OfferHook> hook;
  {
    std::lock_guard lock(route().hooks_lock);
    hook = route().offer_hook;
  }
  // Called without hooks_lock, so the hook may itself call install_offer_hook; the copied pointer
  // keeps it alive if it is replaced meanwhile.
  if (hook && *hook) (*hook)(reason, before_start);
}

void install_offer_hook(std::shared_ptr<const OfferHook> hook) {
  std::lock_guard lock(route().hooks_lock);
  route().offer_hook = std::move(hook);
}

void set_pre_start_offered(bool value) { route().pre_start.store(value); }
void clear_offered() { route().offered.store(false); }
bool offered() { return route().offered.load(); }

void on_engine_start(const std::shared_ptr<qwen::QwenRuntimeState>& runtime) {
  // With the pre-start mark set, offered stays as prestart_offer left it, so the question is not
  // put twice for one start. Without the mark, this start gets a fresh offer.
  if (!route().pre_start.exchange(false)) route().offered.store(false);
  route().slow_recorded.store(false);
  {
    std::lock_guard lock(route().fallback_lock);
    route().fallback.reset();
  }
  {
    std::lock_guard lock(route().runtime_lock);
    route().runtime = runtime;
  }
  if (developer_override()) {
    spawn_audio_switch(runtime, "dev_override");
    return;
  }
  switch (consent_choice()) {
    case CloudAudioChoice::Cloud: spawn_audio_switch(runtime, "session_start"); break;
    case CloudAudioChoice::Undecided: maybe_offer(); break;
    case CloudAudioChoice::Local: break;
  }
}

void on_encoder_measured_slow() {
  std::shared_ptr<qwen::QwenRuntimeState> runtime;
  {
    std::lock_guard lock(route().runtime_lock);
    runtime = route().runtime.lock();
  }
  const CloudAudioChoice choice = consent_choice();
  // The file is written for the first measurement after an engine start, not for repeats. The mark
  // must come before the steps below: without it an otherwise Fine verdict would stop both the
  // offer and a switch that rests on consent.
  if (!route().slow_recorded.exchange(true)) {
    mark_encoder_slow();
    log::info("[ASR] the local encoder measured slow; recorded for this device");
  }
  if (choice == CloudAudioChoice::Undecided) {
    maybe_offer();
  } else if (choice == CloudAudioChoice::Cloud && runtime) {
    spawn_audio_switch(runtime, "slow_encoder");
  }
}

void set_audio_mover(AudioMover mover) {
  std::lock_guard lock(route().hooks_lock);
  route().mover = std::move(mover);
}

bool spawn_audio_switch(const std::shared_ptr<qwen::QwenRuntimeState>& runtime, std::string_view trigger) {
  if (!runtime || !wanted()) return false;
  // These tests come before the flag is claimed, because a return after the claim would have to
  // clear it again.
  if (!runtime->has_backend() || is_cloud_audio_backend(*runtime)) return false;
  if (route().switch_in_flight.exchange(true)) return false;
  AudioMover mover;
  {
    std::lock_guard lock(route().hooks_lock);
    mover = route().mover ? route().mover : AudioMover(default_mover);
  }
  try {
    // The detached thread owns what it uses: the shared pointer keeps the runtime alive, and
    // trigger is copied into a string because its view may not outlast the caller.
    std::thread([runtime, mover = std::move(mover), word = std::string(trigger)]() mutable {
      kavrel::runtime::set_current_thread_name("qwen-cloud-audio-switch");
      mover(runtime, word);
      route().switch_in_flight.store(false);
    }).detach();
  } catch (const std::system_error& e) {
    // When no thread can be started, the lambda that would clear the flag does not run. It is
    // cleared here, or no later switch could begin.
    route().switch_in_flight.store(false);
    log::warn("[ASR] cloud audio switch not started: {}", e.what());
    return false;
  }
  return true;
}

bool switch_in_flight() { return route().switch_in_flight.load(); }

bool is_cloud_audio_backend(const qwen::QwenRuntimeState& runtime) { return backend_is_cloud_audio(runtime); }

bool drop_unwanted_backend(qwen::QwenRuntimeState& runtime) {
  if (!is_cloud_audio_backend(runtime) || wanted()) return false;
  if (route().switch_in_flight.exchange(true)) return false;
  // Tested again once the flag is claimed, because a switch that finished or a choice that changed
  // since the first test may have altered either answer.
  if (!is_cloud_audio_backend(runtime) || wanted()) {
    route().switch_in_flight.store(false);
    return false;
  }
  log::info("[ASR] cloud audio not wanted for this start; the tier decision plans again");
  runtime.clear_backend();
  route().switch_in_flight.store(false);
  return true;
}

void record_fallback(std::string reason, std::string destination) {
  std::lock_guard lock(route().fallback_lock);
  route().fallback.emplace(std::move(reason), std::move(destination));
}

std::optional<std::string> fallback_diagnostic() {
  std::lock_guard lock(route().fallback_lock);
  if (!route().fallback) return std::nullopt;
  // A reason "network" and a destination "local" give "cloud_audio_fallback=network->local".
  return "cloud_audio_fallback=" + route().fallback->first + "->" + route().fallback->second;
}

void on_session_start() {
  // prestart_offer holds the same lock while it tests its start and writes these values, so the
  // two sets of writes do not interleave.
  std::lock_guard lock(route().pre_start_lock);
  set_busy_kind(BusyKind::Room);
  route().pre_start.store(false);
}

std::string_view outcome_name(PreStartOutcome outcome) noexcept {
  switch (outcome) {
    case PreStartOutcome::Skipped: return "Skipped";
    case PreStartOutcome::NoOffer: return "NoOffer";
    case PreStartOutcome::Offered: return "Offered";
    case PreStartOutcome::Cancelled: break;
  }
  return "Cancelled";
}

namespace {

// "free_vram_mb=Some(1400) demand_mb=1024 gpu_others_pct=Some(37.0) cpu_busy_pct=None logical_cpus=8":
// percentages rounded to whole numbers, halves away from zero.
std::string forecast_figures(const load_check::LoadSample& sample, std::uint64_t demand) {
  auto pct = [](bool known, float value) {
    // Rounding comes before formatting, so 36.5 is printed as Some(37.0).
    return known ? fmt::format("Some({:.1f})", std::round(value)) : std::string("None");
  };
  const std::string vram = sample.gpu_known ? fmt::format("Some({})", sample.free_vram_mb) : std::string("None");
  return fmt::format("free_vram_mb={} demand_mb={} gpu_others_pct={} cpu_busy_pct={} logical_cpus={}", vram, demand,
                     pct(sample.gpu_util_known, sample.gpu_util), pct(sample.cpu_known, sample.cpu_others),
                     sample.processors);
}

}  // namespace

PreStartOutcome prestart_offer(std::uint64_t start, bool local_resident, const std::function<bool()>& cancelled) {
  // An empty cancelled function counts as not cancelled; the epoch comparison still retires an
  // older start.
  auto current = [&] { return !(cancelled && cancelled()) && session_epoch() == start; };
  auto& r = route();
  {
    std::lock_guard lock(r.pre_start_lock);
    // An outdated start returns before it touches the flags. The mark set below stays even if no
    // offer follows, and on_engine_start consumes it.
    if (!current()) return PreStartOutcome::Cancelled;
    r.offered.store(false);
    r.pre_start.store(true);
    set_busy_kind(BusyKind::Room);
  }
  const CloudAudioChoice choice = consent_choice();
  if (developer_override() || !audio_gateway_usable() || choice == CloudAudioChoice::Local) {
    return PreStartOutcome::Skipped;
  }
  // A standing reason (the GPU, or a recent slow mark) needs no forecast; otherwise the machine's
  // load decides the busy kind.
  const EncoderVerdict standing = encoder_slow_verdict();
  if (standing == EncoderVerdict::Fine) {
    // With local_resident set the forecast asks for no further memory; otherwise it asks for 1024
    // MB.
    const std::uint64_t demand = local_resident ? 0 : 1024;
    const load_check::LoadSample sample = load_check::measure(demand);
    const load_check::Verdict busy = load_check::verdict(sample, demand);
    log::info("[ASR] pre-start forecast: {} ({})", load_check::verdict_label(busy), forecast_figures(sample, demand));
    std::lock_guard lock(r.pre_start_lock);
    // The measurement ran without the lock, so the start may have been overtaken meanwhile; its
    // busy kind must then not be stored for a newer session.
    if (!current()) return PreStartOutcome::Cancelled;
    set_busy_kind(busy == load_check::Verdict::BusyVram  ? BusyKind::BusyVram
                  : busy == load_check::Verdict::BusyGpu ? BusyKind::BusyGpu
                  : busy == load_check::Verdict::BusyCpu ? BusyKind::BusyCpu
                                                         : BusyKind::Room);
  }
  // With consent given there is nothing to ask, but the busy kind stored above still feeds the
  // verdict when on_engine_start tries the switch.
  if (choice == CloudAudioChoice::Cloud) return PreStartOutcome::NoOffer;

  std::string reason;
  {
    std::lock_guard lock(r.pre_start_lock);
    if (!current()) return PreStartOutcome::Cancelled;
    // Claimed under the lock but announced after its release, so the hook may take pre_start_lock
    // itself. Nothing is claimed when the verdict is Fine or the offer was already made.
    auto claimed = claim_offer_reason();
    if (!claimed) return PreStartOutcome::NoOffer;
    reason = std::move(*claimed);
  }
  // The question is put and the start goes on at once on this computer.
  announce_offer(reason, true);
  log::info("[ASR] pre-start cloud audio offer: {} (choice {})", outcome_name(PreStartOutcome::Offered),
            choice_name(consent_choice()));
  return PreStartOutcome::Offered;
}

void reset_for_tests() {
  auto& r = route();
  r.developer_override.store(false);
  r.offered.store(false);
  r.pre_start.store(false);
  r.slow_recorded.store(false);
  r.unsupported.store(false);
  // Also puts the busy kind back to Room. It takes pre_start_lock itself, so that lock must not be
  // held here.
  on_session_start();
  clear_failure_hold();
  {
    std::lock_guard lock(r.fallback_lock);
    r.fallback.reset();
  }
  {
    std::lock_guard lock(r.runtime_lock);
    r.runtime.reset();
  }
  install_offer_hook(nullptr);
  set_audio_mover(nullptr);
  // Drops the cached record too, but leaves the file on disk.
  set_consent_folder(std::nullopt);
}

}  // namespace audio

bool audio_gateway_usable() {
  if (!audio_gateway_url()) return false;
  if (!cloud_assist_enabled()) return false;
  if (route_override_or_auto() == RouteOverride::Local) return false;
  if (audio::unsupported()) return false;
  if (const auto hold = audio::failure_hold()) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - hold->at);
    // A hold lapses by age without being cleared: 20 seconds after a "network" failure the route
    // is open again, while another reason of that age blocks it for 40 seconds more.
    const auto kept = hold->reason == "network" ? audio::kNetworkHold : audio::kOtherHold;
    if (elapsed < kept) return false;
  }
  return true;
}

}  // namespace kavrel::asr::cloud
