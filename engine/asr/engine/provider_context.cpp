#include "engine/asr/engine/provider_context.h"

#include <array>
#include <mutex>
#include <set>
#include <utility>

#include "core/log/log.h"
#include "engine/asr/stream/ascii_lower.h"

namespace kavrel::asr::engine {

namespace {

struct Fp16Addon {
  std::string_view language, base, addon;
};

constexpr std::array<Fp16Addon, 18> kFp16Addons = {{
    {"en", "asr/zipformer-en", "asr/zipformer-en-fp16"},
    {"zh", "asr/zipformer-zh", "asr/zipformer-zh-fp16"},
    {"ja", "asr/zipformer-ja", "asr/zipformer-ja-fp16"},
    {"ru", "asr/zipformer-ru", "asr/zipformer-ru-fp16"},
    {"vi", "asr/zipformer-vi", "asr/zipformer-vi-fp16"},
    {"de", "asr/fast-conformer-de-int8", "asr/fast-conformer-de-fp16"},
    {"es", "asr/fast-conformer-es-int8", "asr/fast-conformer-es-fp16"},
    {"fr", "asr/fast-conformer-fr-int8", "asr/fast-conformer-fr-fp16"},
    {"it", "asr/fast-conformer-it-int8", "asr/fast-conformer-it-fp16"},
    {"pl", "asr/fast-conformer-pl-int8", "asr/fast-conformer-pl-fp16"},
    {"nl", "asr/fast-conformer-nl-int8", "asr/fast-conformer-nl-fp16"},
    {"be", "asr/fast-conformer-be-int8", "asr/fast-conformer-be-fp16"},
    {"uk", "asr/fast-conformer-uk-int8", "asr/fast-conformer-uk-fp16"},
    {"hr", "asr/fast-conformer-hr-int8", "asr/fast-conformer-hr-fp16"},
    {"hy", "asr/fast-conformer-hy-int8", "asr/fast-conformer-hy-fp16"},
    {"ka", "asr/fast-conformer-ka-int8", "asr/fast-conformer-ka-fp16"},
    {"ar", "asr/fast-conformer-ar-int8", "asr/fast-conformer-ar-fp16"},
    {"fa", "asr/fast-conformer-fa-int8", "asr/fast-conformer-fa-fp16"},
}};

struct PendingAddons {
  std::mutex lock;
  std::set<std::string, std::less<>> ids;
};

PendingAddons& pending_addons() {
  static PendingAddons pending;
  return pending;
}

}  // namespace

std::atomic<std::uint64_t>& gpu_stream_census() {
  static std::atomic<std::uint64_t> census{0};
  return census;
}

bool gpu_available() {
  static const bool available = false;
  return available;
}

bool sherpa_dml_capable() {
  static const bool capable = false;
  return capable;
}

std::string verdict_debug(VerdictState state) {
  switch (state) {
    case VerdictState::pass:
      return "Some(true)";
    case VerdictState::fail:
      return "Some(false)";
    case VerdictState::no_verdict:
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
  const std::string lower = stream::ascii_lower(language);
  for (const auto& row : kFp16Addons) {
    if (row.language == lower) return row.addon;
  }
  return std::nullopt;
}

void note_fp16_addon_pending(std::string_view addon_id) {
  auto& p = pending_addons();
  std::lock_guard lock(p.lock);
  p.ids.emplace(addon_id);
  log::info("[EP] FP16 add-on pending: {} (INT8 interim build deferred)", addon_id);
}

void note_fp16_addon_arrived(std::string_view addon_id) {
  auto& p = pending_addons();
  std::lock_guard lock(p.lock);
  if (auto it = p.ids.find(addon_id); it != p.ids.end()) p.ids.erase(it);
}

bool fp16_addon_pending(std::string_view addon_id) {
  auto& p = pending_addons();
  std::lock_guard lock(p.lock);
  return p.ids.contains(addon_id);
}

}  // namespace kavrel::asr::engine
