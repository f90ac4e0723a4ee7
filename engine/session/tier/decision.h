#pragma once
// The rules of the recognition tier decision, as pure functions over one
// snapshot of their inputs, and the report of what one run did. The decision
// itself (`decide_session_tier`, `run_decision_task`, `spawn_decision`) is
// declared in tier_context.h; it runs the rules below in order and acts on
// their answers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/session/tier/tier_context.h"

namespace kavrel::session::tier {

inline constexpr std::uint64_t kGiB = 1ull << 30;

// ---- Choosing the Qwen3-ASR model ----

struct ChoiceInputs {
  asr::qwen::model_select::Preference preference = asr::qwen::model_select::Preference::Auto;
  // None: the 1.7B encoder is not installed; else whether the 1.7B decoder is installed too.
  std::optional<bool> large_files;
  bool vram_known = false;
  std::uint64_t vram_total = 0;  // 0 when unknown
  std::uint64_t vram_free = 0;   // 0 when the query gave no figure
  asr::cloud::availability::EncoderGpuClass gpu_class = asr::cloud::availability::EncoderGpuClass::FailedValidation;
  bool large_failed = false;
  bool refusal_note = false;
  bool cloud_usable = false;
  bool cloud_refused = false;
  bool wants_cloud = false;
  bool cloud_audio_wanted = false;
  bool auto_download = true;
  // None: no volume holds the 1.7B folder (or the download is not wanted); else whether it is a hard disk.
  std::optional<bool> large_volume_hard_disk;
};

// The 1.7B parts are not both installed and the preference asks for them (large, or auto with a
// known VRAM total of at least 8 GiB).
bool large_download_wanted(const ChoiceInputs& in);
// The model choice for one snapshot of its inputs.
asr::qwen::model_select::ModelChoice choose_model(const ChoiceInputs& in);

// ---- Cloud route ----

enum class CloudAction : std::uint8_t { Nothing, Stop, CloudOnlySwitch, FirstCheck, ReCheck };
std::string_view cloud_action_name(CloudAction action) noexcept;

struct CloudActionInputs {
  asr::cloud::availability::Verdict::Kind verdict = asr::cloud::availability::Verdict::Kind::None;
  bool stale = false;  // an available verdict older than 119 s
  bool busy = false;
  bool cloud_candidate = false;
  bool resident = false;
  bool cpu_decoder = false;
  bool local_preferred = false;
};
CloudAction cloud_action(const CloudActionInputs& in);

// The three arguments of the cloud-first check.
struct FirstCheckArgs {
  bool first;
  unsigned attempts;
  bool wait;
  friend bool operator==(const FirstCheckArgs&, const FirstCheckArgs&) = default;
};

// ---- Tier rules ----

struct RuleInputs {
  bool standard = true;
  bool blocked = false;  // the llama.cpp run-time is missing
  bool runtime_present = true;
  bool qwen_route = false;
  bool cloud_serves = false;
  bool decoder_installed = false;
  bool local_preferred = false;
  bool resident = false;
  bool busy = false;
  bool low_capability = false;
  bool cloud_candidate = false;
};

struct TierFlags {
  bool prefer_qwen = false;
  bool fetch_decoder = false;
  bool cloud_fetch = false;
  bool queue_legacy = false;
  bool release = false;
  bool load = false;
  friend bool operator==(const TierFlags&, const TierFlags&) = default;
};
TierFlags tier_rules(const RuleInputs& in);

// ---- Process-wide answers the decision and the load read ----

// The cloud-audio route is wanted: with the developer override "force", a cloud-audio gateway
// exists; otherwise the consent is "cloud", a gateway exists and the local encoder is too slow.
bool cloud_audio_wanted();

// Whether the mounted volume holding `folder` is a hard disk: the mount (of `mountinfo`, in the
// format of /proc/self/mountinfo) with the longest mount point that is a prefix of the folder, its
// block device looked up under `sys_root` (/sys). None when no mount holds the folder.
std::optional<bool> volume_is_hard_disk(const std::filesystem::path& folder, std::string_view mountinfo,
                                        const std::filesystem::path& sys_root);
// The same for this machine's mounts.
std::optional<bool> volume_is_hard_disk(const std::filesystem::path& folder);

// ---- What one run did ----

enum class DecisionEnd : std::uint8_t {
  Completed,          // ran to the end of the apply step
  ReleasedResident,   // released a resident backend of another size and asked for a new decision
  CloudStopped,       // the cloud route said "stop"
  CloudCheckStarted,  // a cloud check started and will decide again
};

struct DecisionReport {
  DecisionEnd end = DecisionEnd::Completed;
  bool busy = false;
  bool low_capability = false;
  bool cloud_candidate = false;
  bool cloud_audio_route = false;
  CloudAction cloud_action = CloudAction::Nothing;
  std::optional<FirstCheckArgs> first_check;  // the arguments a cloud check was asked with
  std::optional<TierFlags> flags;             // set once the tier rules ran
  bool large_download_started = false;
  bool decoder_fetch_started = false;  // by fetch_decoder or cloud_fetch
  bool legacy_queued = false;
  bool released = false;  // a resident backend was dropped
  bool load_started = false;
  bool counter_raised = false;
  bool notice_sent = false;
};

// `decide_session_tier`, answering what it did (tests and diagnostics read it).
DecisionReport decide_session_tier_report(const TierContext& context);

// ---- Mode change ----

// (the standard mode applies, no recognition language routes to Qwen3-ASR); the second answer is
// asked only when the first is false.
std::pair<bool, bool> qwen_route_state(const Settings& settings);

// The step of a mode change after the mode was validated: publishes `next` in the context's
// settings store, stores whether the standard mode applies in the selector, runs `set_mode` (the
// application of the recognition languages), then releases Qwen3-ASR when nothing routes to it, or
// decides the tier again in the standard mode, or keeps it loaded.
boost::asio::awaitable<void> release_qwen_if_unused(Settings next, TierContext context,
                                                    std::function<boost::asio::awaitable<void>()> set_mode);

}  // namespace kavrel::session::tier
