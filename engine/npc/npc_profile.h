#pragma once
// A game's NPC voice profile as the matcher holds it: one unit-length speaker
// embedding per known character voice, row after row.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::npc {

// One character of a profile bundle, carried with the profile; matching reads
// only the embedding rows.
struct NpcEntry {
  std::string id;
  std::vector<std::string> names;
  std::uint32_t mean_embedding_index = 0;  // the entry's row in the embedding matrix
};

class NpcProfile {
 public:
  // Takes `data` (npc_count x dim floats, row-major) and scales each row to
  // unit length; a row whose norm is at most 1e-10 stays as it is. Errors:
  //   "Embedding data length {len} doesn't match expected {n*d} ({n}x{d})"
  //   "Failed to create embedding matrix: {reason}"   (npc_count x dim overflows)
  static std::expected<NpcProfile, std::string> create(std::string game_id, std::string language,
                                                       std::vector<NpcEntry> entries, std::vector<float> data,
                                                       std::size_t npc_count, std::size_t dim);

  const std::string& game_id() const noexcept { return game_id_; }
  const std::string& language() const noexcept { return language_; }
  // The bundle's version text; empty when the profile was not built from one.
  const std::string& version() const noexcept { return version_; }
  void set_version(std::string version) { version_ = std::move(version); }
  const std::vector<NpcEntry>& entries() const noexcept { return entries_; }
  std::size_t npc_count() const noexcept { return npc_count_; }
  std::size_t dim() const noexcept { return dim_; }
  // The normalised matrix, npc_count x dim, row-major.
  std::span<const float> matrix() const noexcept { return matrix_; }
  std::span<const float> row(std::size_t i) const noexcept { return {matrix_.data() + i * dim_, dim_}; }

 private:
  NpcProfile() = default;

  std::string game_id_;
  std::string language_;
  std::string version_;
  std::vector<NpcEntry> entries_;
  std::vector<float> matrix_;
  std::size_t npc_count_ = 0;
  std::size_t dim_ = 0;
};

}  // namespace kavrel::npc
