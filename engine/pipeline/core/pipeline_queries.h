#pragma once
// The pipeline's read-only answers that need nothing but their inputs: the
// route of a translated message, the translation domain, the user's term
// pairs for a language pair and the display name of a recognition model id.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/pipeline/core/service_ports.h"
#include "engine/pipeline/gaming_view.h"
#include "engine/pipeline/pipeline.h"

namespace kavrel::pipeline {

// How a stream's recognition was served, for the route record.
enum class RouteKind : std::uint8_t {
  CloudAudio = 0,  // the cloud audio backend "qwen3-asr-cloud-audio"
  Routed = 1,      // another backend whose label says "cloud" or "routed"
  Local = 2,       // any other backend, or none known
};

inline constexpr std::string_view kCloudAudioBackend = "qwen3-asr-cloud-audio";

RouteKind route_kind(const std::optional<std::string>& backend_label);

// What the route record says of a translated message.
struct RouteRecord {
  bool id_hash_present = false;
  // Keyed per process: equal within a run, not across runs.
  std::uint64_t id_hash = 0;
  std::uint64_t total_chars = 0;
  std::uint32_t speech_ms = 0;
  RouteKind kind = RouteKind::Local;
  friend bool operator==(const RouteRecord&, const RouteRecord&) = default;
};

// The record of a message made of `segment_texts`; the hash only when an id is given.
RouteRecord make_route_record(const std::optional<std::string>& backend_label, std::span<const std::string> segment_texts,
                              std::uint32_t speech_ms, std::optional<std::string_view> message_id);

// The message-id hash with this process's random keys.
std::uint64_t message_id_hash(std::string_view message_id);

// The domain the translation uses: the set one; none while gaming mode is on
// (the game's domain applies); ("general", "general") otherwise.
std::optional<Domain> effective_domain(const std::optional<Domain>& set, const GamingModeView* gaming);

// The entry's translation for `target` (as given): the non-empty one stored
// under exactly that code; for a Chinese target without its own, the first
// non-empty one under any Chinese code; none otherwise.
std::optional<std::string> translation_for(const VocabularyEntry& entry, std::string_view target);

using TermPairs = std::map<std::string, std::string, std::less<>>;

// The user's term pairs from `source` to `target`, Han text folded to
// Simplified Chinese; none without a manager or without a single pair.
std::optional<TermPairs> term_mappings(const HotwordManager* manager, std::string_view source, std::string_view target);

// A model id as a display name: without a leading "sherpa/" and without one
// trailing "_int8", "_fp16" or "_fp32".
std::string model_name_from_id(std::string_view model_id);

}  // namespace kavrel::pipeline
