/*
 * Holds the process-wide GPU stream counter and the set of FP16 add-ons still awaited, and words
 * the provider context for the log. An add-on id enters the set when noted as pending and leaves
 * it on arrival, with one mutex guarding each access.
 */
#include "engine/asr/engine/provider_context.h"

#include <mutex>
#include <set>
#include <utility>

#include "core/log/log.h"
#include "engine/models/legacy_models.h"

namespace kavrel::asr::engine {

namespace {

// The transparent comparator lets a string_view be looked up without building a std::string.
struct PendingAddons {
  std::mutex lock;
  std::set<std::string, std::less<>> ids;
};

PendingAddons& pending_addons() {
  // Constructed on first use, which the language makes thread-safe; every caller shares this one
  // instance.
  static PendingAddons pending;
  return pending;
}

}  // namespace

std::atomic<std::uint64_t>& gpu_stream_census() {
  static std::atomic<std::uint64_t> census{0};
  return census;
}

std::string verdict_debug(inference::VerdictState state) {
  switch (state) {
    case inference::VerdictState::pass:
      return "Some(true)";
    case inference::VerdictState::fail:
      return "Some(false)";
    case inference::VerdictState::no_verdict:
      break;
  }
  return "None";
}

std::string describe_provider_context(const ProviderContext& c) {
  return "[EP] auto-provider context: concurrent=" + std::to_string(c.concurrent) +
         " gpu_available=" + (c.gpu_available ? "true" : "false") +
         " sherpa_dml_capable=" + (c.sherpa_dml_capable ? "true" : "false") +
         " dml_validated=" + verdict_debug(c.dml_validated) + " gpu_streams=" + std::to_string(c.gpu_streams);
}

std::optional<std::string_view> fp16_addon_for_language(std::string_view language) {
  const models::LegacyModel* row = models::find_legacy_model(language);
  // An unknown language gives none.
  if (!row) return std::nullopt;
  return row->fp16_resource;
}

void note_fp16_addon_pending(std::string_view addon_id) {
  auto& p = pending_addons();
  std::lock_guard lock(p.lock);
  // A set keeps one entry per id, so noting the same add-on twice is still cleared by a single
  // arrival.
  p.ids.emplace(addon_id);
  log::info("[EP] FP16 add-on pending: {} (INT8 interim build deferred)", addon_id);
}

void note_fp16_addon_arrived(std::string_view addon_id) {
  auto& p = pending_addons();
  std::lock_guard lock(p.lock);
  // An arrival that was never noted as pending changes nothing.
  if (auto it = p.ids.find(addon_id); it != p.ids.end()) p.ids.erase(it);
}

bool fp16_addon_pending(std::string_view addon_id) {
  auto& p = pending_addons();
  std::lock_guard lock(p.lock);
  return p.ids.contains(addon_id);
}

}  // namespace kavrel::asr::engine
