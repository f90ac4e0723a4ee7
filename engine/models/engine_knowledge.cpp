/*
 * Turns loosely typed reports and plain flags into the fixed words and resource ids that callers
 * see. engine_status reads both reports through member, where anything missing becomes null, and
 * translates reason words through two tables. parse_capabilities checks capability names, and
 * resources_for takes one such name and lists its ids. Nothing is kept between calls, so the
 * functions can be called in any order.
 */
#include "engine/models/engine_knowledge.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/models/legacy_models.h"
#include "engine/models/roles.h"

namespace kavrel::models {

namespace {

using json::Value;

// The member, or null when `object` is not an object or lacks it.
Value member(const Value& object, std::string_view key) {
  // Null in gives null out, so calls can be nested without checking each level. The result is a
  // copy and does not depend on the report staying alive.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? Value(nullptr) : *it;
}

bool is_text(const Value& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

struct WordRow {
  std::string_view from;
  std::string_view to;
};

// A text looked up in `rows`; "other" for any other text, null for a value that is not a text.
template <std::size_t N>
Value mapped_reason(const Value& source, const std::array<WordRow, N>& rows) {
  // A word without a row becomes "other" and is not passed through, so a new reason needs a row
  // before callers can tell it apart. With kQualityReasons, "vram_free" gives "busy_gpu_memory"
  // and "disk" gives "other".
  if (!source.is_string()) return nullptr;
  const auto& text = source.get_ref<const std::string&>();
  for (const WordRow& row : rows) {
    if (row.from == text) return std::string(row.to);
  }
  return "other";
}

constexpr std::array<WordRow, 6> kQualityReasons{{
    {"assets", "not_downloaded"},
    {"refused", "refused"},
    {"vram_free", "busy_gpu_memory"},
    {"vram_total", "gpu_memory"},
    {"preference", "preference"},
    {"cloud_unavailable", "cloud_unavailable"},
}};

constexpr std::array<WordRow, 8> kDeviceReasons{{
    {"low_vram", "gpu_memory"},
    {"no_encoder_gpu", "gpu_memory"},
    {"busy_gpu", "busy_gpu"},
    {"busy_cpu", "busy_cpu"},
    {"busy_vram", "busy_gpu_memory"},
    {"integrated", "integrated_gpu"},
    {"probe_failed", "gpu_check_failed"},
    {"slow_encoder", "slow"},
}};

constexpr std::string_view kHighQualityModel = "qwen3-asr-1.7b";

std::string_view placement_preference(const Value& assist) {
  // Only the JSON boolean true counts as enabled; a missing member, the number 1 or the text
  // "true" all give "local".
  if (member(assist, "enabled") != Value(true)) return "local";
  if (!is_text(member(assist, "start_preference"), "cloud")) return "auto";
  // Here the start preference is already "cloud", and the audio choice decides the rest: "cloud"
  // gives "cloud", while a missing or different choice gives "hybrid".
  if (is_text(member(member(assist, "cloud_audio"), "choice"), "cloud")) return "cloud";
  return "hybrid";
}

Value active_placement(const Value& active) {
  // An unknown or missing placement reads as "local". engine_status calls this only when a model
  // is active, so "local" never stands for "none".
  const Value placement = member(active, "placement");
  if (is_text(placement, "cloud_audio")) return "cloud";
  if (is_text(placement, "split")) return "hybrid";
  return "local";
}

void sort_unique(std::vector<std::string>& ids) {
  // unique only drops neighbouring repeats, so the sort has to come first.
  std::ranges::sort(ids);
  const auto repeats = std::ranges::unique(ids);
  ids.erase(repeats.begin(), repeats.end());
}

}  // namespace

Value engine_status(const Value& cloud_assist, const Value& model) {
  const Value& c = cloud_assist;
  const Value& m = model;
  const Value audio = member(c, "cloud_audio");
  const Value active = member(m, "active");
  const bool has_active = active.is_object();

  Value quality = Value::object();
  quality["preference"] = is_text(member(m, "preference"), "base") ? "standard" : "high";
  // Null means that no model is active; "standard" covers every active model other than
  // kHighQualityModel, even one without a name. Both branches are wrapped in Value to give the
  // conditional a single type.
  quality["active"] = has_active ? Value(is_text(member(active, "model"), kHighQualityModel) ? "high" : "standard")
                                 : Value(nullptr);
  quality["high"] = Value{{"local_ready", member(m, "local_ready")},
                          {"cloud_available", member(m, "cloud_available")},
                          {"reason", mapped_reason(member(m, "reason"), kQualityReasons)}};

  Value placement = Value::object();
  placement["preference"] = std::string(placement_preference(c));
  placement["active"] = has_active ? active_placement(active) : Value(nullptr);

  Value cloud = Value::object();
  cloud["enabled"] = member(c, "enabled") == Value(true);
  cloud["configured"] = member(c, "cloud_configured");
  cloud["audio_available"] = member(audio, "available");
  cloud["audio_offer_pending"] = member(audio, "offer_pending");

  const Value low_capability = member(c, "low_capability");
  const Value incapable_reason = member(audio, "incapable_reason");
  Value device = Value::object();
  // Any low_capability that is not null marks the device as limited, whatever its type. The audio
  // reason wins when it is a text: with "slow_encoder" there and "low_vram" in low_capability, the
  // reason is "slow".
  device["limited"] = member(audio, "incapable") == Value(true) || !low_capability.is_null();
  device["reason"] = mapped_reason(incapable_reason.is_string() ? incapable_reason : low_capability, kDeviceReasons);

  Value out = Value::object();
  out["quality"] = std::move(quality);
  out["placement"] = std::move(placement);
  out["cloud"] = std::move(cloud);
  out["device"] = std::move(device);
  out["session_active"] = member(c, "session_active");
  return out;
}

std::expected<std::vector<std::string>, ops::OpError> parse_capabilities(std::span<const std::string> entries) {
  // The default is the first element of kCapabilities, so reordering that array would change it.
  if (entries.empty()) return std::vector<std::string>{std::string(kCapabilities[0])};
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    if (std::ranges::find(kCapabilities, std::string_view(entry)) == std::end(kCapabilities))
      return std::unexpected(
          ops::OpError::invalid_args("unknown capability '" + entry + "' (speech|text|screen|voice)"));
    // First occurrences keep their place: voice, speech, voice gives voice, speech.
    if (std::ranges::find(out, entry) == out.end()) out.push_back(entry);
  }
  return out;
}

// Without a separator find_first_of returns npos and substr keeps the whole tag; "pt-BR" gives
// "pt". The result points into `tag`, which must outlive it, and letter case is left as it is.
std::string_view primary_code(std::string_view tag) noexcept { return tag.substr(0, tag.find_first_of("-_")); }

bool is_cyrillic_language(std::string_view code) noexcept {
  constexpr std::array<std::string_view, 12> kCyrillic{"ru", "uk", "be", "bg", "sr", "mk",
                                                       "kk", "ky", "tg", "mn", "ba", "tt"};
  return std::ranges::find(kCyrillic, code) != kCyrillic.end();
}

std::vector<std::string> resources_for(std::string_view capability, std::span<const std::string> languages) {
  std::vector<std::string> ids;
  if (capability == "speech") {
    ids.emplace_back(kSentenceSegmenterResource);
    ids.emplace_back(kSpeechEncoderResource);
    for (const std::string& tag : languages) {
      // A language without a row adds nothing and is no error. Tags such as "de-DE" and "de-AT"
      // find the same row, and sort_unique below removes the repeat.
      if (const LegacyModel* row = find_legacy_model(primary_code(tag))) ids.emplace_back(row->int8_resource);
    }
  } else if (capability == "screen") {
    ids.emplace_back(kScreenTextResource);
    if (std::ranges::any_of(languages, [](const std::string& tag) { return is_cyrillic_language(primary_code(tag)); }))
      ids.emplace_back(kScreenCyrillicResource);
  } else if (capability == "voice") {
    ids.assign(std::begin(kSynthesisEngineResources), std::end(kSynthesisEngineResources));
  }
  sort_unique(ids);
  return ids;
}

std::string_view local_model_word(const LocalModelFacts& facts) noexcept {
  if (facts.usable_model_installed) return "ready";
  if (facts.download_running) return "downloading";
  // The runtime's refusal counts only when the hardware tier is known and the GPU was checked;
  // otherwise the last line decides. There, an installed decoder without a usable model also means
  // the device is unsuitable.
  if (facts.hardware_tier_known && !facts.gpu_left_unchecked && facts.cannot_run_here) return "not_for_this_device";
  return facts.selected_decoder_installed ? "not_for_this_device" : "absent";
}

bool resource_present(const storage::StorageDirs& dirs, std::string_view id) noexcept {
  // Resolving the id and building paths can throw, which would end the process in a noexcept
  // function, so each exception becomes false.
  try {
    const std::optional<std::filesystem::path> folder = storage::roles::resolve(dirs, id);
    if (!folder) return false;
    std::error_code ec;
    const std::filesystem::directory_iterator it(*folder, ec);
    // An iterator that equals the end right after opening means an empty folder, which counts as
    // not present.
    return !ec && it != std::filesystem::directory_iterator();
  } catch (...) {
    return false;
  }
}

}  // namespace kavrel::models
