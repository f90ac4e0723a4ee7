#include "engine/asr/qwen/model_select.h"

#include <mutex>
#include <system_error>

#include "core/log/log.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/loader.h"

namespace kavrel::asr::qwen::model_select {

namespace {

namespace fs = std::filesystem;

struct Selection {
  std::mutex lock;
  ModelChoice choice;
  PreferenceState preference;
  std::optional<storage::StorageDirs> dirs;
};

Selection& selection() {
  static Selection s;
  return s;
}

std::atomic<bool> g_pinned{false};
std::atomic<bool> g_marker{false};

// The slot's folder when the package is complete there (role folder first, then the older layout).
std::optional<fs::path> installed_slot(std::string_view id) {
  auto dirs = storage_dirs();
  if (!dirs) return std::nullopt;
  const auto* role = storage::roles::find(id);
  if (!role || !role->present) return std::nullopt;
  auto folder = storage::roles::resolve(*dirs, id);
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::nullopt;
  if (!role->present(*folder)) return std::nullopt;
  return folder;
}

bool non_empty_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

// The cloud is not an option for this machine: the user starts locally, cloud assist is off, or
// the speech encoder's GPU is capable.
bool cloud_not_an_option() {
  const auto s = cloud::route_settings();
  return s.start_preference == cloud::StartPreference::Local || !s.assist_enabled ||
         cloud::availability::encoder_gpu_class() == cloud::availability::GpuClass::Capable;
}

}  // namespace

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

std::string_view route_name(ModelRoute r) noexcept {
  switch (r) {
    case ModelRoute::Split: return "split";
    case ModelRoute::CloudAudio: return "cloud_audio";
    case ModelRoute::Local: break;
  }
  return "local";
}

ModelChoice current_choice() {
  std::lock_guard lock(selection().lock);
  return selection().choice;
}

const QwenModelSpec& current_model() { return *current_choice().spec; }

bool publish_choice(const ModelChoice& choice, bool pinned) {
  bool set_changed = false;
  bool any_changed = false;
  {
    std::lock_guard lock(selection().lock);
    auto& held = selection().choice;
    set_changed = *held.spec != *choice.spec;
    any_changed = set_changed || held.route != choice.route || held.reason != choice.reason;
    held = choice;
  }
  g_pinned.store(pinned, std::memory_order_release);
  if (any_changed) {
    if (choice.reason == LargeNotChosen::None)
      log::info("[ASR-MODE] model: {} ({})", choice.spec->id, route_name(choice.route));
    else
      log::info("[ASR-MODE] model: {} ({}); large not chosen: {}", choice.spec->id, route_name(choice.route),
                reason_name(choice.reason));
  }
  return set_changed;
}

bool choice_pinned() { return g_pinned.load(std::memory_order_acquire); }
void clear_pin() { g_pinned.store(false, std::memory_order_release); }

PreferenceState preference_state() {
  std::lock_guard lock(selection().lock);
  return selection().preference;
}

void set_preference(Preference p) {
  std::lock_guard lock(selection().lock);
  selection().preference.preference = p;
}

void set_large_failed() {
  std::lock_guard lock(selection().lock);
  selection().preference.large_failed = true;
}

void set_refusal_note(std::optional<std::string> note) {
  std::lock_guard lock(selection().lock);
  selection().preference.refusal_note = std::move(note);
}

std::atomic<bool>& session_choice_marker() { return g_marker; }

void set_storage_dirs(std::optional<storage::StorageDirs> dirs) {
  std::lock_guard lock(selection().lock);
  selection().dirs = std::move(dirs);
}

std::optional<storage::StorageDirs> storage_dirs() {
  std::lock_guard lock(selection().lock);
  return selection().dirs;
}

bool small_encoder_installed() {
  auto folder = installed_slot(QWEN3_ASR_0_6B.encoder_slot);
  return folder && non_empty_file(*folder / "tokenizer/tokenizer.json");
}

bool small_decoder_installed() { return installed_slot(QWEN3_ASR_0_6B.decoder_slot).has_value(); }

bool large_decoder_installed() {
  auto files = large_decoder_files();
  return files && *files;
}

std::optional<bool> large_decoder_files() {
  if (!installed_slot(QWEN3_ASR_1_7B.encoder_slot)) return std::nullopt;
  return installed_slot(QWEN3_ASR_1_7B.decoder_slot).has_value();
}

std::optional<std::filesystem::path> large_model_dir() {
  auto dirs = storage_dirs();
  if (!dirs) return std::nullopt;
  return storage::roles::resolve(*dirs, QWEN3_ASR_1_7B.decoder_slot);
}

bool current_decoder_installed() {
  return is_large(current_model()) ? large_decoder_installed() : small_decoder_installed();
}

bool small_decoder_ready() {
  return small_decoder_installed() && !preference_state().refusal_note && cloud_not_an_option();
}

bool preferred_local_model() {
  return current_decoder_installed() && !preference_state().refusal_note && cloud_not_an_option();
}

std::optional<std::string> standard_verdict() {
  if (loader::llama_runtime_present()) return std::nullopt;
  return std::string("no_runtime");
}

}  // namespace kavrel::asr::qwen::model_select
