#pragma once
// The bookkeeping that lets the pipeline translate speech segment by segment:
// finished translations per stream and segment, reuse of a translation made
// while a text was still the live tail, spreading one translation over the
// segments a tail was later cut into, the gaming translation domain, the NPC
// filter's decision record and the join of segment translations for display.
// Everything runs on the result loop's task; nothing here is shared.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/value_fwd.h"
#include "engine/pipeline/gaming_view.h"
#include "engine/pipeline/segments/npc_verdict.h"
#include "engine/pipeline/segments/segment.h"

namespace kavrel::pipeline {

// The translation of a stream's live tail, made before the tail was committed.
struct LiveTailTranslation {
  std::string source;  // the tail text that was translated
  std::uint32_t index = 0;  // the tail's index at that time
  std::string translation;
};

struct GamingStatus {
  // The detected game's id and process name, when its process id is not 0.
  std::optional<std::pair<std::string, std::string>> game_texts;
  bool gaming_on = false;
  bool game_active = false;

  friend bool operator==(const GamingStatus&, const GamingStatus&) = default;
};

namespace segment_mt {

// Stream key (0 microphone, 1 desktop) -> segment index -> translated text.
struct TranslationStore {
  std::unordered_map<std::uint32_t, std::map<std::uint32_t, std::string>> streams;
};

void store_translation(TranslationStore& store, std::uint32_t stream, std::uint32_t index, std::string text);
std::optional<std::string> stored_translation(const TranslationStore& store, std::uint32_t stream,
                                              std::uint32_t index);
bool has_translation(const TranslationStore& store, std::uint32_t stream, std::uint32_t index);
// Drops the stream's translations of segments `index` and later (after a retraction).
void forget_from(TranslationStore& store, std::uint32_t stream, std::uint32_t index);
// Drops everything of the stream (its segment state was reset).
void forget_stream(TranslationStore& store, std::uint32_t stream);

// A segment that may still receive a translation: committed, with text, no
// translation of its own and none stored.
bool is_eligible(const Segment& segment, const TranslationStore& store, std::uint32_t stream);

// The live tail's translation, when the tail became a committed segment with
// the same index and the very same text and nothing is stored for it yet.
std::optional<std::pair<std::uint32_t, std::string>> reusable_translation(const std::vector<Segment>& segments,
                                                                          const LiveTailTranslation* live,
                                                                          const TranslationStore& store,
                                                                          std::uint32_t stream);

// Carries the live tail's translation onto the eligible segments its text was
// cut into, splitting the translation in proportion to their lengths. True
// when a segment's translation changed.
bool spread_translation(std::vector<Segment>& segments, const LiveTailTranslation* live,
                        const TranslationStore& store, std::uint32_t stream);

// "gaming:<game>" for a gaming session with a specific game; nothing otherwise.
std::optional<std::string> gaming_domain(const DomainContext* context);

GamingStatus gaming_status(const GamingModeView* manager);

// {"verdict", "reason", "score", "npc_profile_active"} for the recognition
// diagnostics' "filter" entry.
json::Value npc_filter_decision(const NpcVerdict& verdict, const GamingModeView* manager);

}  // namespace segment_mt

// The segments' translations, trimmed, empty ones left out, joined with no
// separator for a language written without spaces and one space otherwise.
std::string join_segment_texts(const std::vector<Segment>& segments, std::string_view language);

}  // namespace kavrel::pipeline
