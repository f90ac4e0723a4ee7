/*
 * Holds the process-wide model choice and answers whether that choice can run locally, from the
 * installed slots, the recorded refusals and the cloud state. The choice, the preference and the
 * storage folders share one mutex, each refusal text has its own, and the flags are atomics
 * outside both. Writers replace the choice under the mutex, while readers get copies. The mutex is
 * not recursive, so code that holds it must not call the accessors that lock it, including the
 * slot checks, which fetch the folders through it.
 */
#include "engine/asr/qwen/model_select.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/log/log.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/loader.h"

namespace kavrel::asr::qwen::model_select {

namespace {

namespace fs = std::filesystem;

// `lock` guards the other three fields; they are reached only through selection() with it held.
struct Selection {
  std::mutex lock;
  ModelChoice choice;
  Preference preference = Preference::Auto;
  std::optional<storage::StorageDirs> dirs;
};

Selection& selection() {
  static Selection s;
  return s;
}

// A refusal text under its own mutex.
struct Refusal {
  std::mutex lock;
  std::optional<std::string> text;

  // Returns a copy, since another thread may replace the text as soon as the mutex is released.
  std::optional<std::string> get() {
    std::lock_guard guard(lock);
    return text;
  }
  void set(std::optional<std::string> t) {
    std::lock_guard guard(lock);
    text = std::move(t);
  }
};

Refusal& large_refusal() {
  static Refusal r;
  return r;
}

Refusal& standard_refusal() {
  static Refusal r;
  return r;
}

// Set by publish_choice and dropped by clear_pin; select_model and demote_large leave it as it is.
std::atomic<bool> g_pinned{false};
std::atomic<bool> g_marker{false};
// Nothing here resets this flag or the next one, so a large-model failure lasts until the process
// ends.
std::atomic<bool> g_large_failed{false};
std::atomic<bool> g_large_failure_noted{false};

// Stores `choice` under the selection mutex and logs the model line there when anything changed;
// answers whether the model changed.
bool store_choice(const ModelChoice& choice) {
  std::lock_guard lock(selection().lock);
  auto& held = selection().choice;
  // Compares the specs by value, not by pointer. A change of route alone, say from Local to Split,
  // is logged but still answers false.
  const bool set_changed = *held.spec != *choice.spec;
  const bool any_changed = set_changed || held.route != choice.route || held.reason != choice.reason;
  // The whole struct is stored, so large_missing and unverified are updated too, though a change
  // in them alone is not logged.
  held = choice;
  // A choice, not a load: a session runs it only where a language routes to Qwen3-ASR, and the
  // load names it then. A session of other recognizers never runs it, so the note stays below info.
  if (any_changed) log::debug("[ASR-MODE] Qwen3-ASR choice, not loaded until a language routes to it: {}", describe(choice));
  return set_changed;
}

// The slot's folder when the package is complete there (role folder first, then the older layout).
std::optional<fs::path> installed_slot(std::string_view id) {
  // Takes the selection mutex for a moment, so no caller may already hold it. Each later step that
  // fails reads as not installed.
  auto dirs = storage_dirs();
  if (!dirs) return std::nullopt;
  const auto* role = storage::roles::find(id);
  if (!role || !role->present) return std::nullopt;
  auto folder = storage::roles::resolve(*dirs, id);
  if (!folder) return std::nullopt;
  // With an error code the query does not throw; a folder that cannot be read counts as absent.
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::nullopt;
  if (!role->present(*folder)) return std::nullopt;
  return folder;
}

bool non_empty_file(const fs::path& p) {
  std::error_code ec;
  // On failure file_size returns the largest uintmax_t, which passes the > 0 test, so the error
  // code must be checked after it.
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

// The cloud is not an option for this machine: the user starts locally, cloud assist is off, or
// the speech encoder's GPU is capable.
bool cloud_not_an_option() {
  return cloud::start_preference() == cloud::StartPreference::Local || !cloud::cloud_assist_enabled() ||
         cloud::availability::encoder_gpu_class() == cloud::availability::EncoderGpuClass::Capable;
}

}  // namespace

// None, and any value outside the enum, falls through to the final return.
std::string_view reason_name(LargeNotChosen r) noexcept {
  switch (r) {
    case LargeNotChosen::VramTotal: return "vram_total";
    case LargeNotChosen::VramFree: return "vram_free";
    case LargeNotChosen::Assets: return "assets";
    case LargeNotChosen::CloudUnavailable: return "cloud_unavailable";
    case LargeNotChosen::Preference: return "preference";
    case LargeNotChosen::Refused: return "refused";
    case LargeNotChosen::None: break;
  }
  return "none";
}

std::string_view route_name(AsrRoute r) noexcept {
  switch (r) {
    case AsrRoute::Split: return "split";
    case AsrRoute::CloudAudio: return "cloud_audio";
    case AsrRoute::Local: break;
  }
  return "local";
}

std::string describe(const ModelChoice& choice) {
  if (choice.reason == LargeNotChosen::None) return fmt::format("{} ({})", choice.spec->id, route_name(choice.route));
  return fmt::format("{} ({}; large not chosen: {})", choice.spec->id, route_name(choice.route),
                     reason_name(choice.reason));
}

ModelChoice current_choice() {
  std::lock_guard lock(selection().lock);
  return selection().choice;
}

// The copied choice dies with this statement, but the reference is to the spec it points at. A
// spec handed to publish_choice must therefore outlive its use as the current model.
const QwenModelSpec& current_model() { return *current_choice().spec; }

// Starts from a copy of the current choice so that large_missing and unverified carry over.
bool select_model(const QwenModelSpec& spec, LargeNotChosen reason, AsrRoute route, bool mark) {
  ModelChoice choice = current_choice();
  // Maps the argument to one of the two global specs, so the stored pointer never refers to a
  // caller's temporary.
  choice.spec = is_large(spec) ? &QWEN3_ASR_1_7B : &QWEN3_ASR_0_6B;
  choice.reason = reason;
  choice.route = route;
  const bool changed = store_choice(choice);
  // Raised after the choice is stored, so a thread that sees the mark with an acquire load also
  // sees that choice or a newer one. A false `mark` does not lower it.
  if (mark) g_marker.store(true, std::memory_order_release);
  return changed;
}

// Unlike select_model this replaces every field. The pin is written even when the model stays the
// same, and passing false removes an earlier pin.
bool publish_choice(const ModelChoice& choice, bool pinned) {
  const bool changed = store_choice(choice);
  g_pinned.store(pinned, std::memory_order_release);
  return changed;
}

bool choice_pinned() { return g_pinned.load(std::memory_order_acquire); }
void clear_pin() { g_pinned.store(false, std::memory_order_release); }

bool demote_large(LargeNotChosen reason, std::string_view detail) {
  // One lock covers the test and the change, so of two concurrent calls only one demotes and logs;
  // the other finds the 0.6B model and answers false.
  std::lock_guard lock(selection().lock);
  auto& held = selection().choice;
  if (!is_large(*held.spec)) return false;
  log::info("[ASR-MODE] {} not used this start ({}: {}); the session runs {}", QWEN3_ASR_1_7B.id, reason_name(reason),
            detail, QWEN3_ASR_0_6B.id);
  held.spec = &QWEN3_ASR_0_6B;
  held.reason = reason;
  return true;
}

void note_large_failure(std::string_view detail) {
  g_large_failed.store(true, std::memory_order_release);
  // exchange returns the old value, so exactly one caller gets past this line, and the failed flag
  // is already set by then.
  if (g_large_failure_noted.exchange(true, std::memory_order_acq_rel)) return;
  log::warn("[ASR-MODE] {} failed ({}); the base model serves for the rest of this run", QWEN3_ASR_1_7B.id, detail);
}

// The three parts are read one after another under separate guards, so they need not belong to the
// same instant.
PreferenceState preference_state() {
  PreferenceState out;
  {
    std::lock_guard lock(selection().lock);
    out.preference = selection().preference;
  }
  out.large_failed = g_large_failed.load(std::memory_order_acquire);
  out.refusal_note = large_refusal().get();
  return out;
}

void set_preference(Preference p) {
  std::lock_guard lock(selection().lock);
  selection().preference = p;
}

void set_large_refusal(std::optional<std::string> text) { large_refusal().set(std::move(text)); }
void set_standard_refusal(std::optional<std::string> text) { standard_refusal().set(std::move(text)); }

std::optional<std::string> current_refusal() {
  // The selection mutex is released before a refusal mutex is taken.
  const bool large = is_large(current_model());
  return large ? large_refusal().get() : standard_refusal().get();
}

// Hands out the atomic itself, so callers can clear the mark as well as read it.
std::atomic<bool>& large_mark() { return g_marker; }

void set_storage_dirs(std::optional<storage::StorageDirs> dirs) {
  std::lock_guard lock(selection().lock);
  selection().dirs = std::move(dirs);
}

std::optional<storage::StorageDirs> storage_dirs() {
  std::lock_guard lock(selection().lock);
  return selection().dirs;
}

// The slot's own check is not enough: a missing or empty tokenizer file also makes the encoder
// count as not installed.
bool small_encoder_installed() {
  auto folder = installed_slot(QWEN3_ASR_0_6B.encoder_slot);
  return folder && non_empty_file(*folder / "tokenizer/tokenizer.json");
}

bool small_decoder_installed() { return installed_slot(QWEN3_ASR_0_6B.decoder_slot).has_value(); }

bool large_decoder_installed() {
  auto files = large_decoder_files();
  // Absent means no encoder and false means an encoder without its decoder; both answer false
  // here.
  return files && *files;
}

std::optional<std::filesystem::path> small_decoder_files(const std::filesystem::path& dir) {
  const fs::path own = dir / kDecoderFile;
  // The directory's own file wins and needs no verification; only the slot's file has to be
  // verified against `dir`.
  if (non_empty_file(own)) return own;
  auto dirs = storage_dirs();
  if (!dirs) return std::nullopt;
  auto slot = storage::roles::resolve(*dirs, QWEN3_ASR_0_6B.decoder_slot);
  if (!slot || !non_empty_file(*slot / kDecoderFile)) return std::nullopt;
  if (!slot_files_verified(QWEN3_ASR_0_6B, dir, *slot)) return std::nullopt;
  return *slot / kDecoderFile;
}

bool large_encoder_installed() { return large_decoder_files().has_value(); }

bool any_encoder_installed() { return small_encoder_installed() || large_encoder_installed(); }

std::optional<bool> large_decoder_files() {
  if (!installed_slot(QWEN3_ASR_1_7B.encoder_slot)) return std::nullopt;
  // A plain false here still becomes a filled optional, which is how large_encoder_installed tells
  // a lone encoder from none.
  return installed_slot(QWEN3_ASR_1_7B.decoder_slot).has_value();
}

// Only resolves the decoder slot's folder, without checking that its package is complete.
std::optional<std::filesystem::path> large_model_dir() {
  auto dirs = storage_dirs();
  if (!dirs) return std::nullopt;
  return storage::roles::resolve(*dirs, QWEN3_ASR_1_7B.decoder_slot);
}

bool current_decoder_installed() {
  return is_large(current_model()) ? large_decoder_installed() : small_decoder_installed();
}

// Asks about the 0.6B model whichever model is selected; preferred_local_model follows the
// selection.
bool small_local_preferred() {
  return small_decoder_installed() && !standard_refusal().get() && cloud_not_an_option();
}

bool preferred_local_model() {
  return current_decoder_installed() && !current_refusal() && cloud_not_an_option();
}

// An empty result means accepted; a value is the reason for refusal.
std::optional<std::string> standard_verdict() {
  if (loader::llama_runtime_present()) return std::nullopt;
  return std::string("no_runtime");
}

bool hardware_hint_suppressed(std::uint8_t kind) {
  // Other kinds, such as 2, are never suppressed and return before the cloud state is read.
  if (kind != 0 && kind != 1 && kind != 3 && kind != 4) return false;
  return cloud::is_configured() &&
         cloud::availability::cached_verdict(cloud::Clock::now()).kind == cloud::availability::Verdict::Kind::Available;
}

}  // namespace kavrel::asr::qwen::model_select
