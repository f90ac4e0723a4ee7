#pragma once
// A game's voice-profile bundle: a folder holding "metadata.json" (the bundle's
// description and its NPCs) and "embeddings.bin" (a little-endian matrix of
// speaker embeddings, magic "KNPC"; an NPC points into it by row index).
//
// The loader checks in a fixed order and stops at the first fault; a failed
// load leaves nothing behind. Rows are used as stored (not normalised).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json/io.h"
#include "engine/npc/voice_profile_error.h"
#include "platform/paths/paths.h"

namespace kavrel::voice_profile {

using BundleError = npc::VoiceProfileError;

inline constexpr std::uint16_t kHighestEmbeddingsVersion = 1;

struct EnsembleWeights {
  float centroid = 0.25F;
  float multi = 0.45F;
  float knn = 0.3F;
  bool operator==(const EnsembleWeights&) const = default;
};

struct NPCEntry {
  std::string id;
  std::vector<std::string> names;  // duplicates collapsed, sorted
  std::optional<std::string> voice_actor;
  std::uint32_t mean_embedding_index = 0;  // also read from "embedding_index"
  std::vector<std::uint32_t> multi_centroid_indices;
  std::optional<std::vector<std::uint32_t>> all_embedding_indices;
  std::optional<std::string> category;
  std::optional<std::uint32_t> sample_count;
};

struct NPCMetadata {
  std::string game_id;
  std::string version;
  std::uint16_t embedding_dim = 0;
  std::string encoder_model;
  EnsembleWeights ensemble_weights;
  std::optional<std::string> created_at;  // an RFC 3339 date-time with offset
  std::optional<std::vector<std::string>> contributors;
  std::vector<NPCEntry> npcs;
};

struct EmbeddingsFile {
  std::vector<std::vector<float>> embeddings;  // count rows of dim floats
  std::array<std::uint8_t, 4> magic{};
  std::uint32_t count = 0;
  std::uint32_t reserved = 0;  // kept, never interpreted
  std::uint16_t version = 0;
  std::uint16_t dim = 0;
};

struct ProfileBundle {
  NPCMetadata metadata;
  EmbeddingsFile embeddings;
  std::unordered_map<std::string, std::size_t> npc_index;  // NPC id -> position in metadata.npcs

  // Metadata against the matrix: the dimensions agree, the largest mean or
  // centroid index is a row, NPC ids are unique and well formed, and so is
  // the game id. A repeated mean index is only warned about.
  std::expected<void, BundleError> validate() const;
  void rebuild_npc_index();
};

// Reads and checks the bundle in `dir`.
std::expected<ProfileBundle, BundleError> load_bundle(const std::filesystem::path& dir);

// Reads and checks one embeddings.bin.
std::expected<EmbeddingsFile, BundleError> read_embeddings(const std::filesystem::path& path);

// Parses metadata.json's text; the error is the parser's message.
std::expected<NPCMetadata, std::string> parse_metadata(std::string_view text);

// Whether both bundle files exist in `dir` (whatever kind of entry they are).
bool files_present(const std::filesystem::path& dir);

// <engine folder>/data/voice_profiles; none without a home folder.
std::optional<std::filesystem::path> default_profiles_dir(
    const platform::PathEnv& env = platform::PathEnv::from_process());

}  // namespace kavrel::voice_profile

KAVREL_JSON_DECLARE(kavrel::voice_profile::EnsembleWeights);
KAVREL_JSON_DECLARE(kavrel::voice_profile::NPCEntry);
KAVREL_JSON_DECLARE(kavrel::voice_profile::NPCMetadata);
