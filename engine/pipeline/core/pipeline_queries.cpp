/*
 * Answers questions about routes, domains, vocabulary and model ids from the arguments alone,
 * except that message ids are hashed under random keys drawn once per process. make_route_record
 * joins the backend's kind, a character count and that hash. term_mappings walks the user
 * vocabulary, filters entries by source language, picks a translation for the target and folds Han
 * text before storing the pair. The vocabulary lookups report "nothing found" as an empty
 * optional, not as an empty string or map.
 */
#include "engine/pipeline/core/pipeline_queries.h"

#include <algorithm>
#include <array>
#include <random>

#include "core/lang/language_codes.h"
#include "core/text/ascii.h"
#include "engine/asr/text/siphash.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::pipeline {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool is_chinese(std::string_view code) { return lang::script_of_code(code).has_value(); }

// Counts code points, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes
// and counts as 1.
std::uint64_t utf8_chars(std::string_view text) {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An entry that lists no languages applies to every source. Otherwise one listed code must equal
// the source ignoring ASCII case, or both must be Chinese codes, so Chinese variants serve one
// another.
bool entry_applies(const VocabularyEntry& entry, std::string_view source) {
  if (entry.languages.empty()) return true;
  return std::ranges::any_of(entry.languages, [&](const std::string& listed) {
    return ascii_iequal(listed, source) || (is_chinese(listed) && is_chinese(source));
  });
}

std::string to_simplified(std::string text) {
  return zh_script::convert_han(std::move(text), zh_script::process_converters().to_simplified);
}

}  // namespace

RouteKind route_kind(const std::optional<std::string>& backend_label) {
  if (!backend_label) return RouteKind::Local;
  // The exact label is tested first because it contains "cloud" itself and would otherwise be
  // classed as Routed.
  if (*backend_label == kCloudAudioBackend) return RouteKind::CloudAudio;
  if (backend_label->find("cloud") != std::string::npos || backend_label->find("routed") != std::string::npos) {
    return RouteKind::Routed;
  }
  return RouteKind::Local;
}

std::uint64_t message_id_hash(std::string_view message_id) {
  // Drawn on the first call and kept for the life of the process; the static initialisation runs
  // once even when several threads arrive together. Fresh keys per call would give the same id
  // different hashes.
  static const std::array<std::uint64_t, 2> keys = [] {
    std::random_device device;
    std::array<std::uint64_t, 2> k{};
    for (auto& key : k) key = (static_cast<std::uint64_t>(device()) << 32) | device();
    return k;
  }();
  asr::text::SipHasher<1, 3> hasher(keys[0], keys[1]);
  hasher.write(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message_id.data()), message_id.size()));
  return hasher.finish();
}

RouteRecord make_route_record(const std::optional<std::string>& backend_label, std::span<const std::string> segment_texts,
                              std::uint32_t speech_ms, std::optional<std::string_view> message_id) {
  RouteRecord record;
  record.kind = route_kind(backend_label);
  for (const std::string& text : segment_texts) record.total_chars += utf8_chars(text);
  record.speech_ms = speech_ms;
  if (message_id) {
    record.id_hash_present = true;
    record.id_hash = message_id_hash(*message_id);
  }
  return record;
}

std::optional<Domain> effective_domain(const std::optional<Domain>& set, const GamingModeView* gaming) {
  if (set) return set;
  // A null view counts as gaming mode off, so the general domain applies.
  if (gaming != nullptr && gaming->gaming_mode_on()) return std::nullopt;
  return Domain{"general", "general"};
}

std::optional<std::string> translation_for(const VocabularyEntry& entry, std::string_view target) {
  for (const auto& [code, text] : entry.translations) {
    if (code == target && !text.empty()) return text;
  }
  if (!is_chinese(target)) return std::nullopt;
  for (const auto& [code, text] : entry.translations) {
    if (is_chinese(code) && !text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<TermPairs> term_mappings(const HotwordManager* manager, std::string_view source,
                                       std::string_view target) {
  if (manager == nullptr) return std::nullopt;
  // translation_for compares codes case-sensitively, so the target is lowered once here. The
  // source is passed as given because entry_applies compares it without ASCII case.
  const std::string target_lower = text::ascii_lower(target);
  const bool chinese_target = is_chinese(target_lower);
  TermPairs pairs;
  for (const VocabularyEntry& entry : manager->user_vocabulary()) {
    if (!entry_applies(entry, source)) continue;
    auto translation = translation_for(entry, target_lower);
    if (!translation) continue;
    std::string value = chinese_target ? to_simplified(std::move(*translation)) : std::move(*translation);
    // Two phrases that fold to the same Simplified text share one key, and the later entry's value
    // replaces the earlier one.
    pairs.insert_or_assign(to_simplified(entry.phrase), std::move(value));
  }
  if (pairs.empty()) return std::nullopt;
  return pairs;
}

std::string model_name_from_id(std::string_view model_id) {
  // The prefix goes first, then at most one suffix: "sherpa/foo_fp16_int8" becomes "foo_fp16",
  // because the loop stops after its first match.
  if (model_id.starts_with("sherpa/")) model_id.remove_prefix(7);
  for (std::string_view suffix : {"_int8", "_fp16", "_fp32"}) {
    if (model_id.ends_with(suffix)) {
      model_id.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(model_id);
}

}  // namespace kavrel::pipeline
