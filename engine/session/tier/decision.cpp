/*
 * Decides which recognizer and model serve the session, then starts the downloads, cloud checks,
 * releases or loads this calls for. One run reads the settings and hardware state, picks a
 * Qwen3-ASR model with choose_model, settles the cloud route with cloud_action and turns the rest
 * into flags with tier_rules; these three depend on nothing but their input structs. A run may end
 * early after releasing a backend or starting a cloud check, leaving a hook installed that can
 * decide again. Whoever queues run_decision_task raises the tier-work counter first, because the
 * task lowers it at its end.
 */
#include "engine/session/tier/decision.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/fs/mounts.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/recognizers/incapable_reason.h"
#include "engine/host/event_sink.h"
#include "engine/resources/resource_manager.h"
#include "engine/session/tier/fetches.h"
#include "engine/session/tier/qwen_load.h"

namespace kavrel::session::tier {

namespace cloud = asr::cloud;
namespace availability = asr::cloud::availability;
namespace model_select = asr::qwen::model_select;
namespace loader = asr::qwen::loader;
using asr::qwen::QWEN3_ASR_1_7B;
using asr::qwen::QWEN3_ASR_0_6B;
using availability::EncoderGpuClass;
using model_select::LargeNotChosen;
using model_select::ModelChoice;
using model_select::AsrRoute;
using model_select::Preference;
using Verdict = availability::Verdict;

namespace {

// Whether the catalogue can give the 0.6B model's local decoder (and its encoder where none is
// installed). A catalogue known to list neither is not asked: a session that runs another
// recognizer neither fetches nor names a model it has no way to get. An unknown catalogue may.
bool local_decoder_offered(const resources::ResourceManager* manager) {
  if (manager == nullptr || !manager->catalogue_known()) return true;
  if (!manager->listed(QWEN3_ASR_0_6B.decoder_slot)) return false;
  return model_select::small_encoder_installed() || manager->listed(QWEN3_ASR_0_6B.encoder_slot);
}

// These limits are inclusive, since the code compares with less-than: a card with exactly 8 GiB
// passes, one that reports 7.9 GiB does not. The large pair guards running the 1.7B model locally,
// the split pair guards the split route.
constexpr std::uint64_t kLargeFreeVram = 4 * kGiB;
constexpr std::uint64_t kLargeTotalVram = 8 * kGiB;
constexpr std::uint64_t kSplitTotalVram = 2 * kGiB;
constexpr std::uint64_t kSplitFreeVram = 1 * kGiB;
constexpr auto kStaleVerdict = std::chrono::seconds(119);
constexpr auto kStaleCheck = std::chrono::seconds(120);

}  // namespace

// ---- Choosing the Qwen3-ASR model ----

bool large_download_wanted(const ChoiceInputs& in) {
  // An empty optional means no encoder and false means an encoder without its decoder, so both
  // leave something to fetch. A Large preference wants the files on any card, while Auto needs a
  // known total of at least 8 GiB; a failed probe therefore starts no download under Auto.
  const bool both_installed = in.large_files.value_or(false);
  if (both_installed) return false;
  return in.preference == Preference::Large ||
         (in.preference == Preference::Auto && in.vram_known && in.vram_total >= kLargeTotalVram);
}

ModelChoice choose_model(const ChoiceInputs& in) {
  const AsrRoute plain_route = in.wants_cloud ? AsrRoute::Split : AsrRoute::Local;
  if (in.cloud_audio_wanted) return {&QWEN3_ASR_0_6B, LargeNotChosen::None, AsrRoute::CloudAudio, false, false};
  if (in.preference == Preference::Base) return {&QWEN3_ASR_0_6B, LargeNotChosen::Preference, plain_route, false, false};
  if (in.large_failed) return {&QWEN3_ASR_0_6B, LargeNotChosen::Refused, plain_route, false, false};

  // The optional carries two facts: having a value means the encoder is there, and the value says
  // whether the decoder is too.
  const bool encoder_installed = in.large_files.has_value();
  const bool decoder_installed = in.large_files.value_or(false);
  auto large_fits = [&] {
    // Memory is tested before files, so a machine short of both reports VramFree. Assets therefore
    // means that enough memory is free right now and only the files are lacking.
    if (in.vram_free < kLargeFreeVram) return LargeNotChosen::VramFree;
    if (decoder_installed) return LargeNotChosen::None;
    return LargeNotChosen::Assets;
  };

  LargeNotChosen reason = LargeNotChosen::Refused;
  bool from_fits = false;
  // A refusal note rules out the large model locally but, unlike large_failed above, still lets
  // the split route below choose it.
  if (in.refusal_note) {
    reason = LargeNotChosen::Refused;
  } else if (in.preference == Preference::Large) {
    // An explicit Large preference skips the total-memory and GPU-class tests. A 6 GiB card with 5
    // GiB free and both files present runs 1.7B locally under Large, but gives VramTotal under
    // Auto.
    reason = large_fits();
    from_fits = true;
  } else if (in.vram_total < kLargeTotalVram || in.gpu_class != EncoderGpuClass::Capable) {
    reason = LargeNotChosen::VramTotal;
  } else {
    reason = large_fits();
    from_fits = true;
  }
  // Until the download test below, this only records that the fit was really examined; both
  // branches there then overwrite it with whether the encoder has to be fetched.
  bool large_missing = from_fits;
  bool unverified = false;

  // No split reason at all while the cloud is not wanted; with the cloud wanted, the reason the
  // split route falls short (None: it serves).
  std::optional<LargeNotChosen> split_reason;
  if (in.wants_cloud) {
    // The first shortfall found is the one reported, so an unusable cloud hides a lack of memory.
    if (!in.cloud_usable || in.cloud_refused)
      split_reason = LargeNotChosen::CloudUnavailable;
    else if (in.vram_total < kSplitTotalVram)
      split_reason = LargeNotChosen::VramTotal;
    else if (in.vram_free < kSplitFreeVram)
      split_reason = LargeNotChosen::VramFree;
    else
      split_reason = LargeNotChosen::None;
  }
  // An empty optional does not compare equal to None, so a session that does not want the cloud
  // can never count as served by the split route.
  const bool split_serves = split_reason == LargeNotChosen::None;

  // An unknown disk type counts as unsuitable: the full download needs a volume known not to be a
  // hard disk.
  const bool volume_ok = in.large_volume_hard_disk.has_value() && !*in.large_volume_hard_disk;
  // A shortage of free memory does not stop the download, since VramFree can pass later. For
  // example, Auto on a capable 12 GiB card with 6 GiB free, no large files, automatic download on
  // and a suitable disk gives reason Assets, large_missing true and unverified true, and the
  // session runs 0.6B meanwhile.
  if (in.auto_download && large_download_wanted(in) && volume_ok && reason != LargeNotChosen::Refused &&
      large_missing) {
    large_missing = !encoder_installed;
    unverified = !decoder_installed;
  } else {
    // Outside the full download, the encoder alone is asked for, and only when the split route
    // could use it.
    unverified = false;
    large_missing = !encoder_installed && split_serves;
  }

  if (from_fits && reason == LargeNotChosen::None)
    return {&QWEN3_ASR_1_7B, LargeNotChosen::None, AsrRoute::Local, false, false};
  // The split route needs just the local encoder. A capable 8 GiB card with 3 GiB free, the
  // encoder installed and the cloud serving fails the local fit with VramFree but gets 1.7B here;
  // if the download test passed, unverified stays true so the decoder is still fetched.
  if (encoder_installed && split_serves) return {&QWEN3_ASR_1_7B, LargeNotChosen::None, AsrRoute::Split, false, unverified};
  // Lacking files are named first, then the split route's shortfall, then the local reason. With 4
  // GiB in total under Auto and a wanted but unusable cloud, the local reason is VramTotal and the
  // reported one is CloudUnavailable.
  LargeNotChosen small_reason = reason;
  if (from_fits && reason == LargeNotChosen::Assets)
    small_reason = LargeNotChosen::Assets;
  else if (split_reason && *split_reason != LargeNotChosen::None)
    small_reason = *split_reason;
  return {&QWEN3_ASR_0_6B, small_reason, plain_route, large_missing, unverified};
}

// ---- Cloud route ----

std::string_view cloud_action_name(CloudAction action) noexcept {
  switch (action) {
    case CloudAction::Nothing: return "nothing";
    case CloudAction::Stop: return "stop";
    case CloudAction::CloudOnlySwitch: return "cloud-only switch";
    case CloudAction::FirstCheck: return "first check";
    case CloudAction::ReCheck: return "re-check";
  }
  return "nothing";
}

// Maps the cached cloud verdict to the next step. Stop makes the caller end its run before the
// tier rules, so nothing is loaded, released or queued; Nothing lets it go on with the verdict as
// it stands.
CloudAction cloud_action(const CloudActionInputs& in) {
  using Kind = Verdict::Kind;
  // This table applies when the cloud matters to the plan: local is not preferred, or a busy
  // session without a backend is a cloud candidate. Age is ignored here, so a stale Available is
  // still used.
  if ((!in.resident && in.busy && in.cloud_candidate) || !in.local_preferred) {
    switch (in.verdict) {
      case Kind::Checking: return CloudAction::Stop;
      // With no verdict yet, the cloud is contacted only for a busy session; an idle one stops and
      // waits for a later run.
      case Kind::None: return in.busy ? CloudAction::FirstCheck : CloudAction::Stop;
      case Kind::Available: return in.resident && in.cpu_decoder ? CloudAction::CloudOnlySwitch : CloudAction::Nothing;
      case Kind::Failed: return CloudAction::Nothing;
    }
    return CloudAction::Nothing;
  }
  // From here local is preferred, so a check is worth making only while a busy session still has
  // no backend.
  if (in.resident || !in.busy) return CloudAction::Nothing;
  switch (in.verdict) {
    case Kind::Checking: return CloudAction::Stop;
    case Kind::None: return CloudAction::ReCheck;
    case Kind::Available: return in.stale ? CloudAction::ReCheck : CloudAction::Nothing;
    case Kind::Failed: return CloudAction::Nothing;
  }
  return CloudAction::Nothing;
}

// ---- Tier rules ----

TierFlags tier_rules(const RuleInputs& in) {
  // Weak hardware with no serving cloud: Qwen3-ASR is then neither preferred nor loaded, a
  // resident one is released, and Standard falls back to the Legacy downloads.
  const bool unserved = in.low_capability && !in.cloud_serves;
  TierFlags f;
  f.prefer_qwen = in.standard && !in.blocked && !unserved;
  // Whenever this is set, queue_legacy is set too, because a missing decoder with no cloud meets
  // both conditions. It also excludes cloud_fetch, as the two need opposite values of
  // cloud_serves.
  f.fetch_decoder =
      in.standard && !in.cloud_serves && !in.blocked && !in.decoder_installed && !in.low_capability;
  f.cloud_fetch =
      in.standard && in.cloud_serves && in.runtime_present && !in.cloud_candidate && !in.decoder_installed;
  f.queue_legacy = in.standard && (unserved || (!in.cloud_serves && !in.blocked &&
                                                (!in.decoder_installed || !in.local_preferred)));
  f.release = !in.qwen_route || unserved;
  // Cannot be set together with release, which needs one of the first two terms to fail. A pending
  // decoder fetch holds the load back: a busy Standard session without decoder or cloud gets the
  // fetch now and no load from this run. A cloud_fetch does not hold it back.
  f.load = in.qwen_route && !unserved && !in.resident && in.busy && !f.fetch_decoder;
  return f;
}

// ---- Process-wide answers ----

bool cloud_audio_wanted() { return cloud::audio::wants_cloud_audio(); }

namespace {

bool read_rotational(const std::filesystem::path& file, bool& rotational) {
  std::ifstream in(file);
  char c = 0;
  // A missing or empty file gives false and leaves the output untouched, which lets the caller try
  // another path.
  if (!(in >> c)) return false;
  rotational = c == '1';
  return true;
}

std::optional<bool> device_is_hard_disk(const std::vector<fs::MountEntry>& mounts, const std::filesystem::path& folder,
                                        const std::filesystem::path& sys_root) {
  std::vector<std::filesystem::path> points;
  points.reserve(mounts.size());
  for (const auto& m : mounts) points.push_back(m.mount_point);
  const auto held = fs::holding_mount(points, folder);
  // No mount holding the folder means the answer is unknown, which choose_model treats as a reason
  // not to download.
  if (!held) return std::nullopt;
  // Entries in this sysfs folder are links named by device number. For a partition such as 8:1,
  // the ".." must be resolved by the system after following the link, so that it reaches the
  // parent disk; normalising the path as text would drop the device and break the lookup.
  const std::filesystem::path dev = sys_root / "dev" / "block" / mounts[*held].device;
  bool rotational = false;
  if (read_rotational(dev / "queue" / "rotational", rotational)) return rotational;
  // A partition: its disk holds the queue.
  if (read_rotational(dev / ".." / "queue" / "rotational", rotational)) return rotational;
  // A device with no readable queue entry, such as a virtual file system, is reported as not a
  // hard disk rather than unknown, so a download to it stays allowed.
  return false;
}

}  // namespace

std::optional<bool> volume_is_hard_disk(const std::filesystem::path& folder, std::string_view mountinfo,
                                        const std::filesystem::path& sys_root) {
  return device_is_hard_disk(fs::parse_mountinfo(mountinfo), folder, sys_root);
}

std::optional<bool> volume_is_hard_disk(const std::filesystem::path& folder) {
  return device_is_hard_disk(fs::system_mounts(), folder, "/sys");
}

// ---- The decision ----

namespace {

bool is_cloud_backend(const std::optional<std::string>& model_id) {
  return model_id && (*model_id == cloud::kCloudOnlyModelId || *model_id == cloud::kCloudAudioModelId);
}

// Starts a coroutine task on the context's runtime; false without one.
template <class Task>
bool start_task(const TierContext& context, std::string_view what, Task task) {
  // A true result says only that the task was handed over. It runs detached, so its outcome does
  // not come back to the decision.
  if (!context.tasks) {
    KLOG_WARN("[ASR-MODE] no task runtime to start {}", what);
    return false;
  }
  context.tasks->spawn(std::move(task)).detach();
  return true;
}

void install_hook(const TierContext& context) {
  // The context is captured by copy because the hook can run long after the caller's own context
  // is gone. Its run ends by lowering the tier-work counter, which the raise made by notify
  // balances.
  asr::tier_hook::install([context] { run_decision_task(context); });
}

}  // namespace

DecisionReport decide_session_tier_report(const TierContext& context) {
  DecisionReport report;
  auto& runtime = *context.runtime;
  auto& selector = *context.selector;

  // A. Gather.
  const std::shared_ptr<const Settings> settings = context.settings->current();
  // Taken before any work and passed on in the load request. This run never loads after moving the
  // generation itself: the early release returns, and the later one excludes a load.
  const std::uint64_t generation = runtime.generation();
  const std::optional<std::string> resident_id = runtime.backend_model_id();
  const bool resident = resident_id.has_value();
  const bool cpu_decoder = runtime.cpu_decoder.load(std::memory_order_acquire);
  loader::install_decoder_fetcher(context.runtime, context.resources);
  const bool runtime_present = loader::llama_runtime_present();
  std::optional<asr::IncapableReason> capability;
  if (!runtime_present) capability = asr::IncapableReason{asr::IncapableReason::Kind::MissingComponents};
  const bool blocked = capability.has_value();

  const cloud::RouteSettings route = cloud::route_settings();
  const EncoderGpuClass gpu_class = availability::encoder_gpu_class();
  const bool standard = is_standard(*settings);
  const bool pref_cloud_side = route.start_preference == cloud::StartPreference::Cloud ||
                               (route.start_preference == cloud::StartPreference::Default && gpu_class != EncoderGpuClass::Capable);
  const bool cloud_candidate =
      route.cloud_assist_enabled && pref_cloud_side && (standard || !qwen_languages(*settings, false).empty());
  // A resident local backend proves enough that the machine is not treated as weak; a resident
  // cloud backend does not. A Local start preference or switched-off cloud assist also rules this
  // out.
  const bool low_capability = (!resident || is_cloud_backend(resident_id)) &&
                              route.start_preference != cloud::StartPreference::Local &&
                              gpu_class != EncoderGpuClass::Capable && route.cloud_assist_enabled;
  report.cloud_candidate = cloud_candidate;
  report.low_capability = low_capability;

  // B. Choose the Qwen3-ASR model.
  const bool wants_cloud = cloud_candidate || low_capability || !model_select::small_local_preferred();
  const bool busy = asr::tier_hook::query_state();
  report.busy = busy;
  ModelChoice choice = model_select::current_choice();
  // A pinned choice is kept while busy, so the model does not change under a running session;
  // otherwise the choice is made afresh on each run.
  if (!(busy && model_select::choice_pinned())) {
    ChoiceInputs in;
    const model_select::PreferenceState prefs = model_select::preference_state();
    in.preference = prefs.preference;
    in.large_files = model_select::large_decoder_files();
    const availability::GpuProbe probe = availability::gpu_probe();
    in.vram_known = probe.vram_known;
    // Unknown memory is passed on as zero here and for the free amount below, so it fails the
    // limits instead of passing them by accident.
    in.vram_total = probe.vram_known ? probe.vram_total : 0;
    const auto vram = availability::nvml_memory_info();
    in.vram_free = vram ? vram->free : 0;
    in.gpu_class = gpu_class;
    in.large_failed = prefs.large_failed;
    in.refusal_note = prefs.refusal_note.has_value();
    in.cloud_usable = route.cloud_assist_enabled && !route.account_stopped && cloud::speech_gateway().has_value() &&
                      route.route_override != cloud::RouteOverride::Local;
    in.cloud_refused = availability::large_route_refusal().has_value();
    in.wants_cloud = wants_cloud;
    in.cloud_audio_wanted = cloud_audio_wanted();
    in.auto_download = route.auto_download;
    // The disk is looked at only when a large download is wanted. Otherwise the field stays empty,
    // which choose_model reads as unsuitable.
    if (large_download_wanted(in)) {
      if (const auto dir = model_select::large_model_dir()) in.large_volume_hard_disk = volume_is_hard_disk(*dir);
    }
    choice = choose_model(in);
  }

  // B6. A resident backend of another size.
  if (resident && choice.route != AsrRoute::CloudAudio && *resident_id != cloud::kCloudAudioModelId &&
      *resident_id != choice.spec->id) {
    // A busy session keeps its backend, so the choice is bent to match it; any id other than the
    // 1.7B one maps to 0.6B.
    if (busy) {
      choice.spec = *resident_id == QWEN3_ASR_1_7B.id ? &QWEN3_ASR_1_7B : &QWEN3_ASR_0_6B;
    } else {
      KLOG_INFO("[ASR-MODE] releasing the resident {} backend: the next start runs {}", *resident_id,
                choice.spec->id);
      // The new choice is published before the old backend goes, and the verdict is forgotten with
      // it. The hook is installed before notify so that the repeated decision finds it, and this
      // run returns because its gathered state still describes the released backend.
      model_select::publish_choice(choice, false);
      availability::forget_verdict();
      runtime.bump_generation();
      runtime.clear_backend();
      selector.set_qwen_loaded(false);
      // The new decision runs with this run's inputs, also when no hook was installed before.
      install_hook(context);
      asr::tier_hook::notify();
      report.end = DecisionEnd::ReleasedResident;
      report.released = true;
      return report;
    }
  }

  // B7, B8.
  if (model_select::publish_choice(choice, busy)) availability::forget_verdict();
  // The flag is a latch against starting the same download from several decisions. It is tested
  // last, so a run that needs nothing does not take it, and it is handed back here only if the
  // task could not be started.
  if ((choice.large_missing || choice.unverified) &&
      !large_download_started().exchange(true, std::memory_order_acq_rel)) {
    report.large_download_started =
        start_task(context, "the 1.7B download", fetch_large_model(context.resources, choice.large_missing, choice.unverified));
    if (!report.large_download_started) large_download_started().store(false, std::memory_order_release);
  }

  // C. Cloud route.
  bool cloud_audio_route = false;
  if (cloud_audio_wanted()) {
    // After a failure hold, cloud assist covering the machine sends the probe and plans without
    // cloud audio; without cloud assist the route is used (its check waits out the hold).
    if (!cloud::audio::failure_hold() || !low_capability) {
      cloud_audio_route = true;
    } else {
      cloud::spawn_cloud_audio_probe();
    }
  }
  report.cloud_audio_route = cloud_audio_route;
  // Installed ahead of the early returns below, so a later hook run has this run's inputs even
  // when this one stops at the cloud check.
  install_hook(context);

  // The cloud audio route skips the verdict entirely and counts as serving in the tier rules.
  if (!cloud_audio_route && cloud::is_configured()) {
    const Verdict verdict = availability::cached_verdict(cloud::Clock::now());
    CloudActionInputs in;
    in.verdict = verdict.kind;
    in.stale = verdict.kind == Verdict::Kind::Available && verdict.age > kStaleVerdict;
    in.busy = busy;
    in.cloud_candidate = cloud_candidate;
    in.resident = resident;
    in.cpu_decoder = cpu_decoder;
    in.local_preferred = model_select::preferred_local_model();
    report.cloud_action = cloud_action(in);
    switch (report.cloud_action) {
      case CloudAction::Nothing:
        break;
      case CloudAction::Stop:
        report.end = DecisionEnd::CloudStopped;
        return report;
      case CloudAction::CloudOnlySwitch:
        asr::qwen::cloud::router::spawn_cloud_only_switch(asr::qwen::cloud::router::published_routed());
        break;
      case CloudAction::FirstCheck: {
        // Weak hardware, or a cloud candidate that also prefers local, gets the variant with both
        // switches off; the rest get both on. The attempt count is 8 either way, against 3 for a
        // re-check.
        const FirstCheckArgs args = low_capability || (cloud_candidate && in.local_preferred)
                                        ? FirstCheckArgs{false, 8, false}
                                        : FirstCheckArgs{true, 8, true};
        report.first_check = args;
        // A started check ends the run, because the tier rules would otherwise judge without its
        // verdict. If none could be started, the run goes on with what is known.
        if (availability::spawn_cloud_first_check(args.first, args.attempts, args.wait)) {
          report.end = DecisionEnd::CloudCheckStarted;
          return report;
        }
        break;
      }
      case CloudAction::ReCheck: {
        availability::expire_available(kStaleCheck);
        const FirstCheckArgs args{false, 3, false};
        report.first_check = args;
        if (availability::spawn_cloud_first_check(args.first, args.attempts, args.wait)) {
          report.end = DecisionEnd::CloudCheckStarted;
          return report;
        }
        break;
      }
    }
  }

  // D. Tier rules.
  RuleInputs rules;
  rules.standard = standard;
  rules.blocked = blocked;
  rules.runtime_present = runtime_present;
  rules.qwen_route = language_routes_to_qwen(*settings, blocked);
  // The verdict is read again rather than reused, since the steps above may have dropped or
  // expired it. Backend presence and the busy state are re-read below for the same reason: time
  // has passed since the gathering step.
  const bool cloud_available = cloud::is_configured() &&
                               availability::cached_verdict(cloud::Clock::now()).kind == Verdict::Kind::Available;
  const auto& published_set = model_select::current_model();
  // Which decoder counts as installed depends on the published model, not on the local choice
  // variable, so publishing must come before this.
  rules.decoder_installed = asr::qwen::is_large(published_set) ? model_select::large_decoder_installed()
                                                                : model_select::small_decoder_installed();
  rules.local_preferred = model_select::preferred_local_model();
  rules.resident = runtime.has_backend();
  rules.busy = asr::tier_hook::query_state();
  rules.low_capability = low_capability;
  rules.cloud_candidate = cloud_candidate;
  rules.cloud_serves = cloud_audio_route || cloud_available;
  const bool unserved = low_capability && !rules.cloud_serves;
  const TierFlags flags = tier_rules(rules);
  report.flags = flags;

  // E. Apply.
  selector.set_prefer_qwen(flags.prefer_qwen);
  if (standard && unserved)
    KLOG_INFO(
        "[ASR-MODE] low-capability hardware and the cloud is not serving: Standard is not run locally; Legacy "
        "serves the languages it has");

  // The notice goes out only when a cloud-served load is about to start on weak hardware under the
  // Default preference. It is marked as shown before being sent, so a repeated decision does not
  // send it again.
  if (!cloud_audio_route && cloud_available && cloud_candidate && flags.load) {
    const EncoderGpuClass now_class = availability::encoder_gpu_class();
    if (context.sink && now_class != EncoderGpuClass::Capable &&
        cloud::route_settings().start_preference == cloud::StartPreference::Default &&
        !cloud::notice::load_notice_state().hardware_default_shown) {
      cloud::notice::mark_hardware_default_shown();
      json::Value payload = json::Value::object();
      payload["reason"] = availability::gpu_class_name(now_class);
      KLOG_INFO("[ASR-MODE] low-capability hardware: asr-cloud-hardware-default {}", payload.dump());
      host::emit(*context.sink, events::kAsrCloudHardwareDefault, payload);
      report.notice_sent = true;
    }
  }

  const bool large_published = asr::qwen::is_large(model_select::current_model());
  // This fetch concerns the 0.6B decoder only; files of the large model come through the download
  // started earlier. The two flags below exclude each other, so at most one spawn is tried.
  const bool fetchable = !large_published && local_decoder_offered(context.resources.get());
  if (flags.fetch_decoder && fetchable) report.decoder_fetch_started = spawn_decoder_fetch(context.runtime);
  if (flags.cloud_fetch && fetchable && spawn_decoder_fetch(context.runtime)) {
    report.decoder_fetch_started = true;
    KLOG_INFO("[ASR-MODE] the cloud serves the session; downloading the local decoder in the background");
  }

  if (flags.queue_legacy)
    report.legacy_queued =
        start_task(context, "the Legacy downloads", queue_legacy_downloads(context.resources, session_languages(*settings)));

  if (flags.release) {
    // The generation moves even with nothing resident, so that a load requested earlier carries an
    // outdated number.
    runtime.bump_generation();
    if (rules.resident) {
      KLOG_INFO("[ASR] no configured language routes to Qwen3-ASR; releasing it");
      runtime.clear_backend();
      selector.set_qwen_loaded(false);
      report.released = true;
    }
  } else if (flags.load) {
    KLOG_INFO("[ASR] Qwen3-ASR serves a configured language ({}); loading {}, accurate={}",
              fmt::join(qwen_languages(*settings, standard), ", "), model_select::describe(model_select::current_choice()),
              standard);
    if (context.biasing_text.empty())
      KLOG_INFO("[ASR] Qwen biasing: none (no game detected)");
    else
      KLOG_INFO("[ASR] Qwen biasing: {} chars", context.biasing_text.size());
    if (context.sink) {
      json::Value payload = json::Value::object();
      payload["component"] = "qwen-local";
      payload["status"] = "loading";
      host::emit(*context.sink, events::kPipelineInitStatus, payload);
    }
    // Records whether this run raised the tier-work counter for the load. It travels in the
    // request, so the load task can tell whether a decrement is owed. The raise needs small-model
    // files or an encoder on disk and is skipped on the cloud audio route.
    bool counter_raised = false;
    if (!cloud_audio_route) {
      const auto paths = loader::small_model_paths();
      if ((paths && model_select::small_model_files_present(paths->folder)) || model_select::small_encoder_installed()) {
        asr::tier_hook::add_tier_work(1);
        counter_raised = true;
      }
    }
    LoadRequest request{context.biasing_text, context.runtime,  context.resources, context.selector, generation,
                        context.sink,         counter_raised,   cloud_audio_route, low_capability};
    if (context.tasks) {
      auto* rt = context.tasks;
      rt->spawn([rt, request = std::move(request)]() mutable { return load_qwen_task(*rt, std::move(request)); })
          .detach();
      report.load_started = true;
      report.counter_raised = counter_raised;
    } else {
      KLOG_WARN("[ASR-MODE] no task runtime to start the Qwen3-ASR load");
      // No task will take over the raised count, so it is given back here; otherwise the counter
      // would stay up for good.
      if (counter_raised) asr::tier_hook::add_tier_work(-1);
    }
  }
  return report;
}

void decide_session_tier(const TierContext& context) { static_cast<void>(decide_session_tier_report(context)); }

void run_decision_task(TierContext context) {
  // Every exception is caught so that the decrement below is reached. A failed decision is logged
  // and must not leave the counter raised.
  try {
    decide_session_tier(context);
  } catch (const std::exception& e) {
    KLOG_WARN("[ASR-MODE] the tier decision failed: {}", e.what());
  } catch (...) {
    KLOG_WARN("[ASR-MODE] the tier decision failed");
  }
  asr::tier_hook::add_tier_work(-1);
}

void spawn_decision(TierContext context) {
  // Raised here so the task's decrement balances it, as the hook's run balances `notify`.
  asr::tier_hook::add_tier_work(1);
  if (!context.tasks) {
    asr::tier_hook::spawn([context = std::move(context)] { run_decision_task(context); });
    return;
  }
  auto* rt = context.tasks;
  rt->spawn_blocking([context = std::move(context)] { run_decision_task(context); }).detach();
}

// Like spawn_decision, but the caller resumes only when the decision has run. Without a task
// runtime it runs inline and blocks the calling thread. The join result can be dropped because
// run_decision_task has already logged any failure.
boost::asio::awaitable<void> await_decision(TierContext context) {
  asr::tier_hook::add_tier_work(1);
  if (!context.tasks) {
    run_decision_task(std::move(context));
    co_return;
  }
  auto* rt = context.tasks;
  auto done = rt->spawn_blocking([context = std::move(context)] { run_decision_task(context); });
  static_cast<void>(co_await done.async_join());
}

// ---- Mode change ----

std::pair<bool, bool> qwen_route_state(const Settings& settings) {
  // The pair is (standard, unused), two booleans that are easy to swap. Standard answers at once
  // without looking at the language routes, so unused is false there whatever languages are set.
  if (is_standard(settings)) return {true, false};
  const bool blocked = !loader::llama_runtime_present();
  return {false, !language_routes_to_qwen(settings, blocked)};
}

// Settings, context and callback are taken by value because the coroutine suspends: its frame then
// keeps them, and anything the callback captured, alive across each wait.
boost::asio::awaitable<void> release_qwen_if_unused(Settings next, TierContext context,
                                                    std::function<boost::asio::awaitable<void>()> set_mode) {
  // The store is updated first. The preference follows before set_mode is awaited, so work running
  // during that wait already sees the new mode.
  context.settings->replace(next);
  const auto [standard, unused] = qwen_route_state(next);
  context.selector->set_prefer_qwen(standard);
  if (set_mode) co_await set_mode();
  if (!standard && unused) {
    KLOG_INFO("[ASR-MODE] no mode or language routes to Qwen3-ASR; releasing it");
    context.selector->set_qwen_loaded(false);
    context.runtime->publish_backend(nullptr);
  } else if (standard) {
    // Written again because the store may have changed while set_mode was awaited, and the
    // decision reads its settings from the store, not from this parameter. This is the last use of
    // the value, so it can be moved.
    context.settings->replace(std::move(next));
    co_await await_decision(std::move(context));
  } else {
    KLOG_INFO("[ASR-MODE] Responsive selected, but an adopted language is configured; keeping Qwen3-ASR loaded");
  }
}

}  // namespace kavrel::session::tier
